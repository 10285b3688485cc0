// The worker's error that no retry can mend.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace korvanth::worker {

// The detail a fatal error carries: its text, unchanged.
struct FatalError {
  std::string msg;
};

// The kind every fatal error has, so that whoever wraps one keeps it
// recognisable (IsFatal looks down the cause chain).
inline constexpr ErrorKind kFatalError{"fatal worker error"};

// An error whose text is `msg` and that ends the worker process with exit
// status 10 when it reaches the end of the run (missing or unreadable
// certificates, a bad scheduler or executor configuration). `causes` stay
// reachable below it.
Error NewFatalError(std::string msg, std::vector<Error> causes = {});

// True when `err` is, or wraps, a fatal error.
bool IsFatal(const Error& err);

}  // namespace korvanth::worker
