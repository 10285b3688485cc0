// The `sessions` command group: list, create, switch, show, alias, archive,
// unarchive, delete and compact the stored chat sessions.
#pragma once

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `sessions` and its sub-commands on `root`.
void AddSessionsCommands(CLI::App& root);

}  // namespace korvanth::cmd
