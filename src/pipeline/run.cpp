/*
 * Keeps a run's status, pause and progress fields consistent under its mutex, works out stage
 * directories and identifiers, and turns the record into JSON and back. The resolvers start from
 * BaseDir and the layout test, prefer a stored per-stage value and only then build a path or
 * identifier. Both writers walk the same member list in RunFieldsLocked and differ only in the
 * sink they pass to it. Reading goes through DecodeRunText, which tries the fast reader first and
 * falls back to ParseJSON and DecodeRun whenever that reader declines.
 */
#include "pipeline/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/types/message.h"
#include "pipeline/json_fields.h"
#include "pipeline/run_fast.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::pipeline {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns the text into one path component, character by character, then strips the ends. " QC/run
// 1. " is trimmed to "QC/run 1.", becomes "QC-run-1." and ends as "QC-run-1".
std::string SafeWorkdirSegment(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    // At least one byte must be consumed per round; a width of 0 would leave `rest` unchanged and
    // the loop would not end.
    size_t width = r.width == 0 ? 1 : r.width;
    char c = rest[0];
    // `c` is only the first byte, so it stands for the whole character only when the width is 1
    // and the rune is ASCII. A character of several bytes therefore gives a single "-", not one
    // per byte.
    bool keep = width == 1 && r.rune < 0x80 &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-');
    out.push_back(keep ? c : '-');
    rest.remove_prefix(width);
  }
  // Stripping dots at the ends means the result is never "." or "..": "../x" becomes "..-x" and
  // then "x", while ".." has nothing left and gives "unknown".
  size_t begin = out.find_first_not_of(".-");
  if (begin == std::string::npos) return "unknown";
  size_t end = out.find_last_not_of(".-");
  // `end` is the index of the last kept character, hence the + 1 for the length.
  return out.substr(begin, end - begin + 1);
}

// --- Status and progress ---

void Run::Start() {
  // Only the status changes here. Pause fields from an earlier pause stay until Resume clears
  // them, so continuing a paused run takes both calls.
  std::lock_guard lock(mu_);
  status = kRunRunning;
}

void Run::SetCurrentStage(std::string_view stage) {
  std::lock_guard lock(mu_);
  current_stage = stage;
  status = kRunRunning;
}

void Run::SetSubState(std::string_view state) {
  std::lock_guard lock(mu_);
  stage_sub_state = state;
}

// Leaves the status and stage_sub_state as they are; the next SetCurrentStage and SetSubState
// replace them.
void Run::CompleteStage(std::string_view stage) {
  std::lock_guard lock(mu_);
  completed_stages.emplace_back(stage);
  // Cleared whatever it holds, without comparing it with `stage`.
  current_stage.clear();
}

void Run::CompletePipeline() {
  std::lock_guard lock(mu_);
  status = kRunCompleted;
  completed_at = Time::Now();
}

void Run::Cancel(std::string_view reason) {
  std::lock_guard lock(mu_);
  status = kRunCancelled;
  completed_at = Time::Now();
  pause_reason = reason;
  pause_kind.clear();
  // With the deferred reason emptied, DeferredPauseReason reports nothing, so a pause that was
  // still waiting is not found on a cancelled run.
  pending_pause_reason.clear();
  pending_pause_kind.clear();
}

// --- Pauses ---

void Run::Pause(std::string_view reason) { PauseWithKind(kPauseSystemError, reason); }

void Run::PauseWithKind(std::string_view kind, std::string_view reason) {
  std::lock_guard lock(mu_);
  status = kRunPaused;
  paused_at = Time::Now();
  pause_reason = reason;
  pause_kind = kind;
  // Drops the link to any control request. With no coordination id recorded, ClearPauseControl
  // skips its identity test and checks the epoch alone.
  pause_owner.clear();
  pause_coordination_id.clear();
  pause_coordination_epoch = 0;
  pending_pause_reason.clear();
  pending_pause_kind.clear();
}

