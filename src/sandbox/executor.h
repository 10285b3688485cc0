// The command executor: the one place where a shell command line passes, in
// this order, the review gate, the software-environment wrapper, the
// bubblewrap wrapper (its argv started directly), `bash -c` in a process
// group of its own, a time-out
// with a group kill, and an output bound, and where a refused command becomes
// a result the model can read.
//
//   auto exec = sandbox::NewExecutor(config);
//   exec->SetExecReviewer(reviewer);            // before the executor is shared
//   sandbox::RunOutcome out = exec->Run(ctx, "ls -la", opts);
//   if (out.err && sandbox::IsDenied(*out.err)) show(out.result->stderr_text);
//
// Entry points: Run (everything), RunBypassed (no review: the command was
// reviewed elsewhere or is trusted), RunDirect (only bash -c with time-out
// and bound: the worker's own scheduler commands), ReviewOnly (the gate
// alone). Any number of runs may proceed at once; the setters take no lock.
//
// The model API keys this program holds (the values given to SetSecretValues
// and the variables of ProviderKeyVariables()) never reach a command's
// environment, and the log records of runs carry "[redacted]" in their place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tracing/tracing.h"
#include "env/resolver.h"
#include "sandbox/bwrap.h"
#include "sandbox/config.h"
#include "sandbox/context.h"
#include "sandbox/decision.h"
#include "sandbox/job_observation.h"
#include "sandbox/types.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/time.h"

namespace korvanth::sandbox {

struct ExecReviewResult {
  Decision decision = Decision::kBlock;
  std::string reason;
  std::vector<std::string> suggestions;  // alternatives for the model
  // What the user can change in the configuration file to let such a
  // command through ("allow it with sandbox.permissions.allow"); empty when
  // no setting does (the refusal holds whatever the file says).
  std::string remedy{};
};

// The review gate. Called concurrently from many runs.
class ExecReviewer {
 public:
  virtual ~ExecReviewer() = default;
  virtual korvanth::Result<ExecReviewResult> ReviewCommand(const Context& ctx,
                                                           const ExecutionContext& exec_ctx,
                                                           std::string_view command,
                                                           std::string_view run_id,
                                                           std::string_view stage_name) = 0;
};

// What a run gives: a result (the command ran, or was refused), an error
// (a refusal, which comes with its result, or a failure before the start,
// which comes alone).
struct RunOutcome {
  std::optional<CommandResult> result;
  std::optional<Error> err;
};

// What ReviewOnly gives: the review when one was made (none when the
// reviewer failed), and an error on failure or refusal.
struct ReviewOutcome {
  std::optional<ExecReviewResult> review;
  std::optional<Error> err;
};

struct PermissionCheck {
  Decision decision = Decision::kBlock;  // its text is PermissionText
  std::string reason;
  std::optional<Error> err;
};

// Runs an already reviewed command in another process (the executor of a
// delegated user).
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual RunOutcome DispatchRun(const Context& ctx, std::string_view command,
                                 const ExecOptions& options) = 0;
};

// The options to review a command with that a dispatcher will run: the
// other process builds the command's environment itself, so the review
// takes none of the run's values as known.
inline ExecOptions DispatchedReviewOptions(ExecOptions options) {
  options.env.clear();
  return options;
}

struct WorkdirFileInfo {
  int64_t size = 0;
  bool is_dir = false;
  uint32_t mode = 0;  // file mode and permission bits
};

// File operations in another process, on paths it resolves itself.
class WorkdirDispatcher {
 public:
  virtual ~WorkdirDispatcher() = default;
  virtual korvanth::Status AppendFile(const Context& ctx, std::string_view path,
                                      std::string_view data) = 0;
  virtual korvanth::Result<WorkdirFileInfo> Lstat(const Context& ctx, std::string_view path) = 0;
  virtual korvanth::Status MkdirAll(const Context& ctx, std::string_view path, uint32_t mode) = 0;
  virtual korvanth::Result<std::string> ReadFile(const Context& ctx, std::string_view path) = 0;
  virtual korvanth::Status RemoveAll(const Context& ctx, std::string_view path) = 0;
  virtual korvanth::Status Rename(const Context& ctx, std::string_view old_path,
                                  std::string_view new_path) = 0;
  virtual korvanth::Result<WorkdirFileInfo> Stat(const Context& ctx, std::string_view path) = 0;
  virtual korvanth::Status WriteFile(const Context& ctx, std::string_view path,
                                     std::string_view data, uint32_t mode) = 0;
};

// The one operation the poll-wait tool needs of an executor.
class ExecRunner {
 public:
  virtual ~ExecRunner() = default;
  virtual RunOutcome Run(const Context& ctx, std::string_view command, ExecOptions options) = 0;
};

class Executor final : public ExecRunner {
 public:
  // Use NewExecutor. The configuration is shared, never copied nor changed.
  Executor(std::shared_ptr<const Config> config, JobObserver observer);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Install or replace the reviewer, the environment resolver and the
  // configured model API key values; before the executor is shared.
  void SetExecReviewer(std::shared_ptr<ExecReviewer> reviewer);
  void SetEnvResolver(std::shared_ptr<const env::Resolver> resolver);
  void SetSecretValues(std::vector<std::string> values);
  // Whether the agent these commands serve has the batch-job tools
  // (submit_hpc_job, cancel_hpc_job): a redirected submission names them
  // only then. Before the executor is shared; off by default.
  void SetBatchJobTools(bool present) { batch_job_tools_ = present; }
  bool BatchJobTools() const { return batch_job_tools_; }

