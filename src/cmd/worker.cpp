/*
 * AddWorkerCommands here leaves the command tree it is given unchanged.
 */
#include "cmd/worker.h"

namespace korvanth::cmd {

void AddWorkerCommands(CLI::App&) {}

}  // namespace korvanth::cmd
