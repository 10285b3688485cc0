// What a throw-away account must execute is placed where that account can
// reach it. The checkout may lie under a directory other users cannot enter
// (any clone under /root, or a home made 0700), so a test that runs the
// program or a test binary as another user starts it from a copy under /tmp.
#pragma once

#include <string>

namespace korvanth::testing {

// Returns the path of `path` as every user can execute it: a link to it (or a
// copy, across file systems) of mode 0755 in a directory of its own under
// /tmp (0755), made once per process and removed when the process ends. The
// program's worker module, which it loads from beside itself, comes along.
// Fails the running test and returns `path` when neither can be made.
std::string ReachableCopy(const std::string& path);

}  // namespace korvanth::testing
