/*
 * Keeps the records of batch jobs and their submissions: it merges observations into a stored job,
 * checks submissions and their state changes, and converts both to and from JSON. One field
 * template per record feeds both the DOM writer and the text writer, while the FromJSON overloads
 * read the same keys back. The Run methods apply these helpers to the run's two maps, holding mu_
 * for each map access and checking their arguments before they lock. A submission enters by create
 * or import, moves on by transition, collects reconcile results and can be put back by rollback.
 * Readers receive copies, so changes have to go through the methods.
 */
#include "pipeline/hpc_records.h"

#include <fmt/format.h>

#include "core/types/message.h"
#include "pipeline/json_fields.h"
#include "pipeline/run.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::pipeline {

using nlohmann::json;
using nlohmann::ordered_json;

// A plain copy is enough while the record's fields own their values; a pointer field added later
// would be shared between the copies.
HPCJobState CloneHPCJobState(const HPCJobState& job) { return job; }

HPCSubmissionState CloneHPCSubmissionState(const HPCSubmissionState& submission) {
  return submission;
}

namespace {

// Empty text in an update means "not reported", so the stored value stays. An update therefore
// cannot clear a text through this helper.
void TakeText(std::string& out, const std::string& update) {
  if (!update.empty()) out = update;
}

// Zero and negative numbers count as not reported: a stored 4 stays 4 after an update of 0.
void TakePositive(int64_t& out, int64_t update) {
  if (update > 0) out = update;
}

// A non-empty list replaces the stored one whole; entries are not appended or combined.
void TakeList(std::vector<std::string>& out, const std::vector<std::string>& update) {
  if (!update.empty()) out = update;
}

// A cancellation is one fact: a newer observation without one means the
// cancellation is no longer in progress, so the whole block is replaced.
void MergeCancellationState(HPCJobState& out, const HPCJobState& update) {
  // Plain assignments, unlike the helpers above: an update that leaves these fields at their
  // defaults erases the stored cancellation, so a caller that wants to keep it must pass it along.
  out.cancel_state = update.cancel_state;
  out.cancel_requested_at = update.cancel_requested_at;
  out.cancel_command_at = update.cancel_command_at;
  out.cancel_error = update.cancel_error;
  out.cancel_attempt_ambiguous = update.cancel_attempt_ambiguous;
}

}  // namespace

