/*
 * Keeps one worker child process running and answers control calls about it. Run writes the PID
 * file, opens the socket and then loops: RunWorkerProcess starts a child and blocks until it ends,
 * and the exit's stop mode decides between shutdown, an immediate restart and a restart after a
 * growing pause. Stop and RestartWorker may come from other threads; they set the mode under mu_
 * first and signal the child after that, so the loop can tell a requested exit from a crash.
 * Cancelling the run's context ends the loop, and one closing step cleans up on every return once
 * setup has begun.
 */
#include "worker/daemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "internal/procexec/spawn.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/logging/slog.h"
#include "util/signal_names.h"
#include "util/text.h"
#include "worker/daemon/paths.h"
#include "worker/daemon/systemd.h"

extern char** environ;

namespace korvanth::worker::daemon {
namespace {

namespace procexec = internal::procexec;

std::shared_ptr<slog::Logger> Log() { return slog::With("component", "daemon"); }

// The defaults start the real program and serve the real socket; a replaced hook changes that one
// step alone.
DaemonHooks DefaultHooks() {
  DaemonHooks h;
  h.child_command = [](const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    procexec::Command cmd;
    cmd.path = program;
    // The first argument is by convention the program itself, so the real arguments follow it.
    cmd.args = {program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = env;
    return cmd;
  };
  h.listen = [](const std::string& path) { return ListenSocket(path); };
  h.serve = [](const Context& ctx, UniqueFd listener, ControlApi& api, const std::string& path) {
    return ServeSocket(ctx, std::move(listener), api, path);
  };
  return h;
}

// environ ends with a null entry and may itself be null, in which case the list is empty.
std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Only empty settings get a default. worker_log_path is a function, called anew for every child,
// so the path may change between restarts.
DaemonOptions Filled(DaemonOptions o) {
  if (o.socket_path.empty()) o.socket_path = SocketPath();
  if (o.pid_file_path.empty()) o.pid_file_path = PIDFilePath();
  if (o.exit_reason_path.empty()) o.exit_reason_path = ExitReasonPath();
  if (o.stats_dir.empty()) o.stats_dir = StatsPath();
  if (!o.worker_log_path) o.worker_log_path = [] { return WorkerLogPath(); };
  if (o.program.empty()) o.program = SelfBinary();
  return o;
}

// What Signal reports for a child that has already been waited for.
constexpr int kAlreadyWaited = -1;

}  // namespace

// Read without a lock from the run thread and the server thread, so hooks have to be replaced
// before a daemon runs.
DaemonHooks& Hooks() {
  static DaemonHooks hooks = DefaultHooks();
  return hooks;
}

void ResetHooks() { Hooks() = DefaultHooks(); }

// One started child. Its pid is signalled only until it has been waited
// for, so a signal never reaches a process that reused the number.
class Daemon::Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // 0, kAlreadyWaited, or the errno of kill.
  int Signal(int sig) {
    // Shares mu_ with the reaping in Wait. A child that has ended but is not yet reaped still
    // holds its pid, so a signal sent in that gap is harmless.
    std::lock_guard lock(mu_);
    if (reaped_) return kAlreadyWaited;
    return ::kill(pid_, sig) == 0 ? 0 : errno;
  }

  // Blocks until the child ends; returns its wait status.
  int Wait() {
    // Wait without reaping first, then reap under the lock, so that Signal
    // never races with the number being freed.
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped. Blocking here without mu_ keeps Signal usable for
    // as long as the child lives.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    // Does not block, since the child has already ended, so holding mu_ is brief.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    cv_.notify_all();
    return status;
  }

  // True when the child was waited for within `d`.
  bool WaitExited(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return reaped_; });
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
};

// The signal wins over the error text. Any nonzero wait status also sets wait_error, so the last
// line serves a child that ended with code 0.
std::string Daemon::WorkerExit::Reason() const {
  if (!signal.empty()) return "signal=" + signal;
  if (wait_error) return wait_error->message();
  return "exit_code=" + std::to_string(exit_code);
}

