/*
 * Confines isolated run directories to their project's directory under runs, and confirms from the
 * manifest inside that a directory up for removal belongs to the expected run. Each validator
 * compares the run's path as text first, then looks for links on disk, then compares canonical
 * paths. ValidateRunWorkdir serves a dispatch and reads no manifest. For removal, the cleanup
 * check covers the active directory, RunCleanupTrashPath names its place under .trash, and the
 * trash check accepts exactly that place.
 */
#include "worker/runs/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/securefile/securefile.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/runs/manifest.h"
#include "worker/runs/paths.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

namespace {

// The three validators derive the project's directory from this one function, so a change here
// moves what each of them accepts and must agree with where runs are created.
std::string ProjectRunRoot(std::string_view project_id) {
  return fp::Join({"runs", SafeWorkdirComponent(project_id)});
}

// Works on text apart from getcwd: links are not resolved, and a relative path depends on the
// process's current directory at the time of the call.
Result<std::string> Absolute(std::string_view path) {
  std::string cleaned = fp::Clean(path);
  if (fp::IsAbs(cleaned)) return cleaned;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SyscallError("getwd", errno));
  return fp::Join({buf, cleaned});
}

// Reads at most `limit` bytes from the open file.
Result<std::string> ReadUpTo(int fd, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // Keeps the last read from passing the limit: with a limit of 10000 and 8192 bytes already
    // read, at most 1808 more are requested.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SyscallError("read", errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A blank expectation means that no digest was asked for and passes. Otherwise the digests are
// compared as text, so letter case counts.
Status CheckDigest(std::string_view data, std::string_view expected, std::string_view message) {
  std::string want = TrimSpace(expected);
  if (want.empty()) return {};
  if (Sha256Hex(data) != want) return Fail(Error(kErrManifestMismatch, std::string(message)));
  return {};
}

}  // namespace

Status ValidateRunWorkdir(const pipeline::Run& run, const ::worker::v1::RunContext& context) {
  std::string mode = TrimSpace(run.workdir_mode);
  if (mode.empty() || mode == kWorkdirModeLegacyShared) return {};
  if (mode != kWorkdirModeIsolated) {
    return Fail(fmt::format("unsupported workdir mode {}", Quote(mode)));
  }
  std::string raw = TrimSpace(context.run_workdir_name());
  // Backslashes become separators before cleaning, so a name written as runs\p\r is checked as
  // three elements and not as one long file name.
  std::replace(raw.begin(), raw.end(), '\\', '/');
  if (raw.empty()) return Fail("isolated run missing run_workdir_name");
  std::string name = fp::Clean(raw);
  if (EscapesBase(name)) {
    return Fail(fmt::format("invalid isolated run_workdir_name {}", Quote(raw)));
  }
  // Ties the directory to this run: for run r1, runs/p/r1 passes and runs/p/r2 fails, even though
  // both lie in the right project.
  if (std::string base = fp::Base(name); base != run.id) {
    return Fail(
        fmt::format("run workdir identity mismatch: path basename {} does not match run_id {}",
                    Quote(base), Quote(run.id)));
  }
  std::string dir = fp::Dir(name);
  // A name such as runs/p/.trash/r1 would fail the project root comparison as well; testing first
  // gives the more telling message.
  if (fp::Base(dir) == ".trash") return Fail("active run workdir cannot use trash namespace");
  std::string project_root = ProjectRunRoot(context.project_id());
  // Equality, not containment, fixes the depth: the run directory must be a direct child of the
  // project's run root.
  if (fp::Clean(dir) != project_root) {
    return Fail("run workdir is outside the allowed project run root");
  }
  Result<std::string> data_root = Absolute(run.home_dir);
  if (!data_root) return Fail(Error::Wrap("resolve worker data root", data_root.error()));
  Result<std::string> run_dir = Absolute(run.run_work_dir);
  if (!run_dir) return Fail(Error::Wrap("resolve run workdir", run_dir.error()));
  // Connects the declared name with the directory the run will really use. With home /d and name
  // runs/p/r1, run_work_dir has to resolve to /d/runs/p/r1.
  if (*run_dir != fp::Join({*data_root, name})) {
    return Fail("resolved run workdir does not match declared path");
  }
  if (!PathWithinRoot(*run_dir, fp::Join({*data_root, project_root}))) {
    return Fail("run workdir escapes canonical project run root");
  }
  // Takes the name relative to the data root, so the components below the root are what is
  // examined. The root's own path may lead through links, which is why it is canonicalised next.
  KV_RETURN_IF_ERROR(RejectExistingSymlinkComponents(*data_root, name));
  Result<std::string> canonical_root = Canonicalize(*data_root);
  if (!canonical_root) {
    return Fail(Error::Wrap("canonicalize worker data root", canonical_root.error()));
  }
  // Resolves the parent, so this step does not depend on the run directory itself being there.
  // Both sides must be canonical: if /d is a link to /mnt/d, a resolved parent would never lie
  // under the unresolved root.
  KV_ASSIGN_OR_RETURN(std::string canonical_parent, EvalExistingPath(fp::Dir(*run_dir)));
  if (!PathWithinRoot(canonical_parent, *canonical_root)) {
    return Fail("canonical run workdir parent escapes worker data root");
  }
  // The project work directory gets the same kind of text and link checks, but no fixed place: it
  // may lie anywhere below the data root.
  std::string project = fp::Clean(TrimSpace(context.project_workdir_name()));
  if (EscapesBase(project)) {
    return Fail(
        fmt::format("invalid project_workdir_name {}", Quote(context.project_workdir_name())));
  }
  if (!PathWithinRoot(fp::Join({*data_root, project}), *data_root)) {
    return Fail("project workdir escapes worker data root");
  }
  if (auto ok = RejectExistingSymlinkComponents(*data_root, project); !ok) {
    // The added prefix tells this failure apart from the same link check on the run directory,
    // which is returned unwrapped.
    return Fail(Error::Wrap("project workdir validation", ok.error()));
  }
  return {};
}

