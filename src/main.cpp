#include <pthread.h>
#include <signal.h>

#include "cmd/root.h"
#include "cmd/worker_side.h"
#include "util/signal/signal.h"
#include "util/signal_names.h"

int main(int argc, char** argv) {
  namespace cmd = korvanth::cmd;
  if (cmd::ChoosesWorkerSide(argc, argv)) {
    // The module has its own copy of the signal receiver, which takes the
    // terminal signals; two receivers would race for them. Block them here
    // only, before the libraries the module brings can start a thread.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : korvanth::util::kHandledSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return cmd::RunWorkerModule(argc, argv);
  }
  // Before anything can start a thread: every thread inherits the blocked
  // terminal signals, so only the one receiving thread ever takes them.
  korvanth::util::signal::BlockTerminalSignals();
  return cmd::Execute(argc, argv, cmd::AddWorkerSidePlaceholders);
}
