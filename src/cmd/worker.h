// The `worker` command group: enrolment, the supervision daemon in the
// foreground or the background, its control commands, and the hidden worker
// process the daemon starts.
#pragma once

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs the `worker` group and its subcommands on `root`.
void AddWorkerCommands(CLI::App& root);

}  // namespace korvanth::cmd
