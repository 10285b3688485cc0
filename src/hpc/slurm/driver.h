// The scheduler driver for Slurm: plans for sbatch, squeue, sacct, scontrol
// and scancel, the parsers of their output, and the classification of their
// failures with hints. It runs nothing, keeps no state, takes no defaults,
// and has neither a runtime preflight nor submission reconciliation.
//
// Two things go beyond passing the job specification through:
//   - extra sbatch arguments that name paths (--output, --error, --input,
//     --chdir and the other file options, long, abbreviated or short) must
//     stay beneath the job's directory, as the job specification's own paths do,
//     and every extra argument is listed in the submit synopsis;
//   - a job array is reported under its own id from all its tasks ("42_1",
//     "42_[2-3]", or scontrol's ArrayJobId records), not from one record.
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

namespace korvanth::hpc::slurm {

// The job id of sbatch's "Submitted batch job N" line; kErrJobIDNotFound when
// no line starts so, "malformed sbatch job id %q in line %q" when the first
// such line carries no plain number.
Result<std::string> ExtractJobID(std::string_view stdout_text);
// The status word trimmed, upper-cased and cut before its first blank or
// "+", then mapped; "" for anything unknown.
std::string NormalizeStatus(std::string_view native_status);
bool IsTerminal(std::string_view native_status);

// The sbatch options of a spec, in their fixed order, extra arguments last.
std::vector<std::string> BuildSbatchArgs(const HPCJobSpec& spec, std::string_view workdir);
// "slurm submit: queue=..., nodes=.. slots=.., gpus=.., mem=.., walltime=..";
// extra arguments follow as "extra=[...]".
std::string BuildSubmitSynopsis(const HPCJobSpec* spec);
// Refuses extra arguments whose path options leave `job_dir` (relative paths
// are taken from it; absolute ones must lie beneath it, and none do when it
// is empty; ".." never passes). With `job_dir` absent (not known yet) only
// ".." is refused. /dev/null is always allowed.
Status CheckExtraArgPaths(const std::vector<std::string>& extra_args,
                          std::optional<std::string_view> job_dir);

class Driver final : public SchedulerDriver {
 public:
  std::optional<StringMap> AdapterEnv() const override { return std::nullopt; }
  Status ApplyDefaults(HPCJobSpec&, const SchedulerRuntimeConfig&) const override { return {}; }
  Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>& job_ids) const override;
  std::string CancelledNativeStatus() const override { return "CANCELLED"; }
  SchedulerCapabilities Capabilities() const override;
  SchedulerError ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                               std::string_view stderr_text, int64_t exit_code) const override;
  Result<std::string> ExtractJobID(std::string_view stdout_text) const override {
    return slurm::ExtractJobID(stdout_text);
  }
  bool IsTerminal(std::string_view native_status) const override {
    return slurm::IsTerminal(native_status);
  }
  std::string NormalizeStatus(std::string_view native_status) const override {
    return slurm::NormalizeStatus(native_status);
  }
  PreflightParse ParsePreflightOutput(std::string_view, std::string_view, std::string_view, int64_t,
                                      const SchedulerRuntimeConfig&) const override;
  // squeue and sacct lines "id|state", scontrol one record a line; every
  // state complete. Array tasks are also folded into their array's id.
  Result<std::map<std::string, JobState>> ParseQueryOutput(
      std::string_view logical_binary, std::string_view stdout_text,
      const std::vector<JobRef>& refs) const override;
  Result<std::vector<SubmissionMatch>> ParseSubmissionMatches(std::string_view, std::string_view,
                                                              const SubmissionRef&) const override;
  const SchedulerProfile& Profile() const override { return profiles::Slurm(); }
  std::optional<hpc::PreflightPlan> PreflightPlan() const override { return std::nullopt; }
  // squeue, then sacct, then scontrol per reference; never fails.
  Result<hpc::QueryPlan> QueryPlan(const std::vector<JobRef>& refs) const override;
  Result<hpc::QueryPlan> ReconcileSubmissionPlan(const SubmissionRef&) const override;
  std::string RenderHelpfulError(std::string_view logical_binary, std::string_view stdout_text,
                                 std::string_view stderr_text, int64_t exit_code) const override;
  // "nil spec" for null; extra path options leaving the job's directory are
  // refused.
  Result<hpc::SubmitPlan> SubmitPlan(const HPCJobSpec* spec,
                                     const sandbox::ExecutionContext& exec_ctx) const override;
  const SubmitOptionTable& SubmitOptions() const override;
  std::vector<std::string> SupportedDefaultKeys() const override { return {}; }
  SchedulerType Type() const override { return std::string(kSchedulerSlurm); }
  // The extra arguments' path options against work_dir; without one, only
  // ".." (the submit plan judges absolute paths against the context).
  Status Validate(const HPCJobSpec& spec) const override;
  // Every defaults key is refused: "unsupported Slurm default keys: a, b".
  Status ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const override;

  // sinfo's nodes listing, and its partitions (listing.cpp).
  ClusterCommands ClusterListingCommands(std::string_view bin_path) const override;
  ClusterState ParseClusterListing(const ClusterListing& listing) const override;
  std::optional<ClusterCommand> QueueNamesCommand() const override;
  std::vector<std::string> ParseQueueNamesOutput(std::string_view stdout_text) const override;
};

// A new driver value.
std::shared_ptr<const Driver> New();

}  // namespace korvanth::hpc::slurm
