// The names of signals as this system prints them, and the signals the
// terminal-signal layer takes over, for code that needs either without the
// signal layer itself (the process runner resets those signals in a child and
// names the signal that ended one).
#pragma once

#include <signal.h>

#include <array>
#include <string>

namespace korvanth::util {

// The signals the terminal-signal layer takes over, in this order. A child
// process must get their default dispositions back.
inline constexpr std::array<int, 5> kHandledSignals{SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2};

// The conventional name of a signal, as the system prints it in texts such as
// "signal: killed": "interrupt" (SIGINT), "terminated" (SIGTERM), "quit",
// "killed", "hangup", "broken pipe", ... and "signal <n>" for a number without
// a name.
std::string SignalName(int sig);

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::kHandledSignals;
using util::SignalName;
}  // namespace korvanth
