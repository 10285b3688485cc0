#include "sandbox/executor.h"

#include <sys/resource.h>

#include <cstdint>
#include <utility>

#include "core/tracing/tracing.h"
#include "internal/procexec/procexec.h"
#include "sandbox/environment.h"
#include "sandbox/output.h"
#include "util/scope.h"

namespace korvanth::sandbox {
namespace {

namespace tracing = core::tracing;
namespace procexec = internal::procexec;

constexpr Duration kFallbackTimeout = std::chrono::seconds(300);
constexpr std::string_view kNoReviewer = "no exec reviewer configured";

// Keeps enough of the end of a stream to give exactly what the whole stream
// would give under TruncateOutputWithFlag, without holding all of it.
class TailBuffer {
 public:
  void Write(std::string_view chunk) {
    data_.append(chunk);
    if (data_.size() > 2 * kMaxOutputBytes) data_.erase(0, data_.size() - (kMaxOutputBytes + 1));
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// The configured limits as the child sets them: `ulimit -u` counts
// processes, `ulimit -v` address space, both soft and hard.
std::vector<procexec::ResourceLimit> StartLimits(const LimitsConfig& limits) {
  std::vector<procexec::ResourceLimit> out;
  if (limits.max_processes > 0) {
    out.push_back({RLIMIT_NPROC, static_cast<std::uint64_t>(limits.max_processes)});
  }
  if (limits.max_memory_mb > 0) {
    out.push_back({RLIMIT_AS, static_cast<std::uint64_t>(limits.max_memory_mb) * 1024 * 1024});
  }
  return out;
}

RunOutcome Refusal(std::string text) {
  CommandResult r;
  r.exit_code = 1;
  r.stderr_text = std::move(text);
  return RunOutcome{std::move(r), ErrPermissionDenied()};
}

std::string SuggestionsPart(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return {};
  std::string out = "\n\nSuggested alternatives:\n";
  for (const std::string& s : suggestions) out += "  - " + s + "\n";
  return out;
}

std::string_view SpanName(int mode) {
  switch (mode) {
    case 0:
      return "sandbox.run";
    case 1:
      return "sandbox.run_bypassed";
    default:
      return "sandbox.run_direct";
  }
}

std::string_view LogMessage(int mode) {
  switch (mode) {
    case 0:
      return "executing command";
    case 1:
      return "executing bypassed command (reviewer skipped)";
    default:
      return "executing direct command (envResolver skipped)";
  }
}

}  // namespace

std::string FormatBlockMessage(std::string_view reason, const std::vector<std::string>& suggestions,
                               std::string_view remedy) {
  std::string out = "BLOCKED: " + std::string(reason) + SuggestionsPart(suggestions);
  if (!remedy.empty()) {
    out += out.ends_with('\n') ? "\n" : "\n\n";
    out += RemedyLine(remedy);
  }
  return out;
}

std::string FormatRedirectMessage(std::string_view reason,
                                  const std::vector<std::string>& suggestions,
                                  bool batch_job_tools) {
  if (!batch_job_tools) {
    // Naming a tool the agent does not have would send it looking for one.
    return "BLOCKED: " + std::string(reason) +
           "\n\n"
           "Batch jobs are not submitted or cancelled from this shell, and this agent has no "
           "tool that does it.\n"
           "The user can submit the job, or run the work as a pipeline task on a worker, whose "
           "agent submits batch jobs with review and tracking." +
           SuggestionsPart(suggestions);
  }
  return "BLOCKED: " + std::string(reason) +
         "\n\n"
         "Direct HPC commands (sbatch/scancel/salloc/srun) are not allowed in shell.\n"
         "Use the `submit_hpc_job` tool to submit jobs or `cancel_hpc_job` to cancel.\n"
         "These tools provide resource validation, reviewer approval, and lifecycle tracking." +
         SuggestionsPart(suggestions);
}

std::string RemedyLine(std::string_view remedy) {
  return std::string(kRemedyLead) + std::string(remedy) + std::string(kRemedyTail);
}

std::string RemedyOf(std::string_view refusal) {
  const size_t at = refusal.rfind(kRemedyLead);
  if (at == std::string_view::npos || (at > 0 && refusal[at - 1] != '\n')) return {};
  std::string_view rest = refusal.substr(at + kRemedyLead.size());
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.ends_with(kRemedyTail)) return {};
  return std::string(rest.substr(0, rest.size() - kRemedyTail.size()));
}

Executor::Executor(std::shared_ptr<const Config> config, JobObserver observer)
    : config_(config ? std::move(config) : std::make_shared<const Config>(DefaultConfig())),
      sandbox_(NewSandbox(config_)),
      logger_(util::logging::New("sandbox")),
      job_observer_(std::move(observer)),
      grace_(procexec::kDefaultGrace),
      kill_wait_(procexec::kDefaultKillWait) {}

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<const Config> config,
                                      std::vector<JobObserver> observers) {
  JobObserver first = observers.empty() ? JobObserver() : std::move(observers.front());
  return std::make_shared<Executor>(std::move(config), std::move(first));
}

void Executor::SetExecReviewer(std::shared_ptr<ExecReviewer> reviewer) {
  reviewer_ = std::move(reviewer);
}
void Executor::SetEnvResolver(std::shared_ptr<const env::Resolver> resolver) {
  env_resolver_ = std::move(resolver);
}
void Executor::SetSecretValues(std::vector<std::string> values) { secrets_ = std::move(values); }
std::vector<std::string> Executor::Secrets() const { return CollectSecrets(secrets_); }
void Executor::SetKillGraceForTesting(Duration grace, Duration kill_wait) {
  grace_ = grace;
  kill_wait_ = kill_wait;
}

bool Executor::ProvidesIsolation() const {
  if (env_resolver_ && env_resolver_->SkipSandbox()) return true;
  return config_->sandbox.enabled;
}

Duration Executor::ParseTimeout() const {
  const std::string& text = config_->sandbox.defaults.timeout;
  if (text.empty()) return kFallbackTimeout;
  korvanth::Result<Duration> d = ParseDuration(text);
  return d ? *d : kFallbackTimeout;
}

RunOutcome Executor::Run(const Context& ctx, std::string_view command, ExecOptions options) {
  return RunMode(ctx, Mode::kReviewed, command, std::move(options));
}
RunOutcome Executor::RunBypassed(const Context& ctx, std::string_view command,
                                 ExecOptions options) {
  return RunMode(ctx, Mode::kBypassed, command, std::move(options));
}
RunOutcome Executor::RunDirect(const Context& ctx, std::string_view command, ExecOptions options) {
  return RunMode(ctx, Mode::kDirect, command, std::move(options));
}

ReviewOutcome Executor::ReviewOnly(const Context& ctx, std::string_view command,
                                   const ExecOptions& options) {
  if (!reviewer_) {
    return ReviewOutcome{ExecReviewResult{Decision::kBlock, std::string(kNoReviewer), {}, {}},
                         ErrPermissionDenied()};
  }
  ExecutionContext exec_ctx;
  exec_ctx.workdir = options.workdir;
  exec_ctx.home_dir = options.home_dir;
  // As RunMode strips them before the command is reviewed and run.
  exec_ctx.env = ReviewedEnv(StripSecrets(options.env, CollectSecrets(secrets_)));
  auto review =
      reviewer_->ReviewCommand(ctx, exec_ctx, command, options.run_id, options.stage_name);
  if (!review) return ReviewOutcome{std::nullopt, review.error()};
  return ReviewOutcome{*std::move(review), std::nullopt};
}

PermissionCheck Executor::CheckPermission(std::string_view command) {
  if (!reviewer_) return PermissionCheck{Decision::kBlock, "no reviewer configured", std::nullopt};
  auto review =
      reviewer_->ReviewCommand(Context::Background(), ExecutionContext{}, command, "", "");
  if (!review) return PermissionCheck{Decision::kBlock, review.error().message(), review.error()};
  // A redirect, or a value outside the three, is no permission.
  const Decision d = review->decision == Decision::kAllow ? Decision::kAllow : Decision::kBlock;
  return PermissionCheck{d, review->reason, std::nullopt};
}

std::optional<RunOutcome> Executor::Review(const Context& ctx, core::tracing::Span& span,
                                           std::string_view command, const ExecOptions& options) {
  auto refuse = [&span](std::string_view status, RunOutcome outcome) {
    span.SetStatus(tracing::kStatusError, status);
    return outcome;
  };
  if (!reviewer_) return refuse(kNoReviewer, Refusal(std::string(kNoReviewer)));
  ExecutionContext exec_ctx;
  exec_ctx.workdir = options.workdir;
  exec_ctx.home_dir = options.home_dir;
  exec_ctx.env = ReviewedEnv(options.env);  // stripped by RunMode
  auto review =
      reviewer_->ReviewCommand(ctx, exec_ctx, command, options.run_id, options.stage_name);
  if (!review) {
    return refuse(review.error().message(),
                  RunOutcome{std::nullopt, Error::Wrap("exec review failed", review.error())});
  }
  if (review->decision == Decision::kRedirect) {
    return refuse("redirected", Refusal(FormatRedirectMessage(review->reason, review->suggestions,
                                                              batch_job_tools_)));
  }
  if (review->decision != Decision::kAllow) {  // block, and anything unknown
    return refuse("blocked",
                  Refusal(FormatBlockMessage(review->reason, review->suggestions, review->remedy)));
  }
  return std::nullopt;
}

std::vector<std::string> Executor::ReviewedEnv(std::vector<std::string> env) const {
  // An environment's own start-up (conda's activation scripts, a
  // container's) may change the variables before the command reads them:
  // the review then knows none of their values.
  if (env_resolver_ && !dynamic_cast<const env::DefaultResolver*>(env_resolver_.get())) return {};
  return env;
}

korvanth::Result<Executor::Prepared> Executor::Prepare(std::string_view command_in,
                                                       const ExecOptions& options) const {
  std::string command(command_in);
  if (env_resolver_) {
    env::ExecOptions eo;
    eo.workdir = options.workdir;
    eo.home_dir = options.home_dir;
    eo.env = EnvMapFromSlice(options.env);
    eo.read_only_paths = options.read_only_paths;
    eo.writable_paths = options.writable_paths;
    eo.deny_paths = options.deny_paths;
    eo.deny_executables = DeniedExecutables(*config_);
    eo.force_isolate_network = config_->sandbox.network.isolation;
    korvanth::Result<std::string> wrapped = env_resolver_->Wrap(command, eo);
    if (!wrapped) return Fail(Error::Wrap("env wrap", wrapped.error()));
    command = *std::move(wrapped);
  }
  if (env_resolver_ && env_resolver_->SkipSandbox()) {
    return Prepared{command, command, {}, nullptr, nullptr, false, {}, {}};
  }
  korvanth::Result<WrappedCommand> wrapped = sandbox_->WrapCommand(command, options);
  if (!wrapped) return Fail(Error::Wrap("failed to wrap command", wrapped.error()));
  return Prepared{std::move(command),
                  std::move(wrapped->line),
                  std::move(wrapped->argv),
                  std::move(wrapped->cleanup),
                  std::move(wrapped->pids_group),
                  false,
                  std::move(wrapped->pass_fds),
                  wrapped->limits};
}

RunOutcome Executor::RunMode(const Context& ctx, Mode mode, std::string_view command_in,
                             ExecOptions options) {
  const std::vector<std::string> secrets = CollectSecrets(secrets_);
  options.env = StripSecrets(options.env, secrets);
  const int m = static_cast<int>(mode);
  auto [span_ctx, span] = tracing::Start(
      ctx, SpanName(m),
      tracing::WithAttributes({tracing::TruncateAttr("command", RedactSecrets(command_in, secrets)),
                               tracing::String("workdir", options.workdir)}));
  ScopeExit end_span([span = span] { span->End(); });
  if (mode == Mode::kReviewed) {
    if (std::optional<RunOutcome> refused = Review(span_ctx, *span, command_in, options)) {
      return *std::move(refused);
    }
  }

  const Duration timeout = options.timeout != Duration::zero() ? options.timeout : ParseTimeout();
  span->SetAttributes({tracing::String("timeout", FormatDuration(timeout))});
  auto [run_ctx, cancel] = WithTimeout(span_ctx, timeout);
  ScopeExit release([cancel = cancel] { cancel(); });

  // A caller that has gone (an interrupted turn) gets no new command: one
  // started now would only be killed again, and forking this process costs
  // the caller that waits for the rest of the turn to end.
  auto caller_gone = [&run_ctx = run_ctx, &span = span]() -> std::optional<RunOutcome> {
    const std::optional<Error> err = run_ctx.Err();
    if (!err || !err->Is(kCanceled)) return std::nullopt;
    span->SetStatus(tracing::kStatusError, err->message());
    CommandResult r;
    r.exit_code = 1;
    return RunOutcome{std::move(r), std::nullopt};
  };
  if (std::optional<RunOutcome> gone = caller_gone()) return *std::move(gone);

  Prepared prepared{
      std::string(command_in), std::string(command_in), {}, nullptr, nullptr, false, {}, {}};
  if (mode != Mode::kDirect) {
    korvanth::Result<Prepared> wrapped = Prepare(command_in, options);
    if (!wrapped) {
      span->SetStatus(tracing::kStatusError, wrapped.error().causes().front().message());
      return RunOutcome{std::nullopt, wrapped.error()};
    }
    prepared = *std::move(wrapped);
    prepared.confined_env = true;
  }
  ScopeExit run_cleanup([&prepared] {
    if (prepared.cleanup) prepared.cleanup();
  });
  const std::string& command = prepared.command;
  const std::string& final_command = prepared.final_command;

  if (std::optional<RunOutcome> gone = caller_gone()) return *std::move(gone);
  std::string logged_final = RedactSecrets(final_command, secrets);
  if (mode == Mode::kDirect && !options.env.empty()) {
    logged_final = "[redacted: scheduler environment configured]";
  }
  logger_->Infow(LogMessage(m), "sandbox", sandbox_->Name(), "command",
                 RedactSecrets(command, secrets), "final_command", logged_final, "workdir",
                 options.workdir, "home", NormalizeExecutionHome(options.home_dir));

  CommandResult result = Execute(run_ctx, prepared, options);
  ObserveJob(command, result);
  span->SetAttributes({tracing::Int("exit_code", result.exit_code)});
  span->SetStatus(tracing::kStatusOK, "");
  return RunOutcome{std::move(result), std::nullopt};
}

CommandResult Executor::Execute(const Context& ctx, const Prepared& prepared,
                                const ExecOptions& options) const {
  procexec::Command cmd;
  // A sandbox's argv starts directly: an outer shell would only parse the
  // line back into the same words, at the cost of one more process.
  if (prepared.argv.empty()) {
    cmd.path = "bash";
    cmd.args = {"bash", "-c", prepared.final_command};
  } else {
    cmd.path = prepared.argv.front();
    cmd.args = prepared.argv;
  }
  cmd.dir = options.workdir;
  for (const std::shared_ptr<util::UniqueFd>& fd : prepared.pass_fds)
    cmd.pass_fds.push_back(fd->get());
  cmd.env = BuildCommandEnv(options.env, options.home_dir, CollectSecrets(secrets_),
                            prepared.confined_env, config_->sandbox.environment.allow,
                            !config_->sandbox.deny_schedulers);
  if (!options.stdin_data.empty()) cmd.stdin_data = options.stdin_data;
  cmd.kill_wait = kill_wait_;
  cmd.limits = StartLimits(prepared.limits);
  // A time-out gives the command its grace; a cancelled caller (an
  // interrupted turn) is waiting for the run to end, so the command is
  // killed at once, and with it everything in its cgroup, which also
  // reaches what left the process group.
  cmd.kill_at_once_on_cancel = true;
  if (const std::shared_ptr<PidsCgroup>& group = prepared.pids_group) {
    cmd.cgroup_join_fd = group->join_fd();
    cmd.on_kill = [group] { group->KillAll(); };
  }

  const bool machine = options.capture_machine_output;
  const int64_t limit = options.machine_output_byte_limit > 0 ? options.machine_output_byte_limit
                                                              : kDefaultMachineOutputByteLimit;
  BoundedOutputBuffer machine_out(limit), machine_err(limit);
  TailBuffer tail_out, tail_err;
  if (machine) {
    cmd.stdout_sink = [&](std::string_view s) { machine_out.Write(s); };
    cmd.stderr_sink = [&](std::string_view s) { machine_err.Write(s); };
  } else {
    cmd.stdout_sink = [&](std::string_view s) { tail_out.Write(s); };
    cmd.stderr_sink = [&](std::string_view s) { tail_err.Write(s); };
  }
  const korvanth::Status status = procexec::RunWithGrace(ctx, &cmd, grace_);

  CommandResult r;
  if (machine) {
    r.stdout_text = machine_out.String();
    r.stdout_truncated = machine_out.truncated();
    r.stderr_text = machine_err.String();
    r.stderr_truncated = machine_err.truncated();
  } else {
    std::tie(r.stdout_text, r.stdout_truncated) = TruncateOutputWithFlag(tail_out.data());
    std::tie(r.stderr_text, r.stderr_truncated) = TruncateOutputWithFlag(tail_err.data());
  }
  if (status) return r;
  const std::optional<Error> ctx_err = ctx.Err();
  if (ctx_err && ctx_err->Is(kDeadlineExceeded)) {
    r.exit_code = 124;
    r.timed_out = true;
    r.stderr_text = "Command timed out";
    r.stderr_truncated = false;
  } else if (const auto* exit = status.error().As<procexec::ExitStatus>()) {
    r.exit_code = exit->ExitCode();
  } else if (ctx_err) {
    r.exit_code = 1;  // the caller cancelled: the start error is the context's
  } else if (!prepared.argv.empty()) {
    // The sandbox program did not start (bwrap missing): reported as the
    // shell reports a command it cannot find, as when a shell started it.
    r.exit_code = 127;
    r.stderr_text = status.error().message() + "\n";
  } else {
    r.exit_code = 1;
  }
  return r;
}

void Executor::ObserveJob(std::string_view command, const CommandResult& result) const {
  if (!job_observer_) return;
  if (std::optional<JobObservation> obs = ExtractJobObservation(command, result)) {
    job_observer_(*obs);
  }
}

}  // namespace korvanth::sandbox
