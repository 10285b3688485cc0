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
#include "util/fileio.h"

namespace korvanth::internal::procexec::detail {

// A started child: its pid (also its process group id) and this side's ends
// of its pipes. A pipe end is invalid where the command gave no stdin data or
// no sink. The child is not reaped: that is the caller's duty.
struct Started {
  pid_t pid = -1;
  UniqueFd stdin_w;   // non-blocking
  UniqueFd stdout_r;  // non-blocking
  UniqueFd stderr_r;  // non-blocking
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
