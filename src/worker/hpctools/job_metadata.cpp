#include "worker/hpctools/job_metadata.h"

#include <fmt/format.h>

#include "setup/tool_wrappers.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

std::string Joined(const std::vector<std::string>& list) {
  return fmt::format("{}", fmt::join(list, " "));
}

}  // namespace

pipeline::HPCJobState BuildTrackedHPCJobState(const review::HPCJobSpec& spec,
                                              std::string_view job_id, std::string_view run_id,
                                              std::string_view stage_run_id,
                                              std::string_view attempt_id,
                                              const TrackedJobOptions& options) {
  pipeline::HPCJobState job;
  job.job_id = std::string(job_id);
  job.run_id = std::string(run_id);
  job.stage_run_id = std::string(stage_run_id);
  job.attempt_id = std::string(attempt_id);
  job.stage_name = options.stage_name;
  job.scheduler_type = TrimSpace(options.scheduler_type);
  job.job_name = spec.job_name;
  job.queue_name = spec.EffectiveQueue();
  job.account_name = spec.account;
  job.native_status = "SUBMITTED";
  job.normalized_status = "queued";
  job.submitted_at = options.submitted_at;
  job.stdout_path = spec.output_path;
  job.stderr_path = spec.error_path;
  if (!spec.script_inline) job.submit_script_ref = spec.script;
  job.requested_memory = spec.memory;
  job.idempotency_key = options.idempotency_key;
  job.node_count = spec.nodes;
  job.gpu_count = spec.gpus;
  job.walltime_minutes = spec.walltime_minutes;
  return job;
}

Metadata BuildHPCJobSnapshotMetadata(Time observed, const pipeline::HPCJobState& job) {
  Metadata m{
      {"hpc_submission_source", std::string(kSubmitToolSource)},
      {"external_job_id", job.job_id},
      {"scheduler_type", TrimSpace(job.scheduler_type)},
      {"native_status", job.native_status},
      {"normalized_status", job.normalized_status},
      {"observed_at", observed.UTC().FormatRFC3339Nano()},
  };
  auto text = [&m](const char* key, const std::string& value) {
    if (!value.empty()) m[key] = value;
  };
  auto when = [&m](const char* key, const Time& t) {
    if (!t.IsZero()) m[key] = t.UTC().FormatRFC3339Nano();
  };
  auto positive = [&m](const char* key, int64_t value) {
    if (value > 0) m[key] = std::to_string(value);
  };
  auto list = [&m](const char* key, const std::vector<std::string>& values) {
    if (!values.empty()) m[key] = Joined(values);
  };
  text("stage_name", job.stage_name);
  text("run_id", job.run_id);
  text("stage_run_id", job.stage_run_id);
  text("attempt_id", job.attempt_id);
  text("job_name", job.job_name);
  text("queue_name", job.queue_name);
  text("hpc_partition", job.queue_name);
  text("account_name", job.account_name);
  text("submitted_at", job.submitted_at);
  text("stdout_path", job.stdout_path);
  text("stderr_path", job.stderr_path);
  text("submit_script_ref", job.submit_script_ref);
  text("hpc_quota_reservation_ref", job.quota_reservation_ref);
  text("requested_memory", job.requested_memory);
  m["hpc_nodes"] = std::to_string(job.node_count);
  m["hpc_gpus"] = std::to_string(job.gpu_count);
  m["hpc_walltime_min"] = std::to_string(job.walltime_minutes);
  if (!job.array_spec.empty()) {
    m["array_spec"] = job.array_spec;
    m["array_expected"] = std::to_string(job.array_expected_count);
    m["array_observed"] = std::to_string(job.array_observed_count);
    m["array_queued"] = std::to_string(job.array_queued_count);
    m["array_running"] = std::to_string(job.array_running_count);
    m["array_paused"] = std::to_string(job.array_paused_count);
    m["array_done"] = std::to_string(job.array_done_count);
    m["array_failed"] = std::to_string(job.array_failed_count);
  }
  text("cancel_state", job.cancel_state);
  when("cancel_requested_at", job.cancel_requested_at);
  when("cancel_command_at", job.cancel_command_at);
  text("cancel_error", job.cancel_error);
  if (job.cancel_attempt_ambiguous) m["cancel_attempt_ambiguous"] = "true";
  text("submitted_command", job.submitted_command);
  text("submit_binary", job.submit_binary);
  text("submit_resolved_binary", job.submit_resolved_binary);
  positive("submit_timeout_millis", job.submit_timeout_millis);
  list("submit_args", job.submit_args);
  text("submit_stdout", job.submit_stdout);
  text("submit_stderr", job.submit_stderr);
  if (job.submit_exit_code) m["submit_exit_code"] = std::to_string(*job.submit_exit_code);
  text("last_cancel_logical_binary", job.last_cancel_logical_binary);
  text("last_cancel_resolved_binary", job.last_cancel_resolved_binary);
  list("last_cancel_args", job.last_cancel_args);
  positive("last_cancel_timeout_millis", job.last_cancel_timeout_millis);
  when("last_query_at", job.last_query_at);
  text("last_query_step", job.last_query_step);
  text("last_query_command", job.last_query_command);
  text("last_query_stdout", job.last_query_stdout);
  text("last_query_stderr", job.last_query_stderr);
  if (!job.query_history.empty()) {
    const pipeline::QuerySnapshotEntry& last = job.query_history.back();
    text("last_query_logical_binary", last.logical_binary);
    text("last_query_resolved_binary", last.resolved_binary);
    list("last_query_args", last.args);
    positive("last_query_timeout_millis", last.timeout_millis);
  }
  return m;
}