// Builds a new record from base and lays the update over it, with a different rule per group of
// fields. Identity, resources and command details change only when the update has a value, while
// array counts and cancellation are always taken over. With a base of node_count 4 and
// array_done_count 5, an update that sets only native_status keeps the 4 nodes but brings the done
// count to 0.
HPCJobState MergeHPCJobState(const HPCJobState& base, const HPCJobState& update) {
  HPCJobState out = CloneHPCJobState(base);
  // A text field that is added to the record but not handled in this function keeps the base's
  // value, and the update's value is dropped without an error.
  for (auto field :
       {&HPCJobState::job_id, &HPCJobState::run_id, &HPCJobState::stage_run_id,
        &HPCJobState::attempt_id, &HPCJobState::stage_name, &HPCJobState::scheduler_type,
        &HPCJobState::job_name, &HPCJobState::queue_name, &HPCJobState::account_name,
        &HPCJobState::native_status, &HPCJobState::normalized_status, &HPCJobState::submitted_at,
        &HPCJobState::stdout_path, &HPCJobState::stderr_path, &HPCJobState::submit_script_ref,
        &HPCJobState::quota_reservation_ref, &HPCJobState::requested_memory,
        &HPCJobState::idempotency_key}) {
    TakeText(out.*field, update.*field);
  }
  TakePositive(out.node_count, update.node_count);
  TakePositive(out.gpu_count, update.gpu_count);
  TakePositive(out.walltime_minutes, update.walltime_minutes);

  // The array counts describe the job as last observed, so an update always
  // replaces them, also with zeros.
  out.array_spec = update.array_spec;
  out.array_expected_count = update.array_expected_count;
  out.array_observed_count = update.array_observed_count;
  out.array_queued_count = update.array_queued_count;
  out.array_running_count = update.array_running_count;
  out.array_paused_count = update.array_paused_count;
  out.array_done_count = update.array_done_count;
  out.array_failed_count = update.array_failed_count;

  MergeCancellationState(out, update);

  TakeText(out.submitted_command, update.submitted_command);
  TakeText(out.submit_binary, update.submit_binary);
  TakeText(out.submit_resolved_binary, update.submit_resolved_binary);
  TakePositive(out.submit_timeout_millis, update.submit_timeout_millis);
  TakeList(out.submit_args, update.submit_args);
  TakeText(out.submit_stdout, update.submit_stdout);
  TakeText(out.submit_stderr, update.submit_stderr);
  // Zero is a real exit code, so presence decides here and not the value; TakePositive would lose
  // a successful 0.
  if (update.submit_exit_code.has_value()) out.submit_exit_code = update.submit_exit_code;

  // These describe the last cancel command and follow the keep-if-empty rule, so they outlive an
  // update that resets the cancellation block above.
  TakeText(out.last_cancel_logical_binary, update.last_cancel_logical_binary);
  TakeText(out.last_cancel_resolved_binary, update.last_cancel_resolved_binary);
  TakeList(out.last_cancel_args, update.last_cancel_args);
  TakePositive(out.last_cancel_timeout_millis, update.last_cancel_timeout_millis);

  // A query with a time stamp is one observation whose texts belong
  // together, empty ones included.
  if (!update.last_query_at.IsZero()) {
    out.last_query_at = update.last_query_at;
    out.last_query_command = update.last_query_command;
    out.last_query_stdout = update.last_query_stdout;
    out.last_query_stderr = update.last_query_stderr;
    out.last_query_step = update.last_query_step;
  } else {
    // Without a time stamp each text is taken on its own, and last_query_at keeps its stored
    // value.
    TakeText(out.last_query_command, update.last_query_command);
    TakeText(out.last_query_stdout, update.last_query_stdout);
    TakeText(out.last_query_stderr, update.last_query_stderr);
    TakeText(out.last_query_step, update.last_query_step);
  }
  // The history is replaced, not extended, so an update has to bring the complete list it wants
  // stored.
  if (!update.query_history.empty()) out.query_history = update.query_history;
  return out;
}

// Checks one record on its own, without looking at what is stored, and reports the first rule
// broken. Submitting, failed and unknown must have no job ID; submitted must have one unless the
// flag waives it. IDs and tokens made only of white space count as missing.
Status ValidateHPCSubmission(const HPCSubmissionState& submission,
                             bool allow_submitted_without_job_id) {
  if (TrimSpace(submission.token).empty()) return Fail("token is required");
  const std::string& state = submission.state;
  bool has_job_id = !TrimSpace(submission.job_id).empty();
  if (state == kSubmissionSubmitting || state == kSubmissionFailed || state == kSubmissionUnknown) {
    if (has_job_id) {
      return Fail(fmt::format("state {} cannot carry an external job ID", Quote(state)));
    }
  } else if (state == kSubmissionSubmitted) {
    // Only the import below passes true for this flag; create and transition insist on the ID.
    if (!has_job_id && !allow_submitted_without_job_id) {
      return Fail(fmt::format("state {} requires an external job ID", Quote(state)));
    }
  } else {
    return Fail(fmt::format("unknown state {}", Quote(state)));
  }
  // Holds in each state, submitted included: the external ID belongs in the submission's own
  // job_id, not in the plan.
  if (!TrimSpace(submission.planned_job.job_id).empty()) {
    return Fail("planned job must not carry an external job ID");
  }
  return {};
}

