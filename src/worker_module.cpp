// The worker module's entry: the executable hands it every command line whose
// command is `worker` or `executor`, and it runs the whole command tree on it.
#include <type_traits>

#include "cmd/root.h"
#include "cmd/worker/worker.h"
#include "cmd/worker_side.h"
#include "util/signal/signal.h"

extern "C" __attribute__((visibility("default"))) int ruvazadozod_worker_main(int argc,
                                                                              char** argv) {
  // The executable blocked the terminal signals and started no receiver of
  // its own; this copy of the signal module is the one that takes them.
  korvanth::util::signal::BlockTerminalSignals();
  return korvanth::cmd::Execute(argc, argv, korvanth::cmd::AddWorkerSideCommands);
}

static_assert(std::is_same_v<decltype(&ruvazadozod_worker_main), korvanth::cmd::WorkerModuleEntry>);
