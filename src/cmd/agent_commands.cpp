#include "cmd/agent_commands.h"

#include <CLI/CLI.hpp>

#include "cmd/root.h"

namespace korvanth::cmd {

void AddAgentCommands(CLI::App&) {}

}  // namespace korvanth::cmd