// Submitting may end in any of the other three states, and unknown can still be resolved to
// submitted. Failed and submitted are final, and staying in the same state is not a transition, so
// unknown to unknown and unknown to failed both give false.
bool SubmissionTransitionAllowed(std::string_view from, std::string_view to) {
  if (from == kSubmissionSubmitting) {
    return to == kSubmissionSubmitted || to == kSubmissionFailed || to == kSubmissionUnknown;
  }
  if (from == kSubmissionUnknown) return to == kSubmissionSubmitted;
  return false;
}

namespace {

// Works with any writer that offers the calls used here. ToJSON uses it for a single entry, and
// JobFields uses it for each element of a job's history.
template <class Fields>
void QueryEntryFields(Fields& out, const QuerySnapshotEntry& entry) {
  out.Stamp("at", entry.at);
  PutText(out, "step", entry.step);
  PutText(out, "command", entry.command);
  PutText(out, "logical_binary", entry.logical_binary);
  PutText(out, "resolved_binary", entry.resolved_binary);
  PutList(out, "args", entry.args);
  PutInt(out, "timeout_millis", entry.timeout_millis);
  PutText(out, "stdout", entry.stdout_text);
  PutText(out, "stderr", entry.stderr_text);
  PutInt(out, "exit_code", entry.exit_code);
}

// The sequence of calls sets the key order of the document, since ordered_json keeps insertion
// order. A new job field needs a line here, an entry in FromJSON and a rule in MergeHPCJobState,
// or it gets lost on one of those paths.
template <class Fields>
void JobFields(Fields& out, const HPCJobState& job) {
  out.Text("job_id", job.job_id);
  PutText(out, "run_id", job.run_id);
  PutText(out, "stage_run_id", job.stage_run_id);
  PutText(out, "attempt_id", job.attempt_id);
  PutText(out, "stage_name", job.stage_name);
  PutText(out, "scheduler_type", job.scheduler_type);
  PutText(out, "job_name", job.job_name);
  PutText(out, "queue_name", job.queue_name);
  PutText(out, "account_name", job.account_name);
  PutText(out, "native_status", job.native_status);
  PutText(out, "normalized_status", job.normalized_status);
  PutText(out, "submitted_at", job.submitted_at);
  PutText(out, "stdout_path", job.stdout_path);
  PutText(out, "stderr_path", job.stderr_path);
  PutText(out, "submit_script_ref", job.submit_script_ref);
  PutText(out, "quota_reservation_ref", job.quota_reservation_ref);
  PutText(out, "requested_memory", job.requested_memory);
  PutText(out, "idempotency_key", job.idempotency_key);
  PutInt(out, "node_count", job.node_count);
  PutInt(out, "gpu_count", job.gpu_count);
  PutInt(out, "walltime_minutes", job.walltime_minutes);
  PutText(out, "array_spec", job.array_spec);
  PutInt(out, "array_expected_count", job.array_expected_count);
  PutInt(out, "array_observed_count", job.array_observed_count);
  PutInt(out, "array_queued_count", job.array_queued_count);
  PutInt(out, "array_running_count", job.array_running_count);
  PutInt(out, "array_paused_count", job.array_paused_count);
  PutInt(out, "array_done_count", job.array_done_count);
  PutInt(out, "array_failed_count", job.array_failed_count);
  PutText(out, "submitted_command", job.submitted_command);
  PutText(out, "submit_binary", job.submit_binary);
  PutText(out, "submit_resolved_binary", job.submit_resolved_binary);
  PutInt(out, "submit_timeout_millis", job.submit_timeout_millis);
  PutList(out, "submit_args", job.submit_args);
  PutText(out, "submit_stdout", job.submit_stdout);
  PutText(out, "submit_stderr", job.submit_stderr);
  // Written whenever it is known, also when it is 0, so that a successful exit stays distinct from
  // one that was never recorded.
  if (job.submit_exit_code.has_value()) out.Int("submit_exit_code", *job.submit_exit_code);
  PutText(out, "cancel_state", job.cancel_state);
  out.Stamp("cancel_requested_at", job.cancel_requested_at);
  out.Stamp("cancel_command_at", job.cancel_command_at);
  PutText(out, "cancel_error", job.cancel_error);
  // Only a set flag is written; a document without the key stands for false.
  if (job.cancel_attempt_ambiguous) out.Bool("cancel_attempt_ambiguous", true);
  PutText(out, "last_cancel_logical_binary", job.last_cancel_logical_binary);
  PutText(out, "last_cancel_resolved_binary", job.last_cancel_resolved_binary);
  PutList(out, "last_cancel_args", job.last_cancel_args);
  PutInt(out, "last_cancel_timeout_millis", job.last_cancel_timeout_millis);
  out.Stamp("last_query_at", job.last_query_at);
  PutText(out, "last_query_command", job.last_query_command);
  PutText(out, "last_query_stdout", job.last_query_stdout);
  PutText(out, "last_query_stderr", job.last_query_stderr);
  PutText(out, "last_query_step", job.last_query_step);
  if (!job.query_history.empty()) {
    // The entry writer's type is deduced by the generic lambda, so the same body serves the DOM
    // and the text output.
    out.ObjectList("query_history", job.query_history,
                   [](auto& entry_out, const QuerySnapshotEntry& entry) {
                     QueryEntryFields(entry_out, entry);
                   });
  }
}

// Writes a submission with its planned job nested inside.
template <class Fields>
void SubmissionFields(Fields& out, const HPCSubmissionState& submission) {
  out.Text("token", submission.token);
  out.Text("stage_name", submission.stage_name);
  out.Text("scheduler_type", submission.scheduler_type);
  out.Text("idempotency_key", submission.idempotency_key);
  out.Text("effective_job_name", submission.effective_job_name);
  out.Text("started_at", submission.started_at);
  out.Text("state", submission.state);
  PutText(out, "job_id", submission.job_id);
  PutText(out, "quota_reservation_ref", submission.quota_reservation_ref);
  PutText(out, "last_error", submission.last_error);
  PutText(out, "last_reconcile_at", submission.last_reconcile_at);
  // The planned job is written even when it is empty, with the same layout as a job on its own
  // because both go through JobFields.
  out.Object("planned_job", [&](auto& planned) { JobFields(planned, submission.planned_job); });
}

// Starts from an explicit object because a default-constructed JSON value is null; a record that
// writes no field still gives `{}`.
template <class Record, class Write>
ordered_json RecordDocument(const Record& record, Write write) {
  ordered_json out = ordered_json::object();
  DomFields fields(out);
  write(fields, record);
  return out;
}

}  // namespace

