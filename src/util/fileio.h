// File I/O the rest of the program shares: an owned descriptor, reading a
// whole file, writing all of a buffer, making a directory chain and flushing
// a directory. Errors are the system's and name the path, as in
// "open /x: no such file or directory" (see PathError).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace korvanth::util {

// An owned file descriptor, closed when it goes out of scope. Move-only; -1
// is the empty value.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and owns `fd` instead.
  void Reset(int fd = -1);
  // Closes now and leaves the owner empty; returns the errno of a failed
  // close, or 0. The descriptor is gone either way (it is never retried).
  int Close();

 private:
  int fd_ = -1;
};

// The whole content of the file at `path`. Fails with "open <path>: ..." or
// "read <path>: ..." (a directory reads as "is a directory").
Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd`, resuming after EINTR and short writes. A
// failure is "write <path>: <errno text>"; a write that makes no progress
// reports EIO rather than spin. What was written before a failure stays.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Makes `dir` and every missing parent with `mode` (before the umask), like
// mkdir -p. An existing directory is success and keeps its mode, whoever made
// it and whenever (a directory made by another process between the check and
// mkdir counts as existing). Something else in the way fails with
// "mkdir <path>: not a directory" or the mkdir error of the first directory
// that could not be made.
Status MkdirAll(const std::string& dir, mode_t mode);

// Flushes the directory `dir` to stable storage, so that names made or
// renamed in it survive a crash. Fails with "open <dir>: ..." or
// "sync <dir>: ...".
Status SyncDir(const std::string& dir);

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::MkdirAll;
using util::ReadFile;
using util::SyncDir;
using util::UniqueFd;
using util::WriteAll;
}  // namespace korvanth
