/*
 * Turns a signal number into its text by indexing a fixed table, and falls back to the number
 * itself for whatever the table does not cover.
 */
#include "util/signal_names.h"

#include <iterator>

namespace korvanth::util {

std::string SignalName(int sig) {
  // Indexed by the Linux signal number.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(std::size(kNames));
  // Slot 0 is null and must stay excluded, as a std::string cannot be built from null. The table
  // has 32 entries, so 31 gives "bad system call" while 32 becomes "signal 32".
  if (sig > 0 && sig < kCount) return kNames[sig];
  return "signal " + std::to_string(sig);
}

}  // namespace korvanth::util