// The templates above have internal linkage, so these overloads are the way in for code elsewhere,
// one for each writer type.
void WriteFields(DomFields& out, const HPCJobState& job) { JobFields(out, job); }
void WriteFields(TextFields& out, const HPCJobState& job) { JobFields(out, job); }
void WriteFields(DomFields& out, const HPCSubmissionState& submission) {
  SubmissionFields(out, submission);
}
void WriteFields(TextFields& out, const HPCSubmissionState& submission) {
  SubmissionFields(out, submission);
}

// The writer type is spelled out because the template's name alone would not tell the compiler
// which instance to pass.
ordered_json ToJSON(const QuerySnapshotEntry& entry) {
  return RecordDocument(entry, QueryEntryFields<DomFields>);
}

ordered_json ToJSON(const HPCJobState& job) { return RecordDocument(job, JobFields<DomFields>); }

ordered_json ToJSON(const HPCSubmissionState& submission) {
  return RecordDocument(submission, SubmissionFields<DomFields>);
}

// Fields are read straight into out and the first error ends the reading, so after a failure out
// may hold a mix of new and former values. The other two overloads behave the same way.
Status FromJSON(const json& value, QuerySnapshotEntry& out) {
  if (!value.is_object()) return NotAnObject(value, "QuerySnapshotEntry");
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "at", out.at));
  KV_RETURN_IF_ERROR(ReadField(value, "step", out.step));
  KV_RETURN_IF_ERROR(ReadField(value, "command", out.command));
  KV_RETURN_IF_ERROR(ReadField(value, "logical_binary", out.logical_binary));
  KV_RETURN_IF_ERROR(ReadField(value, "resolved_binary", out.resolved_binary));
  KV_RETURN_IF_ERROR(ReadField(value, "args", out.args));
  KV_RETURN_IF_ERROR(ReadField(value, "timeout_millis", out.timeout_millis));
  KV_RETURN_IF_ERROR(ReadField(value, "stdout", out.stdout_text));
  KV_RETURN_IF_ERROR(ReadField(value, "stderr", out.stderr_text));
  return ReadField(value, "exit_code", out.exit_code);
}