Status ValidateRunWorkdirCleanupTarget(std::string_view root,
                                       const ::worker::v1::WorkdirDeleteFile* request) {
  if (request == nullptr) return Fail("run workdir cleanup request is required");
  const ::worker::v1::WorkdirDeleteFile& r = *request;
  std::string path = fp::Clean(TrimSpace(r.relative_path()));
  std::string expected = fp::Clean(TrimSpace(r.expected_run_workdir_name()));
  if (path == "." || fp::IsAbs(path) || path == ".." || path.starts_with("../")) {
    return Fail(fmt::format("invalid run cleanup path {}", Quote(r.relative_path())));
  }
  // Both names are cleaned before they are compared, so a trailing slash makes no difference. The
  // ids used below are taken as they came, without trimming.
  if (expected == "." || expected != path) {
    return Fail(fmt::format("run cleanup path mismatch: relative_path={} expected={}",
                            Quote(r.relative_path()), Quote(r.expected_run_workdir_name())));
  }
  if (std::string base = fp::Base(path); base != r.expected_run_id()) {
    return Fail(
        fmt::format("run cleanup identity mismatch: path basename {} does not match run_id {}",
                    Quote(base), Quote(r.expected_run_id())));
  }
  std::string project_root = ProjectRunRoot(r.expected_project_id());
  // Rebuilding the whole path from project and run id settles the depth too: runs/p/x/r1 has the
  // right basename for run r1 but is refused here.
  if (path != fp::Join({project_root, r.expected_run_id()})) {
    return Fail("run cleanup path is outside the active run namespace");
  }
  KV_RETURN_IF_ERROR(RejectExistingSymlinkComponents(root, path));
  std::string clean_root = fp::Clean(root);
  Result<std::string> canonical_root = Canonicalize(clean_root);
  if (!canonical_root) {
    return Fail(Error::Wrap("canonicalize cleanup root", canonical_root.error()));
  }
  Result<std::string> canonical_target = Canonicalize(fp::Join({clean_root, path}));
  if (!canonical_target) {
    // A tolerated missing target does not return yet. It goes on to the open below, which decides
    // again, so a directory that appears in between still has to pass the manifest checks.
    if (!(r.allow_missing() && canonical_target.error().Is(kErrNotExist))) {
      return Fail(Error::Wrap("canonicalize active cleanup target", canonical_target.error()));
    }
  } else if (!PathWithinRoot(*canonical_target, fp::Join({*canonical_root, project_root}))) {
    return Fail("active cleanup target escapes canonical runs root");
  }
  // Opened relative to the root, and with O_NONBLOCK so that a FIFO in the target's place cannot
  // stall the check.
  Result<UniqueFd> target =
      internal::securefile::OpenBeneath(clean_root, path, O_RDONLY | O_NONBLOCK, 0);
  if (!target) {
    if (r.allow_missing() && target.error().Is(kErrNotExist)) return {};
    return Fail(
        Error::Wrap("stat run cleanup target", Error::Wrap("stat workdir file", target.error())));
  }
  struct stat st {};
  if (::fstat(target->get(), &st) != 0) {
    return Fail(Error::Wrap("stat run cleanup target",
                            Error::Wrap("stat workdir file", SyscallError("fstat", errno))));
  }
  // allow_missing ends with the target itself: a directory that exists but has no manifest fails,
  // because nothing then shows which run it belongs to.
  Result<UniqueFd> file = internal::securefile::OpenBeneath(
      clean_root, fp::Join({path, kRunManifestFile}), O_RDONLY, 0);
  if (!file) return Fail(Error::Wrap("open run cleanup manifest", file.error()));
  Result<std::string> data = ReadUpTo(file->get(), kCleanupManifestReadLimit);
  if (!data) return Fail(Error::Wrap("read run cleanup manifest", data.error()));
  Result<RunWorkdirManifest> manifest = DecodeRunWorkdirManifest(*data);
  if (!manifest) return Fail(Error::Wrap("parse run cleanup manifest", manifest.error()));
  // The manifest's own name is cleaned before it is compared, since expected was cleaned too. The
  // schema version is part of this test, unlike in the trash check.
  if (manifest->schema_version != kRunManifestSchemaVersion ||
      manifest->run_id != r.expected_run_id() || manifest->project_id != r.expected_project_id() ||
      fp::Clean(manifest->run_workdir_name) != expected) {
    return Fail(Error(kErrManifestMismatch, "run cleanup manifest identity mismatch"));
  }
  // Hashes the same bytes that were decoded, so identity and digest are established for one and
  // the same content.
  return CheckDigest(*data, r.expected_run_manifest_digest(),
                     "run cleanup manifest digest mismatch");
}

