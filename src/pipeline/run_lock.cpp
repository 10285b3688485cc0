/*
 * Takes, queries and drops an exclusive flock on a file that names its holder. AcquireRunLock
 * opens the file, locks it without waiting and only then rewrites its lines; the open descriptor
 * then moves into a RunLock. Release, which the destructor and move assignment also run, unlocks
 * and closes it. RunLockHeld opens the file read-only and tries a shared lock instead.
 */
#include "pipeline/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "internal/securefile/securefile.h"
#include "util/filepath.h"
#include "util/time.h"

namespace korvanth::pipeline {

// The lock held here is released before the new one moves in, while path_ still names it for the
// error text. Without the self check, an assignment to itself would drop its own lock.
RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

RunLock::~RunLock() { (void)Release(); }

Status RunLock::Release() {
  if (!file_.valid()) return {};
  // The descriptor leaves the member first, so after a failed unlock or close the lock still
  // counts as not held and is not released twice. Close runs even when flock failed; the flock
  // error is then the one reported.
  UniqueFd file = std::move(file_);
  int unlock_errno = ::flock(file.get(), LOCK_UN) == 0 ? 0 : errno;
  int close_errno = file.Close();
  if (unlock_errno != 0) {
    return Fail(Error::Wrap(fmt::format("release run lock {}", path_),
                            SyscallError("flock", unlock_errno)));
  }
  if (close_errno != 0) {
    return Fail(Error::Wrap(fmt::format("close run lock {}", path_),
                            PathError("close", path_, close_errno)));
  }
  return {};
}

namespace {

// The lock file lies in the run's state directory, which the run's commands
// can write: it is opened following no link (a link to a start-up file would
// have it truncated), regular only, without waiting on a FIFO.
Result<UniqueFd> OpenLockFile(const std::string& path, int flags) {
  KV_ASSIGN_OR_RETURN(internal::securefile::HeldDir dir,
                      internal::securefile::HeldDir::Open(filepath::Dir(path)));
  KV_ASSIGN_OR_RETURN(
      internal::securefile::OpenedFile opened,
      internal::securefile::OpenAt(dir, filepath::Base(path), {.flags = flags, .mode = 0644}));
  return std::move(opened.file);
}

}  // namespace

Result<RunLock> AcquireRunLock(const std::string& path) {
  if (auto made = MkdirAll(filepath::Dir(path), 0755); !made) {
    return Fail(Error::Wrap("create lock directory", made.error()));
  }
  // Close-on-exec: a hook or script started by the holder must not keep the
  // lock alive after the holder has gone.
  Result<UniqueFd> opened = OpenLockFile(path, O_RDWR | O_CREAT);
  if (!opened) return Fail(Error::Wrap("open lock file", opened.error()));
  UniqueFd file = std::move(*opened);
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN) return Fail(kErrPipelineRunning);
    return Fail(Error::Wrap("acquire run lock", SyscallError("flock", err)));
  }
  // errno is read into the cause before this is called, so the unlock cannot change it.
  auto fail = [&](std::string_view step, Error cause) {
    ::flock(file.get(), LOCK_UN);
    return Fail(Error::Wrap(step, cause));
  };
  if (::ftruncate(file.get(), 0) != 0) {
    return fail("truncate lock file", PathError("truncate", path, errno));
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return fail("seek lock file", PathError("seek", path, errno));
  }
  std::string lines =
      fmt::format("pid={}\nstarted_at={}\n", ::getpid(), Time::Now().FormatRFC3339Nano());
  if (auto written = WriteAll(file.get(), lines, path); !written) {
    return fail("write lock metadata", written.error());
  }
  return RunLock(path, std::move(file));
}

Result<bool> RunLockHeld(const std::string& path) {
  Result<UniqueFd> opened = OpenLockFile(path, O_RDONLY);
  if (!opened) {
    if (opened.error().Is(kErrNotExist)) return false;
    return Fail(Error::Wrap("open lock file", opened.error()));
  }
  UniqueFd file = std::move(*opened);
  // A shared lock conflicts with the holder's exclusive one but not with another shared one, so
  // two queries at once do not take each other for a holder.
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN) return true;
    return Fail(Error::Wrap("query run lock", SyscallError("flock", err)));
  }
  ::flock(file.get(), LOCK_UN);
  return false;
}

}  // namespace korvanth::pipeline
