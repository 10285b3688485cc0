#include "cmd/root.h"
#include "util/signal/signal.h"

int main(int argc, char** argv) {
  // Before anything can start a thread: every thread inherits the blocked
  // terminal signals, so only the one receiving thread ever takes them.
  korvanth::util::signal::BlockTerminalSignals();
  return korvanth::cmd::Execute(argc, argv);
}