// The two tables pair each key with a member pointer, one for text and one for integers; lists,
// times, the flag and the optional exit code follow separately. A wrong pairing would still
// compile, since the members in a table share one type.
Status FromJSON(const json& value, HPCJobState& out) {
  if (!value.is_object()) return NotAnObject(value, "HPCJobState");
  for (auto [key, field] :
       std::initializer_list<std::pair<const char*, std::string HPCJobState::*>>{
           {"job_id", &HPCJobState::job_id},
           {"run_id", &HPCJobState::run_id},
           {"stage_run_id", &HPCJobState::stage_run_id},
           {"attempt_id", &HPCJobState::attempt_id},
           {"stage_name", &HPCJobState::stage_name},
           {"scheduler_type", &HPCJobState::scheduler_type},
           {"job_name", &HPCJobState::job_name},
           {"queue_name", &HPCJobState::queue_name},
           {"account_name", &HPCJobState::account_name},
           {"native_status", &HPCJobState::native_status},
           {"normalized_status", &HPCJobState::normalized_status},
           {"submitted_at", &HPCJobState::submitted_at},
           {"stdout_path", &HPCJobState::stdout_path},
           {"stderr_path", &HPCJobState::stderr_path},
           {"submit_script_ref", &HPCJobState::submit_script_ref},
           {"quota_reservation_ref", &HPCJobState::quota_reservation_ref},
           {"requested_memory", &HPCJobState::requested_memory},
           {"idempotency_key", &HPCJobState::idempotency_key},
           {"array_spec", &HPCJobState::array_spec},
           {"submitted_command", &HPCJobState::submitted_command},
           {"submit_binary", &HPCJobState::submit_binary},
           {"submit_resolved_binary", &HPCJobState::submit_resolved_binary},
           {"submit_stdout", &HPCJobState::submit_stdout},
           {"submit_stderr", &HPCJobState::submit_stderr},
           {"cancel_state", &HPCJobState::cancel_state},
           {"cancel_error", &HPCJobState::cancel_error},
           {"last_cancel_logical_binary", &HPCJobState::last_cancel_logical_binary},
           {"last_cancel_resolved_binary", &HPCJobState::last_cancel_resolved_binary},
           {"last_query_command", &HPCJobState::last_query_command},
           {"last_query_stdout", &HPCJobState::last_query_stdout},
           {"last_query_stderr", &HPCJobState::last_query_stderr},
           {"last_query_step", &HPCJobState::last_query_step},
       }) {
    KV_RETURN_IF_ERROR(ReadField(value, key, out.*field));
  }
  for (auto [key, field] : std::initializer_list<std::pair<const char*, int64_t HPCJobState::*>>{
           {"node_count", &HPCJobState::node_count},
           {"gpu_count", &HPCJobState::gpu_count},
           {"walltime_minutes", &HPCJobState::walltime_minutes},
           {"array_expected_count", &HPCJobState::array_expected_count},
           {"array_observed_count", &HPCJobState::array_observed_count},
           {"array_queued_count", &HPCJobState::array_queued_count},
           {"array_running_count", &HPCJobState::array_running_count},
           {"array_paused_count", &HPCJobState::array_paused_count},
           {"array_done_count", &HPCJobState::array_done_count},
           {"array_failed_count", &HPCJobState::array_failed_count},
           {"submit_timeout_millis", &HPCJobState::submit_timeout_millis},
           {"last_cancel_timeout_millis", &HPCJobState::last_cancel_timeout_millis},
       }) {
    KV_RETURN_IF_ERROR(ReadField(value, key, out.*field));
  }
  KV_RETURN_IF_ERROR(ReadField(value, "submit_args", out.submit_args));
  KV_RETURN_IF_ERROR(ReadField(value, "last_cancel_args", out.last_cancel_args));
  // Three cases: an absent key leaves the field as it is, null clears it, and another value must
  // read as an integer.
  if (const json* code = FindKeyFold(value, "submit_exit_code"); code != nullptr) {
    if (code->is_null()) {
      out.submit_exit_code.reset();
    } else {
      int exit_code = 0;
      // Reading into a local first means that a failed read leaves the stored optional as it was.
      KV_RETURN_IF_ERROR(ReadField(value, "submit_exit_code", exit_code));
      out.submit_exit_code = exit_code;
    }
  }
  KV_RETURN_IF_ERROR(
      core::types::ReadTimeField(value, "cancel_requested_at", out.cancel_requested_at));
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "cancel_command_at", out.cancel_command_at));
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "last_query_at", out.last_query_at));
  KV_RETURN_IF_ERROR(ReadField(value, "cancel_attempt_ambiguous", out.cancel_attempt_ambiguous));
  return ReadRecordList(value, "query_history", out.query_history);
}

