// Terminal signals: an orderly shutdown on the first SIGINT, SIGTERM or
// SIGQUIT and a forced exit on the second.
//
// The signals are never handled in a signal handler. The process entry blocks
// them before any thread exists, so every thread inherits the blocked mask,
// and one receiving thread owned by this module takes them from a signalfd:
//
//   int main(int argc, char** argv) {
//     korvanth::util::signal::BlockTerminalSignals();  // first, before any thread
//     ...
//   }
//
// Until HandleTerminalSignal is first called, the receiving thread gives each
// signal the effect it would have had unblocked (the default action ends the
// process; a signal ignored since the process started stays ignored), so a
// command that never asks for orderly shutdown still dies on Ctrl-C. From the
// first HandleTerminalSignal on:
//   - the first SIGINT, SIGTERM or SIGQUIT logs "terminal signal received"
//     (logger "signal", pairs signal and pid), closes the shutdown signal and
//     cancels every context of HandleTerminalContext;
//   - a second one logs that record again and "second signal received, force
//     exiting", then ends the process at once with status 2 (std::_Exit: no
//     destructors, no flushing of stdio buffers);
//   - SIGUSR1 and SIGUSR2 do nothing and do not count as terminal signals.
//
// Child processes must not inherit the blocked mask: internal/procexec empties
// the mask and restores the default dispositions before it executes a program.
#pragma once

#include <signal.h>

#include <array>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/signal_names.h"
#include "util/wait.h"

namespace korvanth::util::signal {

// The signals this module takes over and their names live in kv_util, so
// that the process runner can use them without this module.
using util::kHandledSignals;
using util::SignalName;

// Blocks the handled signals in the calling thread and starts the receiving
// thread. Call it first in main, before anything starts a thread (the log,
// contexts with deadlines, libraries): a thread started earlier keeps the
// signals unblocked, and one delivered to it has its default effect. Calling
// it again does nothing. Should the receiving descriptor not be available
// (descriptor table full), the signals are left unblocked with their default
// effect and the contexts of HandleTerminalContext are never cancelled.
void BlockTerminalSignals();

// On the first call, the set-up: from now on the handled signals no longer
// have their default effect, and the terminal ones are logged through the
// logger that util::logging::New("signal") gives at this moment (install the
// process log first). Calls BlockTerminalSignals when the entry did not. Every
// call returns the same shutdown signal: a source that becomes ready (and
// stays ready) on the first terminal signal. Thread-safe.
std::shared_ptr<const Waitable> HandleTerminalSignal();

// A new context, a child of the background context, that is cancelled by the
// first terminal signal (at once when that signal has already arrived). Its
// cancel operation is not handed out. Performs the set-up of
// HandleTerminalSignal. Thread-safe.
Context HandleTerminalContext();

}  // namespace korvanth::util::signal
