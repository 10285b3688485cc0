// One configured scheduler: a driver with its runtime configuration, its
// time-outs, a preflight switch and the current health.
//
// The backend runs no scheduler command itself. It answers what the task
// execution and the job orchestration ask around every scheduler command:
// which scheduler is active, may a job be submitted now, what the effective
// job specification is, which exact program and environment a plan runs
// with, and how long a command may take. Its preflight runs the driver's
// preflight plan through a runner the caller passes in and stores the outcome
// as the health.
//
// Any thread may call any operation. Preflight calls are serialised by the
// preflight lock, which is always taken before the health lock. Only the
// health changes after construction; records handed out are copies.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hpc/driver.h"
#include "hpc/jobspec.h"
#include "hpc/types.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::hpc {

inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultQueryTimeout = std::chrono::seconds(15);

class SchedulerBackend {
 public:
  // Checks, in this order: a driver is given ("scheduler driver is required"),
  // bin_path is empty or absolute and clean, no time-out is negative, and
  // the driver accepts the runtime configuration (its error behind "validate
  // scheduler runtime config: ", its kind kept). Zero time-outs become 30 s
  // and 15 s; the health starts "healthy".
  static Result<std::unique_ptr<SchedulerBackend>> New(
      std::shared_ptr<const SchedulerDriver> driver, SchedulerRuntimeConfig runtime,
      SchedulerTimeouts timeouts, bool preflight);

  SchedulerBackend(const SchedulerBackend&) = delete;
  SchedulerBackend& operator=(const SchedulerBackend&) = delete;

  SchedulerType Type() const { return driver_->Type(); }
  const std::shared_ptr<const SchedulerDriver>& Driver() const { return driver_; }
  // A copy with its own maps.
  SchedulerRuntimeConfig RuntimeConfig() const { return runtime_; }
  // A copy of the stored health with its own copy of the error.
  BackendHealth Health() const;
  bool PreflightEnabled() const { return preflight_; }

  // CanSubmitHealth(Health()).
  Status CanSubmit() const;
  // Nothing for "healthy"; for "degraded" and "fatal" the health's error, or
  // "scheduler backend is <state>" (retryable for degraded); any other state
  // is "scheduler backend has invalid health state %q".
  static Status CanSubmitHealth(const BackendHealth& health);

  // Runs the driver's preflight through the executor (null: a fatal health)
  // and stores the outcome; with the switch off, the stored health unchanged.
  // Never fails: every outcome is a health record.
  BackendHealth Preflight(const Context& ctx, CommandExecutor* executor,
                          const std::vector<std::string>& required_queues);

  // A defaulted and validated copy of the job request (null: "job spec is
  // required"); plain failures become "invalid_job_spec" errors.
  Result<HPCJobSpec> EffectiveSpec(const HPCJobSpec* spec) const;

  // Deep copies with every program checked and resolved under bin_path and
  // the environment layered: configured, then the plan's, then the driver's
  // adapter values. The given plan is never changed.
  Result<SubmitPlan> PrepareSubmit(const SubmitPlan* plan) const;
  Result<QueryPlan> PrepareQuery(const QueryPlan* plan) const;
  Result<CancelPlan> PrepareCancel(const CancelPlan* plan) const;

  Duration SubmitTimeout() const { return timeouts_.command; }
  Duration CancelTimeout() const { return timeouts_.command; }
  Duration QueryTimeout() const { return timeouts_.query; }

 private:
  SchedulerBackend() = default;

  struct PreparedBinary {
    std::string name;
    std::string resolved;
  };
  Result<PreparedBinary> PrepareBinary(std::string_view logical, std::string_view binary) const;
  StringMap MergeEnv(const std::optional<StringMap>& plan_env) const;
  // The preflight once the lock is held and the switch is on; not yet redacted.
  BackendHealth RunPreflight(const Context& ctx, CommandExecutor* executor,
                             const std::vector<std::string>& required_queues);
  BackendHealth Redact(BackendHealth health) const;
  void SetHealth(const BackendHealth& health);

  std::shared_ptr<const SchedulerDriver> driver_;
  SchedulerRuntimeConfig runtime_;
  SchedulerTimeouts timeouts_;
  bool preflight_ = false;
  std::mutex preflight_mu_;
  mutable std::shared_mutex health_mu_;
  BackendHealth health_;
};

// NewSchedulerBackend of the registry: SchedulerBackend::New.
inline Result<std::unique_ptr<SchedulerBackend>> NewSchedulerBackend(
    std::shared_ptr<const SchedulerDriver> driver, SchedulerRuntimeConfig runtime,
    SchedulerTimeouts timeouts, bool preflight) {
  return SchedulerBackend::New(std::move(driver), std::move(runtime), timeouts, preflight);
}

// "KEY=value" per entry, ordered by key in byte order.
std::vector<std::string> SortedEnv(const std::optional<StringMap>& env);

// "scheduler bin_path must be absolute: %q" / "... must be clean: %q" as plain
// texts (empty when the path is acceptable); the registry puts its key first.
std::string BinPathProblem(std::string_view path);

}  // namespace korvanth::hpc
