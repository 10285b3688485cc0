// The contract of a scheduler driver and of the runner the preflight is given.
//
// A driver never runs anything and keeps no state: it turns a job
// specification, job references or a submission reference into plans, and
// the text those commands printed back into job states, evidence and typed
// errors. One driver value serves every thread at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/cluster.h"
#include "hpc/jobopts.h"
#include "hpc/jobspec.h"
#include "hpc/profile.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::hpc {

// What ParsePreflightOutput read, and the error that ends the preflight.
struct PreflightParse {
  PreflightEvidence evidence;
  std::optional<SchedulerError> err;
};

class SchedulerDriver {
 public:
  virtual ~SchedulerDriver() = default;

  // Variables every command of this driver runs with; they override the
  // configured and the plan's values. Absent or empty when there are none.
  virtual std::optional<StringMap> AdapterEnv() const = 0;
  // Fills what the user left empty from runtime.defaults; may refuse bad
  // default values. Receives the backend's private copy of the job request.
  virtual Status ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const = 0;
  // One command that cancels all the given jobs. Its args are shell-quoted.
  virtual Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>& job_ids) const = 0;
  // The native status recorded for a job whose cancellation was accepted
  // (on a scheduler that confirms cancellations: once the run ended before
  // the scheduler did).
  virtual std::string CancelledNativeStatus() const = 0;
  virtual SchedulerCapabilities Capabilities() const = 0;
  // The typed error of a failed command. Exit code -1 with the execution
  // error as stderr when the command could not be run.
  virtual SchedulerError ClassifyError(std::string_view logical_binary,
                                       std::string_view stdout_text, std::string_view stderr_text,
                                       int64_t exit_code) const = 0;
  // The job id in the submit output; kErrJobIDNotFound when there is none.
  virtual Result<std::string> ExtractJobID(std::string_view stdout_text) const = 0;
  virtual bool IsTerminal(std::string_view native_status) const = 0;
  // One of the six normalised statuses, or "".
  virtual std::string NormalizeStatus(std::string_view native_status) const = 0;
  // Reads one preflight command's output, whatever its exit status.
  virtual PreflightParse ParsePreflightOutput(std::string_view purpose,
                                              std::string_view stdout_text,
                                              std::string_view stderr_text, int64_t exit_code,
                                              const SchedulerRuntimeConfig& runtime) const = 0;
  // States keyed by job id from the joined output of one step's commands of
  // one logical binary. Keys outside refs are ignored by the caller.
  virtual Result<std::map<std::string, JobState>> ParseQueryOutput(
      std::string_view logical_binary, std::string_view stdout_text,
      const std::vector<JobRef>& refs) const = 0;
  virtual Result<std::vector<SubmissionMatch>> ParseSubmissionMatches(
      std::string_view logical_binary, std::string_view stdout_text,
      const SubmissionRef& ref) const = 0;
  // Absent when the driver has no runtime preflight.
  virtual std::optional<hpc::PreflightPlan> PreflightPlan() const = 0;
  // What the rest of the system needs to know about this scheduler.
  virtual const SchedulerProfile& Profile() const = 0;
  // The primary step, then fallbacks. The number and order of the steps never
  // depend on which references are passed.
  virtual Result<hpc::QueryPlan> QueryPlan(const std::vector<JobRef>& refs) const = 0;
  virtual Result<hpc::QueryPlan> ReconcileSubmissionPlan(const SubmissionRef& ref) const = 0;
  // The scheduler's diagnostic with a hint for recognised failures.
  virtual std::string RenderHelpfulError(std::string_view logical_binary,
                                         std::string_view stdout_text, std::string_view stderr_text,
                                         int64_t exit_code) const = 0;
  // The submit command of an effective (defaulted, validated) spec.
  virtual Result<hpc::SubmitPlan> SubmitPlan(const HPCJobSpec* spec,
                                             const sandbox::ExecutionContext& exec_ctx) const = 0;
  virtual std::vector<std::string> SupportedDefaultKeys() const = 0;
  // The options the submit command reads from extra arguments and script
  // directives, with what each means for the limits.
  virtual const SubmitOptionTable& SubmitOptions() const = 0;
  virtual SchedulerType Type() const = 0;
  // The driver's own checks, after the generic validation.
  virtual Status Validate(const HPCJobSpec& spec) const = 0;
  // Refuses defaults keys outside SupportedDefaultKeys and bad values.
  virtual Status ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const = 0;

  // What the worker asks besides plans. The defaults are a scheduler without
  // the trait.

  // The commands that list the cluster's nodes and queues, by the keys
  // ParseClusterListing reads, each executable named as ClusterExecutable
  // does under bin_path. None: the cluster cannot be listed.
  virtual ClusterCommands ClusterListingCommands(std::string_view /*bin_path*/) const { return {}; }
  // The nodes and queues in the listing commands' output; lines it cannot
  // read are skipped.
  virtual ClusterState ParseClusterListing(const ClusterListing& /*listing*/) const { return {}; }
  // The command, by bare program name, that prints the names of the queues
  // (partitions) jobs may be sent to; absent when they are not discovered.
  virtual std::optional<ClusterCommand> QueueNamesCommand() const { return std::nullopt; }
  // The queue names in that command's output, as listed.
  virtual std::vector<std::string> ParseQueueNamesOutput(std::string_view /*stdout_text*/) const {
    return {};
  }
  // Whether an observation the parser did not mark complete still settles
  // its job, so no fallback query is asked (an array whose task counts add
  // up to all its tasks).
  virtual bool ArrayObservationResolved(const JobState& /*observation*/) const { return false; }
  // The start of the error a status sync ends with, followed by the job ids,
  // when every query attempt of every unresolved job found the scheduler
  // unavailable; empty: such jobs are reported unresolved like any others.
  virtual std::string_view QueryUnavailableMessage() const { return {}; }
  // The submit plan leaves the job outside the request's work_dir, so the
  // worker's job prelude changes into it.
  virtual bool PreludeEntersWorkDir() const { return false; }
  // The scheduler reads a job's options only from the directive header of
  // the script it is given: a wrapper the worker puts around a script
  // repeats that header and runs the script as its own program, and an
  // inline script that needs a prelude is written to a file and submitted
  // through such a wrapper, since the prelude would come before the header.
  virtual bool WrapperRepeatsScriptHeader() const { return false; }
  // On a scheduler whose profile confirms cancellations: the normalised
  // status a complete observation of this native status settles an accepted
  // cancellation with ("cancelled" for a job the command ended, "completed"
  // for one that finished first); "" while the job is not settled.
  virtual std::string CancellationOutcome(std::string_view /*native_status*/) const { return {}; }
  // The job name a submission goes under. A scheduler whose profile says the
  // name carries the submission token puts it in, so a submission of unknown
  // outcome can be found again; refused when the token is not 32 lower-case
  // hexadecimal characters. The others keep the name as it is.
  virtual Result<std::string> SubmissionJobName(std::string_view job_name,
                                                std::string_view /*token*/) const {
    return std::string(job_name);
  }
};

// The runner the preflight is given.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Nothing when command.binary can be run. A retryable SchedulerError means
  // the check itself failed for a passing reason; any other error means the
  // program is unavailable.
  virtual Status CheckExecutable(const Context& ctx, const QueryCommand& command,
                                 Duration timeout) = 0;
  // Runs the command with command.env within the time-out.
  virtual Result<CommandResult> Execute(const Context& ctx, const QueryCommand& command,
                                        Duration timeout) = 0;
};

}  // namespace korvanth::hpc
