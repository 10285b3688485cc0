// Starting a child process: everything between a Command and a running child
// with its pipes. Used by the runner in procexec.cpp; not for other callers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/procexec/procexec.h"
#include "util/error.h"

namespace korvanth::internal::procexec::detail {

// An owned file descriptor, closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A started child: its pid (also its process group id) and this side's ends
// of its pipes. A pipe end is invalid where the command gave no stdin data or
// no sink. The child is not reaped: that is the caller's duty.
struct Started {
  pid_t pid = -1;
  Fd stdin_w;   // non-blocking
  Fd stdout_r;  // non-blocking
  Fd stderr_r;  // non-blocking
};

// Resolves a program name the way the shell's search does: a name with a '/'
// is returned as it is; otherwise the first executable file of that name in
// the directories of this process's PATH (an empty entry is the current
// directory). Fails with "exec: \"<name>\": executable file not found in
// $PATH", or with "exec: \"<name>\": cannot run executable found relative to
// current directory" when the match is not an absolute path.
Result<std::string> LookPath(std::string_view name);

// Starts the command (see procexec.h for what the child gets). Returns once
// the program has been executed, or the start error, in which case no child
// is left behind.
Result<Started> Start(const Command& cmd);

}  // namespace korvanth::internal::procexec::detail