Daemon::Daemon(std::vector<std::string> worker_args, DaemonOptions options)
    : options_(Filled(std::move(options))),
      worker_args_(std::move(worker_args)),
      stats_(options_.stats_dir),
      tailers_(&stats_, options_.tail_timing) {
  // Hangs off the background context and not the run's, so that cancelling the run does not raise
  // it; it is raised after the last snapshot and the removal of the files.
  std::tie(done_, raise_done_) = WithCancel(Context::Background());
}

Daemon::~Daemon() {
  // The server thread uses this object, so it has to end before any member goes. After a finished
  // Run it is already joined.
  if (server_.joinable()) server_.join();
  tailers_.StopAll();
  std::lock_guard lock(threads_mu_);
  kill_timers_.clear();
}

std::unique_ptr<Daemon> New(std::vector<std::string> worker_args) {
  return std::make_unique<Daemon>(std::move(worker_args));
}

void Daemon::SetDaemonPID(pid_t pid) {
  std::lock_guard lock(mu_);
  daemon_pid_ = pid;
  SyncStatsLocked();
}

// A failure is logged and goes no further: the daemon runs on without a PID file.
void Daemon::WritePIDFile() {
  const std::string& path = options_.pid_file_path;
  std::string dir = filepath::Dir(path);
  if (Status st = MkdirAll(dir, 0755); !st) {
    Log()->Warnw("failed to write PID file", "error",
                 Error::Wrap("create PID dir " + dir, st.error()).message());
    return;
  }
  // A file, a link or anything else found at the path is replaced, never
  // written through: a link planted there would lead the write to any file
  // this user (root, for /run) may write.
  (void)::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  Status st = fd.valid() ? WriteAll(fd.get(), std::to_string(::getpid()), path)
                         : Status(Fail(PathError("open", path, errno)));
  if (!st) Log()->Warnw("failed to write PID file", "error", st.error().message());
}

Status Daemon::Run(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    // Has to happen before the socket server starts, since its thread takes ctx_ from here and
    // Stop takes cancel_.
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    cancel_ = cancel;
    started_at_ = Time::Now();
    state_ = kDaemonStarting;
    SyncStatsLocked();
  }
  bool socket_open = false;
  bool stats_started = false;
  // Whatever ends the run: the last snapshot, the socket file, the PID
  // file, the done notice and the context, in that order.
  auto finish = [&](Status result) -> Status {
    if (stats_started) {
      cancel();  // ends the periodic flushes before the last one
      stats_.StopFlushLoop();
      std::string reason = "daemon shutdown";
      {
        // A socket failure is the better explanation for the end, so it replaces the plain
        // shutdown text in the last snapshot.
        std::lock_guard lock(mu_);
        if (socket_err_) reason = socket_err_->message();
      }
      stats_.FlushWithReason(reason);
    }
    // Skipped when listening failed, so a socket file this run did not open is left alone.
    if (socket_open) (void)::unlink(options_.socket_path.c_str());
    (void)::unlink(options_.pid_file_path.c_str());
    raise_done_();
    cancel();
    // Comes after the cancel, because the server serves under that context.
    if (server_.joinable()) server_.join();
    tailers_.StopAll();
    std::lock_guard lock(threads_mu_);
    kill_timers_.clear();
    return result;
  };

  WritePIDFile();
  auto listener = Hooks().listen(options_.socket_path);
  if (!listener) return finish(Fail(listener.error()));
  socket_open = true;
  StartSocketServer(std::move(*listener));
  stats_.Start(ctx, options_.stats_flush_interval);
  stats_started = true;
  {
    std::lock_guard lock(mu_);
    SyncStatsLocked();
  }

  Duration backoff = options_.restart_backoff_min;
  while (!ctx.IsDone()) {
    WorkerExit exit = RunWorkerProcess();
    // FinishShutdown runs before finish does, so the stop event it records is still part of the
    // last snapshot.
    if (exit.stop_mode == StopMode::kStop) return finish(FinishShutdown(exit.Reason()));
    if (exit.stop_mode == StopMode::kRestart) {
      RecordRestart();
      // A requested restart starts the next child without a pause and puts the backoff back to its
      // minimum.
      backoff = options_.restart_backoff_min;
      continue;
    }
    int64_t restarts;
    {
      std::lock_guard lock(mu_);
      restarts = restart_count_;
    }
    // Applies to the very first child only, since crashes and requested restarts both raise the
    // count. The same exit code after a restart is handled as a crash.
    if (restarts == 0 && exit.exit_code == kFatalExitCode) {
      std::string reason;
      {
        std::lock_guard lock(mu_);
        reason = last_exit_reason_.empty() ? exit.Reason() : last_exit_reason_;
        state_ = kDaemonStopped;
      }
      Log()->Errorw("worker fatal error on first run, not restarting", "exit_code", exit.exit_code,
                    "reason", reason);
      // The socket keeps serving, so status and start can tell why.
      ctx.WaitDone();
      return finish(FinishShutdown(reason));
    }
    // Reached by every exit nobody asked for, including code 0 and a child that could not be
    // started.
    RecordCrash(exit, backoff);
    // False means the context ended during the pause, so a stop need not wait for the backoff to
    // run out.
    if (!ctx.Sleep(backoff)) break;
    // Doubled after the pause, so the first crash waits the minimum. With a minimum of 1 s and a
    // maximum of 10 s the pauses would be 1, 2, 4, 8, 10 and 10 s.
    backoff = std::min(backoff * 2, options_.restart_backoff_max);
  }
  return finish(FinishShutdown("daemon shutdown requested"));
}