void Run::PauseWithCoordination(std::string_view reason, std::string_view owner,
                                std::string_view coordination_id, int64_t epoch) {
  std::lock_guard lock(mu_);
  status = kRunPaused;
  paused_at = Time::Now();
  pause_reason = reason;
  // The match is exact and case-sensitive; an empty or unfamiliar owner counts as a user request.
  if (owner == "system") {
    pause_kind = kPauseSystemError;
  } else if (owner == "amendment") {
    pause_kind = kPauseAmendment;
  } else {
    pause_kind = kPauseUserRequested;
  }
  pause_owner = owner;
  pause_coordination_id = coordination_id;
  pause_coordination_epoch = epoch;
  // The control epoch is a high-water mark, while pause_coordination_epoch holds the epoch of this
  // very request. With a mark of 7 and an `epoch` of 5, the mark stays 7 and the coordination
  // epoch becomes 5.
  pause_control_epoch = std::max(pause_control_epoch, epoch);
  pending_pause_reason.clear();
}

// The control epoch survives so that a request issued before the resume but delivered after it can
// still be recognised as old.
void Run::Resume() {
  std::lock_guard lock(mu_);
  pause_reason.clear();
  pause_kind.clear();
  pause_owner.clear();
  pause_coordination_id.clear();
  paused_at.reset();
  pending_pause_reason.clear();
  pending_pause_kind.clear();
  pause_coordination_epoch = 0;
}

// --- Pause control ---

void Run::RecordPauseControl(std::string_view owner, std::string_view coordination_id,
                             int64_t epoch) {
  // Owner, id and epoch are overwritten together, whatever was recorded before; only the control
  // epoch is guarded against moving back. Status and pause_reason are left alone, because the
  // request has not been applied yet.
  std::lock_guard lock(mu_);
  pause_owner = owner;
  pause_coordination_id = coordination_id;
  pause_coordination_epoch = epoch;
  pause_control_epoch = std::max(pause_control_epoch, epoch);
}

void Run::ClearPauseControl(std::string_view owner, std::string_view coordination_id,
                            int64_t epoch) {
  std::lock_guard lock(mu_);
  // An older request may arrive after a restart; it must not undo a newer one.
  if (epoch < pause_control_epoch) return;
  // All three parts must match the recorded request. If ("user", "c1", 4) is recorded, a call with
  // ("user", "c1", 5) returns here and does not raise the control epoch either. With no id
  // recorded any owner passes, and the call then serves to advance the mark.
  if (!pause_coordination_id.empty() &&
      (coordination_id != pause_coordination_id || epoch != pause_coordination_epoch ||
       owner != pause_owner)) {
    return;
  }
  pause_owner.clear();
  pause_coordination_id.clear();
  pause_coordination_epoch = 0;
  // The first test already ensured that `epoch` is not below the mark, so the mark ends up equal
  // to `epoch`.
  pause_control_epoch = std::max(pause_control_epoch, epoch);
}

// Can raise the mark but never lower it, so restoring an older stored value over a newer one has
// no effect.
void Run::RestorePauseControlEpoch(int64_t epoch) {
  std::lock_guard lock(mu_);
  pause_control_epoch = std::max(pause_control_epoch, epoch);
}

// --- Deferred pause ---

void Run::DeferPause(std::string_view kind, std::string_view reason) {
  // There is room for one deferred pause; a second call replaces the first. Both fields change
  // under one lock, so a reader never sees a new kind stored with an old reason.
  std::lock_guard lock(mu_);
  pending_pause_kind = kind;
  pending_pause_reason = reason;
}

// Returns a copy, since a reference would outlive the lock that protects the field.
std::string Run::DeferredPauseReason() const {
  std::lock_guard lock(mu_);
  return pending_pause_reason;
}

PauseKind Run::DeferredPauseKind() const {
  std::lock_guard lock(mu_);
  return pending_pause_kind;
}

// --- Producer invocations ---

void Run::RecordStageProducerInvocation(std::string_view stage, std::string_view invocation_id) {
  std::string key = TrimSpace(stage);
  std::string value = TrimSpace(invocation_id);
  // A blank invocation does not erase an identifier stored earlier for the stage; a later
  // non-blank one replaces it.
  if (key.empty() || value.empty()) return;
  std::lock_guard lock(mu_);
  stage_producer_invocation_ids[key] = value;
}

