// The scheduler driver for OpenPBS and PBS Professional: a qsub plan from a
// job specification, a qdel plan from job ids, qstat and tracejob queries,
// the parsers of their output, and the classification of their failures
// with hints. It runs nothing and keeps no state; every command runs in the
// C locale. It takes the defaults "account" and "queue" and has neither a
// runtime preflight nor submission reconciliation.
//
// The job's work directory, environment and modules never reach qsub: the
// job script's prelude deals with them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/driver.h"
#include "hpc/jobspec.h"
#include "hpc/profiles/profiles.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "util/error.h"

namespace korvanth::hpc::pbs {

// Wrapped by every refusal of ValidatePBSJobID: `invalid PBS job ID "12a"`.
inline constexpr ErrorKind kErrInvalidPBSJobID{"invalid PBS job ID"};
inline constexpr std::string_view kHeredocMarker = "__PBS_EOF__";
inline constexpr int64_t kMaxArrayCardinality = 10000;

// Digits, then optionally "[]" or "[N]" (N positive, no leading zero), then
// optionally "." and one or more letters, digits, "-" or ".".
Status ValidatePBSJobID(std::string_view id);
// The first field of the first line that is a valid job id;
// kErrJobIDNotFound when no line has one.
Result<std::string> ExtractJobID(std::string_view stdout_text);
// job_state letters, "F:<exit>" and "CANCELLED", trimmed and upper-cased
// first; "" for anything unknown and for a finish without an exit status.
std::string NormalizeStatus(std::string_view native_status);
bool IsTerminal(std::string_view native_status);
// "afterok:1:2,afterall:3" as "afterok:1:2,afterany:3"; "" for none.
Result<std::string> TranslateDependency(std::string_view expression);
// The qsub options of a spec without the script, in their fixed order.
Result<std::vector<std::string>> BuildSubmitArgs(const HPCJobSpec* spec);

class Driver final : public SchedulerDriver {
 public:
  std::optional<StringMap> AdapterEnv() const override;
  // Queue and account from the defaults when the job request has none.
  Status ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const override;
  // Each id validated as given; the first invalid one fails the plan.
  Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>& job_ids) const override;
  std::string CancelledNativeStatus() const override { return "CANCELLED"; }
  SchedulerCapabilities Capabilities() const override;
  SchedulerError ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                               std::string_view stderr_text, int64_t exit_code) const override;
  Result<std::string> ExtractJobID(std::string_view stdout_text) const override {
    return pbs::ExtractJobID(stdout_text);
  }
  bool IsTerminal(std::string_view native_status) const override {
    return pbs::IsTerminal(native_status);
  }
  std::string NormalizeStatus(std::string_view native_status) const override {
    return pbs::NormalizeStatus(native_status);
  }
  PreflightParse ParsePreflightOutput(std::string_view, std::string_view, std::string_view, int64_t,
                                      const SchedulerRuntimeConfig&) const override;
  // "qstat" (full format, arrays folded into their parent) or "tracejob".
  Result<std::map<std::string, JobState>> ParseQueryOutput(
      std::string_view logical_binary, std::string_view stdout_text,
      const std::vector<JobRef>& refs) const override;
  Result<std::vector<SubmissionMatch>> ParseSubmissionMatches(std::string_view, std::string_view,
                                                              const SubmissionRef&) const override;
  const SchedulerProfile& Profile() const override { return profiles::PBS(); }
  std::optional<hpc::PreflightPlan> PreflightPlan() const override { return std::nullopt; }
  // "qstat -x [-t] -f <id>" per reference, then "tracejob <id>" per
  // reference; fails on an invalid id or array.
  Result<hpc::QueryPlan> QueryPlan(const std::vector<JobRef>& refs) const override;
  Result<hpc::QueryPlan> ReconcileSubmissionPlan(const SubmissionRef&) const override;
  std::string RenderHelpfulError(std::string_view logical_binary, std::string_view stdout_text,
                                 std::string_view stderr_text, int64_t exit_code) const override;
  // Validate, then qsub with the script as a path or a here-document.
  Result<hpc::SubmitPlan> SubmitPlan(const HPCJobSpec* spec,
                                     const sandbox::ExecutionContext& exec_ctx) const override;
  const SubmitOptionTable& SubmitOptions() const override;
  std::vector<std::string> SupportedDefaultKeys() const override { return {"account", "queue"}; }
  SchedulerType Type() const override { return std::string(kSchedulerPBS); }
  // Refuses fields PBS cannot express and the marker inside an inline script.
  Status Validate(const HPCJobSpec& spec) const override;
  // "unsupported PBS default keys: a, b" for keys other than account, queue.
  Status ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const override;

  // pbsnodes and qstat -Q listings (listing.cpp).
  ClusterCommands ClusterListingCommands(std::string_view bin_path) const override;
  ClusterState ParseClusterListing(const ClusterListing& listing) const override;
  // A running or waiting array whose array_* counts of the parser, all
  // present and not negative, add up to array_observed, which equals
  // array_expected.
  bool ArrayObservationResolved(const JobState& observation) const override;
  std::string_view QueryUnavailableMessage() const override {
    return "hpc sync: PBS scheduler query unavailable for jobs: ";
  }
  // A job starts in the user's home directory.
  bool PreludeEntersWorkDir() const override { return true; }
  bool WrapperRepeatsScriptHeader() const override { return true; }
};

// A new driver value.
std::shared_ptr<const Driver> New();

}  // namespace korvanth::hpc::pbs
