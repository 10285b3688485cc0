/*
 * Turns a pipeline definition into a runnable pipeline whose hook scripts lie on disk as read-only
 * files, each tied to a digest of its stage key, hook type and text. The digest is taken from the
 * script in memory before anything is written, and every file is read back and checked against it
 * before its path is handed on. With a run directory, a script goes to a temporary file, is
 * checked, renamed to its fixed name and checked again, through the dispatcher when there is one
 * and by local descriptors otherwise. With a blank run directory it goes to the system's temporary
 * directory under a random name.
 */
#include "worker/hooks/hook_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "internal/securefile/securefile.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/scope.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/uuid.h"
#include "worker/reliability/digests.h"

namespace korvanth::worker::hooks {

namespace fp = util::filepath;
namespace v1 = ::worker::v1;

namespace {

// Read-only even for the owner. A later materialisation replaces the file by rename, which needs
// write permission on the directory and not on the file.
constexpr mode_t kHookFileMode = 0400;
constexpr mode_t kHookDirMode = 0700;
// Attempts at a fresh fallback name before giving up, as mkstemp does.
constexpr int kTempNameAttempts = 10000;

// One error for a link, a non-regular file and a file whose identity has changed, so callers see
// the same refusal for all three.
Error NotRegular() { return Error(kErrHookNotRegular); }

// A TMPDIR that is set but empty counts as unset and gives /tmp.
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// The hook returned carries the script text as well as the path and digest, so a later reader can
// compare the file with what was materialised. A failed write or check returns the error and no
// hook.
Result<std::shared_ptr<pipeline::ShellHook>> MaterializeHook(
    const Context& ctx, std::string_view run_workdir, std::string_view key,
    std::string_view hook_type, const std::string& script, const std::string& manifest_digest,
    sandbox::WorkdirDispatcher* dispatcher) {
  const std::string digest = reliability::HookContentDigest(key, hook_type, script);
  KV_ASSIGN_OR_RETURN(std::string path, WriteVerifiedHookScript(ctx, run_workdir, key, hook_type,
                                                                script, digest, dispatcher));
  return std::make_shared<pipeline::ShellHook>(pipeline::ShellHook{
      .script_path = std::move(path),
      .content = script,
      .immutable = true,
      .content_digest = digest,
      .manifest_digest = manifest_digest,
      .hook_type = std::string(hook_type),
  });
}

// Same sequence as WriteLocally, but by whole paths, since the dispatcher takes no directory
// descriptors. On success the final path is returned.
Result<std::string> WriteViaDispatcher(const Context& ctx, const std::string& dir,
                                       const std::string& final_path, const std::string& temp_path,
                                       std::string_view stage_key, std::string_view hook_type,
                                       std::string_view script, std::string_view expected,
                                       sandbox::WorkdirDispatcher* dispatcher) {
  if (Status st = dispatcher->MkdirAll(ctx, dir, kHookDirMode); !st) {
    return Fail(Error::Wrap("create hooks dir via executor", st.error()));
  }
  if (Status st = dispatcher->WriteFile(ctx, temp_path, script, kHookFileMode); !st) {
    return Fail(Error::Wrap("write hook script via executor", st.error()));
  }
  // The clean-up must run even when the task's context has ended.
  auto remove_temp =
      util::ScopeExit([&] { (void)dispatcher->RemoveAll(Context::Background(), temp_path); });
  // Checked under the temporary name first, so that a script damaged in writing never replaces a
  // good one from an earlier materialisation.
  KV_RETURN_IF_ERROR(
      VerifyMaterializedHook(ctx, temp_path, stage_key, hook_type, expected, dispatcher));
  // After this succeeds the temporary name is gone, so the clean-up that still runs has nothing
  // left to remove.
  if (Status st = dispatcher->Rename(ctx, temp_path, final_path); !st) {
    return Fail(Error::Wrap("activate hook script via executor", st.error()));
  }
  // Read again under the final name, because that is the path the hook will carry, and its content
  // may have changed since the first check.
  return VerifyMaterializedHook(ctx, final_path, stage_key, hook_type, expected, dispatcher);
}

// The hooks directory of a run, opened below the run directory without
// following a link at any step: a stage may have replaced .korvanth or
// .korvanth/hooks by a link to a directory of its choosing.
Result<UniqueFd> OpenHooksDir(const std::string& run_workdir) {
  KV_ASSIGN_OR_RETURN(
      UniqueFd dir, internal::securefile::OpenBeneath(run_workdir, ".", O_RDONLY | O_DIRECTORY, 0));
  std::string path = run_workdir;
  for (const char* name : {".korvanth", "hooks"}) {
    path = fp::Join({path, name});
    // EEXIST is accepted for a directory left by an earlier hook or run, which keeps the mode it
    // has. It is also what a link or plain file of that name gives; the open below then refuses
    // it.
    if (::mkdirat(dir.get(), name, kHookDirMode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", path, errno));
    }
    // O_NOFOLLOW guards just the last component of a path, so each directory is opened by its
    // single name relative to the one before. Opening ".korvanth/hooks" in one call would follow a
    // link at ".korvanth".
    int next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(PathError("open", path, errno));
    dir.Reset(next);
  }
  return dir;
}

// The content of `name` in `dir`, never through a link nor from anything
// but a regular file.
Result<std::string> ReadHookAt(int dir, const std::string& name, const std::string& shown) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before the type check below
  // is reached.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", shown, errno));
  // The type is taken from the open descriptor, so the file checked is the file read even if the
  // name is pointed elsewhere meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathError("open", shown, EINVAL));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The counterpart of VerifyMaterializedHook for a file named relative to an open directory;
// `shown` is the full path and serves error texts only.
Status VerifyHookAt(int dir, const std::string& name, const std::string& shown,
                    std::string_view stage_key, std::string_view hook_type,
                    std::string_view expected) {
  Result<std::string> bytes = ReadHookAt(dir, name, shown);
  if (!bytes) return Fail(Error::Wrap("read materialized hook", bytes.error()));
  const std::string got = reliability::HookContentDigest(stage_key, hook_type, *bytes);
  if (got != expected) {
    return Fail(fmt::format("hook_content_mismatch: got {} want {}", got, expected));
  }
  return {};
}

Result<std::string> WriteLocally(const std::string& run_workdir, const std::string& final_path,
                                 const std::string& temp_path, std::string_view stage_key,
                                 std::string_view hook_type, std::string_view script,
                                 std::string_view expected) {
  // Every later step names its file relative to this descriptor. Swapping a parent directory for a
  // link after this point therefore cannot redirect the write, the checks or the rename.
  auto dir = OpenHooksDir(run_workdir);
  if (!dir) return Fail(Error::Wrap("create hooks dir", dir.error()));
  const std::string final_name = fp::Base(final_path);
  const std::string temp_name = fp::Base(temp_path);
  {
    UniqueFd fd(::openat(dir->get(), temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHookFileMode));
    if (!fd.valid()) {
      return Fail(Error::Wrap("write script", PathError("open", temp_path, errno)));
    }
    // Armed only once the exclusive open has succeeded, so a file that already had this name is
    // not removed.
    auto drop = util::ScopeExit([&] { ::unlinkat(dir->get(), temp_name.c_str(), 0); });
    KV_RETURN_IF_ERROR(util::WriteAll(fd.get(), script, temp_path));
    // The umask may have taken bits away; the mode must be exactly 0400.
    if (::fchmod(fd.get(), kHookFileMode) != 0) {
      return Fail(Error::Wrap("write script", PathError("chmod", temp_path, errno)));
    }
    // Closed by hand because some file systems report a failed write only at close; the guard is
    // still armed and removes the file then.
    if (int err = fd.Close(); err != 0) {
      return Fail(Error::Wrap("write script", PathError("close", temp_path, err)));
    }
    drop.Dismiss();
  }
  // Takes over from `drop` for the time between the close and the rename, so a failed check or
  // rename leaves no temporary file either.
  auto remove_temp = util::ScopeExit([&] { ::unlinkat(dir->get(), temp_name.c_str(), 0); });
  KV_RETURN_IF_ERROR(
      VerifyHookAt(dir->get(), temp_name, temp_path, stage_key, hook_type, expected));
  // Both names lie in the same directory, so the rename is atomic: a reader sees the old script or
  // the new one in full, never a part.
  if (::renameat(dir->get(), temp_name.c_str(), dir->get(), final_name.c_str()) != 0) {
    return Fail(Error::Wrap("activate hook script",
                            PathError("rename", temp_path + " " + final_path, errno)));
  }
  // The name has moved, so there is nothing to clean up. A failure of the check below returns an
  // error but leaves the final file in place.
  remove_temp.Dismiss();
  KV_RETURN_IF_ERROR(
      VerifyHookAt(dir->get(), final_name, final_path, stage_key, hook_type, expected));
  return final_path;
}

}  // namespace

// The file name depends on the stage key and hook type, not on the script, so materialising the
// same hook again replaces its file. The result is 32 hex digits, which keeps slashes and other
// odd characters of a stage key out of the path.
std::string HookFileStem(std::string_view stage_key, std::string_view hook_type) {
  std::string input(stage_key);
  // The zero byte keeps the two parts apart: without it, key "ab" with type "c" and key "a" with
  // type "bc" would hash alike and share one file.
  input.push_back('\0');
  input.append(hook_type);
  return util::Sha256Hex(input).substr(0, 32);
}

// Stages come out in sort order, each with its hooks already on disk. The first hook that fails
// ends the translation with its error; files written for earlier hooks stay.
Result<std::shared_ptr<pipeline::Pipeline>> TranslatePipelineWithIntegrity(
    const Context& ctx, const v1::PipelineDefinition& definition, std::string_view run_workdir,
    sandbox::WorkdirDispatcher* dispatcher, std::string_view definition_digest,
    std::string_view approved_digest) {
  // An approved digest is put on every hook as given, without being compared with the definition
  // here; the digest is computed only when none was approved.
  const std::string manifest_digest =
      !approved_digest.empty() ? std::string(approved_digest)
                               : reliability::HookManifestDigest(&definition, definition_digest);

  std::vector<const v1::StageDefinition*> ordered;
  ordered.reserve(static_cast<size_t>(definition.stages_size()));
  for (const auto& stage : definition.stages()) ordered.push_back(&stage);
  // Stable, so stages with equal sort_order keep the definition's order: orders 2, 1, 1 for A, B,
  // C give B, C, A.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->sort_order() < b->sort_order(); });

  auto out = std::make_shared<pipeline::Pipeline>();
  out->name = definition.name();
  out->description = definition.description();
  out->sop = definition.sop();
  for (const v1::StageDefinition* def : ordered) {
    const std::string key = reliability::StageKeyFromDefinition(*def);
    const std::string name = util::TrimSpace(def->name());
    auto stage = std::make_shared<pipeline::Stage>();
    stage->id = key;
    // A blank name falls back to the stage key, and dir_name follows it: with key "build" and name
    // "  ", all three fields are "build".
    stage->name = name.empty() ? key : name;
    stage->dir_name = stage->name;
    stage->description = def->description();
    stage->sop = def->sop();
    stage->sort_order = def->sort_order();
    stage->output_mapping = def->output_mapping_json();
    // An empty script writes no file and leaves the stage without that hook.
    if (!def->pre_exec_script().empty()) {
      KV_ASSIGN_OR_RETURN(stage->pre_exec,
                          MaterializeHook(ctx, run_workdir, key, reliability::kHookPreExec,
                                          def->pre_exec_script(), manifest_digest, dispatcher));
    }
    if (!def->post_exec_script().empty()) {
      KV_ASSIGN_OR_RETURN(stage->post_exec,
                          MaterializeHook(ctx, run_workdir, key, reliability::kHookPostExec,
                                          def->post_exec_script(), manifest_digest, dispatcher));
    }
    out->stages.push_back(std::move(stage));
  }
  return out;
}

Result<std::string> WriteVerifiedHookScript(const Context& ctx, std::string_view run_workdir,
                                            std::string_view stage_key, std::string_view hook_type,
                                            std::string_view script,
                                            std::string_view expected_digest,
                                            sandbox::WorkdirDispatcher* dispatcher) {
  const std::string stem = HookFileStem(stage_key, hook_type);
  if (util::TrimSpace(run_workdir).empty()) {
    // This branch is taken even when a dispatcher is given. The file is written by this process,
    // so the check passes a null dispatcher to read it back locally too.
    KV_ASSIGN_OR_RETURN(std::string path, WriteHookScriptOSTemp(stem, hook_type, script));
    return VerifyMaterializedHook(ctx, path, stage_key, hook_type, expected_digest, nullptr);
  }
  const std::string dir = fp::Join({run_workdir, ".korvanth", "hooks"});
  const std::string final_path = fp::Join({dir, stem + ".sh"});
  // Placed beside the final file so that the rename stays within one directory; the fresh UUID
  // keeps two writers of the same hook off each other's temporary file.
  const std::string temp_path = final_path + ".tmp-" + util::NewUUID();
  if (dispatcher != nullptr) {
    return WriteViaDispatcher(ctx, dir, final_path, temp_path, stage_key, hook_type, script,
                              expected_digest, dispatcher);
  }
  return WriteLocally(std::string(run_workdir), final_path, temp_path, stage_key, hook_type, script,
                      expected_digest);
}

// Creates the file and fails with EEXIST when the path is taken; it never overwrites. After a
// failure past the open, the new file is removed.
Result<std::string> WriteHookScriptAt(const std::string& path, std::string_view script) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHookFileMode));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  auto remove = util::ScopeExit([&] { ::unlink(path.c_str()); });
  KV_RETURN_IF_ERROR(util::WriteAll(fd.get(), script, path));
  // The umask may have taken bits away; the mode must be exactly 0400.
  if (::fchmod(fd.get(), kHookFileMode) != 0) return Fail(PathError("chmod", path, errno));
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  remove.Dismiss();
  return path;
}

