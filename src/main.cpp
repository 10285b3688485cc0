#include <pthread.h>
#include <signal.h>

#include "cmd/root.h"
#include "cmd/worker_side.h"
#include "util/signal/signal.h"
#include "util/signal_names.h"
#include "util/terminal_text.h"

#if defined(__SANITIZE_ADDRESS__)
// The worker module is loaded with dlopen, so its thread-local variables live in glibc's
// dynamic TLS. The sanitizer runtime of GCC 12 follows those blocks through its
// __tls_get_addr interceptor and at times keeps a range that is no longer one; the leak
// scan at exit then reads it and the process dies in the tracer (exit 1, "Tracer caught
// signal 11"). Without the interceptor the blocks are still scanned as heap reached from
// each thread's vector of TLS blocks, so no root of the leak check is lost.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  namespace cmd = korvanth::cmd;
  // Whatever reaches a terminal passes the one writer that spells out what
  // a terminal would act on, whoever wrote it.
  korvanth::util::EscapeTerminalStreams();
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
