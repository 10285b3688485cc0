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

#include "hpc/jobopts.h"
#include "hpc/jobspec.h"
#include "hpc/profile.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::hpc {

using review::HPCJobSpec;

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
  // The native status recorded for a job whose cancellation was accepted.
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
