// Program evidence for tool audits: for every trace event of a platform task's
// tool calls (start, end, error), the audit record that says which program
// ran, from where, with which redacted arguments, when it started and ended,
// how it ended, and whether the stage's contract requires such evidence.
// Task execution adds the call's sequence number, input, output, error flag
// and duration, and the audit outbox its event id, before the record is sent.
//
// Of the platform's task dispatch only these are read: task_id; pipeline's
// stages (id, expected_actions_json); run's run_id, application_run_id and
// its stage_run_ids, stage_attempt_ids and execution_attempt_ids maps (keyed
// by stage id); the three execution_plan_revision_id / _revision / _digest
// fields; evidence_protocol_version, where "legacy" (any case, blanks
// around) asks for the minimal records. An unset pipeline or run reads as an
// empty one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/traits.h"
#include "pipeline/run.h"
#include "setup/tool_wrappers.h"
#include "util/time.h"

namespace worker::v1 {
class AuditSync;
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::worker::evidence {

// invocation_status
inline constexpr std::string_view kInvocationStarted = "STARTED";
inline constexpr std::string_view kInvocationCompleted = "COMPLETED";
inline constexpr std::string_view kInvocationFailed = "FAILED";
inline constexpr std::string_view kInvocationCancelled = "CANCELLED";

// program_type
inline constexpr std::string_view kProgramScript = "SCRIPT";
inline constexpr std::string_view kProgramHPCSubmission = "HPC_SUBMISSION";
inline constexpr std::string_view kProgramExternalAPI = "EXTERNAL_API";
inline constexpr std::string_view kProgramExecutable = "EXECUTABLE";

// required_source values decided here.
inline constexpr std::string_view kSourceStageDefinition = "STAGE_DEFINITION";
inline constexpr std::string_view kSourceExecutionPlanDefault = "EXECUTION_PLAN_DEFAULT";
inline constexpr std::string_view kSourceHousekeepingDefault = "HOUSEKEEPING_DEFAULT";

// Whether a stage requires evidence of a tool, and what decided it.
struct EvidenceRequirement {
  std::optional<bool> required{};  // absent: nothing decides
  std::string source{};

  friend bool operator==(const EvidenceRequirement&, const EvidenceRequirement&) = default;
};

// The requirement for `tool`, whose evidence trait is `evidence`, during
// stage `stage_id`. The first stage definition with that exact id decides
// through its expected actions ("STAGE_DEFINITION"); expected actions that do
// not read as JSON decide nothing at all, not even a default. Otherwise: a
// tool that produces outputs or runs batch jobs is required
// ("EXECUTION_PLAN_DEFAULT"), a housekeeping tool is not
// ("HOUSEKEEPING_DEFAULT"), and any other has no requirement. An empty tool
// name has none either. `dispatch` may be null.
EvidenceRequirement ProgramEvidenceRequired(const ::worker::v1::TaskDispatch* dispatch,
                                            std::string_view stage_id, std::string_view tool,
                                            core::tools::Evidence evidence);

// The program_type text of a tool's program kind.
std::string_view ProgramEvidenceType(core::tools::Program program);

// The opaque path of the program a call ran: the first non-blank text among
// the arguments "path", "script", "file", "command" and "cmd"; of that its
// first word, or its second when the first is exactly bash, sh, python or
// python3; made opaque (evidencesanitize::OpaqueProgramPath). Without such an
// argument, "program://" and the tool's name.
std::string ProgramEvidencePath(std::string_view tool, const nlohmann::json& redacted_arguments);

// The evidence of one task's tool calls. It remembers when each invocation
// started, from its "start" event to its next event of another kind; an
// invocation that never ends keeps its entry until the tracker goes. Build
// may be called from several threads at once (the tool calls of one agent
// turn run concurrently).
class ProgramEvidenceTracker {
 public:
  ProgramEvidenceTracker() = default;
  ProgramEvidenceTracker(const ProgramEvidenceTracker&) = delete;
  ProgramEvidenceTracker& operator=(const ProgramEvidenceTracker&) = delete;

  // The audit record of `event`, or nothing without a dispatch or a run
  // record, or for a start event under the legacy protocol. `stage_name` is
  // the stage control's current stage and names the record's stage; the
  // stage whose identifiers, contract and directory the record carries is
  // the run record's current stage, read under the run's lock. An "end"
  // event of a tool that produces outputs records its invocation as that
  // stage's producer in the run record (not saved here). Neither pointer is
  // kept. Fields the builder does not fill (seq, input, output, duration_ms,
  // program_version, event_id, and is_error outside legacy records) stay at
  // their zero value; exit_code and required are set only when known.
  std::optional<::worker::v1::AuditSync> Build(const ::worker::v1::TaskDispatch* dispatch,
                                               pipeline::Run* run, std::string_view stage_name,
                                               const setup::ToolTraceEvent& event);

 private:
  // The invocation's start time, taking note of the event.
  Time StartTime(const setup::ToolTraceEvent& event);

  std::mutex mu_;
  std::map<std::string, Time> invocations_;  // guarded by mu_
};

}  // namespace korvanth::worker::evidence
