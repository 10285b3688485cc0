// The hidden `executor serve` command: the entry of a delegated executor's
// child process, which the worker spawns as another Linux user with its
// connection on an inherited descriptor.
#pragma once

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs the hidden `executor` command (used as "executor serve") on `root`.
void AddExecutorCommands(CLI::App& root);

}  // namespace korvanth::cmd
