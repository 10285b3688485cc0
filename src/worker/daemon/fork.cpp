/*
 * Launches the worker binary as a detached daemon and holds the caller until the daemon's socket
 * answers, the process ends or the wait runs out. StartInBackground fills in missing options, asks
 * the socket whether a daemon already answers, and only then clears the leftover socket and PID
 * files and calls Spawn. Its loop then alternates between probing the socket and asking Ended
 * about the pid. The probe has to come before the removal, or a running daemon would lose its
 * socket file.
 */
#include "worker/daemon/fork.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "util/signal_names.h"
#include "worker/daemon/client.h"
#include "worker/daemon/daemon.h"
#include "worker/daemon/paths.h"

extern char** environ;

namespace korvanth::worker::daemon {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Starts the daemon in its own session with the default signal state (this
// process blocks the terminal signals, and a child would inherit that).
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args) {
  // Close-on-exec keeps this descriptor itself out of the daemon; the dup2 copies on 0, 1 and 2
  // don't carry the flag and stay open.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid())
    return Fail(Error::Wrap("open /dev/null", PathError("open", "/dev/null", errno)));
  std::vector<std::string> argv_store = {program, "worker", "run"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.emplace_back(kDaemonForkEnv);
  // These pointers lead into argv_store and env_store, so both must be complete by now: a later
  // insertion could move the strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, null.get(), fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  // An ignored signal stays ignored across exec, so those that matter are put back to their
  // default action by name, while the empty mask unblocks everything.
  for (int sig : kHandledSignals) sigaddset(&all_default, sig);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence rc in the text.
  if (rc != 0) {
    return Fail(Error::Wrap("start daemon", Error("fork/exec " + program + ": " + ErrnoText(rc))));
  }
  return pid;
}

// Whether the daemon has ended; one that has is reaped here, so a daemon
// that died is never mistaken for a live one by its leftover entry.
bool Ended(pid_t pid) {
  int status = 0;
  // With WNOHANG the result is 0 while the child runs, its pid once it has ended, and -1 when
  // there is no such child to wait for.
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r == 0) return false;
  return ::kill(pid, 0) != 0;  // not our child any more: ask the system
}

}  // namespace

Result<pid_t> StartInBackground(const std::vector<std::string>& args, BackgroundOptions o) {
  if (o.program.empty()) o.program = SelfBinary();
  if (o.socket_path.empty()) o.socket_path = SocketPath();
  if (o.pid_file_path.empty()) o.pid_file_path = PIDFilePath();
  Client client(o.socket_path);
  if (client.Status()) return Fail("daemon is already running at " + o.socket_path);
  (void)::unlink(o.socket_path.c_str());
  (void)::unlink(o.pid_file_path.c_str());

  auto pid = Spawn(o.program, args);
  if (!pid) return Fail(pid.error());
  const std::string pid_text = std::to_string(*pid);
  auto deadline = std::chrono::steady_clock::now() + o.socket_wait;
  for (;;) {
    // The file exists from the bind on, which can be before anything answers, so both are
    // required.
    if (Exists(o.socket_path) && client.Status()) break;
    if (Ended(*pid)) {
      return Fail("daemon process (pid " + pid_text + ") exited before socket was created");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("daemon started (pid " + pid_text + ") but socket " + o.socket_path +
                  " not created within 10s");
    }
    std::this_thread::sleep_for(o.poll);
  }
  std::this_thread::sleep_for(o.settle);
  // A daemon can answer while its worker fails at once. After the pause, a stopped state counts as
  // a failed start only when it comes with a reason.
  if (auto status = client.Status();
      status && status->state == kDaemonStopped && !status->last_exit_reason.empty()) {
    return Fail("worker failed to start: " + status->last_exit_reason);
  }
  return *pid;
}

}  // namespace korvanth::worker::daemon