std::string Run::StageProducerInvocationID(std::string_view stage) const {
  std::lock_guard lock(mu_);
  auto it = stage_producer_invocation_ids.find(TrimSpace(stage));
  // The value is trimmed again because decoding also fills this map, without passing through
  // RecordStageProducerInvocation.
  return it == stage_producer_invocation_ids.end() ? std::string() : TrimSpace(it->second);
}

// --- Stage directories and identifiers ---

namespace {

// Uses find, so asking for an unknown key adds nothing to the map. A missing entry and one stored
// as empty look the same to the caller.
std::string Lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// The attempt is cleaned before it enters the path: root "/w/stages/0003-qc" with attempt "a:1"
// gives "/w/stages/0003-qc/attempts/a-1/outputs".
std::string AttemptOutputs(const std::string& root, std::string_view attempt) {
  return filepath::Join({root, "attempts", SafeWorkdirSegment(attempt), "outputs"});
}

}  // namespace

namespace {

// The workdir_mode that gives each stage attempt its own directory.
constexpr std::string_view kIsolatedLayout = "isolated_v1";

}  // namespace

bool Run::Isolated() const { return workdir_mode == kIsolatedLayout; }

// run_work_dir takes precedence over work_dir. Both may be empty, in which case
// StageInputsFileByID returns no path at all.
std::string Run::BaseDir() const { return run_work_dir.empty() ? work_dir : run_work_dir; }

std::string Run::StageRootWorkdir(const Stage* stage) const {
  std::string base = BaseDir();
  // The shared layout uses the base directory only while no stage has a directory of its own. Once
  // stage_workdirs holds any entry, a stage without one gets a generated path below, as in the
  // isolated layout.
  if ((!Isolated() && stage_workdirs.empty()) || stage == nullptr) return base;
  std::string key = StageKey(*stage);
  // A stored directory is returned as it stands, not joined to the base; a blank one counts as
  // missing.
  if (std::string dir = TrimSpace(Lookup(stage_workdirs, key)); !dir.empty()) return dir;
  // The sort order is padded to at least four digits, so directories list in stage order: 3 gives
  // "0003" and 12 gives "0012". A larger number such as 12345 is written in full.
  return filepath::Join(
      {base, "stages", fmt::format("{:04d}-{}", stage->sort_order, SafeWorkdirSegment(key))});
}

std::string Run::StageWorkdir(const Stage* stage) const {
  std::string root = StageRootWorkdir(stage);
  if (!Isolated() || stage == nullptr) return root;
  // Reads the stored identifier directly; an isolated stage without an attempt works in its root.
  std::string attempt = TrimSpace(Lookup(stage_attempt_ids, StageKey(*stage)));
  return attempt.empty() ? root : AttemptOutputs(root, attempt);
}

std::string Run::StageRootWorkdirByID(std::string_view id) const {
  std::string key = TrimSpace(id);
  if (std::string dir = Lookup(stage_workdirs, key); !dir.empty()) return dir;
  // For key "qc" this gives "stages/qc" where StageRootWorkdir would give "stages/0003-qc", since
  // a key alone carries no sort order. Storing the directory in stage_workdirs brings both lookups
  // to the same place.
  if (Isolated()) return filepath::Join({BaseDir(), "stages", SafeWorkdirSegment(key)});
  return BaseDir();
}

std::string Run::StageWorkdirByID(std::string_view id) const {
  std::string root = StageRootWorkdirByID(id);
  if (!Isolated()) return root;
  // Past the layout test StageAttemptIDByID cannot make up "<run id>:<key>", so an empty result
  // really means that no attempt is stored.
  std::string attempt = TrimSpace(StageAttemptIDByID(id));
  return attempt.empty() ? root : AttemptOutputs(root, attempt);
}

std::string Run::StageInputsFile(const Stage* stage) const {
  return stage == nullptr ? std::string() : StageInputsFileByID(StageKey(*stage));
}