  // The texts that must never leave this program: the configured key values
  // and the provider key variables' current values (CollectSecrets).
  std::vector<std::string> Secrets() const;

  // The configuration (never null).
  const std::shared_ptr<const Config>& config() const { return config_; }
  // True when a resolver that isolates by itself is installed, else
  // sandbox.enabled.
  bool ProvidesIsolation() const;

  // The reviewed run. Refusals come as a result (exit code 1, the text on
  // stderr) with ErrPermissionDenied; a reviewer failure as "exec review
  // failed: <cause>", a wrapper failure as "env wrap: <cause>" or "failed to
  // wrap command: <cause>", without result. Whatever happens to the command
  // itself is in the result, with no error.
  RunOutcome Run(const Context& ctx, std::string_view command, ExecOptions options) override;
  // Run without the review.
  RunOutcome RunBypassed(const Context& ctx, std::string_view command, ExecOptions options);
  // bash -c with time-out and bound only: no review, no wrappers.
  RunOutcome RunDirect(const Context& ctx, std::string_view command, ExecOptions options);

  // The review Run would make. Without a reviewer: "block", "no exec reviewer
  // configured" and ErrPermissionDenied.
  ReviewOutcome ReviewOnly(const Context& ctx, std::string_view command,
                           const ExecOptions& options);
  // A review without context: allow only for an "allow" decision.
  PermissionCheck CheckPermission(std::string_view command);

  bool IsSandboxAvailable() const { return sandbox_->IsAvailable(); }

  // sandbox.defaults.timeout when it is set and parses (zero and negative
  // values included), else 300 s.
  Duration ParseTimeout() const;

  // Shortens the SIGTERM-to-SIGKILL grace (5 s) and the wait for the pipes
  // after the kill, so tests of stubborn commands run fast. The grace is
  // that of a time-out: a cancelled caller has its command killed at once.
  void SetKillGraceForTesting(Duration grace, Duration kill_wait);

 private:
  enum class Mode { kReviewed, kBypassed, kDirect };
  // The command after the environment wrapper, the line that runs (as the
  // logs show it), the argv that runs it (empty: `bash -c <line>`), and the
  // sandbox's cleanup.
  struct Prepared {
    std::string command;
    std::string final_command;
    std::vector<std::string> argv;
    CleanupFunc cleanup;
    std::shared_ptr<PidsCgroup> pids_group;
    // The inherited environment passes SandboxEnvironment (every run but
    // the direct one, whose commands are the program's own).
    bool confined_env = false;
    std::vector<std::shared_ptr<util::UniqueFd>> pass_fds;
    // What the sandbox's program starts under (WrappedCommand::limits).
    LimitsConfig limits;
  };
  // The refusal or failure of the review, or nothing when it allows the run.
  std::optional<RunOutcome> Review(const Context& ctx, core::tracing::Span& span,
                                   std::string_view command, const ExecOptions& options);
  korvanth::Result<Prepared> Prepare(std::string_view command, const ExecOptions& options) const;
  RunOutcome RunMode(const Context& ctx, Mode mode, std::string_view command, ExecOptions options);
  CommandResult Execute(const Context& ctx, const Prepared& prepared,
                        const ExecOptions& options) const;
  void ObserveJob(std::string_view command, const CommandResult& result) const;

  std::shared_ptr<const Config> config_;
  std::unique_ptr<Sandbox> sandbox_;
  std::shared_ptr<util::logging::Logger> logger_;
  JobObserver job_observer_;
  // The run's entries as the review may read them (ExecutionContext::env).
  std::vector<std::string> ReviewedEnv(std::vector<std::string> env) const;
  std::shared_ptr<const env::Resolver> env_resolver_;
  std::shared_ptr<ExecReviewer> reviewer_;
  std::vector<std::string> secrets_;
  Duration grace_;
  Duration kill_wait_;
  bool batch_job_tools_ = false;
};

// A new executor over the configuration (DefaultConfig() when null); only
// the first observer is used. Reviewer and resolver start absent.
std::shared_ptr<Executor> NewExecutor(std::shared_ptr<const Config> config,
                                      std::vector<JobObserver> observers = {});

// "BLOCKED: <reason>", then, with suggestions, a blank line,
// "Suggested alternatives:" and "  - <suggestion>" lines, each ended by a
// line feed; then, with a remedy, a blank line and the RemedyLine.
std::string FormatBlockMessage(std::string_view reason, const std::vector<std::string>& suggestions,
                               std::string_view remedy = {});
// The block line, who may submit batch jobs (the HPC job tools when the
// agent has them, else the user or a worker task), and the suggestions.
std::string FormatRedirectMessage(std::string_view reason,
                                  const std::vector<std::string>& suggestions,
                                  bool batch_job_tools = true);

// The line of a refusal that tells what lets such a command through:
// kRemedyLead, the remedy and kRemedyTail. RemedyOf finds the remedy in a
// refusal's text again; empty when there is none.
inline constexpr std::string_view kRemedyLead = "To let it run, the user can ";
inline constexpr std::string_view kRemedyTail = " in the configuration file.";
std::string RemedyLine(std::string_view remedy);
std::string RemedyOf(std::string_view refusal);

}  // namespace korvanth::sandbox
