/*
 * Copies one regular file inside a work directory by walking folder descriptors, filling a
 * temporary file and publishing it by link or rename. The handler passes a request to
 * CopyWorkdirFile, which cleans both paths, checks scope, run manifest and sandbox policy, and
 * then lets a CopyRun do the file work. That run checks the source before it creates destination
 * folders, hashes the bytes as it writes them, and commits after the digest check and flush. Its
 * descriptors stay open until its destructor, because the commit and the clean-up work relative to
 * them. The result is stored at the commit, so a later error can still be reported along with it.
 */
#include "worker/workdir/copy.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "tools/policy.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/workdir/failure.h"
#include "worker/workdir/resolve.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::workdir {
namespace fp = util::filepath;
namespace {

constexpr size_t kCopyBuffer = 1048576;
// Bounds three loops: the names tried in CreateTemp, those tried in ReplaceTemp, and the version
// counter in Copy. Changing it for one changes it for the others.
constexpr int kMaxVersions = 100;

Error CopyFailure(std::string_view kind) {
  if (kind == kKindInvalidPath) return NewFailure(kind, "invalid workdir copy path");
  if (kind == kKindNotFound) return NewFailure(kind, "workdir copy source not found");
  if (kind == kKindSourceNotRegular) {
    return NewFailure(kind, "workdir copy source must be a regular file");
  }
  if (kind == kKindDestinationExists) {
    return NewFailure(kind, "workdir copy destination already exists");
  }
  // Serves the checksum kind and whatever kind was not tested above, so a new kind needs its own
  // branch before this line.
  return NewFailure(kind, "workdir copy source checksum mismatch");
}

Error SysError(int err) { return ErrnoError(err); }

// Repeats a call while it is interrupted by a signal. On failure errno is left as the call set it,
// and callers read it straight afterwards.
template <class F>
int RetryEintr(F&& call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Gives the fixed prefix plus 24 hex digits made from 12 random bytes; a byte 0xAF adds "af". An
// empty string means the random source failed, and callers turn that into EIO.
std::string RandomCopyTempName() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".quorvel-copy-";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Keeps empty parts and returns at least one element, so back() is valid on the result: "a/b"
// gives {"a", "b"} and "" gives {""}. In the last round the length passed to substr is oversized
// and is cut at the end of the string.
std::vector<std::string> SplitSlash(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// One copy in progress: the descriptors it holds and their clean-up.
class CopyRun {
 public:
  CopyRun(const Context& ctx, std::shared_ptr<util::logging::Logger> log)
      : ctx_(ctx), log_(std::move(log)) {}
  CopyRun(const CopyRun&) = delete;
  CopyRun& operator=(const CopyRun&) = delete;
  ~CopyRun() {
    // Runs before the loop over fds_, since parent_ is one of those descriptors. After a
    // successful commit the temporary name is a second link to the published file, so removing it
    // leaves the destination intact.
    if (!temp_name_.empty() && parent_ >= 0) {
      if (RetryEintr([&] { return ::unlinkat(parent_, temp_name_.c_str(), 0); }) != 0 &&
          errno != ENOENT) {
        log_->Warnw("workdir copy temporary unlink cleanup failed", "error",
                    SysError(errno).message());
      }
    }
    // Copy sets temp_ back to -1 once it has closed it, which keeps this from closing the same
    // number twice. An unnamed file that was never linked disappears with this close.
    if (temp_ >= 0 && ::close(temp_) != 0) {
      log_->Warnw("workdir copy temporary close cleanup failed", "error",
                  SysError(errno).message());
    }
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      if (::close(*it) != 0) {
        log_->Warnw("workdir copy descriptor cleanup failed", "error", SysError(errno).message());
      }
    }
  }

  // Logs the real cause with its operation and hands back a generic error. Cancellation and
  // deadline errors pass through unlogged and unchanged, so the caller can still recognise them.
  Error Unexpected(std::string_view operation, const Error& err) {
    if (err.Is(kCanceled) || err.Is(kDeadlineExceeded)) return err;
    log_->Errorw("workdir copy operation failed", "operation", operation, "error", err.message());
    return Error("workdir copy failed");
  }
  Error Unexpected(std::string_view operation, int err) {
    return Unexpected(operation, SysError(err));
  }

  // Called between system calls so that an ended context stops the copy at the next step; it does
  // not interrupt a call already running.
  Status Check() const {
    if (auto err = ctx_.Err()) return Fail(*err);
    return {};
  }

  Result<pb::WorkdirCopyFileResult> Copy(std::string_view workdir, const std::string& source,
                                         const std::string& destination,
                                         const pb::WorkdirCopyFile& req);
  // The result once the copy is in place, even when a later step failed.
  const std::optional<pb::WorkdirCopyFileResult>& committed() const { return committed_; }

 private:
  // Hands the descriptor to fds_ for closing in the destructor. The returned number is a borrowed
  // copy that callers must not close.
  int Hold(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  Result<int> OpenDestinationFolder(int dir, const std::string& name);
  Status CreateTemp();
  Status Commit(bool overwrite, const std::string& name);

  // Held by reference, so the context must outlive the run.
  const Context& ctx_;
  std::shared_ptr<util::logging::Logger> log_;
  std::vector<int> fds_;
  // Borrowed from fds_: the root for a destination without folders, else the last folder opened.
  int parent_ = -1;
  // Owned separately from fds_; -1 means not created or already closed.
  int temp_ = -1;
  // Set only when the temporary file has a name in the folder; empty for an unnamed one, which
  // needs no unlink.
  std::string temp_name_;
  std::optional<pb::WorkdirCopyFileResult> committed_;
};

// O_NOFOLLOW guards just the last component of a path, which is why the walks open one component
// at a time from the previous descriptor.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens one folder below `dir`, creating it if absent. Folders made here stay in place when a
// later step of the copy fails.
Result<int> CopyRun::OpenDestinationFolder(int dir, const std::string& name) {
  KV_RETURN_IF_ERROR(Check());
  int fd = RetryEintr([&] { return ::openat(dir, name.c_str(), kDirFlags); });
  if (fd >= 0) return Hold(fd);
  int err = errno;
  // Linux may report a link as ENOTDIR instead of ELOOP when O_DIRECTORY and O_NOFOLLOW are
  // combined, so both count as a bad path.
  if (err == ELOOP || err == ENOTDIR) return Fail(CopyFailure(kKindInvalidPath));
  if (err != ENOENT) return Fail(Unexpected("open destination parent", err));
  KV_RETURN_IF_ERROR(Check());
  // EEXIST is accepted because another process may have created the entry since the first open.
  // The second open then decides whether it really is a folder.
  if (RetryEintr([&] { return ::mkdirat(dir, name.c_str(), 0755); }) != 0 && errno != EEXIST) {
    return Fail(Unexpected("create destination parent", errno));
  }
  KV_RETURN_IF_ERROR(Check());
  fd = RetryEintr([&] { return ::openat(dir, name.c_str(), kDirFlags); });
  if (fd >= 0) return Hold(fd);
  err = errno;
  // ENOENT at this point means the folder vanished again after mkdirat, so it is reported as a bad
  // path rather than retried.
  if (err == ELOOP || err == ENOTDIR || err == ENOENT) return Fail(CopyFailure(kKindInvalidPath));
  return Fail(Unexpected("open destination parent", err));
}

// Creates the file in the destination's own folder, because neither a link nor a rename can cross
// file systems.
Status CopyRun::CreateTemp() {
  // O_EXCL is left out on purpose: together with O_TMPFILE it would forbid linking the file into a
  // folder later.
  temp_ = RetryEintr([&] { return ::openat(parent_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); });
  if (temp_ >= 0) return {};
  int err = errno;
  // These two codes are taken to mean that unnamed files are not available here, and lead to the
  // named fallback. Other errors end the copy.
  if (err != EOPNOTSUPP && err != EINVAL)
    return Fail(Unexpected("create secure temporary destination", err));
  for (int i = 0; i < kMaxVersions; ++i) {
    KV_RETURN_IF_ERROR(Check());
    std::string name = RandomCopyTempName();
    if (name.empty()) return Fail(Unexpected("create secure temporary destination", EIO));
    temp_ = RetryEintr([&] {
      return ::openat(parent_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    });
    if (temp_ >= 0) {
      // Recorded only after O_EXCL has proved that this run created the file, so the destructor
      // cannot unlink somebody else's.
      temp_name_ = name;
      return {};
    }
    if (errno != EEXIST) return Fail(Unexpected("create secure temporary destination", errno));
  }
  return Fail(Unexpected("create secure temporary destination", EEXIST));
}

// 0 on success, else the errno of the link or rename.
int PublishTemp(int temp, int parent, const std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(temp);
  if (::linkat(AT_FDCWD, proc.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// A link cannot replace an existing file, so the file is first linked under a fresh random name
// and then renamed over `name`. Readers of `name` see either the old file or the whole new one.
// Returns 0 or an errno, like PublishTemp.
int ReplaceTemp(int temp, int parent, const std::string& name) {
  for (int i = 0; i < kMaxVersions; ++i) {
    std::string fresh = RandomCopyTempName();
    if (fresh.empty()) return EIO;
    int err = PublishTemp(temp, parent, fresh);
    if (err == EEXIST) continue;
    if (err != 0) return err;
    if (::renameat(parent, fresh.c_str(), parent, name.c_str()) == 0) return 0;
    // Saved before the unlink below, which may change errno.
    err = errno;
    (void)::unlinkat(parent, fresh.c_str(), 0);
    return err;
  }
  return EEXIST;
}

Result<pb::WorkdirCopyFileResult> CopyRun::Copy(std::string_view workdir, const std::string& source,
                                                const std::string& destination,
                                                const pb::WorkdirCopyFile& req) {
  // Root.
  KV_RETURN_IF_ERROR(Check());
  const std::string root(workdir);
  int root_fd = RetryEintr([&] { return ::open(root.c_str(), kDirFlags); });
  if (root_fd < 0) {
    if (errno == ELOOP) return Fail(CopyFailure(kKindInvalidPath));
    return Fail(Unexpected("open workdir root", errno));
  }
  Hold(root_fd);

  // Source.
  std::vector<std::string> parts = SplitSlash(source);
  int dir = root_fd;
  // Stops before the last part, which is the file itself: "a/b/c.txt" opens a, then b inside a.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    KV_RETURN_IF_ERROR(Check());
    int fd = RetryEintr([&] { return ::openat(dir, parts[i].c_str(), kDirFlags); });
    if (fd < 0) {
      if (errno == ENOENT) return Fail(CopyFailure(kKindNotFound));
      if (errno == ELOOP || errno == ENOTDIR) return Fail(CopyFailure(kKindInvalidPath));
      return Fail(Unexpected("open source parent", errno));
    }
    dir = Hold(fd);
  }
  KV_RETURN_IF_ERROR(Check());
  int src = RetryEintr([&] {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then rejects it.
    return ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (src < 0) {
    if (errno == ENOENT) return Fail(CopyFailure(kKindNotFound));
    if (errno == ELOOP) return Fail(CopyFailure(kKindSourceNotRegular));
    return Fail(Unexpected("open source file", errno));
  }
  Hold(src);
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file checked is the one read later,
  // even if the name is replaced meanwhile.
  if (RetryEintr([&] { return ::fstat(src, &st); }) != 0) {
    return Fail(Unexpected("stat source file", errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(CopyFailure(kKindSourceNotRegular));

  // Destination folders.
  std::vector<std::string> dparts = SplitSlash(destination);
  // Reached only with a valid source, so a missing or non-regular one leaves no new folders
  // behind.
  parent_ = root_fd;
  for (size_t i = 0; i + 1 < dparts.size(); ++i) {
    KV_ASSIGN_OR_RETURN(parent_, OpenDestinationFolder(parent_, dparts[i]));
  }

  // Temporary file and copy.
  KV_RETURN_IF_ERROR(Check());
  KV_RETURN_IF_ERROR(CreateTemp());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Unexpected("read source file", Error("sha256 init failed")));
  }
  std::vector<char> buf(kCopyBuffer);
  int64_t copied = 0;
  // Hashes the same buffer that it writes, so the digest describes the copied bytes even if the
  // source changes during the copy. An empty source ends at once with a count of 0.
  while (true) {
    KV_RETURN_IF_ERROR(Check());
    ssize_t n = ::read(src, buf.data(), buf.size());
    // Saved because Check may change errno before the value is tested.
    int read_err = errno;
    KV_RETURN_IF_ERROR(Check());
    if (n < 0 && read_err == EINTR) continue;
    if (n < 0 || n > static_cast<ssize_t>(kCopyBuffer)) {
      return Fail(Unexpected("read source file",
                             Error::WithCauses("invalid read count", {SysError(read_err)})));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size_t off = 0;
    // A write may take only part of the buffer. If 1048576 bytes were read and the first write
    // takes 400000, the next one starts at offset 400000 and asks for 648576.
    while (off < static_cast<size_t>(n)) {
      KV_RETURN_IF_ERROR(Check());
      ssize_t w = ::write(temp_, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Unexpected("write temporary destination", errno));
      if (w == 0) return Fail(Unexpected("write temporary destination", Error("short write")));
      off += static_cast<size_t>(w);
      copied += w;
    }
  }

  // Verification.
  KV_RETURN_IF_ERROR(Check());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  // Lower-cased to match the digits produced above. A blank value skips the comparison, but the
  // computed digest is still returned in the result.
  const std::string expected = ToLower(TrimSpace(req.expected_source_sha256()));
  if (!expected.empty() && expected != hex) return Fail(CopyFailure(kKindChecksumMismatch));
  KV_RETURN_IF_ERROR(Check());
  // Flushed before the commit, so that the destination name does not appear ahead of the data it
  // stands for.
  if (RetryEintr([&] { return ::fsync(temp_); }) != 0) {
    return Fail(Unexpected("sync temporary destination", errno));
  }
  KV_RETURN_IF_ERROR(Check());

  // Commit.
  const std::string strategy = ToLower(TrimSpace(req.conflict_strategy()));
  const bool overwrite = strategy == "overwrite";
  std::string target = destination;
  // With "version", the plain name is tried first, then -v2 up to -v100, 100 attempts in all. Each
  // attempt is a real link, so a name taken by another process just moves the counter on. A blank
  // strategy behaves like "reject".
  for (int counter = 1;;) {
    const std::string name = fp::Base(target);
    int err = overwrite ? ReplaceTemp(temp_, parent_, name) : PublishTemp(temp_, parent_, name);
    if (err == 0) break;
    if (err == EEXIST && strategy == "version" && counter < kMaxVersions) {
      ++counter;
      // Built from the original destination, not the previous target, so suffixes do not pile up
      // as "-v2-v3".
      target = VersionedWorkdirCopyTarget(destination, counter);
      continue;
    }
    if (err == EEXIST) return Fail(CopyFailure(kKindDestinationExists));
    return Fail(Unexpected("commit destination", err));
  }
  pb::WorkdirCopyFileResult result;
  result.set_destination_relative_path(target);
  result.set_bytes_copied(copied);
  result.set_verified_sha256(hex);
  result.set_committed(true);
  // Stored before the remaining steps because the file is already visible; a failure from here on
  // must not hide that.
  committed_ = result;
  // Flushes the folder, since syncing the file alone does not make its new directory entry
  // durable.
  if (RetryEintr([&] { return ::fsync(parent_); }) != 0) {
    return Fail(Unexpected("sync destination directory", errno));
  }
  KV_RETURN_IF_ERROR(Check());
  // A failure is only logged, as the data was synced before the commit. The call is not retried,
  // because Linux releases the descriptor even when close reports an error.
  if (::close(temp_) != 0) {
    log_->Warnw("workdir copy committed with temporary close failure", "error",
                SysError(errno).message());
  }
  temp_ = -1;
  return result;
}

}  // namespace

// Turns a request path into a relative, slash-separated one, or fails. The tests run on the raw
// text first, since cleaning would hide what they look for.
Result<std::string> CleanWorkdirCopyPath(std::string_view path) {
  if (TrimSpace(path).empty()) return Fail("path is blank");
  // Read as unsigned so that UTF-8 bytes from 128 up are not negative and mistaken for control
  // characters.
  for (unsigned char c : path) {
    if (c < 32 || c == 127) return Fail("path contains control character");
  }
  std::string p(path);
  if (p.starts_with('/')) return Fail("path is absolute");
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Tested again because a leading backslash has just become a slash: "\tmp" is now "/tmp".
  if (p.starts_with('/')) return Fail("path is absolute");
  for (const std::string& part : SplitSlash(p)) {
    // Must come before Clean, which would quietly reduce "a/../b" to "b".
    if (part == "..") return Fail("path contains parent traversal");
  }
  std::string cleaned = fp::Clean(p);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail("path is empty or escapes workdir");
  }
  return cleaned;
}

bool PathWithinSlashRoot(std::string_view path, std::string_view root) {
  const std::string p = fp::Clean(path), r = fp::Clean(root);
  // The added slash stops a mere name prefix from matching: "runs/ab" is not inside "runs/a".
  return p == r || p.starts_with(r + "/");
}

std::string VersionedWorkdirCopyTarget(std::string_view path, int n) {
  // Only the last extension moves behind the suffix, and the folder part stays in the stem.
  const std::string ext = fp::Ext(path);
  std::string_view stem = path.substr(0, path.size() - ext.size());
  return std::string(stem) + "-v" + std::to_string(n) + ext;
}

// Expects paths already passed through CleanWorkdirCopyPath. The run id selects the use: without
// one, the destination must lie under ".quorvel/" and no strategy may be given; with one, the copy
// must go from the run's folder into the project's.
bool ValidWorkdirCopyScope(std::string_view source, std::string_view destination,
                           const pb::WorkdirCopyFile& req) {
  const std::string run_id = TrimSpace(req.expected_run_id());
  if (run_id.empty()) {
    return destination.size() >= 9 && destination.starts_with(".quorvel/") &&
           TrimSpace(req.conflict_strategy()).empty();
  }
  std::string strategy = ToLower(TrimSpace(req.conflict_strategy()));
  if (strategy.empty()) strategy = "reject";
  if (strategy != "reject" && strategy != "overwrite" && strategy != "version") return false;
  const std::string project_id = TrimSpace(req.expected_project_id());
  if (project_id.empty()) return false;
  const std::string run_dir = fp::Clean(TrimSpace(req.expected_run_workdir_name()));
  const std::string project_dir = fp::Clean(TrimSpace(req.expected_project_workdir_name()));
  for (const std::string& d : {run_dir, project_dir}) {
    if (d == "." || d.starts_with('/')) return false;
  }
  // Ties the folder named in the request to its ids, so a request cannot pair one run's id with
  // another folder.
  if (run_dir != "runs/" + SafeWorkdirComponent(project_id) + "/" + run_id) return false;
  // The source may be the run folder itself here, but the destination must be strictly below the
  // project folder.
  return PathWithinSlashRoot(source, run_dir) && PathWithinSlashRoot(destination, project_dir) &&
         fp::Clean(destination) != project_dir;
}

Status ValidateRunPublishIdentity(std::string_view workdir, const pb::WorkdirCopyFile& req) {
  const std::string path =
      fp::Join({req.expected_run_workdir_name(), "runtime", "run-manifest.json"});
  KV_ASSIGN_OR_RETURN(UniqueFd fd, SecureOpenWorkdirFile(workdir, path, O_RDONLY, 0, false));
  constexpr size_t kLimit = 65536;
  std::string data(kLimit + 1, '\0');
  size_t have = 0;
  // Collects partial reads until the end of the file or until 65537 bytes are held, which bounds
  // the memory a manifest can take.
  while (have < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  // A manifest above the limit is cut and so fails to decode.
  KV_ASSIGN_OR_RETURN(nlohmann::json j, util::ParseJSON(data));
  if (!j.is_object()) return Fail("decode run manifest: not an object");
  std::string run_id, project_id, run_dir;
  KV_RETURN_IF_ERROR(util::ReadField(j, "run_id", run_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "project_id", project_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "run_workdir_name", run_dir));
  // Ids are compared exactly, without the trimming done in ValidWorkdirCopyScope, whereas folders
  // are compared cleaned, so a trailing slash makes no difference.
  if (run_id != req.expected_run_id() || project_id != req.expected_project_id() ||
      fp::Clean(run_dir) != fp::Clean(req.expected_run_workdir_name())) {
    return Fail("run publish manifest identity mismatch");
  }
  return {};
}

// Runs the checks from cheap to costly before a CopyRun exists, so a refused request creates
// nothing. Refusals share one invalid-path failure, and the specific reason is dropped.
CopyOutcome CopyWorkdirFile(const Context& ctx, const CopyDeps& deps, std::string_view workdir,
                            const pb::WorkdirCopyFile* req) {
  auto fail = [](Error e) { return CopyOutcome{std::nullopt, Fail(std::move(e))}; };
  if (auto err = ctx.Err()) return fail(*err);
  auto invalid = [&] { return fail(CopyFailure(kKindInvalidPath)); };
  if (req == nullptr) return invalid();
  auto source = CleanWorkdirCopyPath(req->source_relative_path());
  auto destination = CleanWorkdirCopyPath(req->destination_relative_path());
  if (!source || !destination) return invalid();
  if (!ValidWorkdirCopyScope(*source, *destination, *req)) return invalid();
  // The manifest is read only for a run publish, and after the scope check has tied the folder
  // name to the ids.
  if (!req->expected_run_id().empty() && !ValidateRunPublishIdentity(workdir, *req)) {
    return invalid();
  }
  auto src_abs = tools::ResolveRelativePath(workdir, *source);
  auto dst_abs = tools::ResolveRelativePath(workdir, *destination);
  if (!src_abs || !dst_abs) return invalid();
  const sandbox::Config sandbox_config =
      deps.config && deps.config->sandbox ? *deps.config->sandbox : sandbox::DefaultConfig();
  sandbox::ExecutionContext exec_ctx;
  exec_ctx.workdir = std::string(workdir);
  exec_ctx.home_dir = std::string(workdir);
  if (!tools::ValidateReadablePath(sandbox_config, *src_abs, exec_ctx) ||
      !tools::ValidateWritablePath(sandbox_config, *dst_abs, exec_ctx)) {
    return invalid();
  }
  CopyRun run(ctx, deps.logger ? deps.logger : util::logging::New("worker"));
  auto got = run.Copy(workdir, *source, *destination, *req);
  if (got) return CopyOutcome{*got, {}};
  // committed() is empty if the failure came before the commit and filled if it came after, which
  // lets the caller tell the two apart.
  return CopyOutcome{run.committed(), Fail(got.error())};
}

// The returned handler owns `deps` and reuses them for each call. A request without a copy_file
// part becomes a null pointer, which CopyWorkdirFile refuses as an invalid path.
OperationHandler NewCopyFileHandler(CopyDeps deps) {
  return [deps = std::move(deps)](const OperationCall& call, pb::WorkdirResponse& out) -> Status {
    const pb::WorkdirCopyFile* req =
        call.request.has_copy_file() ? &call.request.copy_file() : nullptr;
    CopyOutcome got = CopyWorkdirFile(call.ctx, deps, call.workdir.path, req);
    // Filled in regardless of the status, so a response can carry a committed result while success
    // stays unset and an error is returned.
    if (got.result) *out.mutable_copy_file_result() = *got.result;
    if (got.status) out.set_success(true);
    return got.status;
  };
}

}  // namespace korvanth::worker::workdir
