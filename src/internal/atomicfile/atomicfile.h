// Publishing a whole file at an ordinary path: a temporary file in the same
// directory, written, flushed and renamed over the target, then the directory
// flushed. Links are followed as the system follows them (for confinement
// beneath a root use internal/securefile instead). Readers see the old or the
// new file, never a part; concurrent writers each use their own temporary file
// and the last rename wins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::internal::atomicfile {

// Writes `data` as the file at `path` with the permission bits of mode &
// 07777 (whatever the umask), creating missing directories with mode 0755
// before the umask. The temporary file is named "." + base name + ".tmp-" and
// a random number. Error texts begin with the failed step:
//   "create atomic target directory: ", "create atomic temporary file: ",
//   "chmod atomic temporary file: ", "write atomic temporary file: ",
//   "sync atomic temporary file: ", "close atomic temporary file: ",
//   "atomic rename crosses filesystems: ", "rename atomic temporary file: ",
//   "sync atomic target directory: "
// followed by the system's error (kept as the cause). A path with a NUL byte
// is refused before anything is created, as "create atomic target
// directory: mkdir <path>: invalid argument". Before the rename the
// target is unchanged and the temporary file removed; created directories
// stay. A failure of the final directory flush leaves the new content in
// place.
korvanth::Status Write(std::string_view path, std::string_view data, mode_t mode);

// The two steps that tests replace: the rename over the target and the
// flush of the directory. Errors should carry the errno (PathError) so that
// a crossing of file systems (EXDEV) is recognised.
struct Operations {
  std::function<korvanth::Status(const std::string& from, const std::string& to)> rename;
  std::function<korvanth::Status(const std::string& dir)> sync_dir;
};
// The system's rename and the open-flush-close of the directory.
Operations DefaultOperations();

// Replaces the operations for its lifetime (tests only; not while writes run
// on other threads). Unset members keep the default.
class ScopedOperationsForTesting {
 public:
  explicit ScopedOperationsForTesting(Operations ops);
  ~ScopedOperationsForTesting();
  ScopedOperationsForTesting(const ScopedOperationsForTesting&) = delete;
  ScopedOperationsForTesting& operator=(const ScopedOperationsForTesting&) = delete;

 private:
  Operations saved_;
};

}  // namespace korvanth::internal::atomicfile
