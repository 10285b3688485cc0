// The record of one execution of a pipeline: identity, status, progress
// through the stages, pause control, the directory layout and identifiers of
// every stage, and the batch-job records. It is the content of state.json
// and the one object the reconciler, the hooks, the pipeline tools and the
// worker share while a run executes.
//
// Locking: every method takes the run's mutex for its whole body, except the
// stage directory and identifier resolvers (StageRootWorkdir ..
// StageAttemptIDByID), which read only fields fixed before the run is shared
// (run_work_dir, work_dir, workdir_mode, id, stage_workdirs, stage_run_ids,
// stage_attempt_ids) and take no lock. Code that reads or changes fields
// directly brackets that with Lock()/Unlock(); the mutex is not reentrant, so
// while holding it call no method of the run and never save the run (the
// state manager takes its save lock first and then this mutex).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/definition.h"
#include "pipeline/hpc_records.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::util {
struct JsonEncodeOptions;
}  // namespace korvanth::util

namespace korvanth::pipeline {

// Status of a run. Kept as text: a record read back keeps an unknown word.
using RunStatus = std::string;
inline constexpr std::string_view kRunPending = "pending";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunPaused = "paused";
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunCancelled = "cancelled";
inline constexpr std::string_view kRunFailed = "failed";  // set by no operation here

// Why a run is paused.
using PauseKind = std::string;
inline constexpr std::string_view kPauseSystemError = "system_error";
inline constexpr std::string_view kPauseStageFailed = "stage_failed";
inline constexpr std::string_view kPauseCancellationCleanupFailed = "cancellation_cleanup_failed";
inline constexpr std::string_view kPauseUserRequested = "user_requested";
inline constexpr std::string_view kPauseAmendment = "amendment";

// Where the current stage stands.
using StageSubState = std::string;
inline constexpr std::string_view kSubStatePreReview = "pre_review";
inline constexpr std::string_view kSubStateExecuting = "executing";
inline constexpr std::string_view kSubStateWaitHPC = "wait_hpc";
inline constexpr std::string_view kSubStatePostReview = "post_review";

// The worker's identity, handed to hooks.
struct RuntimeContext {
  std::string org_id;
  std::string project_id;
  std::string worker_id;
  std::string application_version_id;
  std::string runtime_bundle_dir;
};

// Resolved run parameters by name; read back from state.json every number
// is a double.
using RunParameters = std::map<std::string, nlohmann::json>;

// `text` as a path component: trimmed; every character other than an ASCII
// letter, digit, ".", "_" or "-" becomes one "-"; leading and trailing "."
// and "-" dropped; "unknown" when nothing is left.
std::string SafeWorkdirSegment(std::string_view text);

class Run {
 public:
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Fields in their state.json order. Maps and lists are empty when absent.
  std::string id;
  std::string pipeline_name;
  RunStatus status;
  std::string current_stage;
  std::vector<std::string> completed_stages;
  std::map<std::string, std::string> stage_outputs;
  std::map<std::string, std::string> stage_workdirs;
  std::map<std::string, std::string> stage_run_ids;
  std::map<std::string, std::string> stage_attempt_ids;
  std::map<std::string, std::string> stage_producer_invocation_ids;
  std::map<std::string, std::string> stage_manifests;
  std::string run_output_manifest;
  std::string run_manifest_digest;
  int64_t run_manifest_schema_version = 0;
  RunParameters parameters;
  std::string work_dir;
  std::string project_work_dir;
  std::string run_work_dir;
  std::string workdir_mode;
  std::string home_dir;
  Time started_at;
  std::optional<Time> paused_at;
  std::optional<Time> completed_at;
  std::string pause_reason;
  std::string pause_owner;
  std::string pause_coordination_id;
  int64_t pause_coordination_epoch = 0;
  int64_t pause_control_epoch = 0;
  PauseKind pause_kind;
  std::string pending_pause_reason;
  PauseKind pending_pause_kind;
  std::string session_id;
  RuntimeContext runtime_context;
  StageSubState stage_sub_state;
  HPCJobMap hpc_jobs;
  HPCSubmissionMap hpc_submissions;

  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }

  // --- Status and progress ---
  void Start();                                  // status running
  void SetCurrentStage(std::string_view stage);  // current stage; status running
  void SetSubState(std::string_view state);
  // Appends the key (also a second time) and clears the current stage.
  void CompleteStage(std::string_view stage);
  void CompletePipeline();  // completed, completed_at now
  // Cancelled, completed_at now, the reason in pause_reason; clears the pause
  // kind and any deferred pause, keeps paused_at, owner and epochs.
  void Cancel(std::string_view reason);

  // --- Pauses ---
  void Pause(std::string_view reason);  // kind system_error
  // Paused now with kind and reason; clears owner, coordination and any
  // deferred pause; keeps the control epoch.
  void PauseWithKind(std::string_view kind, std::string_view reason);
  // A pause applied for a control request. The kind follows the owner:
  // "system" system_error, "amendment" amendment, anyone else
  // user_requested. Raises the control epoch to `epoch`; clears the deferred
  // reason but not its kind.
  void PauseWithCoordination(std::string_view reason, std::string_view owner,
                             std::string_view coordination_id, int64_t epoch);
  // Clears every pause field but the control epoch; the status stays (the
  // next Start or SetCurrentStage makes the run running).
  void Resume();