// Built on the base directory rather than the stage root, so the path is the same in both layouts
// and does not change with the attempt.
std::string Run::StageInputsFileByID(std::string_view id) const {
  std::string base = BaseDir();
  std::string key = TrimSpace(id);
  if (base.empty() || key.empty()) return "";
  // The suffix is added after cleaning, so it is not part of what gets stripped: "qc/a" gives
  // "qc-a.json".
  return filepath::Join({base, "inputs", "stages", SafeWorkdirSegment(key) + ".json"});
}

std::string Run::StageRunID(const Stage* stage) const {
  return stage == nullptr ? std::string() : Lookup(stage_run_ids, StageKey(*stage));
}

std::string Run::StageAttemptID(const Stage* stage) const {
  return stage == nullptr ? std::string() : Lookup(stage_attempt_ids, StageKey(*stage));
}

std::string Run::StageIDOrDefault(const std::map<std::string, std::string>& ids,
                                  std::string_view id) const {
  std::string key = TrimSpace(id);
  if (std::string value = TrimSpace(Lookup(ids, key)); !value.empty()) return value;
  // Isolated runs get their identifiers from the platform; a made-up one
  // would name directories nobody else knows.
  if (Isolated() || key.empty()) return "";
  // `this->id` is the run's identifier; the parameter `id` hides the member. Run "r1" and stage "
  // qc " give "r1:qc".
  return this->id + ":" + key;
}

std::string Run::StageRunIDByID(std::string_view id) const {
  return StageIDOrDefault(stage_run_ids, id);
}

std::string Run::StageAttemptIDByID(std::string_view id) const {
  return StageIDOrDefault(stage_attempt_ids, id);
}

// --- JSON ---

json Untyped(const json& value) {
  // Rebuilds the value recursively so that numbers at any depth are converted. Both decoders pass
  // parameters through here, which is what makes their results equal.
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = Untyped(*it);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(Untyped(item));
    return out;
  }
  // Integers become doubles too, so 3 is held as 3.0, and an integer beyond 2^53 may be rounded.
  if (value.is_number()) return value.get<double>();
  return value;
}

namespace {

// Generic values keep their members in key order, as the map they came from.
ordered_json ToOrdered(const json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = ToOrdered(*it);
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const json& item : value) out.push_back(ToOrdered(item));
    return out;
  }
  // Only scalars get this far. Signed, unsigned and floating numbers are kept apart so that an
  // integer stays an integer and an unsigned value above the int64 range does not wrap; null takes
  // the default branch.
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// Templates over the sink let one member list serve both the DOM writer and the text writer.
template <class Fields>
void RuntimeContextFields(Fields& out, const RuntimeContext& context) {
  PutText(out, "org_id", context.org_id);
  PutText(out, "project_id", context.project_id);
  PutText(out, "worker_id", context.worker_id);
  PutText(out, "application_version_id", context.application_version_id);
  PutText(out, "runtime_bundle_dir", context.runtime_bundle_dir);
}

// Stops at the first field that fails, with the earlier ones already stored in `out`.
Status ReadRuntimeContext(const json& value, RuntimeContext& out) {
  if (!value.is_object()) return NotAnObject(value, "RuntimeContext");
  KV_RETURN_IF_ERROR(ReadField(value, "org_id", out.org_id));
  KV_RETURN_IF_ERROR(ReadField(value, "project_id", out.project_id));
  KV_RETURN_IF_ERROR(ReadField(value, "worker_id", out.worker_id));
  KV_RETURN_IF_ERROR(ReadField(value, "application_version_id", out.application_version_id));
  return ReadField(value, "runtime_bundle_dir", out.runtime_bundle_dir);
}

template <class Fields, class Record>
void PutRecordMap(Fields& out, std::string_view key, const std::map<std::string, Record>& map) {
  // An empty map leaves its key out of the record altogether.
  if (map.empty()) return;
  out.Object(key, [&](auto& records) {
    for (const auto& [k, record] : map) {
      records.Object(k, [&](auto& fields) { WriteFields(fields, record); });
    }
  });
}

