// The one way this program starts a child process.
//
// Every program the system runs (bash for a command, bwrap, an executor child,
// scheduler tools) starts here, so that every child gets the same treatment:
//   - its own process group (its group id is its pid), so that it and
//     everything it starts can be signalled together;
//   - a parent-death signal (SIGKILL) bound to the thread that starts it;
//   - an empty signal mask and the default dispositions of SIGINT, SIGTERM,
//     SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE and SIGCHLD, whatever this process
//     blocks or ignores (the process entry blocks the terminal signals);
//   - both output pipes read together with poll, each chunk handed to the
//     caller's sink, so a child filling one pipe never stalls on the other;
//   - when the caller's context ends: SIGTERM to the whole group, SIGKILL
//     after the grace period (at once for a cancellation, when the caller
//     asks for it), and a bounded wait after the kill, so a descendant that
//     left the group and keeps the pipes open cannot hold the caller;
//   - optionally, a cgroup joined before its program runs, so that it cannot
//     fork past the group's limit even as root, and resource limits set
//     before its program runs (no shell is started only to set them);
//   - only its standard streams and the descriptors handed on.
// The child is made with clone(CLONE_VM | CLONE_VFORK) on a stack of its own:
// copying the page tables of a large, many-threaded process for a child that
// execs at once is the greater part of a start.
//
//   procexec::Command cmd;
//   cmd.path = "bash";
//   cmd.args = {"bash", "-c", line};
//   std::string out;
//   cmd.stdout_sink = [&](std::string_view chunk) { out.append(chunk); };
//   Status st = procexec::Run(ctx, &cmd);
//   if (!st) {
//     if (const auto* exit = st.error().As<procexec::ExitStatus>()) ... exit->ExitCode()
//     else if (IsContextError(st.error())) ...  // the context ended first
//     else ...                                   // the program did not start
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::internal::procexec {

// The grace between SIGTERM and SIGKILL when none (or one of 0 or less) is given.
inline constexpr Duration kDefaultGrace = std::chrono::seconds(5);
// How long the output is still read after SIGKILL.
inline constexpr Duration kDefaultKillWait = std::chrono::seconds(2);

// Receives one output stream's bytes in order, chunk by chunk, on the thread
// that runs the command, while it runs. The sink decides what to keep (a bound
// on the bytes kept is the sink's business); it must not block for long and
// must not throw.
using OutputSink = std::function<void(std::string_view chunk)>;

// A resource limit (RLIMIT_NPROC, RLIMIT_AS, ...) the child lowers before its
// program runs: the soft and the hard limit both become value, as a shell's
// `ulimit` without -S or -H sets them. A hard limit already below value stays
// as it is (as it does for a shell without the privilege to raise it).
struct ResourceLimit {
  int resource = 0;
  std::uint64_t value = 0;

  friend bool operator==(const ResourceLimit&, const ResourceLimit&) = default;
};

// The identity a child runs as. Changing it needs the privilege to do so.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups; empty drops them all
};

// A prepared, not yet started process. The runner only reads it; the sinks
// must stay valid for the run.
struct Command {
  // The program. Without a '/' it is looked up in this process's PATH.
  std::string path;
  // The argument vector, program name included; empty means {path}.
  std::vector<std::string> args;
  // "KEY=value" entries; absent means this process's environment. Of several
  // entries with one key the last wins.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty means this process's.
  std::string dir;
  // Bytes for the standard input, which is then closed; absent means the
  // null device.
  std::optional<std::string> stdin_data;
  // The standard output and error; an absent sink means the null device.
  OutputSink stdout_sink;
  OutputSink stderr_sink;
  // Standard error goes into the standard output's pipe (or the null device
  // without a stdout sink), so one sink sees both streams in the order they
  // were written; stderr_sink is then not used.
  bool merge_stderr = false;
  // Run as another identity; absent keeps this process's.
  std::optional<Credentials> credentials;
  // Descriptors of this process the program gets, at the same numbers. The
  // program gets its three standard streams and these, nothing else: a
  // descriptor this process inherited or opened without O_CLOEXEC (a key
  // file, a socket) never reaches it.
  std::vector<int> pass_fds;
  // After SIGKILL, the longest wait for the output pipes to close before the
  // runner stops reading them and returns.
  Duration kill_wait = kDefaultKillWait;
  // An open, writable cgroup.procs or v1 tasks file (or -1): the child, still
  // its only thread, writes "0" to it before anything else, so the program
  // and everything it starts are counted and can be ended in that group,
  // whatever sessions or groups they make of their own.
  int cgroup_join_fd = -1;
  // Set in the child, after the identity change, before its program runs;
  // they bind the program and everything it starts.
  std::vector<ResourceLimit> limits;
  // When the context is cancelled (rather than reaching its deadline), the
  // group gets SIGKILL at once instead of SIGTERM and the grace: whoever
  // cancelled is waiting for the run to end.
  bool kill_at_once_on_cancel = false;
  // Called on the running thread each time the group has been sent SIGKILL,
  // to end what the group signal cannot reach (the rest of a cgroup); must
  // not throw.
  std::function<void()> on_kill;
};

// The detail of the error of a program that ended other than with status 0:
// its wait status as waitpid gives it.
struct ExitStatus {
  int wait_status = 0;

  bool Exited() const;
  // The exit status, or -1 when the program did not exit by itself (a signal).
  int ExitCode() const;
  // The signal that ended the program, or 0.
  int Signal() const;
  // ExitStatusText(wait_status).
  std::string String() const;
};

// The text of a wait status: "exit status 3", "signal: killed",
// "signal: terminated", "signal: interrupt", "signal: aborted (core dumped)",
// "stop signal: stopped", "continued". The one place these texts are made.
std::string ExitStatusText(int wait_status);

// Runs the command to its end and returns:
//   - nothing when it exits with status 0;
//   - an error with the text ExitStatusText and the detail ExitStatus when it
//     ends otherwise by itself;
//   - the start error when it cannot start ("exec: \"x\": executable file not
//     found in $PATH", "chdir /d: no such file or directory",
//     "fork/exec /bin/x: permission denied", "exec: environment variable
//     contains NUL", an argument with a NUL byte: "fork/exec /bin/x: invalid
//     argument");
//   - the context's error ("context canceled", "context deadline exceeded")
//     when the context ends first. The child is then stopped: SIGTERM to its
//     group, SIGKILL to the group when the child has not ended (exited and
//     closed its output) within grace (0 or less means kDefaultGrace), and the
//     output read for at most cmd->kill_wait after the kill. The child's own
//     outcome is not reported then.
// A context that has already ended still starts the child and stops it at
// once. A null command does nothing and returns nothing. Once the child has
// exited, output still arriving from descendants is read until the pipes
// close or the context ends.
//
// Blocks the calling thread, which reads the output and calls the sinks; one
// more thread waits for the child's exit. The parent-death signal is bound to
// the calling thread, which does not return while the child lives. The child
// is reaped before the call returns (SIGCHLD must not be ignored, and nothing
// else may reap it).
Status RunWithGrace(const Context& ctx, const Command* cmd, Duration grace);

// RunWithGrace with kDefaultGrace.
Status Run(const Context& ctx, const Command* cmd);

// Sends sig to the process group pid; when that fails for another reason than
// "no such process", to the process pid alone. Nothing for a pid below 1.
// Errors are not reported.
void KillProcessGroup(pid_t pid, int sig);

}  // namespace korvanth::internal::procexec