// Looks only at the form of the document. Whether state, token and job ID fit together is checked
// later by ValidateHPCSubmission, when the record is created, imported or used for a transition.
Status FromJSON(const json& value, HPCSubmissionState& out) {
  if (!value.is_object()) return NotAnObject(value, "HPCSubmissionState");
  for (auto [key, field] :
       std::initializer_list<std::pair<const char*, std::string HPCSubmissionState::*>>{
           {"token", &HPCSubmissionState::token},
           {"stage_name", &HPCSubmissionState::stage_name},
           {"scheduler_type", &HPCSubmissionState::scheduler_type},
           {"idempotency_key", &HPCSubmissionState::idempotency_key},
           {"effective_job_name", &HPCSubmissionState::effective_job_name},
           {"started_at", &HPCSubmissionState::started_at},
           {"state", &HPCSubmissionState::state},
           {"job_id", &HPCSubmissionState::job_id},
           {"quota_reservation_ref", &HPCSubmissionState::quota_reservation_ref},
           {"last_error", &HPCSubmissionState::last_error},
           {"last_reconcile_at", &HPCSubmissionState::last_reconcile_at},
       }) {
    KV_RETURN_IF_ERROR(ReadField(value, key, out.*field));
  }
  // An absent or null plan is accepted and leaves out.planned_job unchanged.
  if (const json* planned = FindKeyFold(value, "planned_job");
      planned != nullptr && !planned->is_null()) {
    KV_RETURN_IF_ERROR(FromJSON(*planned, out.planned_job));
  }
  return {};
}

}  // namespace korvanth::pipeline

// --- The batch-job operations of a run ---

