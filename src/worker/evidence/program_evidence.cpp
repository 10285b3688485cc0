/*
 * Turns one tool trace event into one audit record. Build reads the run's current stage, notes the
 * event's time in the tracker, fills the fields both protocols share, and then either adds the
 * error flag alone (legacy) or goes on to the full evidence. The free functions make the decisions
 * that need no tracker state: program type, program path and requirement. What outlives a call is
 * the map of start times, guarded by mu_, and the producer noted in the caller's run record. The
 * run's lock is released before mu_ is taken, so the two are not held together here.
 */
#include "worker/evidence/program_evidence.h"

#include <algorithm>
#include <array>

#include "evidencesanitize/sanitize.h"
#include "executioncontract/contract.h"
#include "pipeline/run_guard.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::evidence {

namespace v1 = ::worker::v1;

namespace {

// The argument keys that may name the program, in the order they are asked.
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "script", "file", "command", "cmd"};
// Interpreters whose first operand is the program that really runs.
constexpr std::array<std::string_view, 4> kInterpreters = {"bash", "sh", "python", "python3"};

// A stage without an identifier is an ordinary case and gives an empty text; Map::at would abort
// on the missing key. The empty key is looked up like any other.
std::string MapAt(const google::protobuf::Map<std::string, std::string>& ids,
                  const std::string& key) {
  auto it = ids.find(key);
  return it == ids.end() ? std::string() : it->second;
}

// An unset version is empty and so asks for full records; " LEGACY " asks for minimal ones.
bool LegacyProtocol(const v1::TaskDispatch& dispatch) {
  return EqualFold(TrimSpace(dispatch.evidence_protocol_version()), "legacy");
}

// The returned string is built before the guard is destroyed, so the caller gets its own copy and
// needs no lock to use it.
std::string CurrentStage(const pipeline::Run& run) {
  pipeline::RunGuard guard(run);
  return TrimSpace(run.current_stage);
}

}  // namespace

std::string_view ProgramEvidenceType(core::tools::Program program) {
  switch (program) {
    case core::tools::Program::kScript:
      return kProgramScript;
    case core::tools::Program::kBatchJob:
      return kProgramHPCSubmission;
    case core::tools::Program::kExternalAPI:
      return kProgramExternalAPI;
    // There is no default label, so a compiler with switch warnings on reports a kind added later;
    // until it is handled here it reads as EXECUTABLE.
    case core::tools::Program::kExecutable:
      break;
  }
  return kProgramExecutable;
}

// The order of kPathKeys decides, not the order in the object: {"cmd":"x","path":"p"} gives p.
// Callers pass redacted arguments because a word of them ends up in the record.
std::string ProgramEvidencePath(std::string_view tool, const nlohmann::json& redacted_arguments) {
  if (redacted_arguments.is_object()) {
    for (std::string_view key : kPathKeys) {
      auto it = redacted_arguments.find(key);
      // The type is checked first because get_ref throws on a value that is not a string; such a
      // value only moves the search to the next key.
      if (it == redacted_arguments.end() || !it->is_string()) continue;
      std::vector<std::string> words = Fields(it->get_ref<const std::string&>());
      if (words.empty()) continue;
      // "python3 scripts/a.py --n 3" gives scripts/a.py, while "python3" alone gives python3. The
      // reference points into words, which lives until the return below.
      const std::string& candidate =
          In(kInterpreters, words[0]) && words.size() > 1 ? words[1] : words[0];
      return evidencesanitize::OpaqueProgramPath(candidate, tool);
    }
  }
  return evidencesanitize::OpaqueProgramPath("", tool);
}

EvidenceRequirement ProgramEvidenceRequired(const v1::TaskDispatch* dispatch,
                                            std::string_view stage_id, std::string_view tool,
                                            core::tools::Evidence evidence) {
  if (tool.empty()) return {};
  // An unset pipeline reads as one without stages, which finds none.
  if (dispatch != nullptr && !stage_id.empty()) {
    const auto& stages = dispatch->pipeline().stages();
    auto stage = std::find_if(stages.begin(), stages.end(),
                              [&](const v1::StageDefinition& s) { return s.id() == stage_id; });
    if (stage != stages.end()) {
      // An unreadable contract ends the search here instead of falling to the trait default. A
      // readable one that does not know the tool does fall through to the switch.
      auto contract = executioncontract::ParseExpectedActions(stage->expected_actions_json());
      if (!contract.has_value()) return {};
      executioncontract::ActionRequirement answer = contract->Requirement(tool);
      if (answer.known) return {answer.required, std::string(kSourceStageDefinition)};
    }
  }
  switch (evidence) {
    case core::tools::Evidence::kProducesOutputs:
    case core::tools::Evidence::kRunsJobs:
      return {true, std::string(kSourceExecutionPlanDefault)};
    case core::tools::Evidence::kHousekeeping:
      return {false, std::string(kSourceHousekeepingDefault)};
    case core::tools::Evidence::kNone:
      break;
  }
  return {};
}

