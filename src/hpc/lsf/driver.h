// The scheduler driver for LSF (10.1 or newer): bsub, bjobs, bhist, bkill,
// lsid and bqueues plans, the parsers of their output, the classification of
// their failures with hints, a runtime preflight and submission
// reconciliation by job name. It runs nothing and keeps no state.
//
// Beyond passing the job specification through it takes runtime defaults
// (queue, project, output patterns, memory limit mode, whether native options
// are allowed) and three native options (application profile, service class,
// advance reservation). Job arrays are first-class: bjobs is asked for a whole
// array, bhist for every element, and the elements are folded into one state
// with element counters.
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
#include "util/time.h"

namespace korvanth::hpc::lsf {

inline constexpr std::string_view kHeredocMarker = "__LSF_EOF__";
inline constexpr std::string_view kDefaultJobName = "korvanth-job";
inline constexpr int64_t kMaxArrayElements = 1000;
inline constexpr size_t kMaxHistoryTargets = 100;
inline constexpr size_t kMaxHistoryArgBytes = 8192;

struct JobID {
  std::string parent;
  std::string index;  // empty for the job itself
};

// "4711" or "4711[3]" (positive decimals without leading zero), trimmed
// first; anything else is "invalid LSF job ID %q".
Result<JobID> ParseLSFJobID(std::string_view text);
// The shared array parser with a maximum of 1000 elements.
Result<HPCArrayExpression> ParseLSFArraySpec(std::string_view expression);
// The status word trimmed, upper-cased and stripped of trailing "*", mapped;
// "" for anything unknown. Nothing maps to "cancelled".
std::string NormalizeStatus(std::string_view native_status);
bool IsTerminal(std::string_view native_status);

// "4G" is 4096, "2tb" 2097152, "512" 512, "512K" 1: ParseMemorySizeMB.
Result<int64_t> ParseMemoryMB(std::string_view text);
// "afterok:1:2,afterany:3" is "done(1) && done(2) && ended(3)"; "" for "".
Result<std::string> TranslateDependency(std::string_view expression);
// The bsub options of a spec in their fixed order; the script is not among
// them. `workdir` is used when the job request has no work_dir.
Result<std::vector<std::string>> BuildSubmitArgs(const HPCJobSpec& spec, std::string_view workdir);
// The parent id of bsub's "Job <N> is submitted ..." line; kErrJobIDNotFound
// when no line qualifies.
Result<std::string> ExtractJobID(std::string_view stdout_text);
// A reconciliation time: RFC 3339 as written, else a C-locale "Mon Jan  2
// 10:00[:05]" (weekday optional) placed in the year, taken from the local
// zone, nearest to `started_at`.
Result<Time> ParseLSFSubmissionTime(std::string_view text, const Time& started_at);

class Driver final : public SchedulerDriver {
 public:
  std::optional<StringMap> AdapterEnv() const override { return StringMap{{"LC_ALL", "C"}}; }
  // Fills queue, account, output_path and runtime option "memory_limit_mode";
  // normalises native options, refused unless "native_options_enabled" is
  // exactly "true".
  Status ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const override;
  // bkill with every id shell-quoted; an empty list is refused.
  Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>& job_ids) const override;
  std::string CancelledNativeStatus() const override { return "EXIT"; }
  SchedulerCapabilities Capabilities() const override;
  SchedulerError ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                               std::string_view stderr_text, int64_t exit_code) const override;
  Result<std::string> ExtractJobID(std::string_view stdout_text) const override {
    return lsf::ExtractJobID(stdout_text);
  }
  bool IsTerminal(std::string_view native_status) const override {
    return lsf::IsTerminal(native_status);
  }
  std::string NormalizeStatus(std::string_view native_status) const override {
    return lsf::NormalizeStatus(native_status);
  }
  // An accepted bkill is settled by EXIT, ERR or POST_ERR (cancelled) and by
  // DONE or POST_DONE (completed), read as NormalizeStatus reads them.
  std::string CancellationOutcome(std::string_view native_status) const override;
  // The cleaned job name (or "korvanth-job") cut to 115 characters, then "-"
  // and the token's first 12 characters; at most 128 characters.
  Result<std::string> SubmissionJobName(std::string_view job_name,
                                        std::string_view token) const override;
  // "version" (lsid -V: 10.1 or newer), "cluster" (lsid), "queues"
  // (bqueues -w: at least one). A non-zero exit is classified and retryable.
  PreflightParse ParsePreflightOutput(std::string_view purpose, std::string_view stdout_text,
                                      std::string_view stderr_text, int64_t exit_code,
                                      const SchedulerRuntimeConfig& runtime) const override;
  // bjobs delimited rows (or its plain table) and bhist -l event blocks.
  Result<std::map<std::string, JobState>> ParseQueryOutput(
      std::string_view logical_binary, std::string_view stdout_text,
      const std::vector<JobRef>& refs) const override;
  // The jobs named after the submission and submitted at most two minutes
  // before it started, ordered by id; any unreadable time fails the whole
  // output.
  Result<std::vector<SubmissionMatch>> ParseSubmissionMatches(
      std::string_view logical_binary, std::string_view stdout_text,
      const SubmissionRef& ref) const override;
  const SchedulerProfile& Profile() const override { return profiles::LSF(); }
  std::optional<hpc::PreflightPlan> PreflightPlan() const override;
  // One bjobs command for all references (arrays as a whole), then bhist -l
  // batches of at most 100 targets and 8192 rendered argument bytes.
  Result<hpc::QueryPlan> QueryPlan(const std::vector<JobRef>& refs) const override;
  // bjobs -a -J <name>, then bhist -a -l -J <name>.
  Result<hpc::QueryPlan> ReconcileSubmissionPlan(const SubmissionRef& ref) const override;
  std::string RenderHelpfulError(std::string_view logical_binary, std::string_view stdout_text,
                                 std::string_view stderr_text, int64_t exit_code) const override;
  // bsub with the script on standard input: a here-document for an inline
  // script, a redirection for a file.
  Result<hpc::SubmitPlan> SubmitPlan(const HPCJobSpec* spec,
                                     const sandbox::ExecutionContext& exec_ctx) const override;
  const SubmitOptionTable& SubmitOptions() const override;
  std::vector<std::string> SupportedDefaultKeys() const override;
  SchedulerType Type() const override { return std::string(kSchedulerLSF); }
  Status Validate(const HPCJobSpec& spec) const override;
  Status ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const override;

  // bhosts and bqueues listings (listing.cpp).
  ClusterCommands ClusterListingCommands(std::string_view bin_path) const override;
  ClusterState ParseClusterListing(const ClusterListing& listing) const override;
};

// A new driver value.
std::shared_ptr<const Driver> New();

}  // namespace korvanth::hpc::lsf
