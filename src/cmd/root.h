// The command tree of the executable and the process entry around it.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace korvanth::cmd {

// The program's build version: "v" and the build's UTC date and time as
// twelve digits (year, month, day, hour, minute).
const std::string& Version();

// Runs the whole process: opens the day's log file and installs it as the
// root logger, runs the command tree on the arguments, and closes the log.
// Returns the exit status: 0 on success; 1 when the tree reports an error,
// whose text is then written to standard error (the log is not closed then).
int Execute(int argc, char** argv);

// Builds the command tree with every command attached.
void BuildTree(CLI::App& root);

}  // namespace korvanth::cmd