void AddSubmissionKeys(Metadata& metadata, const Context& ctx, std::string_view idempotency_key,
                       std::string_view synopsis) {
  metadata["idempotency_key"] = std::string(idempotency_key);
  metadata["dispatch_status"] = "accepted";
  if (std::string id = setup::InvocationIDFromContext(ctx); !id.empty()) {
    metadata["submission_invocation_id"] = id;
  }
  auto evidence = setup::ToolInvocationEvidenceFromContextIfAny(ctx);
  metadata["attempt"] = std::to_string(evidence ? evidence->attempt : 0);
  if (evidence) {
    if (!evidence->retry_of_invocation_id.empty()) {
      metadata["retry_of_submission_invocation_id"] = evidence->retry_of_invocation_id;
    }
    if (evidence->required) {
      metadata["required"] = *evidence->required ? "true" : "false";
      metadata["required_source"] = evidence->required_source;
    }
  }
  if (!synopsis.empty()) metadata["submit_synopsis"] = std::string(synopsis);
}

Metadata UnresolvedSubmissionMetadata(std::string_view idempotency_key,
                                      std::string_view submit_stdout) {
  return Metadata{
      {"dispatch_status", "unknown"},
      {"native_status", "SUBMIT_RESULT_UNRESOLVED"},
      {"normalized_status", "unknown"},
      {"submission_command_succeeded", "true"},
      {"reconciliation_required", "true"},
      {"failure_phase", "job_id_extraction"},
      {"idempotency_key", std::string(idempotency_key)},
      {"submit_stdout", std::string(submit_stdout)},
  };
}

void ReportHPCSubmitFailure(hpcjobs::HPCTaskReporter* reporter, std::string_view task_id,
                            std::string_view run_id, std::string_view stage,
                            std::string_view reservation_ref, std::string_view message) {
  if (reporter == nullptr || TrimSpace(reservation_ref).empty()) return;
  reporter->SendStatusUpdate(task_id, run_id, "running", stage, message,
                             Metadata{
                                 {"hpc_submission_failed", "true"},
                                 {"hpc_submission_source", std::string(kSubmitToolSource)},
                                 {"hpc_quota_reservation_ref", std::string(reservation_ref)},
                             });
}

}  // namespace korvanth::worker::hpctools