// Builds the path without checking anything. For root /d, expected name runs/p/r1 and run id r1 it
// returns /d/runs/p/.trash/r1, the place ValidateRunWorkdirTrashTarget computes for the same
// request.
std::string RunCleanupTrashPath(std::string_view root,
                                const ::worker::v1::WorkdirDeleteFile& request) {
  std::string expected = fp::Clean(TrimSpace(request.expected_run_workdir_name()));
  return fp::Join({fp::Clean(root), fp::Dir(expected), ".trash", request.expected_run_id()});
}

Status ValidateRunWorkdirTrashTarget(std::string_view root, std::string_view trash_path,
                                     const ::worker::v1::WorkdirDeleteFile* request) {
  // Trimming serves to refuse a blank id; the comparisons below use the id exactly as it came.
  if (request == nullptr || TrimSpace(request->expected_run_id()).empty()) {
    return Fail("run trash validation requires expected run identity");
  }
  const ::worker::v1::WorkdirDeleteFile& r = *request;
  std::string expected = fp::Clean(r.expected_run_workdir_name());
  std::string runs_dir = fp::Dir(expected);
  // Must come before the trash name is used: it establishes that runs_dir, taken from the request,
  // is the expected project's run root.
  if (expected != fp::Join({ProjectRunRoot(r.expected_project_id()), r.expected_run_id()})) {
    return Fail("run trash active identity mismatch");
  }
  std::string trash_name = fp::Join({runs_dir, ".trash", r.expected_run_id()});
  std::string trash = fp::Clean(trash_path);
  std::string clean_root = fp::Clean(root);
  if (trash != fp::Join({clean_root, trash_name})) return Fail("run trash path mismatch");
  // Catches ids that are not a single path element. With the id x/r1 the paths above can agree,
  // yet the last element is r1 and not x/r1.
  if (fp::Base(trash) != r.expected_run_id() || fp::Base(fp::Dir(trash)) != ".trash") {
    return Fail("run trash identity mismatch");
  }
  std::string runs_root = fp::Join({clean_root, runs_dir});
  if (!PathWithinRoot(trash, runs_root)) return Fail("run trash path escapes runs root");
  KV_RETURN_IF_ERROR(RejectExistingSymlinkComponents(clean_root, trash_name));
  Result<std::string> canonical_runs = Canonicalize(runs_root);
  if (!canonical_runs)
    return Fail(Error::Wrap("canonicalize trash runs root", canonical_runs.error()));
  // There is no allowance for a missing directory here: a trash target that cannot be resolved is
  // an error.
  Result<std::string> canonical_trash = Canonicalize(trash);
  if (!canonical_trash)
    return Fail(Error::Wrap("canonicalize trash target", canonical_trash.error()));
  if (!PathWithinRoot(*canonical_trash, *canonical_runs)) {
    return Fail("run trash target escapes canonical runs root");
  }
  Result<std::string> data = util::ReadFile(fp::Join({trash, kRunManifestFile}));
  if (!data) return Fail(Error::Wrap("read run trash manifest", data.error()));
  Result<RunWorkdirManifest> manifest = DecodeRunWorkdirManifest(*data);
  if (!manifest) return Fail(Error::Wrap("parse run trash manifest", manifest.error()));
  // Unlike the cleanup check, an identity mismatch here is a plain error; the digest comparison
  // below is what yields kErrManifestMismatch, so callers that branch on the kind see the two
  // differently.
  if (manifest->run_id != r.expected_run_id() || manifest->project_id != r.expected_project_id() ||
      fp::Clean(manifest->run_workdir_name) != expected) {
    return Fail("run trash manifest identity mismatch");
  }
  return CheckDigest(*data, r.expected_run_manifest_digest(), "run trash manifest digest mismatch");
}

}  // namespace korvanth::worker::runs