void Daemon::StartSocketServer(UniqueFd listener) {
  server_ = std::jthread([this, fd = std::move(listener)]() mutable {
    Context ctx;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
    }
    Status st = Hooks().serve(ctx, std::move(fd), *this, options_.socket_path);
    if (st) return;
    {
      std::lock_guard lock(mu_);
      // The first error is kept; FinishShutdown later returns it as the result of the run.
      if (!socket_err_) socket_err_ = st.error();
    }
    // Once the run is ending, the server going away is expected. Otherwise a daemon that cannot be
    // controlled is no use, so it stops itself.
    if (ctx.IsDone()) return;
    Log()->Errorw("daemon socket server exited unexpectedly", "socket_path", options_.socket_path,
                  "error", st.error());
    Stop();
  });
}

// Returns once the child has been reaped. A failed start leaves the shared state as it was and
// comes back with code -1 and no stop mode, so Run retries it with the backoff.
Daemon::WorkerExit Daemon::RunWorkerProcess() {
  std::vector<std::string> args = {"worker", "__run-child"};
  args.insert(args.end(), worker_args_.begin(), worker_args_.end());
  std::vector<std::string> env = OwnEnvironment();
  env.emplace_back(kDaemonForkEnv);
  procexec::Command cmd = Hooks().child_command(options_.program, args, env);
  // Before the child starts: what it writes at once is read, and nothing an
  // earlier child wrote is read again.
  tailers_.Follow(options_.worker_log_path());
  // The runner gives the child the null device for all three streams, its
  // own process group and a parent-death signal, so a daemon that dies
  // without stopping its child does not leave a second worker behind.
  auto started = procexec::detail::Start(cmd);
  if (!started) {
    return WorkerExit{.exit_code = -1,
                      .signal = "",
                      .wait_error = Error::Wrap("start worker", started.error()),
                      .stop_mode = StopMode::kNone};
  }
  auto child = std::make_shared<Child>(started->pid);
  {
    std::lock_guard lock(mu_);
    cmd_ = child;
    worker_pid_ = child->pid();
    state_ = kDaemonRunning;
    // Clears a mode set while no child was running. A Stop made then is not lost: it also cancels
    // the context, which the watcher below notices.
    stop_mode_ = StopMode::kNone;
    SyncStatsLocked();
  }
  nlohmann::ordered_json arg_list = args;
  Log()->Infow("worker child process started", "pid", child->pid(), "args", arg_list);
  // Readiness is reported once, after the first child has started, and not repeated for later
  // ones.
  if (!ready_sent_) {
    ready_sent_ = true;
    SdNotify("READY=1");
  }
  auto [exited, mark_exited] = WithCancel(Context::Background());
  std::jthread watcher([this, child, exited = exited] { WatchForShutdown(child, exited); });
  int status = child->Wait();
  // Releases the watcher; without it the join would block until the daemon stops. The join comes
  // before mu_ is taken because the watcher locks mu_ too.
  mark_exited();
  watcher.join();

  WorkerExit exit;
  // The wait status packs code and signal together: on Linux, exit code 3 arrives as 768 and is
  // unpacked to 3. A child killed by a signal has no code and gets -1.
  if (WIFEXITED(status)) {
    exit.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.exit_code = -1;
    exit.signal = SignalName(WTERMSIG(status));
  }
  if (status != 0) exit.wait_error = Error(procexec::ExitStatusText(status));

  std::lock_guard lock(mu_);
  StopMode mode = stop_mode_;
  // A cancelled context without a recorded mode still means stop, so the child's end is not
  // counted as a crash.
  if (mode == StopMode::kNone && ctx_.IsDone()) mode = StopMode::kStop;
  last_exit_code_ = exit.exit_code;
  last_exit_signal_ = exit.signal;
  last_exit_at_ = Time::Now();
  last_exit_reason_ = ExitReasonText();
  // From here until the next start, RestartWorker finds no child and refuses, and Stop has nothing
  // to signal.
  cmd_.reset();
  worker_pid_ = 0;
  stop_mode_ = StopMode::kNone;
  state_ = mode == StopMode::kStop      ? kDaemonStopping
           : mode == StopMode::kRestart ? kDaemonStarting
                                        : kDaemonStopped;
  SyncStatsLocked();
  exit.stop_mode = mode;
  return exit;
}

