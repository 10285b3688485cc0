/*
 * Builds a backend from a checked configuration and turns a driver's plans into runnable ones.
 * Submit, query and cancel plans pass through the same two steps, resolving the program and
 * layering the environment, and the preflight prepares its own commands that way too. The
 * preflight then runs them one after another, stops at the first error and gathers evidence into a
 * health record. That record is redacted before it is stored, and the submit check reads only the
 * stored copy. Configuration is fixed once New returns, so only the health needs a lock.
 */
#include "hpc/backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::hpc {
namespace {

Error InvalidConfig(std::string message) {
  return NewSchedulerError(kInvalidConfig, false, std::move(message));
}

// Returns the bare record, not an Error, because it is stored in BackendHealth::err. The preflight
// turns its false retry flag into a fatal state.
SchedulerError PreflightError(std::string message) {
  return SchedulerError{std::string(kPreflightFailed), false, std::move(message)};
}

// The error itself when it carries a SchedulerError, else a new one of `kind`
// with the error's text.
Error AsTyped(std::string_view kind, const Error& err) {
  if (AsSchedulerError(err) != nullptr) return err;
  return NewSchedulerError(kind, false, err.message());
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would insert without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text. Without that, a value such as "redacted" would be
  // found again inside "<redacted>" and the loop would not finish.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Folds one command's evidence into the running health. The last non-empty version wins, while
// queue names accumulate in `seen` over all commands for the check at the end.
void MergeEvidence(BackendHealth& health, std::set<std::string>& seen,
                   const PreflightEvidence& evidence) {
  if (!evidence.version.empty()) health.version = evidence.version;
  if (!evidence.warning.empty()) {
    if (health.warning.empty()) {
      // Warnings are joined with "; " unless the joined text already contains the new one: "A",
      // "A", "B" gives "A; B".
      health.warning = evidence.warning;
    } else if (health.warning.find(evidence.warning) == std::string::npos) {
      health.warning += "; " + evidence.warning;
    }
  }
  for (const std::string& q : evidence.queues) {
    std::string name = TrimSpace(q);
    if (!name.empty()) seen.insert(std::move(name));
  }
}

std::vector<std::string> MissingRequiredQueues(const std::vector<std::string>& required,
                                               const std::set<std::string>& seen) {
  // The set removes duplicates and sorts, so the error text does not depend on the order in which
  // queues were asked for. Names are compared case-sensitively after trimming, and blank ones are
  // ignored.
  std::set<std::string> missing;
  for (const std::string& q : required) {
    std::string name = TrimSpace(q);
    if (!name.empty() && !seen.contains(name)) missing.insert(std::move(name));
  }
  return {missing.begin(), missing.end()};
}

}  // namespace

std::string BinPathProblem(std::string_view path) {
  // An empty path is accepted and means that programs keep their bare names.
  if (path.empty()) return "";
  if (!path.starts_with('/')) {
    return fmt::format("scheduler bin_path must be absolute: {}", Quote(path));
  }
  // The path is refused, not corrected: "/opt/./bin" cleans to "/opt/bin", which differs from what
  // was given.
  if (filepath::Clean(path) != path)
    return fmt::format("scheduler bin_path must be clean: {}", Quote(path));
  return "";
}

std::vector<std::string> SortedEnv(const std::optional<StringMap>& env) {
  std::vector<std::string> out;
  if (!env) return out;
  for (const auto& [k, v] : *env) out.push_back(k + "=" + v);  // std::map: byte order
  return out;
}

Result<std::unique_ptr<SchedulerBackend>> SchedulerBackend::New(
    std::shared_ptr<const SchedulerDriver> driver, SchedulerRuntimeConfig runtime,
    SchedulerTimeouts timeouts, bool preflight) {
  if (!driver) return Fail(InvalidConfig("scheduler driver is required"));
  if (std::string problem = BinPathProblem(runtime.bin_path); !problem.empty()) {
    return Fail(InvalidConfig(std::move(problem)));
  }
  if (timeouts.command < Duration::zero() || timeouts.query < Duration::zero()) {
    return Fail(InvalidConfig("scheduler timeouts must not be negative"));
  }
  // The driver sees the configuration only after the generic checks, so it can count on a bin_path
  // that is empty or absolute and clean.
  if (Status st = driver->ValidateRuntimeConfig(runtime); !st) {
    constexpr std::string_view kPrefix = "validate scheduler runtime config";
    // Wrapping keeps the typed error reachable, so a driver's own kind survives the prefix. A
    // plain error has no kind and becomes an invalid_config one below.
    if (AsSchedulerError(st.error()) != nullptr) return Fail(Error::Wrap(kPrefix, st.error()));
    return Fail(InvalidConfig(fmt::format("{}: {}", kPrefix, st.error().message())));
  }
  // Zero means "not set". Negative values were refused above, so both time-outs are positive from
  // here on.
  if (timeouts.command == Duration::zero()) timeouts.command = kDefaultCommandTimeout;
  if (timeouts.query == Duration::zero()) timeouts.query = kDefaultQueryTimeout;
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<SchedulerBackend> b(new SchedulerBackend());
  b->driver_ = std::move(driver);
  b->runtime_ = std::move(runtime);
  b->timeouts_ = timeouts;
  b->preflight_ = preflight;
  b->health_.state = kHealthHealthy;
  b->health_.checked_at = Time::NowUTC();
  return b;
}

BackendHealth SchedulerBackend::Health() const {
  std::shared_lock lock(health_mu_);
  return health_;
}

// The whole record is replaced under the exclusive lock, so a reader gets either the old health or
// the new one, not a mixture.
void SchedulerBackend::SetHealth(const BackendHealth& health) {
  std::unique_lock lock(health_mu_);
  health_ = health;
}

Status SchedulerBackend::CanSubmit() const { return CanSubmitHealth(Health()); }

Status SchedulerBackend::CanSubmitHealth(const BackendHealth& health) {
  if (health.state == kHealthHealthy) return {};
  if (health.state == kHealthDegraded || health.state == kHealthFatal) {
    // A stored error takes precedence over the generic text, so the caller learns the actual
    // cause, such as a missing queue.
    if (health.err) return Fail(health.err->ToError());
    return Fail(NewSchedulerError(kSchedulerUnavailable, health.state == kHealthDegraded,
                                  "scheduler backend is " + health.state));
  }
  // States are compared exactly; an empty state or "Healthy" with a capital ends here and blocks
  // submission.
  return Fail(InvalidConfig(
      fmt::format("scheduler backend has invalid health state {}", Quote(health.state))));
}

Result<HPCJobSpec> SchedulerBackend::EffectiveSpec(const HPCJobSpec* spec) const {
  if (spec == nullptr)
    return Fail(NewSchedulerError(kInvalidJobSpec, false, "job spec is required"));
  HPCJobSpec copy = *spec;  // value members: a deep copy
  SchedulerRuntimeConfig runtime = runtime_;
  // Defaults come before both validations, so a field the driver fills in counts as given. The
  // generic rules run before the driver's, which therefore sees a spec that already passed them.
  if (Status st = driver_->ApplyDefaults(copy, runtime); !st) {
    return Fail(AsTyped(kInvalidJobSpec, st.error()));
  }
  if (Status st = copy.Validate(); !st) return Fail(AsTyped(kInvalidJobSpec, st.error()));
  if (Status st = driver_->Validate(copy); !st) return Fail(AsTyped(kInvalidJobSpec, st.error()));
  return copy;
}

// Yields the bare program name and the path to run. The logical name decides when both are given;
// `binary` is then only checked for agreement.
Result<SchedulerBackend::PreparedBinary> SchedulerBackend::PrepareBinary(
    std::string_view logical, std::string_view binary) const {
  std::string name(logical.empty() ? binary : logical);
  if (name.empty()) return Fail(InvalidConfig("scheduler command binary is required"));
  // The name must be a single path element. Any ".." is refused wherever it stands, so "a..b"
  // fails as well as "../bsub".
  if (name.find("..") != std::string::npos || name.find_first_of("/\\") != std::string::npos) {
    return Fail(InvalidConfig(fmt::format("unsafe scheduler command binary {}", Quote(name))));
  }
  std::string resolved = name;
  if (!runtime_.bin_path.empty()) {
    resolved = filepath::Join({runtime_.bin_path, name});
    // Checks the joined path once more: seen from bin_path it must not lead upwards or be
    // absolute.
    Result<std::string> rel = filepath::Rel(runtime_.bin_path, resolved);
    if (!rel) {
      return Fail(InvalidConfig(
          fmt::format("resolve scheduler command {}: {}", Quote(name), rel.error().message())));
    }
    if (*rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
      return Fail(InvalidConfig(fmt::format("scheduler command {} escapes bin_path", Quote(name))));
    }
  }
  // A binary equal to the resolved path is accepted, so a prepared plan can be prepared again.
  // With bin_path "/opt/lsf/bin", logical "bsub" agrees with "bsub" and "/opt/lsf/bin/bsub" but
  // not with "/usr/bin/bsub".
  if (!logical.empty() && !binary.empty() && logical != binary && binary != resolved) {
    return Fail(
        InvalidConfig(fmt::format("scheduler command binary {} does not match logical binary {}",
                                  Quote(binary), Quote(name))));
  }
  return PreparedBinary{std::move(name), std::move(resolved)};
}

// Later layers overwrite earlier ones key by key, so the driver's adapter values win over both the
// configuration and the plan.
StringMap SchedulerBackend::MergeEnv(const std::optional<StringMap>& plan_env) const {
  StringMap out = runtime_.env.value_or(StringMap{});
  if (plan_env) {
    for (const auto& [k, v] : *plan_env) out[k] = v;
  }
  if (std::optional<StringMap> adapter = driver_->AdapterEnv()) {
    for (const auto& [k, v] : *adapter) out[k] = v;
  }
  return out;
}

Result<SubmitPlan> SchedulerBackend::PrepareSubmit(const SubmitPlan* plan) const {
  if (plan == nullptr) return Fail(InvalidConfig("submit plan is required"));
  KV_ASSIGN_OR_RETURN(PreparedBinary bin, PrepareBinary(plan->logical_binary, plan->binary));
  SubmitPlan out = *plan;
  out.logical_binary = std::move(bin.name);
  out.binary = std::move(bin.resolved);
  out.env = MergeEnv(plan->env);
  return out;
}

Result<QueryPlan> SchedulerBackend::PrepareQuery(const QueryPlan* plan) const {
  if (plan == nullptr) return Fail(InvalidConfig("query plan is required"));
  QueryPlan out = *plan;
  for (QueryStep& step : out.steps) {
    for (QueryCommand& cmd : step.commands) {
      // One refused command fails the whole plan; the partly rewritten copy is dropped and the
      // caller's plan stays as it was.
      KV_ASSIGN_OR_RETURN(PreparedBinary bin, PrepareBinary(cmd.logical_binary, cmd.binary));
      cmd.logical_binary = std::move(bin.name);
      cmd.binary = std::move(bin.resolved);
      cmd.env = MergeEnv(cmd.env);
    }
  }
  return out;
}

Result<CancelPlan> SchedulerBackend::PrepareCancel(const CancelPlan* plan) const {
  if (plan == nullptr) return Fail(InvalidConfig("cancel plan is required"));
  KV_ASSIGN_OR_RETURN(PreparedBinary bin, PrepareBinary(plan->logical_binary, plan->binary));
  CancelPlan out = *plan;
  out.logical_binary = std::move(bin.name);
  out.binary = std::move(bin.resolved);
  out.env = MergeEnv(plan->env);
  return out;
}

BackendHealth SchedulerBackend::Preflight(const Context& ctx, CommandExecutor* executor,
                                          const std::vector<std::string>& required_queues) {
  // Held for the whole run, so two preflights cannot overlap or store their outcomes out of order.
  // Health readers take the other lock and are not blocked while commands run.
  std::lock_guard lock(preflight_mu_);
  if (!preflight_) return Health();
  Time started = Time::NowUTC();
  BackendHealth health = RunPreflight(ctx, executor, required_queues);
  // The time is the start of the run, since the evidence may be as old as that.
  health.checked_at = started;
  // Redaction must come before storing, because Health() and CanSubmit() hand the stored text on
  // unchanged.
  SetHealth(Redact(std::move(health)));
  return Health();
}

BackendHealth SchedulerBackend::RunPreflight(const Context& ctx, CommandExecutor* executor,
                                             const std::vector<std::string>& required_queues) {
  auto fatal = [](SchedulerError err) {
    BackendHealth h;
    h.state = kHealthFatal;
    h.err = std::move(err);
    return h;
  };
  if (executor == nullptr)
    return fatal(PreflightError("scheduler preflight executor is not configured"));
  std::optional<hpc::PreflightPlan> plan = driver_->PreflightPlan();
  if (!plan) return fatal(PreflightError("scheduler runtime preflight is not implemented"));

  // Every executable and step is prepared before anything runs, so a bad name in the plan is fatal
  // without a single command having been started.
  std::vector<QueryCommand> checks;
  for (const std::string& name : plan->executables) {
    Result<PreparedBinary> bin = PrepareBinary("", name);
    if (!bin) return fatal(PreflightError("prepare scheduler preflight: " + bin.error().message()));
    checks.push_back(QueryCommand{.logical_binary = bin->name,
                                  .binary = bin->resolved,
                                  .args = {},
                                  .refs = {},
                                  .env = MergeEnv(std::nullopt)});
  }
  hpc::QueryPlan steps_plan{plan->steps};
  Result<hpc::QueryPlan> steps = PrepareQuery(&steps_plan);
  if (!steps)
    return fatal(PreflightError("prepare scheduler preflight: " + steps.error().message()));

  for (const QueryCommand& check : checks) {
    Status st = executor->CheckExecutable(ctx, check, timeouts_.command);
    if (st) continue;
    const SchedulerError* typed = AsSchedulerError(st.error());
    // Only a typed, retryable failure leaves the backend degraded, with its kind kept. Anything
    // else counts as a missing program and is fatal under the preflight kind.
    if (typed != nullptr && typed->retryable) {
      BackendHealth h;
      h.state = kHealthDegraded;
      h.err = SchedulerError{typed->kind, typed->retryable,
                             fmt::format("check scheduler executable {}: {}",
                                         Quote(check.logical_binary), typed->Text())};
      return h;
    }
    return fatal(PreflightError(fmt::format("required scheduler executable {} is unavailable: {}",
                                            Quote(check.logical_binary), st.error().message())));
  }

  BackendHealth health;
  health.state = kHealthHealthy;
  std::set<std::string> seen;
  // Ends the run on an error and derives the state from its retry flag: retryable is degraded,
  // otherwise fatal. Evidence merged so far stays in the returned record.
  auto stop = [&health](SchedulerError err) {
    health.state = err.retryable ? kHealthDegraded : kHealthFatal;
    health.err = std::move(err);
    return health;
  };
  for (const QueryStep& step : steps->steps) {
    for (const QueryCommand& cmd : step.commands) {
      Result<CommandResult> res = executor->Execute(ctx, cmd, timeouts_.query);
      if (!res) {
        return stop(SchedulerError{std::string(kSchedulerUnavailable), true,
                                   fmt::format("scheduler preflight {} failed: {}",
                                               Quote(step.purpose), res.error().message())});
      }
      // Tested before parsing, because a command that was cut short may have left partial output.
      if (res->timed_out) {
        return stop(
            SchedulerError{std::string(kSchedulerUnavailable), true,
                           fmt::format("scheduler preflight {} timed out", Quote(step.purpose))});
      }
      PreflightParse parsed = driver_->ParsePreflightOutput(
          step.purpose, res->stdout_text, res->stderr_text, res->exit_code, RuntimeConfig());
      // Merged before the error is looked at, so a version printed by a failing command still
      // reaches the health.
      MergeEvidence(health, seen, parsed.evidence);
      std::optional<SchedulerError> err = std::move(parsed.err);
      // The parser's verdict comes first. The driver's classification is asked for only when the
      // parser found no error but the exit code is not zero.
      if (!err && res->exit_code != 0) {
        err = driver_->ClassifyError(cmd.logical_binary, res->stdout_text, res->stderr_text,
                                     res->exit_code);
        // Overrides the driver's flag, so a non-zero exit the parser did not object to leads to
        // degraded, not fatal.
        err->retryable = true;
      }
      if (err) return stop(std::move(*err));
    }
  }

  // Reached only when all steps passed, as one queue list may be spread over several commands. A
  // missing queue is retryable and so only degrades the health.
  std::vector<std::string> missing = MissingRequiredQueues(required_queues, seen);
  if (!missing.empty()) {
    health.state = kHealthDegraded;
    health.err = SchedulerError{std::string(kQueueNotFound), true,
                                "required scheduler queues are unavailable: " +
                                    fmt::format("{}", fmt::join(missing, ", "))};
  }
  return health;
}

// Replaces the configured environment values in the texts that came from commands or drivers. Keys
// stay readable, and values from a plan or the adapter are not covered.
BackendHealth SchedulerBackend::Redact(BackendHealth health) const {
  if (!runtime_.env) return health;
  for (const auto& [key, value] : *runtime_.env) {
    // An empty value has nothing to hide, and ReplaceAll would ignore it anyway.
    if (value.empty()) continue;
    ReplaceAll(health.version, value, "<redacted>");
    ReplaceAll(health.warning, value, "<redacted>");
    if (health.err) ReplaceAll(health.err->message, value, "<redacted>");
  }
  return health;
}

}  // namespace korvanth::hpc
