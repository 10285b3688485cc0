// The supervision daemon: keeps one worker process running on the machine.
//
// It starts the worker (`worker __run-child`) as a child, waits for it,
// restarts it after a crash with an exponential back-off (1 s doubling to
// 120 s; a requested restart resets it), restarts it on request, stops it
// gracefully (SIGINT, SIGKILL 10 s later) on request or when the run's
// context ends, and leaves it down when the very first child reports a fatal
// start-up error (exit status 10). Around that loop it keeps the PID file,
// serves the control socket, feeds the statistics from the worker's log and
// tells the service manager when it is ready and when it stops.
//
// The daemon and its child share no memory: they meet through signals, the
// exit status, the file `last_exit_reason`, the worker's log and the socket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/procexec/procexec.h"
#include "util/context.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/time.h"
#include "worker/daemon/log_parser.h"
#include "worker/daemon/socket.h"
#include "worker/daemon/stats.h"

namespace korvanth::worker::daemon {

inline constexpr std::string_view kDaemonStarting = "starting";
inline constexpr std::string_view kDaemonRunning = "running";
inline constexpr std::string_view kDaemonStopping = "stopping";
inline constexpr std::string_view kDaemonStopped = "stopped";

// The exit status with which a worker reports a fatal start-up error.
inline constexpr int kFatalExitCode = 10;
// Marks a process started by the daemon or by the background start.
inline constexpr std::string_view kDaemonForkEnv = "_KORVANTH_DAEMON_FORK=1";

// The process-wide replaceable pieces of a daemon: how a child command is
// made, how the socket is opened and how it is served. Tests swap them; the
// defaults are the real ones. Replace them only while no daemon runs.
struct DaemonHooks {
  // (program, argument list from "worker" on, environment) -> the command.
  std::function<internal::procexec::Command(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env)>
      child_command;
  std::function<Result<UniqueFd>(const std::string& socket_path)> listen;
  std::function<Status(const Context& ctx, UniqueFd listener, ControlApi& api,
                       const std::string& socket_path)>
      serve;
};
DaemonHooks& Hooks();
// Puts the defaults back.
void ResetHooks();

// Where a daemon keeps its files and how fast it reacts; the defaults are
// the per-user paths and the production timings.
struct DaemonOptions {
  std::string socket_path;                       // SocketPath()
  std::string pid_file_path;                     // PIDFilePath()
  std::string exit_reason_path;                  // ExitReasonPath()
  std::string stats_dir;                         // StatsPath()
  std::function<std::string()> worker_log_path;  // WorkerLogPath
  std::string program;                           // SelfBinary()
  Duration graceful_stop_timeout = std::chrono::seconds(10);
  Duration restart_backoff_min = std::chrono::seconds(1);
  Duration restart_backoff_max = std::chrono::seconds(120);
  Duration stats_flush_interval = kStatsFlushInterval;
  TailTiming tail_timing{};
};

class Daemon final : public ControlApi {
 public:
  // `worker_args` follow "worker" and "__run-child" on every child's command
  // line. Nothing starts before Run.
  explicit Daemon(std::vector<std::string> worker_args, DaemonOptions options = {});
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The pid reported as the daemon's (0: this process's own).
  void SetDaemonPID(pid_t pid);

  // The whole life of the daemon; returns once it has shut down: the
  // listener's error when the socket cannot be opened (no child is started
  // then), the socket server's error when it ended unexpectedly, nothing
  // otherwise. Call once.
  Status Run(const Context& ctx);

  // Asks for shutdown: the child is stopped gracefully and Run returns.
  void Stop() override;
  // Restarts the running child. Fails with "daemon is stopping" or "no
  // worker process running".
  Status RestartWorker() override;
  StatusResponse GetStatus() override;
  StatsSnapshot Stats() override { return stats_.Snapshot(); }

  // Raised when Run has returned.
  const Waitable& Done() const { return done_.Done(); }

  StatsCollector& stats() { return stats_; }
  const DaemonOptions& options() const { return options_; }

 private:
  enum class StopMode { kNone, kStop, kRestart };
  class Child;
  struct WorkerExit {
    int exit_code = 0;
    std::string signal;
    std::optional<Error> wait_error;
    StopMode stop_mode = StopMode::kNone;
    std::string Reason() const;
  };

  WorkerExit RunWorkerProcess();
  void WatchForShutdown(std::shared_ptr<Child> child, Context exited);
  void GracefullyStop(const std::shared_ptr<Child>& child, const std::string& reason);
  void RecordCrash(const WorkerExit& exit, Duration backoff);
  void RecordRestart();
  Status FinishShutdown(const std::string& reason);
  void WritePIDFile();
  void StartSocketServer(UniqueFd listener);
  DaemonInfo CurrentDaemonInfoLocked() const;
  void SyncStatsLocked() { stats_.UpdateDaemonInfo(CurrentDaemonInfoLocked()); }
  std::string ExitReasonText();

  DaemonOptions options_;
  std::vector<std::string> worker_args_;

  mutable std::mutex mu_;
  std::string state_;
  std::shared_ptr<Child> cmd_;
  pid_t worker_pid_ = 0;
  Time started_at_;
  int64_t restart_count_ = 0;
  int last_exit_code_ = 0;
  Time last_exit_at_;
  std::string last_exit_signal_;
  std::string last_exit_reason_;
  pid_t daemon_pid_ = 0;
  std::optional<Error> socket_err_;
  StopMode stop_mode_ = StopMode::kNone;
  Context ctx_;
  CancelFunc cancel_;

  StatsCollector stats_;
  LogTailers tailers_;
  Context done_;
  CancelFunc raise_done_;
  bool ready_sent_ = false;

  std::mutex threads_mu_;
  std::vector<std::jthread> kill_timers_;
  std::jthread server_;
};

// The daemon with the defaults; `worker_args` as for Daemon.
std::unique_ptr<Daemon> New(std::vector<std::string> worker_args);

}  // namespace korvanth::worker::daemon