Result<std::string> WriteHookScriptOSTemp(std::string_view stem, std::string_view hook_type,
                                          std::string_view script) {
  const std::string dir = TempDirectory();
  std::random_device random;
  UniqueFd fd;
  std::string path;
  int err = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    path = fp::Join({dir, fmt::format("{}-{}-{}.sh", stem, hook_type, random())});
    // Created writable for the owner and narrowed to 0400 once the text is written.
    fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) break;
    // Saved at once, since later calls may change errno. Only a name collision is retried; another
    // error, such as a missing directory, would be the same for every name.
    err = errno;
    if (err != EEXIST) break;
  }
  if (!fd.valid()) return Fail(Error::Wrap("create temp script", PathError("open", path, err)));
  auto remove = util::ScopeExit([&] { ::unlink(path.c_str()); });
  if (Status st = util::WriteAll(fd.get(), script, path); !st) {
    return Fail(Error::Wrap("write script", st.error()));
  }
  if (::fchmod(fd.get(), kHookFileMode) != 0) {
    return Fail(Error::Wrap("chmod script", PathError("chmod", path, errno)));
  }
  if (int close_err = fd.Close(); close_err != 0) {
    return Fail(Error::Wrap("write script", PathError("close", path, close_err)));
  }
  remove.Dismiss();
  return path;
}

