#include "cmd/project_run.h"

#include <CLI/CLI.hpp>

namespace korvanth::cmd {

void AddProjectRunCommand(CLI::App&) {}

}  // namespace korvanth::cmd