Status ReadParameters(const json& object, RunParameters& out) {
  // A missing member leaves `out` untouched, null empties it, and any other non-object is an
  // error.
  const json* v = FindKeyFold(object, "parameters");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field parameters of type map", v->type_name()));
  }
  // Collected aside and then moved in, so names that were in `out` before do not mix with the
  // decoded ones.
  RunParameters params;
  for (auto it = v->begin(); it != v->end(); ++it) params[it.key()] = Untyped(*it);
  out = std::move(params);
  return {};
}

// The members of a run in their state.json order; the caller holds the
// run's mutex.
template <class Fields>
void RunFieldsLocked(Fields& out, const Run& run) {
  // A new member must be added here, in DecodeRun and in the table of FastReadRun. The fast reader
  // ignores ASCII keys it does not know and still succeeds, so a member missing from its table
  // would be lost without an error.
  out.Text("id", run.id);
  out.Text("pipeline_name", run.pipeline_name);
  out.Text("status", run.status);
  PutText(out, "current_stage", run.current_stage);
  PutList(out, "completed_stages", run.completed_stages);
  PutTextMap(out, "stage_outputs", run.stage_outputs);
  PutTextMap(out, "stage_workdirs", run.stage_workdirs);
  PutTextMap(out, "stage_run_ids", run.stage_run_ids);
  PutTextMap(out, "stage_attempt_ids", run.stage_attempt_ids);
  PutTextMap(out, "stage_producer_invocation_ids", run.stage_producer_invocation_ids);
  PutTextMap(out, "stage_manifests", run.stage_manifests);
  PutText(out, "run_output_manifest", run.run_output_manifest);
  PutText(out, "run_manifest_digest", run.run_manifest_digest);
  PutInt(out, "run_manifest_schema_version", run.run_manifest_schema_version);
  if (!run.parameters.empty()) {
    out.Object("parameters", [&](auto& params) {
      // Number types are passed on as stored: a parameter set in memory as an integer goes out as
      // an integer, while one read back from state.json goes out as a double.
      for (const auto& [k, v] : run.parameters) params.Value(k, ToOrdered(v));
    });
  }
  out.Text("work_dir", run.work_dir);
  PutText(out, "project_work_dir", run.project_work_dir);
  PutText(out, "run_work_dir", run.run_work_dir);
  PutText(out, "workdir_mode", run.workdir_mode);
  PutText(out, "home_dir", run.home_dir);
  out.Stamp("started_at", run.started_at);
  PutTime(out, "paused_at", run.paused_at);
  PutTime(out, "completed_at", run.completed_at);
  PutText(out, "pause_reason", run.pause_reason);
  PutText(out, "pause_owner", run.pause_owner);
  PutText(out, "pause_coordination_id", run.pause_coordination_id);
  PutInt(out, "pause_coordination_epoch", run.pause_coordination_epoch);
  PutInt(out, "pause_control_epoch", run.pause_control_epoch);
  PutText(out, "pause_kind", run.pause_kind);
  PutText(out, "pending_pause_reason", run.pending_pause_reason);
  PutText(out, "pending_pause_kind", run.pending_pause_kind);
  PutText(out, "session_id", run.session_id);
  out.Object("runtime_context",
             [&](auto& context) { RuntimeContextFields(context, run.runtime_context); });
  PutText(out, "stage_sub_state", run.stage_sub_state);
  PutRecordMap(out, "hpc_jobs", run.hpc_jobs);
  PutRecordMap(out, "hpc_submissions", run.hpc_submissions);
}

}  // namespace

ordered_json Run::ToJSON() const {
  // One lock covers the whole walk, so the output never mixes fields from before and after another
  // thread's update.
  std::lock_guard lock(mu_);
  ordered_json out = ordered_json::object();
  DomFields fields(out);
  RunFieldsLocked(fields, *this);
  return out;
}

// Takes no lock itself: AppendJSONText does, and locking the mutex twice on one thread would be
// undefined behaviour.
std::string Run::ToJSONText(const JsonEncodeOptions& options) const {
  std::string out;
  AppendJSONText(out, options);
  return out;
}

void Run::AppendJSONText(std::string& out, const JsonEncodeOptions& options) const {
  std::lock_guard lock(mu_);
  TextFields::WriteObject(out, options, 0,
                          [&](TextFields& fields) { RunFieldsLocked(fields, *this); });
}

