// The scheduler driver for Grid Engine: a qsub plan from a job specification,
// a qdel plan from job ids, qstat and qacct queries, the parsers of their
// output with the folding of array tasks into one state, and the
// classification of their failures with hints. It runs nothing and keeps no
// state; every command runs in the C locale. It takes the defaults "queue",
// "account" and "parallel_environment" and has neither a runtime preflight
// nor submission reconciliation.
//
// Where it goes beyond a plain reading of the tools' texts:
//   - an unreachable qmaster ("commlib error", "connection refused", ...) is
//     an outage to retry, even though its diagnostic starts with "error:";
//   - qacct lists an array's tasks as records of one job number: the array
//     has failed when any task failed, whichever task is listed last, and it
//     is settled only once every expected task has a record.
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

namespace korvanth::hpc::sge {

// Wrapped by every refusal of ValidateSGEJobID: `invalid SGE job ID "12a"`.
inline constexpr ErrorKind kErrInvalidSGEJobID{"invalid SGE job ID"};
inline constexpr std::string_view kHeredocMarker = "__SGE_EOF__";
inline constexpr int64_t kMaxArrayCardinality = 10000;
// Arrays with more tasks are asked about as a whole.
inline constexpr int64_t kMaxTaskQueries = 500;

// A positive decimal, optionally "." and an empty or positive task number.
Status ValidateSGEJobID(std::string_view id);
// The id after "Your job " or "Your job-array " (task range cut off);
// "malformed SGE job ID %q: ..." when that word is no id; kErrJobIDNotFound
// when no line has one.
Result<std::string> ExtractJobID(std::string_view stdout_text);
// State codes compared with case ("T" paused, "t" queued); "f:<n>" is a
// finished job with exit status n.
std::string NormalizeStatus(std::string_view native_status);
bool IsTerminal(std::string_view native_status);
// The job ids of a portable dependency expression, comma-joined, for
// -hold_jid; "" for none.
Result<std::string> TranslateDependency(std::string_view expression);
// The qsub options of a spec without the script, in their fixed order.
Result<std::vector<std::string>> BuildSubmitArgs(const HPCJobSpec* spec,
                                                 std::string_view parallel_environment);
// ParseHPCArrayExpression with the maximum kMaxArrayCardinality.
Result<HPCArrayExpression> ParseSGEArraySpec(std::string_view expression);

class Driver final : public SchedulerDriver {
 public:
  std::optional<StringMap> AdapterEnv() const override;
  // Queue, account and the parallel environment (into runtime_options).
  Status ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const override;
  Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>& job_ids) const override;
  std::string CancelledNativeStatus() const override { return "d"; }
  SchedulerCapabilities Capabilities() const override;
  SchedulerError ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                               std::string_view stderr_text, int64_t exit_code) const override;
  Result<std::string> ExtractJobID(std::string_view stdout_text) const override {
    return sge::ExtractJobID(stdout_text);
  }
  bool IsTerminal(std::string_view native_status) const override {
    return sge::IsTerminal(native_status);
  }
  std::string NormalizeStatus(std::string_view native_status) const override {
    return sge::NormalizeStatus(native_status);
  }
  PreflightParse ParsePreflightOutput(std::string_view, std::string_view, std::string_view, int64_t,
                                      const SchedulerRuntimeConfig&) const override;
  // "qstat" (-j blocks, array tasks folded) or "qacct" (-j records).
  Result<std::map<std::string, JobState>> ParseQueryOutput(
      std::string_view logical_binary, std::string_view stdout_text,
      const std::vector<JobRef>& refs) const override;
  Result<std::vector<SubmissionMatch>> ParseSubmissionMatches(std::string_view, std::string_view,
                                                              const SubmissionRef&) const override;
  const SchedulerProfile& Profile() const override { return profiles::SGE(); }
  std::optional<hpc::PreflightPlan> PreflightPlan() const override { return std::nullopt; }
  // "qstat -j" per job or per array task, then "qacct -j" per job.
  Result<hpc::QueryPlan> QueryPlan(const std::vector<JobRef>& refs) const override;
  Result<hpc::QueryPlan> ReconcileSubmissionPlan(const SubmissionRef&) const override;
  std::string RenderHelpfulError(std::string_view logical_binary, std::string_view stdout_text,
                                 std::string_view stderr_text, int64_t exit_code) const override;
  Result<hpc::SubmitPlan> SubmitPlan(const HPCJobSpec* spec,
                                     const sandbox::ExecutionContext& exec_ctx) const override;
  const SubmitOptionTable& SubmitOptions() const override;
  std::vector<std::string> SupportedDefaultKeys() const override {
    return {"queue", "account", "parallel_environment"};
  }
  SchedulerType Type() const override { return std::string(kSchedulerSGE); }
  Status Validate(const HPCJobSpec& spec) const override;
  Status ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const override;

  // qstat -f and qhost listings (listing.cpp).
  ClusterCommands ClusterListingCommands(std::string_view bin_path) const override;
  ClusterState ParseClusterListing(const ClusterListing& listing) const override;
};

// A new driver value.
std::shared_ptr<const Driver> New();

}  // namespace korvanth::hpc::sge
