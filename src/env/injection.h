// Environment variables that change what a program loads or runs rather
// than what it works on: the dynamic loader's, the shells' start-up and
// prompt hooks, and the interpreters' option and module-path variables.
// Whoever sets one makes every program that reads it load a library, source
// a file or run code that nobody reviewed. One table for everyone who hands
// an environment to a program the worker did not write (the batch-job tool,
// the sandbox's environment rule).
#pragma once

#include <string_view>

namespace korvanth::env {

// True when `name` (compared exactly; the programs read these names in this
// case only) is such a variable.
bool IsCodeInjectingVariable(std::string_view name);

}  // namespace korvanth::env
