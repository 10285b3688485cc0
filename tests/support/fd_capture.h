// Capture of a standard stream at the descriptor level, for tests of code
// that writes with write(2) rather than through stdio.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace korvanth::testing {

// Redirects descriptor `fd` (1 or 2) into an unlinked temporary file while
// alive.
class FdCapture {
 public:
  explicit FdCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/kv_logger_capture_XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() {
    Restore();
    if (file_ >= 0) ::close(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the stream and returns what was written to it meanwhile.
  std::string Finish() {
    Restore();
    std::string out;
    char buf[65536];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace korvanth::testing