// Hands back `path` itself on success, so a writer can return this call's result as its own.
Result<std::string> VerifyMaterializedHook(const Context& ctx, const std::string& path,
                                           std::string_view stage_key, std::string_view hook_type,
                                           std::string_view expected_digest,
                                           sandbox::WorkdirDispatcher* dispatcher) {
  Result<std::string> bytes =
      dispatcher != nullptr ? dispatcher->ReadFile(ctx, path) : ReadHookFileNoFollow(path);
  if (!bytes) return Fail(Error::Wrap("read materialized hook", bytes.error()));
  const std::string got = reliability::HookContentDigest(stage_key, hook_type, *bytes);
  if (got != expected_digest) {
    return Fail(fmt::format("hook_content_mismatch: got {} want {}", got, expected_digest));
  }
  return path;
}

// `expected`, when given, is an earlier stat of the file: the one opened must have the same device
// and inode, or it was replaced in between and is refused. Null skips that comparison.
Result<std::string> ReadHookFileNoFollow(const std::string& path, const struct stat* expected) {
  // O_NONBLOCK: a FIFO planted in the file's place must not hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP is how O_NOFOLLOW reports that the last component is a link.
    if (errno == ELOOP) return Fail(NotRegular());
    return Fail(PathError("open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(PathError("fstat", path, errno));
  if (!S_ISREG(info.st_mode)) return Fail(NotRegular());
  if (expected != nullptr && (info.st_dev != expected->st_dev || info.st_ino != expected->st_ino)) {
    return Fail(NotRegular());
  }
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read matches none of the branches and goes round again; what has been read
      // so far is kept.
      return Fail(PathError("read", path, errno));
    }
  }
  return data;
}

}  // namespace korvanth::worker::hooks