  // --- Pause control requests received but not yet applied ---
  void RecordPauseControl(std::string_view owner, std::string_view coordination_id, int64_t epoch);
  // Clears the recorded request when it is the one recorded (or none is) and
  // `epoch` is not stale; never changes status or reason.
  void ClearPauseControl(std::string_view owner, std::string_view coordination_id, int64_t epoch);
  void RestorePauseControlEpoch(int64_t epoch);

  // --- Deferred pause (waits until the batch jobs are no longer active) ---
  void DeferPause(std::string_view kind, std::string_view reason);
  // A deferred pause is present when its reason is not empty.
  std::string DeferredPauseReason() const;
  PauseKind DeferredPauseKind() const;

  // --- Producer invocations ---
  // Stores the trimmed invocation under the trimmed stage; nothing when
  // either is blank.
  void RecordStageProducerInvocation(std::string_view stage, std::string_view invocation_id);
  std::string StageProducerInvocationID(std::string_view stage) const;

  // --- Stage directories and identifiers (no lock; see above) ---
  // The stage's root directory; generated paths carry the sort order
  // ("stages/0003-qc"). A null stage gives the base directory.
  std::string StageRootWorkdir(const Stage* stage) const;
  // The root, or in the isolated layout with an attempt the attempt's
  // outputs directory ("<root>/attempts/<attempt>/outputs").
  std::string StageWorkdir(const Stage* stage) const;
  // The same by stage key, without the sort-order prefix.
  std::string StageRootWorkdirByID(std::string_view id) const;
  std::string StageWorkdirByID(std::string_view id) const;
  // "<base>/inputs/stages/<key>.json", or empty without a base or a key.
  std::string StageInputsFile(const Stage* stage) const;
  std::string StageInputsFileByID(std::string_view id) const;
  // The stored identifiers, empty when none is stored.
  std::string StageRunID(const Stage* stage) const;
  std::string StageAttemptID(const Stage* stage) const;
  // The stored identifiers trimmed; when none is stored, "<run id>:<key>"
  // in the shared layout and empty in the isolated one.
  std::string StageRunIDByID(std::string_view id) const;
  std::string StageAttemptIDByID(std::string_view id) const;

  // --- Batch jobs ---
  // Folds `job` into the stored record of its job_id (MergeHPCJobState); a
  // job without job_id is ignored.
  void UpsertHPCJob(const HPCJobState& job);
  void UpdateHPCJobStatus(std::string_view job_id, std::string_view native_status,
                          std::string_view normalized_status);
  bool HasHPCJob(std::string_view job_id) const;
  // Deep copies, or nothing when there are no jobs.
  std::optional<HPCJobMap> SnapshotHPCJobs() const;

  // --- Submission attempts (state machine in hpc_records.h) ---
  // A new attempt, which must be "submitting" and valid; its token must be new.
  Status CreateHPCSubmission(const HPCSubmissionState& submission);
  // Moves the attempt `token` to update.state along the allowed moves and
  // takes update's job id, error and reconcile time; other fields of update
  // are ignored.
  Status TransitionHPCSubmission(std::string_view token, const HPCSubmissionState& update);
  // Stamps one reconciliation pass: the time (UTC, nanoseconds) and the
  // cause's text, or no error. The state stays.
  Status UpdateHPCSubmissionReconcile(std::string_view token, const Time& at, const Error* cause);
  // Stores a record restored from persisted state: any valid state, also
  // "submitted" without a job id; the token must be new.
  Status ImportHPCSubmission(const HPCSubmissionState& submission);
  // A deep copy and true, or an empty record and false.
  std::pair<HPCSubmissionState, bool> HPCSubmission(std::string_view token) const;
  std::optional<HPCSubmissionMap> SnapshotHPCSubmissions() const;
  // Puts `previous` back under the token, or deletes the token's record when
  // there is none: undoes a change whose save failed.
  void RollbackHPCSubmission(std::string_view token,
                             const std::optional<HPCSubmissionState>& previous);

  // --- JSON ---
  // The record as state.json holds it, taking the mutex while it reads.
  nlohmann::ordered_json ToJSON() const;
  // EncodeJSON(ToJSON(), options), written straight from the fields; the
  // second form appends it to `out`.
  std::string ToJSONText(const util::JsonEncodeOptions& options) const;
  void AppendJSONText(std::string& out, const util::JsonEncodeOptions& options) const;

 private:
  std::string BaseDir() const;
  // workdir_mode "isolated_v1", exactly.
  bool Isolated() const;
  std::string StageIDOrDefault(const std::map<std::string, std::string>& ids,
                               std::string_view id) const;

  mutable std::mutex mu_;
};

// Decodes a state.json object into `out`, a fresh run. Keys match
// case-insensitively and unknown ones are ignored; nothing is filled in
// afterwards.
Status DecodeRun(const nlohmann::json& value, Run& out);

// A fresh run decoded from the text of state.json: what ParseJSON and then
// DecodeRun give, with their errors, but read straight into the record when
// the text has none of the forms where a fast reader and the reference could
// differ (such as keys that repeat or differ only in case).
Result<std::unique_ptr<Run>> DecodeRunText(std::string_view text);

}  // namespace korvanth::pipeline
