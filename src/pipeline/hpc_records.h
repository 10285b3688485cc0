// The batch-job records a run keeps in state.json: one record per scheduler
// job the run knows of (`hpc_jobs`), and one record per submission attempt
// (`hpc_submissions`), written before the scheduler is called so that a
// restarted worker can find out what became of a submission it never saw
// finish.
//
// The records are plain values; the operations that read and change them
// inside a run are methods of Run (run.h). Everything that enters or leaves
// a run is a deep copy (Clone...), so a caller never shares a list with the
// run's record.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::pipeline {

// States of a submission attempt.
inline constexpr std::string_view kSubmissionSubmitting = "submitting";
inline constexpr std::string_view kSubmissionSubmitted = "submitted";
inline constexpr std::string_view kSubmissionFailed = "failed";
inline constexpr std::string_view kSubmissionUnknown = "submission_unknown";

// One scheduler query kept in a job's history.
struct QuerySnapshotEntry {
  Time at;
  std::string step;
  std::string command;
  std::string logical_binary;
  std::string resolved_binary;
  std::vector<std::string> args;
  int64_t timeout_millis = 0;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  int exit_code = 0;
};

// What the run knows of one scheduler job. Fields in their JSON order; the
// names are the JSON keys (stdout/stderr texts aside).
struct HPCJobState {
  std::string job_id;
  std::string run_id;
  std::string stage_run_id;
  std::string attempt_id;
  std::string stage_name;
  std::string scheduler_type;
  std::string job_name;
  std::string queue_name;
  std::string account_name;
  std::string native_status;
  std::string normalized_status;
  std::string submitted_at;
  std::string stdout_path;
  std::string stderr_path;
  std::string submit_script_ref;
  std::string quota_reservation_ref;
  std::string requested_memory;
  std::string idempotency_key;
  int64_t node_count = 0;
  int64_t gpu_count = 0;
  int64_t walltime_minutes = 0;
  std::string array_spec;
  int64_t array_expected_count = 0;
  int64_t array_observed_count = 0;
  int64_t array_queued_count = 0;
  int64_t array_running_count = 0;
  int64_t array_paused_count = 0;
  int64_t array_done_count = 0;
  int64_t array_failed_count = 0;
  std::string submitted_command;
  std::string submit_binary;
  std::string submit_resolved_binary;
  int64_t submit_timeout_millis = 0;
  std::vector<std::string> submit_args;
  std::string submit_stdout;
  std::string submit_stderr;
  std::optional<int> submit_exit_code;
  std::string cancel_state;
  Time cancel_requested_at;
  Time cancel_command_at;
  std::string cancel_error;
  bool cancel_attempt_ambiguous = false;
  std::string last_cancel_logical_binary;
  std::string last_cancel_resolved_binary;
  std::vector<std::string> last_cancel_args;
  int64_t last_cancel_timeout_millis = 0;
  Time last_query_at;
  std::string last_query_command;
  std::string last_query_stdout;
  std::string last_query_stderr;
  std::string last_query_step;
  std::vector<QuerySnapshotEntry> query_history;
};

// One submission attempt, keyed by its token.
struct HPCSubmissionState {
  std::string token;
  std::string stage_name;
  std::string scheduler_type;
  std::string idempotency_key;
  std::string effective_job_name;
  std::string started_at;
  std::string state;
  std::string job_id;
  std::string quota_reservation_ref;
  std::string last_error;
  std::string last_reconcile_at;
  HPCJobState planned_job;  // never carries a job identifier
};

using HPCJobMap = std::map<std::string, HPCJobState>;
using HPCSubmissionMap = std::map<std::string, HPCSubmissionState>;

// Deep copies. The records hold only values, so a copy already shares
// nothing; these name the intent where a record crosses into or out of a run.
HPCJobState CloneHPCJobState(const HPCJobState& job);
HPCSubmissionState CloneHPCSubmissionState(const HPCSubmissionState& submission);

// `base` with a newer observation `update` folded in, field group by field
// group: identifying texts and most counts only when update has them, the
// array block and the cancellation block always from update, the last query
// as one block when update carries its time. Neither argument changes.
HPCJobState MergeHPCJobState(const HPCJobState& base, const HPCJobState& update);

// Checks a submission record: a token, a known state, a job identifier
// exactly where the state calls for one (a "submitted" record may lack it
// when `allow_submitted_without_job_id`), and a planned job without one.
Status ValidateHPCSubmission(const HPCSubmissionState& submission,
                             bool allow_submitted_without_job_id);

// Whether a submission may move from state `from` to state `to`.
bool SubmissionTransitionAllowed(std::string_view from, std::string_view to);

// The records as state.json holds them, and back. The readers match keys
// case-insensitively, ignore unknown keys and fail on a value of the wrong
// type.
nlohmann::ordered_json ToJSON(const QuerySnapshotEntry& entry);
nlohmann::ordered_json ToJSON(const HPCJobState& job);
nlohmann::ordered_json ToJSON(const HPCSubmissionState& submission);
Status FromJSON(const nlohmann::json& value, QuerySnapshotEntry& out);
Status FromJSON(const nlohmann::json& value, HPCJobState& out);
Status FromJSON(const nlohmann::json& value, HPCSubmissionState& out);

}  // namespace korvanth::pipeline