// Reading uses the file up, so a reason left by one child is not reported for the next. A missing
// file gives an empty reason.
std::string Daemon::ExitReasonText() {
  auto text = ReadFile(options_.exit_reason_path);
  if (!text) return "";
  (void)::unlink(options_.exit_reason_path.c_str());
  return TrimSpace(*text);
}

// Covers the case where the context is cancelled without Stop, for example by the caller of Run.
// Nobody has signalled the child then, and Wait would block on.
void Daemon::WatchForShutdown(std::shared_ptr<Child> child, Context exited) {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  // Position 1 is the run's context; position 0 means the child ended by itself.
  if (WaitAny({&exited.Done(), &ctx.Done()}) != 1) return;
  if (exited.IsDone()) return;
  StopMode mode;
  {
    std::lock_guard lock(mu_);
    mode = stop_mode_;
  }
  // With a mode set, Stop or RestartWorker signals the child itself, and a second SIGINT could be
  // taken as a demand to quit at once.
  if (mode == StopMode::kNone) GracefullyStop(child, "daemon context canceled");
}

// Asks with SIGINT and returns without waiting, so a control call is not held up by a slow worker.
// If SIGINT cannot be sent, SIGKILL follows at once. A child already reaped is left alone.
void Daemon::GracefullyStop(const std::shared_ptr<Child>& child, const std::string& reason) {
  if (!child) return;
  int rc = child->Signal(SIGINT);
  if (rc == kAlreadyWaited) return;
  if (rc != 0) {
    Log()->Warnw("failed to signal worker process, forcing kill", "pid", child->pid(), "reason",
                 reason, "error", ErrnoText(rc));
    int kill_rc = child->Signal(SIGKILL);
    if (kill_rc != 0 && kill_rc != kAlreadyWaited) {
      Log()->Warnw("failed to force-kill worker process", "pid", child->pid(), "reason", reason,
                   "error", ErrnoText(kill_rc));
    }
    return;
  }
  Duration timeout = options_.graceful_stop_timeout;
  std::lock_guard lock(threads_mu_);
  // The thread shares ownership of the child, since cmd_ is reset while it may still be waiting.
  // It ends early when the child is reaped and sends SIGKILL when the timeout passes first.
  kill_timers_.emplace_back([child, timeout] {
    if (child->WaitExited(timeout)) return;
    int kill_rc = child->Signal(SIGKILL);
    if (kill_rc != 0 && kill_rc != kAlreadyWaited) {
      Log()->Warnw("failed to force-kill worker process after timeout", "pid", child->pid(),
                   "timeout", FormatDuration(timeout), "error", ErrnoText(kill_rc));
    }
  });
}

// The mode is set before the signal and the cancel. In the other order the child could end first
// and pass for a crash. The cancel is needed even without a child, to end a backoff pause or the
// wait after a fatal first run.
void Daemon::Stop() {
  SdNotify("STOPPING=1");
  Log()->Infow("stop requested via socket API");
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    child = cmd_;
    state_ = kDaemonStopping;
    stop_mode_ = StopMode::kStop;
  }
  GracefullyStop(child, "stop requested via socket API");
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

