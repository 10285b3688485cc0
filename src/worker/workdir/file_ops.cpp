/*
 * Carries out the file operations of a work directory: stat, read, write, mkdir, mode change and
 * search-and-replace, plus reads from shared datasets. Apart from stat, an operation first
 * resolves its relative path to an absolute one and checks that against the sandbox policy. The
 * work then goes to the Secure helpers, which take the directory and relative path again, or, for
 * writes and mkdir, to the dispatcher when one is given. No operation calls CheckNotHidden, so it
 * has to run before them for hidden work-directory paths to be refused.
 */
#include "worker/workdir/file_ops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "tools/policy.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/failure.h"

namespace korvanth::worker::workdir {
namespace {

// The work directory doubles as the home directory, so whatever the policy derives from `home_dir`
// refers to the user's files and not to the worker account's home.
sandbox::ExecutionContext WorkdirContext(std::string_view workdir) {
  sandbox::ExecutionContext ectx;
  ectx.workdir = std::string(workdir);
  ectx.home_dir = std::string(workdir);
  return ectx;
}

// The resolved absolute path of an operation's relative path, checked
// against the write policy.
Result<std::string> ResolveWritable(const OpsEnv& env, std::string_view workdir,
                                    std::string_view relative) {
  KV_ASSIGN_OR_RETURN(std::string abs, tools::ResolveRelativePath(workdir, relative));
  KV_RETURN_IF_ERROR(CheckWritable(env, workdir, abs));
  return abs;
}

pb::WorkdirFileContent ContentOf(Chunk chunk, const ReadWindow& window) {
  pb::WorkdirFileContent content;
  // Only the bytes are moved out; the size is a separate field and still valid on the next line.
  // An empty read leaves the content unset, while size and offset are still reported.
  if (!chunk.bytes.empty()) content.set_content(std::move(chunk.bytes));
  content.set_total_size(chunk.size);
  content.set_offset(window.offset);
  content.set_truncated(window.truncated);
  return content;
}

// A shared dataset's file. Datasets link files among themselves, so the
// path is resolved, links and all, and must then lie inside the dataset's
// real root; the resolved path is opened below that root without following
// a link on the way, so a link swapped in meanwhile fails the open instead
// of leading the read elsewhere.
Result<pb::WorkdirFileContent> ReadSharedDatasetChunk(const OpsEnv& env, std::string_view workdir,
                                                      const SharedDatasetPath& path, int64_t offset,
                                                      int64_t limit) {
  auto not_found = [&] { return Fail("file not found: " + path.display); };
  char real[PATH_MAX];
  // The configured root may itself be a link, so its resolved form is the base for both the
  // containment test and the open. Compared with the unresolved path, files of such a dataset
  // would look as if they lay outside it.
  if (::realpath(path.root.c_str(), real) == nullptr) {
    if (errno == ENOENT) return not_found();
    return Fail(Errorf("stat file: {}", PathError("stat", path.root, errno)));
  }
  std::string relative = path.relative;
  if (relative != ".") {
    const std::string joined = filepath::Join({real, relative});
    char target[PATH_MAX];
    if (::realpath(joined.c_str(), target) == nullptr) {
      // ENOTDIR arises when a regular file is used as a directory, as in "a.txt/b"; to the caller
      // that is a missing file too.
      if (errno == ENOENT || errno == ENOTDIR) return not_found();
      return Fail(Errorf("stat file: {}", PathError("stat", joined, errno)));
    }
    // With the root /d, a target /d/x/y gives "x/y" and passes, while /e/y gives "../e/y" and is
    // refused. The test looks for "../" with its slash, so a file named "..data" is not mistaken
    // for an escape.
    auto rel = filepath::Rel(real, target);
    if (!rel || *rel == ".." || rel->starts_with("../") || filepath::IsAbs(*rel)) {
      return Fail("path escapes shared dataset root: " + path.display);
    }
    // The deny rules hold for where a link leads too.
    KV_RETURN_IF_ERROR(CheckReadable(env, workdir, target));
    if (env.hidden && env.hidden(target)) return Fail("path is not accessible: " + path.display);
    // The resolved path had its links replaced by realpath, so a file linked within the dataset
    // can still be opened by the link-refusing helper.
    relative = *rel;
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  int flags = O_RDONLY | O_NONBLOCK;
  // The root itself is opened as a directory here so that it gets as far as the fstat check and
  // its "path is a directory" message.
  auto fd = relative == "." ? SecureOpenWorkdirPath(real, ".", flags)
                            : SecureOpenWorkdirFile(real, relative, flags, 0, false);
  if (!fd) {
    if (fd.error().Is(kErrNotExist)) return not_found();
    return Fail(fd.error());
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer describes the very file that is read
  // next.
  if (::fstat(fd->get(), &st) != 0) return Fail(Errorf("stat file: {}", ErrnoError(errno)));
  if (S_ISDIR(st.st_mode)) return Fail("path is a directory, not a file");
  KV_ASSIGN_OR_RETURN(Chunk chunk, ReadRegularChunk(fd->get(), offset, limit));
  KV_ASSIGN_OR_RETURN(ReadWindow window, NormalizeWorkdirRead(chunk.size, offset, limit));
  // Computed from the bytes actually read: offset 100 with 50 bytes of a 200-byte file ends at
  // 150, so more remains.
  window.truncated = window.offset + static_cast<int64_t>(chunk.bytes.size()) < chunk.size;
  return ContentOf(std::move(chunk), window);
}

// Non-overlapping occurrences of `needle`, scanning from the start.
int64_t CountOccurrences(std::string_view text, std::string_view needle) {
  // `needle` must not be empty, since an empty one matches without advancing and the loop would
  // not end; EditWorkdirFile refuses it beforehand. "aa" occurs once in "aaa". The scan has to
  // step like the one in ReplaceOccurrences, or the reported count would differ from the
  // replacements made.
  int64_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string ReplaceOccurrences(std::string_view text, std::string_view search,
                               std::string_view replace, bool all) {
  // The search goes on in the original text behind each match, so inserted text is not searched
  // again: replacing "a" by "aa" in "aba" gives "aabaa" and ends.
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, from)) {
    out.append(text.substr(from, at - from));
    out.append(replace);
    from = at + search.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

const sandbox::Config& OpsEnv::SandboxConfig() const {
  // The defaults are built once and live until the program ends, so the returned reference stays
  // valid. A reference to the configured sandbox lasts only as long as that configuration.
  static const sandbox::Config kDefaults = sandbox::DefaultConfig();
  if (config && config->sandbox) return *config->sandbox;
  return kDefaults;
}

std::shared_ptr<util::logging::Logger> OpsEnv::Log() const {
  return logger ? logger : util::logging::New("worker");
}

Status CheckNotHidden(const OpsEnv& env, std::string_view workdir, std::string_view relative,
                      bool tree) {
  // With neither a predicate nor roots there is nothing to hide, which spares the path work.
  // Otherwise the path itself is put to the predicate, and the roots are compared only when `tree`
  // is set.
  if (!env.hidden && env.hidden_roots.empty()) return {};
  const std::string trimmed = TrimSpace(relative);
  // A blank path stands for the work directory itself.
  const std::string rel = filepath::Clean(trimmed.empty() ? std::string(".") : trimmed);
  // Paths that leave the work directory are refused by the operations.
  if (filepath::IsAbs(rel) || rel == ".." || rel.starts_with("../")) return {};
  const std::string abs = filepath::Clean(filepath::Join({workdir, rel}));
  auto refuse = [&] { return Fail("path is not accessible: " + trimmed); };
  if (env.hidden && env.hidden(abs)) return refuse();
  if (!tree) return {};
  // Both the path as written and its form with links followed are compared with the roots, since a
  // link on the way could make the written form look unrelated to a hidden root.
  std::vector<std::string> forms{abs};
  if (auto real = tools::FollowExistingLinks(abs); real && *real != abs) forms.push_back(*real);
  for (const std::string& root : env.hidden_roots) {
    for (const std::string& form : forms) {
      if (tools::IsPathWithinRoot(root, form)) return refuse();
    }
  }
  return {};
}

Status CheckReadable(const OpsEnv& env, std::string_view workdir, std::string_view path) {
  return tools::ValidateReadablePath(env.SandboxConfig(), path, WorkdirContext(workdir));
}

Status CheckWritable(const OpsEnv& env, std::string_view workdir, std::string_view path) {
  return tools::ValidateWritablePath(env.SandboxConfig(), path, WorkdirContext(workdir));
}

Result<pb::WorkdirFileMetadata> StatWorkdirPath(const OpsEnv&, std::string_view workdir,
                                                const pb::WorkdirStat* stat) {
  if (stat == nullptr) return Fail("stat is required");
  // Asking for links to be followed is an error rather than being ignored, so the caller cannot
  // take the answer for that of a link's target.
  if (stat->follow_symlink()) return Fail("stat follow_symlink is not allowed for workdir paths");
  auto info = SecureWorkdirFileInfo(workdir, stat->relative_path());
  if (!info) {
    // Only a missing path is given a kind, which becomes the not-found code of the reply; other
    // errors are wrapped without adding one.
    if (info.error().Is(kErrNotExist)) {
      return Fail(NewFailure(kKindNotFound, "stat path not found", info.error()));
    }
    return Fail(Error::Wrap("stat path", info.error()));
  }
  pb::WorkdirFileMetadata meta;
  meta.set_path(stat->relative_path());
  meta.set_type(S_ISDIR(info->mode) ? "directory" : S_ISREG(info->mode) ? "regular" : "other");
  meta.set_size(info->size);
  // Drops the file type and the setuid, setgid and sticky bits: 0100644 is reported as 0644.
  meta.set_mode_perms(static_cast<uint32_t>(info->mode & 0777));
  meta.set_modified_at_unix_ms(info->modified.UnixMilli());
  return meta;
}

Result<SharedDatasetPath> ResolveSharedDatasetPath(const OpsEnv& env,
                                                   const pb::SharedDatasetFile& file) {
  std::string id = TrimSpace(file.dataset_id());
  if (id.empty()) return Fail("shared dataset id is required");
  std::string rel = file.file_path();
  // Backslashes become slashes before the checks, so "a\..\b" is seen as "a/../b" and refused
  // below.
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  rel = TrimSpace(rel);
  if (rel.empty()) return Fail("shared dataset file path is required");
  if (rel.front() == '/') return Fail("path must not be absolute");
  // Looks at whole components: "a..b" passes, but "a/../b" is refused even though it would clean
  // to "b". Without a further slash, npos serves as the length and takes the rest of the string.
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    if (std::string_view(rel).substr(start, slash == std::string::npos ? slash : slash - start) ==
        "..") {
      return Fail("path must not contain '..'");
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The unsigned type matters: where plain char is signed, the bytes of non-ASCII UTF-8 text would
  // be negative and count as control characters.
  for (unsigned char c : rel) {
    if (c < 32 || c == 127) return Fail("path contains control character");
  }
  if (!env.config) return Fail("shared datasets are not configured");
  const config::SharedDatasetConfig* found = nullptr;
  if (env.config->shared_datasets) {
    for (const auto& d : *env.config->shared_datasets) {
      // The first entry wins when two ids are equal after trimming.
      if (TrimSpace(d.id) == id) {
        found = &d;
        break;
      }
    }
  }
  if (found == nullptr) return Fail("shared dataset is not configured: " + id);
  std::string root = TrimSpace(found->root);
  if (root.empty()) return Fail("shared dataset root is not configured: " + id);
  root = env.config->ResolvePath(root);
  if (!filepath::IsAbs(root)) return Fail("shared dataset root must be absolute: " + id);
  root = filepath::Clean(root);
  KV_ASSIGN_OR_RETURN(std::string abs, tools::ResolveRelativePath(root, rel));
  // The last field, id and path joined by a colon, is what the not-found and escape errors show
  // instead of the dataset's place on disk.
  return SharedDatasetPath{root, filepath::Clean(rel), abs, id + ":" + rel};
}

Result<pb::WorkdirFileContent> ReadWorkdirFile(const OpsEnv& env, std::string_view workdir,
                                               const pb::WorkdirReadFile* read) {
  if (read == nullptr) return Fail("read_file is required");
  if (read->has_shared_dataset_file()) {
    KV_ASSIGN_OR_RETURN(SharedDatasetPath path,
                        ResolveSharedDatasetPath(env, read->shared_dataset_file()));
    // The deny rules of the sandbox hold for datasets too.
    KV_RETURN_IF_ERROR(CheckReadable(env, workdir, path.absolute));
    return ReadSharedDatasetChunk(env, workdir, path, read->offset(), read->limit());
  }
  KV_ASSIGN_OR_RETURN(std::string abs, tools::ResolveRelativePath(workdir, read->relative_path()));
  // The policy is asked before the file is opened, so a denied path gives the same answer whether
  // or not it exists.
  KV_RETURN_IF_ERROR(CheckReadable(env, workdir, abs));
  KV_ASSIGN_OR_RETURN(Chunk chunk, SecureReadWorkdirChunk(workdir, read->relative_path(),
                                                          read->offset(), read->limit()));
  // Uses the size found by the read itself, so the reported window and total belong to the same
  // view of the file.
  KV_ASSIGN_OR_RETURN(ReadWindow window,
                      NormalizeWorkdirRead(chunk.size, read->offset(), read->limit()));
  return ContentOf(std::move(chunk), window);
}

Status WriteWorkdirFile(const Context& ctx, const OpsEnv& env, std::string_view workdir,
                        const pb::WorkdirWriteFile* write, sandbox::WorkdirDispatcher* dispatcher) {
  if (write == nullptr) return Fail("write_file is required");
  KV_ASSIGN_OR_RETURN(std::string abs, ResolveWritable(env, workdir, write->relative_path()));
  if (write->create() && write->append()) {
    return Fail("write_file create and append are mutually exclusive");
  }
  // The dispatcher receives the absolute path that passed the policy check. The direct write takes
  // the directory and relative path separately, and only it is given `env.owner`.
  if (dispatcher != nullptr) {
    if (write->append()) return dispatcher->AppendFile(ctx, abs, write->content());
    return dispatcher->WriteFile(ctx, abs, write->content(), 0644);
  }
  return SecureWriteWorkdirFile(workdir, write->relative_path(), write->content(), write->create(),
                                write->append(), env.owner);
}

Status MkdirWorkdirPath(const Context& ctx, const OpsEnv& env, std::string_view workdir,
                        const pb::WorkdirMkdir* mkdir, sandbox::WorkdirDispatcher* dispatcher) {
  if (mkdir == nullptr) return Fail("mkdir is required");
  KV_ASSIGN_OR_RETURN(std::string abs, ResolveWritable(env, workdir, mkdir->relative_path()));
  if (dispatcher != nullptr) return dispatcher->MkdirAll(ctx, abs, 0755);
  return SecureMkdirWorkdirPath(workdir, mkdir->relative_path(), env.owner);
}

Status SetWorkdirMode(const OpsEnv& env, std::string_view workdir, const pb::WorkdirSetMode* mode) {
  if (mode == nullptr) return Fail("set_mode is required");
  // Octal 01000 is the first value above 0777, so setuid, setgid and sticky bits are refused, not
  // silently masked off.
  if (mode->mode_perms() >= 01000) return Fail("mode_perms must contain permission bits only");
  // Called for its policy check only; the change itself goes by the relative path.
  KV_ASSIGN_OR_RETURN(std::string abs, ResolveWritable(env, workdir, mode->relative_path()));
  (void)abs;
  return SecureSetWorkdirMode(workdir, mode->relative_path(), mode->mode_perms());
}

Result<pb::WorkdirEditResult> EditWorkdirFile(const OpsEnv& env, std::string_view workdir,
                                              const pb::WorkdirEdit* edit) {
  if (edit == nullptr) return Fail("edit is required");
  if (edit->search_string().empty()) return Fail("search_string is required");
  KV_ASSIGN_OR_RETURN(std::string abs, ResolveWritable(env, workdir, edit->relative_path()));
  (void)abs;
  KV_ASSIGN_OR_RETURN(UniqueFd fd, SecureOpenWorkdirFile(workdir, edit->relative_path(),
                                                         O_RDONLY | O_NONBLOCK, 0, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Errorf("stat file: {}", ErrnoError(errno)));
  if (!S_ISREG(st.st_mode)) return Fail("path is not a regular file");
  // Checked before the buffer is allocated, because the whole file is held in memory.
  if (st.st_size > kMaxEditBytes) {
    return Fail(fmt::format("file too large ({} bytes), maximum allowed is {} bytes",
                            static_cast<int64_t>(st.st_size), kMaxEditBytes));
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // One pread may return less than asked, so it repeats from the offset reached and retries after
  // a signal. Zero means the file shrank since fstat; the resize below then drops the unfilled
  // tail.
  while (got < content.size()) {
    ssize_t n =
        ::pread(fd.get(), content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read file: {}", ErrnoError(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  fd.Close();

  const std::string& search = edit->search_string();
  const std::string& replace = edit->replace_string();
  int64_t matches = CountOccurrences(content, search);
  if (matches == 0) return Fail("search_string not found in file");
  // Any value other than "all", an empty one included, replaces the first match only, while the
  // total still counts every match.
  bool all = edit->occurrences() == "all";
  int64_t replaced = all ? matches : 1;
  // Signed arithmetic is needed because the replacement may be shorter: 100 bytes with three
  // matches of 5 replaced by 2 give 100 + (2 - 5) * 3 = 91. Knowing the size first avoids building
  // a result over the limit.
  int64_t new_size =
      static_cast<int64_t>(content.size()) +
      (static_cast<int64_t>(replace.size()) - static_cast<int64_t>(search.size())) * replaced;
  if (new_size > kMaxEditBytes) {
    return Fail(fmt::format("result file too large ({} bytes), maximum allowed is {} bytes",
                            new_size, kMaxEditBytes));
  }
  // Passes on the stat of the descriptor the content was read from, so it describes the file this
  // edit is based on and not whatever the path names by now.
  KV_RETURN_IF_ERROR(SecureReplaceWorkdirFile(
      workdir, edit->relative_path(), ReplaceOccurrences(content, search, replace, all), st));
  pb::WorkdirEditResult result;
  result.set_replaced_count(static_cast<int32_t>(replaced));
  result.set_total_matches(static_cast<int32_t>(matches));
  return result;
}

}  // namespace korvanth::worker::workdir
