// The command tree of the executable.
#pragma once

namespace korvanth::cmd {

// Runs the command tree on the process arguments and returns the exit status.
int Execute(int argc, char** argv);

}  // namespace korvanth::cmd