Status Daemon::RestartWorker() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    // A stop outranks a restart. Without this check a late request would overwrite the mode.
    if (stop_mode_ == StopMode::kStop) return Fail("daemon is stopping");
    child = cmd_;
  }
  if (!child) return Fail("no worker process running");
  {
    std::lock_guard lock(mu_);
    // Set before the child is signalled, so that its exit is read as a restart and skips the
    // backoff.
    stop_mode_ = StopMode::kRestart;
    SyncStatsLocked();
  }
  Log()->Infow("restarting worker process by request");
  stats_.RecordEvent(kEventWorkerRestart, "restart requested via socket API");
  GracefullyStop(child, "restart requested via socket API");
  return {};
}

// Runs before the pause, so status shows "starting" and the new count while the daemon waits.
void Daemon::RecordCrash(const WorkerExit& exit, Duration backoff) {
  int64_t count;
  {
    std::lock_guard lock(mu_);
    count = ++restart_count_;
    state_ = kDaemonStarting;
    SyncStatsLocked();
  }
  const Error* err = exit.wait_error ? &*exit.wait_error : nullptr;
  stats_.RecordEvent(kEventWorkerCrash, "exit_code=" + std::to_string(exit.exit_code) +
                                            " signal=" + exit.signal + " err=" + ErrorText(err));
  Log()->Warnw("worker process exited, restarting", "exit_code", exit.exit_code, "signal",
               exit.signal, "error", err, "backoff", FormatDuration(backoff), "restart_count",
               count);
}

void Daemon::RecordRestart() {
  std::lock_guard lock(mu_);
  restart_count_++;
  state_ = kDaemonStarting;
}

// A failed socket server makes the whole run fail and records no graceful stop. The notice to
// systemd is sent here as well because a cancelled context gets here without Stop.
Status Daemon::FinishShutdown(const std::string& reason) {
  SdNotify("STOPPING=1");
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    state_ = kDaemonStopped;
    err = socket_err_;
  }
  if (err) return Fail(*err);
  if (!reason.empty()) stats_.RecordEvent(kEventGracefulStop, reason);
  return {};
}

// The caller holds mu_. A live pid decides first, so a worker asked to stop is still "running"
// until it is reaped. Death by signal counts as "crashed", as its code is -1.
DaemonInfo Daemon::CurrentDaemonInfoLocked() const {
  DaemonInfo info;
  info.pid = daemon_pid_ != 0 ? daemon_pid_ : ::getpid();
  info.worker_pid = worker_pid_;
  if (worker_pid_ > 0) {
    info.worker_state = "running";
  } else if (state_ == kDaemonStarting) {
    info.worker_state = "starting";
  } else if (state_ == kDaemonStopped && last_exit_code_ != 0) {
    info.worker_state = "crashed";
  } else {
    info.worker_state = "stopped";
  }
  info.restart_count = restart_count_;
  info.last_exit_code = last_exit_code_;
  if (!last_exit_at_.IsZero()) info.last_exit_at = last_exit_at_.FormatRFC3339();
  info.last_exit_signal = last_exit_signal_;
  info.last_exit_reason = last_exit_reason_;
  return info;
}

StatusResponse Daemon::GetStatus() {
  std::lock_guard lock(mu_);
  StatusResponse s;
  s.daemon_pid = daemon_pid_ != 0 ? daemon_pid_ : ::getpid();
  s.worker_pid = worker_pid_;
  s.state = state_;
  s.started_at = started_at_;
  // Zero before Run has set the start time. The cast drops fractions, so 90.7 s is shown as 90 s.
  Duration up = started_at_.IsZero() ? Duration(0) : Time::Now().Sub(started_at_);
  s.uptime = FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(up));
  s.restart_count = restart_count_;
  s.last_exit_code = last_exit_code_;
  if (!last_exit_at_.IsZero()) s.last_exit_at = last_exit_at_;
  s.last_exit_signal = last_exit_signal_;
  s.last_exit_reason = last_exit_reason_;
  return s;
}

}  // namespace korvanth::worker::daemon
