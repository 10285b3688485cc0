// The commands that drive one agent turn or one housekeeping step and end:
// `chat`, `heartbeat`, `init` and `sunrise`.
#pragma once

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `chat`, `heartbeat`, `init` and `sunrise` on `root`.
void AddAgentCommands(CLI::App& root);

}  // namespace korvanth::cmd
