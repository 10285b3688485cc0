// The worker process: one Worker and its run loop.
//
// RunWorker is the body of `worker __run-child` (started and restarted by the
// supervision daemon). It points the process log at the day's worker log,
// builds the Worker with New, runs Run until a terminal signal or a fatal
// error, and turns the outcome into the exit contract with the daemon: the
// file `last_exit_reason` in the product's home directory holds the text of
// any error that ended the process other than by cancellation, and a fatal
// error ends the process with exit status 10.
//
// Run repeats connection cycles with exponential back-off (1 s doubling to
// 300 s, plus up to a quarter of jitter; 1 s again after a cycle that
// connected) until its context ends, a cycle ends without error, or a cycle
// fails fatally. The back-off waits are measured on the clock of the context
// given to Run (util::WithClock), so a test moves them with a fake clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/probe.h"
#include "core/providers/client.h"
#include "hpc/backend.h"
#include "skills/skill.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/connection.h"
#include "worker/fatal.h"
#include "worker/scheduler.h"
#include "worker/settings.h"
#include "worker/workdir/job_store.h"

namespace korvanth::worker {

namespace hpcjobs {
struct TrustedSchedulerRuntime;
}
namespace taskexec {
class ExecutorBackend;
}

// Where the models of the worker's agents come from.
enum class LLMSource : int { kLocal = 1, kPlatform = 2 };

// "LLM_SOURCE_LOCAL" or "LLM_SOURCE_PLATFORM".
std::string_view LLMSourceName(LLMSource source);

// The exit status of a fatal error.
inline constexpr int kFatalExitStatus = 10;

// The longest back-off wait between cycles, before jitter.
inline constexpr Duration kMaxBackoff = std::chrono::seconds(300);

// A uniformly random whole number of nanoseconds from 0 to `limit`
// inclusive (0 for a limit of zero or less): the default jitter of a wait.
Duration RandomJitter(Duration limit);

class Worker;

// Changes a Worker while New builds it, after the defaults are set and
// before the job store is made; options run in the order given.
using Option = std::function<void(Worker&)>;

// Keeps the certificates in `dir` instead of <home>/.korvanth/certs.
Option WithCertsDir(std::string dir);
// Names the configuration file the process read (empty: none was given),
// so the worker hides it from the users' requests and commands.
Option WithConfigFile(std::string path);
// Runs the cycles with `cycle` instead of the platform connection.
Option WithConnectionCycle(std::shared_ptr<ConnectionCycle> cycle);
// Decides whether the certificates are there with `check` instead of
// enroll::CertsExist.
Option WithCertsCheck(std::function<bool(const std::string& certs_dir)> check);
// Draws the jitter of a back-off wait with `jitter`, which gets the largest
// allowed value and returns a duration from zero to it.
Option WithBackoffJitter(std::function<Duration(Duration limit)> jitter);
// Takes the process's effective user ID from `euid` instead of ::geteuid,
// in the start-up checks and the executor back-end alike.
Option WithEffectiveUid(std::function<uid_t()> euid);

class Worker {
 public:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Performs the start-up checks and repeats connection cycles (see the file
  // comment). Returns the context's error when `ctx` ends, a FatalError (or
  // an error wrapping one) for a fatal condition, success when a cycle ends
  // without error. Runs on the calling thread; call it once.
  Status Run(const Context& ctx);

  // The LLM client of task agents and reviewers: the gateway client of the
  // latest connection when the models come from the platform; otherwise the
  // client built from the configured models on the first call (null, with a
  // warning, when none can be built; that outcome is kept). Safe from any
  // thread.
  std::shared_ptr<core::providers::Client> ProviderClient();

  // Installs the gateway client of a new connection (the connection step).
  void SetPlatformLLM(std::shared_ptr<core::providers::Client> client);

  // The worker's identifier: "worker-<Unix milliseconds>" until a connection
  // names it after its certificate. Safe from any thread.
  std::string id() const;
  void set_id(std::string id);

  const config::Config* config() const { return config_ ? &*config_ : nullptr; }
  const std::string& platform_addr() const { return platform_addr_; }
  const std::string& certs_dir() const { return certs_dir_; }
  // The configuration file the process read; empty when it is not known.
  const std::string& config_file() const { return config_file_; }
  const std::string& data_root() const { return data_root_; }
  const std::string& data_dir() const { return data_dir_; }
  const WorkerRuntimeConfig& runtime() const { return runtime_; }
  const TaskScheduler& scheduler() const { return *scheduler_; }
  TaskScheduler& scheduler() { return *scheduler_; }
  // The executor back-end of the work-directory mode; null in the modes
  // that run everything in this process.
  taskexec::ExecutorBackend* executors() const { return executors_.get(); }
  const std::shared_ptr<skills::Provider>& local_skill_provider() const {
    return local_skill_provider_;
  }
  const std::vector<config::ProbeResult>& env_probe_results() const { return env_probe_results_; }
  // The job store; null when it could not be made or failed its self-test.
  const workdir::FileJobStore* job_store() const { return job_store_.get(); }
  workdir::FileJobStore* job_store() { return job_store_.get(); }
  // The trusted scheduler runtime of the `hpc` section, built once per
  // process (its build error is kept). Safe from any thread.
  std::shared_ptr<const Result<hpcjobs::TrustedSchedulerRuntime>> SchedulerRuntime();
  LLMSource llm_source() const { return llm_source_; }
  // The worker context set by Run (the background context before); it lives
  // across reconnections and ends when Run returns.
  const Context& context() const { return ctx_; }

 private:
  friend std::unique_ptr<Worker> New(const config::Config* cfg, std::string platform_addr,
                                     std::vector<Option> options);
  friend Option WithCertsDir(std::string dir);
  friend Option WithConfigFile(std::string path);
  friend Option WithConnectionCycle(std::shared_ptr<ConnectionCycle> cycle);
  friend Option WithCertsCheck(std::function<bool(const std::string&)> check);
  friend Option WithBackoffJitter(std::function<Duration(Duration)> jitter);
  friend Option WithEffectiveUid(std::function<uid_t()> euid);

  Worker() = default;

  Status RetryLoop(const Context& ctx);
  // Logs the end of the run at warning level under `message` and cancels the
  // asynchronous jobs; returns the context's error.
  Status ShutDown(std::string_view message, const Context& ctx);
  void LogCycleFailure(const CycleOutcome& outcome, int attempt);

  // Services of task execution and the work-directory service.
  // Builds the scheduler backend of the `hpc` section once per worker.
  Result<hpc::SchedulerBackend*> TrustedSchedulerRuntime();
  // A FatalError when the workdir mode cannot be served: one that runs
  // every user's commands as the worker's own account while that account is
  // root, or one that needs an executor back-end that is not usable.
  Status StartupExecutorSelfCheck() const;
  void SetupExecutorFromConfig(const config::Config& cfg);
  void CancelAllAsyncJobs();

  mutable std::mutex id_mu_;
  std::string id_;  // guarded by id_mu_
  std::optional<config::Config> config_;
  std::string data_root_;
  std::string data_dir_;
  std::string platform_addr_;
  std::string certs_dir_;
  std::string config_file_;

  mutable std::shared_mutex streams_mu_;
  std::shared_ptr<core::providers::Client> platform_llm_;  // guarded by streams_mu_

  std::atomic<bool> has_connected_{false};

  WorkerRuntimeConfig runtime_;
  std::unique_ptr<TaskScheduler> scheduler_;
  std::shared_ptr<skills::Provider> local_skill_provider_;
  std::vector<config::ProbeResult> env_probe_results_;
  std::unique_ptr<workdir::FileJobStore> job_store_;
  std::unique_ptr<taskexec::ExecutorBackend> executors_;

  std::once_flag hpc_runtime_once_;
  std::shared_ptr<const Result<hpcjobs::TrustedSchedulerRuntime>> hpc_runtime_;

  std::once_flag reviewer_provider_once_;
  std::shared_ptr<core::providers::Client> reviewer_provider_cli_;

  LLMSource llm_source_ = LLMSource::kPlatform;

  std::shared_ptr<ConnectionCycle> cycle_;
  std::function<bool(const std::string&)> certs_check_;
  std::function<Duration(Duration)> jitter_;
  std::function<uid_t()> effective_uid_;

  Context ctx_;
  CancelFunc cancel_;
};

// Builds a Worker from `cfg` (null: no configuration; it is copied) for the
// platform at `platform_addr` (may be empty: filled from the certificate
// metadata). Never fails: a job store that cannot be made or fails its
// self-test is logged and left out.
std::unique_ptr<Worker> New(const config::Config* cfg, std::string platform_addr,
                            std::vector<Option> options = {});

// The end of a run. Success or cancellation (not a deadline): removes
// `last_exit_reason`, logs "worker exiting cleanly" and returns success.
// Any other error: writes its text to `last_exit_reason`, logs "worker
// exiting"; a fatal error then flushes the log and ends the process at once
// with kFatalExitStatus (nothing deferred runs); other errors are returned.
// `w` may be null.
Status FinalizeWorkerRun(const Worker* w, const Status& result);

// Writes `text` (no newline added) to daemon::ExitReasonPath() with
// mode 0644, replacing it; ClearExitReason removes it. Both ignore failures.
void WriteExitReason(std::string_view text);
void ClearExitReason();

// The worker process's body: builds the worker from `config` (the defaults
// when absent), runs it until SIGINT/SIGTERM or a failure, and finishes the
// run. A fatal start-up error ends the process with exit status 10; other
// errors are returned. `token` is not used.
// `config_file` is the file the configuration was read from (empty: none).
Status RunWorker(std::string_view platform_addr, std::string_view token,
                 const config::Config* config, const std::string& certs_dir,
                 const std::string& config_file = "");

}  // namespace korvanth::worker