// For one id, start at 100, start at 200 and end at 300 give 100, 200 and 200; an error at 400
// then gives 400, because the end removed the entry. One lock covers the lookup, the insert and
// the erase.
Time ProgramEvidenceTracker::StartTime(const setup::ToolTraceEvent& event) {
  std::lock_guard lock(mu_);
  bool start = event.kind == setup::kToolTraceStart;
  auto it = invocations_.find(event.invocation_id);
  Time started = event.occurred_at;
  if (start || it == invocations_.end()) {
    invocations_.insert_or_assign(event.invocation_id, started);
  } else {
    started = it->second;
  }
  if (!start) invocations_.erase(event.invocation_id);
  return started;
}

std::optional<v1::AuditSync> ProgramEvidenceTracker::Build(const v1::TaskDispatch* dispatch,
                                                           pipeline::Run* run,
                                                           std::string_view stage_name,
                                                           const setup::ToolTraceEvent& event) {
  if (dispatch == nullptr || run == nullptr) return std::nullopt;
  const std::string stage_id = CurrentStage(*run);
  // This must stay ahead of the legacy branch: its start events return no record, yet their times
  // are stored and their ends remove them.
  const int64_t started_ms = StartTime(event).UnixMilli();
  const int64_t event_ms = event.occurred_at.UnixMilli();
  // An unset run reads as the empty one: its ids and maps give empty texts.
  const v1::RunContext& dispatch_run = dispatch->run();

  v1::AuditSync record;
  record.set_task_id(dispatch->task_id());
  record.set_run_id(dispatch_run.run_id());
  record.set_stage_name(std::string(stage_name));
  record.set_tool_name(event.name);
  record.set_timestamp_ms(event_ms);

  if (LegacyProtocol(*dispatch)) {
    if (event.kind == setup::kToolTraceStart) return std::nullopt;
    record.set_is_error(event.kind == setup::kToolTraceError);
    return record;
  }

  // Null or array arguments become an empty object, so arguments_json is "{}". The program path is
  // later taken from this same redacted copy.
  nlohmann::json arguments = event.arguments.is_object()
                                 ? evidencesanitize::SanitizeValue(event.arguments)
                                 : nlohmann::json::object();

  if (event.kind == setup::kToolTraceEnd) {
    record.set_invocation_status(std::string(kInvocationCompleted));
    record.set_finished_at_ms(event_ms);
    // Only a successful end names a producer; a failed or cancelled call leaves the stage's
    // earlier one in place.
    if (event.traits.evidence == core::tools::Evidence::kProducesOutputs) {
      run->RecordStageProducerInvocation(stage_id, event.invocation_id);
    }
  } else if (event.kind == setup::kToolTraceError) {
    record.set_invocation_status(
        std::string(event.cancelled ? kInvocationCancelled : kInvocationFailed));
    record.set_finished_at_ms(event_ms);
  } else {
    record.set_invocation_status(std::string(kInvocationStarted));
  }

  // A requirement carried by the event wins even when it is false and its source is empty; the
  // stage contract is then not parsed.
  EvidenceRequirement requirement =
      event.required.has_value()
          ? EvidenceRequirement{event.required, event.required_source}
          : ProgramEvidenceRequired(dispatch, stage_id, event.name, event.traits.evidence);

  std::string workdir = "workdir://" + dispatch_run.application_run_id() + "/";
  if (!stage_id.empty()) workdir += "stages/" + stage_id + "/";

  record.set_source_invocation_id(event.invocation_id);
  record.set_program_type(std::string(ProgramEvidenceType(event.traits.program)));
  record.set_program_path(ProgramEvidencePath(event.name, arguments));
  record.set_arguments_json(EncodeJSON(arguments));
  record.set_working_directory(std::move(workdir));
  record.set_observed_at_ms(event_ms);
  record.set_started_at_ms(started_ms);
  // Exit code 0 and an unknown exit code are different facts, so the field is left unset when the
  // event has none.
  if (event.exit_code.has_value()) record.set_exit_code(static_cast<int32_t>(*event.exit_code));
  record.set_attempt(event.attempt);
  record.set_retry_of_invocation_id(event.retry_of_invocation_id);
  if (requirement.required.has_value()) record.set_required(*requirement.required);
  record.set_required_source(std::move(requirement.source));
  record.set_stage_run_id(MapAt(dispatch_run.stage_run_ids(), stage_id));
  record.set_stage_attempt_id(MapAt(dispatch_run.stage_attempt_ids(), stage_id));
  record.set_execution_attempt_id(MapAt(dispatch_run.execution_attempt_ids(), stage_id));
  record.set_execution_plan_revision_id(dispatch->execution_plan_revision_id());
  record.set_execution_plan_revision(dispatch->execution_plan_revision());
  record.set_execution_plan_digest(dispatch->execution_plan_digest());
  return record;
}

}  // namespace korvanth::worker::evidence
