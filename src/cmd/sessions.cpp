#include "cmd/sessions.h"

#include <CLI/CLI.hpp>

#include "cmd/root.h"

namespace korvanth::cmd {

void AddSessionsCommands(CLI::App&) {}

}  // namespace korvanth::cmd