namespace korvanth::pipeline {

// Adds a job or merges into the one stored under the same ID. A job without an ID has no key to be
// stored under and is ignored.
void Run::UpsertHPCJob(const HPCJobState& job) {
  if (job.job_id.empty()) return;
  std::lock_guard lock(mu_);
  // For a new ID operator[] inserts an empty record, so the first observation passes through the
  // same merge as later ones. The merge builds a separate result before stored is overwritten.
  HPCJobState& stored = hpc_jobs[job.job_id];
  stored = MergeHPCJobState(stored, job);
}

// Changes just the two status texts of a known job; an unknown ID is ignored and creates nothing.
// UpsertHPCJob with a status-only record would also reset the array counts and the cancellation,
// which this method leaves alone.
void Run::UpdateHPCJobStatus(std::string_view job_id, std::string_view native_status,
                             std::string_view normalized_status) {
  if (job_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = hpc_jobs.find(std::string(job_id));
  if (it == hpc_jobs.end()) return;
  // An empty status means there is no news, so the earlier one is kept.
  if (!native_status.empty()) it->second.native_status = native_status;
  if (!normalized_status.empty()) it->second.normalized_status = normalized_status;
}

// The answer holds only while the lock is held; another thread may add the job right after the
// return.
bool Run::HasHPCJob(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  return hpc_jobs.contains(std::string(job_id));
}

// Gives nullopt in place of an empty map, so a caller that gets a map can rely on at least one job
// being in it.
std::optional<HPCJobMap> Run::SnapshotHPCJobs() const {
  std::lock_guard lock(mu_);
  if (hpc_jobs.empty()) return std::nullopt;
  // The copy is made before the lock is released, so it shows the jobs at one moment.
  return hpc_jobs;
}

// Records a new submission, which must begin as submitting. Both checks read only the argument and
// so run before the lock is taken.
Status Run::CreateHPCSubmission(const HPCSubmissionState& submission) {
  if (submission.state != kSubmissionSubmitting) {
    return Fail(fmt::format("create HPC submission {}: initial state must be {}",
                            Quote(submission.token), Quote(kSubmissionSubmitting)));
  }
  // With the state fixed to submitting, this leaves three demands: a token that is not blank, no
  // external job ID and none in the plan.
  if (auto valid = ValidateHPCSubmission(submission, false); !valid) {
    return Fail(Error::Wrap("create HPC submission", valid.error()));
  }
  std::lock_guard lock(mu_);
  // An existing token is refused and its record is not overwritten. The test and the insertion
  // share one lock, so of two threads creating the same token only one succeeds.
  if (hpc_submissions.contains(submission.token)) {
    return Fail(
        fmt::format("create HPC submission {}: token already exists", Quote(submission.token)));
  }
  hpc_submissions[submission.token] = CloneHPCSubmissionState(submission);
  return {};
}

// Takes over a submission in any of the four known states, where create accepts only the first. A
// submitted record may also lack its job ID here. Duplicate tokens are refused just as in create.
Status Run::ImportHPCSubmission(const HPCSubmissionState& submission) {
  if (auto valid = ValidateHPCSubmission(submission, true); !valid) {
    return Fail(Error::Wrap("import HPC submission", valid.error()));
  }
  std::lock_guard lock(mu_);
  if (hpc_submissions.contains(submission.token)) {
    return Fail(
        fmt::format("import HPC submission {}: token already exists", Quote(submission.token)));
  }
  hpc_submissions[submission.token] = CloneHPCSubmissionState(submission);
  return {};
}

// Moves a stored submission to the update's state. Only state, job ID, last error and reconcile
// time are taken from the update; differences in other fields, such as the plan, are ignored. For
// example, a record in unknown with the error "timeout" that gets submitted with job ID "42" ends
// as submitted, "42" and no error.
Status Run::TransitionHPCSubmission(std::string_view token, const HPCSubmissionState& update) {
  if (TrimSpace(token).empty() || TrimSpace(update.token).empty()) {
    return Fail("transition HPC submission: token is required");
  }
  // The comparison is exact, so tokens that differ only in surrounding spaces do not match.
  if (update.token != token) {
    return Fail(fmt::format("transition HPC submission {}: update token {} does not match",
                            Quote(token), Quote(update.token)));
  }
  // The strict form is used, so a move to submitted must bring the external job ID even if the
  // record was imported without one.
  if (auto valid = ValidateHPCSubmission(update, false); !valid) {
    return Fail(
        Error::Wrap(fmt::format("transition HPC submission {}", Quote(token)), valid.error()));
  }
  // Held from the lookup to the last write, so the state that is tested is also the one that is
  // replaced.
  std::lock_guard lock(mu_);
  auto it = hpc_submissions.find(std::string(token));
  if (it == hpc_submissions.end()) {
    return Fail(fmt::format("transition HPC submission {}: token not found", Quote(token)));
  }
  HPCSubmissionState& stored = it->second;
  // Tested before the first assignment, so a refused transition leaves the stored record
  // untouched.
  if (!SubmissionTransitionAllowed(stored.state, update.state)) {
    return Fail(fmt::format("transition HPC submission {}: state {} cannot transition to {}",
                            Quote(token), Quote(stored.state), Quote(update.state)));
  }
  stored.state = update.state;
  if (!update.job_id.empty()) stored.job_id = update.job_id;
  // A submission that went through has no error left to report.
  if (!update.last_error.empty() || update.state == kSubmissionSubmitted) {
    stored.last_error = update.last_error;
  }
  // An update without a reconcile time keeps the one already recorded.
  if (!update.last_reconcile_at.empty()) stored.last_reconcile_at = update.last_reconcile_at;
  return {};
}

// Records the result of one reconcile attempt without changing the submission's state; a change of
// state has to go through TransitionHPCSubmission.
Status Run::UpdateHPCSubmissionReconcile(std::string_view token, const Time& at,
                                         const Error* cause) {
  if (TrimSpace(token).empty()) {
    return Fail("update HPC submission reconciliation: token is required");
  }
  if (at.IsZero()) {
    return Fail(fmt::format("update HPC submission reconciliation {}: timestamp is required",
                            Quote(token)));
  }
  std::lock_guard lock(mu_);
  auto it = hpc_submissions.find(std::string(token));
  if (it == hpc_submissions.end()) {
    return Fail(
        fmt::format("update HPC submission reconciliation {}: token not found", Quote(token)));
  }
  // Converted to UTC before formatting, so stamps made in different time zones read alike in the
  // stored text.
  it->second.last_reconcile_at = at.UTC().FormatRFC3339Nano();
  // A null cause means the attempt had no error, and it clears the error left by an earlier one.
  it->second.last_error = cause == nullptr ? std::string() : cause->message();
  return {};
}

// The flag tells a missing token from a stored record; when it is false the record is just a
// default one. The caller owns the copy, and editing it does not affect the run.
std::pair<HPCSubmissionState, bool> Run::HPCSubmission(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = hpc_submissions.find(std::string(token));
  if (it == hpc_submissions.end()) return {HPCSubmissionState{}, false};
  return {CloneHPCSubmissionState(it->second), true};
}

// Follows the same rule as SnapshotHPCJobs: a copy taken under the lock, or nullopt when there are
// no submissions.
std::optional<HPCSubmissionMap> Run::SnapshotHPCSubmissions() const {
  std::lock_guard lock(mu_);
  if (hpc_submissions.empty()) return std::nullopt;
  return hpc_submissions;
}

// Restores what the caller saved before a change, or removes the entry when there was none before.
// It skips validation and the transition rules on purpose of going backwards, for instance from
// submitted to submitting. The whole record is replaced, so changes made by others since the value
// was saved are lost too.
void Run::RollbackHPCSubmission(std::string_view token,
                                const std::optional<HPCSubmissionState>& previous) {
  if (TrimSpace(token).empty()) return;
  std::lock_guard lock(mu_);
  if (previous.has_value()) {
    // Also inserts the record again if the token has disappeared in the meantime.
    hpc_submissions[std::string(token)] = CloneHPCSubmissionState(*previous);
  } else {
    // Erasing a token that is not there does nothing, so repeating the rollback has no further
    // effect.
    hpc_submissions.erase(std::string(token));
  }
}

}  // namespace korvanth::pipeline