Status DecodeRun(const json& value, Run& out) {
  if (!value.is_object()) return NotAnObject(value, "Run");
  // Each table pairs a key with a pointer to member, so one loop serves all fields of a type.
  // Decoding stops at the first failure, which leaves `out` partly filled; which error is reported
  // follows the order of these reads, not the order of keys in the text.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string Run::*>>{
           {"id", &Run::id},
           {"pipeline_name", &Run::pipeline_name},
           {"status", &Run::status},
           {"current_stage", &Run::current_stage},
           {"run_output_manifest", &Run::run_output_manifest},
           {"run_manifest_digest", &Run::run_manifest_digest},
           {"work_dir", &Run::work_dir},
           {"project_work_dir", &Run::project_work_dir},
           {"run_work_dir", &Run::run_work_dir},
           {"workdir_mode", &Run::workdir_mode},
           {"home_dir", &Run::home_dir},
           {"pause_reason", &Run::pause_reason},
           {"pause_owner", &Run::pause_owner},
           {"pause_coordination_id", &Run::pause_coordination_id},
           {"pause_kind", &Run::pause_kind},
           {"pending_pause_reason", &Run::pending_pause_reason},
           {"pending_pause_kind", &Run::pending_pause_kind},
           {"session_id", &Run::session_id},
           {"stage_sub_state", &Run::stage_sub_state},
       }) {
    KV_RETURN_IF_ERROR(ReadField(value, key, out.*field));
  }
  for (auto [key, field] :
       std::initializer_list<std::pair<const char*, std::map<std::string, std::string> Run::*>>{
           {"stage_outputs", &Run::stage_outputs},
           {"stage_workdirs", &Run::stage_workdirs},
           {"stage_run_ids", &Run::stage_run_ids},
           {"stage_attempt_ids", &Run::stage_attempt_ids},
           {"stage_producer_invocation_ids", &Run::stage_producer_invocation_ids},
           {"stage_manifests", &Run::stage_manifests},
       }) {
    KV_RETURN_IF_ERROR(core::types::ReadTextMapField(value, key, out.*field));
  }
  KV_RETURN_IF_ERROR(ReadField(value, "completed_stages", out.completed_stages));
  KV_RETURN_IF_ERROR(
      ReadField(value, "run_manifest_schema_version", out.run_manifest_schema_version));
  KV_RETURN_IF_ERROR(ReadField(value, "pause_coordination_epoch", out.pause_coordination_epoch));
  KV_RETURN_IF_ERROR(ReadField(value, "pause_control_epoch", out.pause_control_epoch));
  KV_RETURN_IF_ERROR(ReadParameters(value, out.parameters));
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "started_at", out.started_at));
  KV_RETURN_IF_ERROR(ReadOptionalTime(value, "paused_at", out.paused_at));
  KV_RETURN_IF_ERROR(ReadOptionalTime(value, "completed_at", out.completed_at));
  // Null is passed over here because ReadRuntimeContext accepts nothing but an object; missing or
  // null leaves the context as it was.
  if (const json* context = FindKeyFold(value, "runtime_context");
      context != nullptr && !context->is_null()) {
    KV_RETURN_IF_ERROR(ReadRuntimeContext(*context, out.runtime_context));
  }
  KV_RETURN_IF_ERROR(ReadRecordMap(value, "hpc_jobs", out.hpc_jobs));
  return ReadRecordMap(value, "hpc_submissions", out.hpc_submissions);
}

Result<std::unique_ptr<Run>> DecodeRunText(std::string_view text) {
  {
    // The fast reader may fill some fields before it gives up, so it works on a run of its own.
    // Leaving this block destroys that run, and the fallback starts from an untouched one.
    auto run = std::make_unique<Run>();
    if (FastDecodeRun(text, *run)) return run;
  }
  // The fast reader only says yes or no; a malformed text gets its error message from this path.
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(text));
  auto run = std::make_unique<Run>();
  KV_RETURN_IF_ERROR(DecodeRun(value, *run));
  return run;
}

}  // namespace korvanth::pipeline
