// The run lock: keeps two processes from running the same pipeline state at
// once. An exclusive advisory lock (flock) on a file in the state directory,
// taken without waiting; the system drops it when the holder ends, however it
// ends. The file names its current holder ("pid=...", "started_at=...") and
// is never deleted.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::pipeline {

// Another holder has the lock. Callers test for it with Is().
inline constexpr ErrorKind kErrPipelineRunning{"pipeline is currently running"};

class RunLock {
 public:
  RunLock() = default;
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Releases a lock still held; errors are dropped (call Release to see them).
  ~RunLock();

  const std::string& path() const { return path_; }
  bool held() const { return file_.valid(); }

  // Unlocks and closes the file; the file and its lines stay. A lock not
  // held (released already, or never taken) gives no error. Fails with
  // "release run lock <path>: ..." or "close run lock <path>: ...".
  Status Release();

 private:
  friend Result<RunLock> AcquireRunLock(const std::string& path);

  // Whether some process holds the lock at `path` now (false when there is no
  // file). Tells a run record left "running" by a process that has gone from
  // one that goes on. It asks by taking a shared lock for an instant without
  // waiting, so an AcquireRunLock at that very instant may fail as if a run
  // were going on. Creates nothing. Failures: "open lock file: ...", "query
  // run lock: ...".
  Result<bool> RunLockHeld(const std::string& path);
  RunLock(std::string path, UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  UniqueFd file_;
};

// Takes the lock at `path`, creating the file (0644) and its directories
// (0755) when missing. The file is rewritten with the holder's lines only
// once the lock is held, so a failed attempt leaves them intact. The lock is
// per open file: a second acquire in the same process fails as well.
// Failures: kErrPipelineRunning; "create lock directory: ...", "open lock
// file: ...", "acquire run lock: ...", "truncate lock file: ...", "seek lock
// file: ...", "write lock metadata: ...".
Result<RunLock> AcquireRunLock(const std::string& path);

// Whether some process holds the lock at `path` now (false when there is no
// file). Tells a run record left "running" by a process that has gone from
// one that goes on. It asks by taking a shared lock for an instant without
// waiting, so an AcquireRunLock at that very instant may fail as if a run
// were going on. Creates nothing. Failures: "open lock file: ...", "query
// run lock: ...".
Result<bool> RunLockHeld(const std::string& path);

}  // namespace korvanth::pipeline
