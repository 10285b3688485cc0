/*
 * Runs dispatched tasks on threads of their own and sends their results and status updates. A
 * dispatch is validated, admitted by the scheduler, entered in tasks_ and identities_ and only
 * then started. At the end the result goes out before those entries are erased, because it takes
 * its epoch and token from them. Controls find the running record through tasks_ and act on its
 * context, pause queue or plan fields. Where locks nest, the order is the scheduler's mu_,
 * tasks_mu_, identities_mu_; none of them is held here while a message is sent.
 */
#include "worker/tasks/manager.h"

#include <fmt/format.h>

#include <utility>

#include "util/logging/slog.h"
#include "util/text.h"
#include "worker/platform/accessors.h"
#include "worker/platform/identity.h"
#include "workspace/workspace.h"

namespace korvanth::worker::tasks {

namespace v1 = ::worker::v1;

namespace {

// RunOutcome fails a task of any other type before the runner is called.
constexpr std::string_view kPipelineRunTaskType = "pipeline_run";

// A value of only whitespace is left out, but one that is kept is logged untrimmed.
void AddIfPresent(std::vector<slog::Attr>& attrs, const char* key, const std::string& value) {
  if (!TrimSpace(value).empty()) attrs.push_back(slog::String(key, value));
}

std::shared_ptr<slog::Logger> DispatchLogger(const v1::TaskDispatch& d) {
  // The nested reads need no presence checks: a protobuf getter on an unset submessage gives a
  // default instance, whose empty strings are then left out.
  std::vector<slog::Attr> attrs{slog::String("component", "worker")};
  AddIfPresent(attrs, "task_id", d.task_id());
  AddIfPresent(attrs, "task_type", d.task_type());
  AddIfPresent(attrs, "run_id", d.run().run_id());
  AddIfPresent(attrs, "user_id", d.run().user_id());
  AddIfPresent(attrs, "pipeline_id", d.run().pipeline_id());
  AddIfPresent(attrs, "pipeline_name", d.pipeline().name());
  return slog::Default()->WithAttrs(attrs);
}

std::shared_ptr<slog::Logger> ControlLogger(const v1::TaskControl& c) {
  std::vector<slog::Attr> attrs{slog::String("component", "worker")};
  if (!c.task_id().empty()) attrs.push_back(slog::String("task_id", c.task_id()));
  attrs.push_back(slog::String("action", platform::EnumName(c.action())));
  return slog::Default()->WithAttrs(attrs);
}

std::shared_ptr<slog::Logger> WorkerLogger() { return slog::With("component", "worker"); }

// Queues without waiting; a full queue gives up its oldest request. The
// Control receive thread is the only producer, so the room made is ours.
void QueueDroppingOldest(pipeline::PauseRequestQueue& queue, pipeline::PauseRequest request) {
  // The request is passed as an lvalue, so it is still whole for the second try below. Any status
  // but kFull ends the call.
  if (queue.TrySend(request) != SendStatus::kFull) return;
  (void)queue.TryRecv();  // the oldest request loses its place to the newest
  (void)queue.TrySend(std::move(request));
}

v1::WorkerMessage StatusMessage(v1::TaskStatusUpdate update) {
  v1::WorkerMessage message;
  *message.mutable_status_update() = std::move(update);
  return message;
}

// Only these keys can be taken over from a telemetry lookup; anything else it returns is ignored.
const char* const kTelemetryKeys[] = {
    "external_job_id",   "job_id",        "scheduler_type",
    "job_name",          "queue_name",    "partition",
    "node_list",         "stdout_path",   "stderr_path",
    "submit_script_ref", "native_status", "normalized_status",
    "submitted_at",
};

// Absent and empty read the same, and find adds no entry to the map as operator[] would.
std::string Value(const StatusMetadata& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// Fills gaps in the caller's metadata and leaves values that are not blank. With job_id "7" and no
// partition, a lookup giving job_id "9" and partition "p1" results in job_id "7" and partition
// "p1".
StatusMetadata MergeJobTelemetryMetadata(const JobTelemetryLookup& lookup,
                                         const std::string& run_id, const std::string& stage_name,
                                         StatusMetadata metadata) {
  if (!lookup) return metadata;
  // A status that reports a failed submission gets no job details from the lookup attached to it.
  if (TrimSpace(Value(metadata, "hpc_submission_failed")) == "true") return metadata;
  // The submitting tool's own job id is enough and the lookup is skipped. With both ids blank the
  // lookup still runs, whatever the source says.
  if (TrimSpace(Value(metadata, "hpc_submission_source")) == "submit_hpc_job_tool" &&
      (!TrimSpace(Value(metadata, "external_job_id")).empty() ||
       !TrimSpace(Value(metadata, "job_id")).empty())) {
    return metadata;
  }
  std::optional<StatusMetadata> telemetry = lookup(run_id, stage_name);
  if (!telemetry) return metadata;
  for (const char* key : kTelemetryKeys) {
    auto t = telemetry->find(key);
    if (t == telemetry->end()) continue;
    if (TrimSpace(Value(metadata, key)).empty()) metadata[key] = t->second;
  }
  return metadata;
}

// Weighs two independent errors, one from the run and one from saving its last state. A pause or
// cancellation that was saved is kStopped, any other error from either side is kFailed, and no
// error at all is kSucceeded.
RunVerdict JudgeRunEnd(const RunEnd& end) {
  std::optional<Error> save;
  if (end.final_save_error)
    save = Error::Wrap("persist final pipeline state", *end.final_save_error);
  const bool stopped = end.run_error && (end.run_error->Is(pipeline::ErrPipelinePaused) ||
                                         end.run_error->Is(pipeline::ErrPipelineCancelled));
  std::optional<Error> combined = end.run_error;
  // With both errors the text is the run's message, a newline and the save's message, and both
  // stay attached as causes.
  if (save) {
    combined = end.run_error ? Error::WithCauses(end.run_error->message() + "\n" + save->message(),
                                                 {*end.run_error, *save})
                             : *save;
  }
  // Must come before the test of combined, which is also set for a saved stop and would make it a
  // failure.
  if (stopped && !save) return {RunVerdictKind::kStopped, std::nullopt, false};
  // The last value marks a run that was paused or cancelled but could not save that state, which
  // ReportRunEnd logs separately.
  if (combined) return {RunVerdictKind::kFailed, combined, stopped};
  return {RunVerdictKind::kSucceeded, std::nullopt, false};
}

namespace {

// The user id must not be blank; the two account names have no such check here and only go through
// ValidateIdentityText. The first failure is returned.
Status ValidateDispatchIdentity(const v1::TaskDispatch& dispatch) {
  const v1::RunContext& run = dispatch.run();
  if (TrimSpace(run.user_id()).empty()) return Fail("run.user_id is required");
  KV_RETURN_IF_ERROR(platform::ValidateIdentityText("run.user_id", run.user_id()));
  KV_RETURN_IF_ERROR(platform::ValidateIdentityText("run.linux_username", run.linux_username()));
  KV_RETURN_IF_ERROR(platform::ValidateIdentityText("run.ssh_username", run.ssh_username()));
  return {};
}

}  // namespace

TaskManager::TaskManager(TaskManagerOptions options) : options_(std::move(options)) {}

// Task and watchdog threads use this object, so both groups are joined before its members are
// destroyed. Tasks are cancelled first so that the join does not wait for them to run to their
// natural end.
TaskManager::~TaskManager() {
  CancelAll();
  task_threads_.CancelAndJoin();
  watchdogs_.CancelAndJoin();
}

// ---------------------------------------------------------------------------
// Dispatches.

void TaskManager::HandleTaskDispatch(const v1::TaskDispatch* dispatch) {
  if (dispatch == nullptr) {
    WorkerLogger()->Warnw("received nil task dispatch");
    return;
  }
  // Other modes never reach the scheduler or the task table. Without a review callback they are
  // dropped with a log line and no result.
  if (dispatch->execution_mode() != v1::TASK_EXECUTION_MODE_RUN) {
    if (options_.preflight_review) {
      options_.preflight_review(*dispatch);
    } else {
      DispatchLogger(*dispatch)->Warnw("preflight review unavailable, dispatch dropped");
    }
    return;
  }
  // The user id names the run's directory and account; a run without one
  // would fall back to the worker's own home, which every user would share.
  // (A dispatch without a run context fails as such when it starts.)
  if (Status st = dispatch->has_run() ? ValidateDispatchIdentity(*dispatch) : Status{}; !st) {
    WorkerLogger()->Warnw("rejecting task dispatch with an unusable identity", "task_id",
                          dispatch->task_id(), "run_id", dispatch->run().run_id(), "error",
                          st.error());
    // Epoch and token come from the dispatch itself, as nothing has been stored for it. A lookup
    // by task id could find the identity of an execution already running under the same id.
    SendTaskResultWithIdentity(dispatch->task_id(), dispatch->run().run_id(), false,
                               st.error().message(), dispatch->execution_epoch(), "",
                               dispatch->dispatch_token());
    return;
  }
  PendingTask pending{*dispatch, dispatch->task_id(), dispatch->run().run_id(),
                      DispatchUserKey(*dispatch), Time::Now()};
  // Three outcomes: an error rejects the dispatch with a failed result, false means a duplicate,
  // and true means the task holds a slot that FinishTaskExecution must release.
  Result<bool> admitted = options_.scheduler->Admit(&pending);
  if (!admitted) {
    WorkerLogger()->Warnw("rejecting task dispatch after local admission check", "task_id",
                          pending.task_id, "run_id", pending.run_id, "user_id", pending.user_id,
                          "error", admitted.error());
    SendTaskResultWithIdentity(pending.task_id, pending.run_id, false, admitted.error().message(),
                               dispatch->execution_epoch(), "", dispatch->dispatch_token());
    return;
  }
  if (!*admitted) {
    HandleDuplicate(*dispatch);
    return;
  }
  DispatchLogger(*dispatch)->Infow("task dispatch admitted", "active_tasks",
                                   options_.scheduler->Snapshot().running);
  // From here the slot is given back on each path, by RunTask or by the failed start inside this
  // call.
  StartPendingTask(std::move(pending));
}

// Answers a repeated dispatch with a "running" status instead of a second execution.
void TaskManager::HandleDuplicate(const v1::TaskDispatch& dispatch) {
  {
    std::lock_guard lock(tasks_mu_);
    auto it = tasks_.find(dispatch.task_id());
    // Only the same epoch may replace the stored token. If epoch 3 is running, a repeat of epoch 3
    // brings its new token, while a dispatch of epoch 4 leaves the identity as it is.
    if (it != tasks_.end() && it->second.record->execution_epoch == dispatch.execution_epoch()) {
      // Written while tasks_mu_ is still held, so the task cannot finish in between and leave an
      // identity behind without a task.
      StoreIdentity(dispatch.task_id(), {dispatch.execution_epoch(), dispatch.dispatch_token()});
    }
  }
  DispatchLogger(dispatch)->Infow("duplicate task dispatch coalesced", "active_tasks",
                                  options_.scheduler->Snapshot().running);
  // Carries the identity now stored, which for a different epoch is the running execution's and
  // not the repeat's.
  SendStatusUpdate(dispatch.task_id(), dispatch.run().run_id(), "running", "",
                   "duplicate dispatch ignored; existing execution remains active",
                   {{"duplicate_dispatch", "true"}});
}

// Builds the full record and publishes it before the thread starts, so the task finds its identity
// and controls find the task from its first moment.
void TaskManager::StartPendingTask(PendingTask pending) {
  auto record = std::make_shared<TaskExecution>();
  // Derived from the worker's context, so cancelling the worker cancels the task as well.
  std::tie(record->ctx, record->cancel) = WithCancel(options_.worker_context);
  // Derived from the background context, so it ends only through signal_done. Cancelling the
  // worker must not look like the task having finished.
  std::tie(record->done, record->signal_done) = WithCancel(Context::Background());
  record->pause_requests = pipeline::PauseRequestQueue::Make(kPauseQueueCapacity);
  record->task_id = pending.task_id;
  record->run_id = pending.run_id;
  record->user_id = pending.user_id;
  record->enqueued_at = pending.enqueued_at;
  record->started_at = Time::Now();
  // Refers into pending.dispatch, so it must not be read after the move further down.
  const v1::TaskDispatch& d = pending.dispatch;
  record->execution_plan_revision = d.execution_plan_revision();
  record->execution_plan_digest = d.execution_plan_digest();
  record->execution_plan_json = d.execution_plan_json();
  record->preflight_required = d.preflight_required();
  record->execution_epoch = d.execution_epoch();
  {
    std::lock_guard lock(tasks_mu_);
    // The nudge queue starts out null; nudges are dropped until InstallNudgeQueue sets one.
    tasks_[record->task_id] = TableEntry{record, nullptr};
    StoreIdentity(record->task_id, {d.execution_epoch(), d.dispatch_token()});
  }
  WorkerLogger()->Infow("task started", "task_id", record->task_id, "run_id", record->run_id,
                        "user_id", record->user_id, "queue_wait",
                        FormatDuration(record->started_at.Sub(record->enqueued_at)));
  // Shared so that the thread's closure owns the dispatch after this function has returned.
  auto dispatch = std::make_shared<v1::TaskDispatch>(std::move(pending.dispatch));
  Status started =
      task_threads_.Start([this, record, dispatch] { RunTask(record, *dispatch); }, record->cancel);
  if (!started) {
    // Without a thread the task never runs: free its slot and say so.
    WorkerLogger()->Errorw("task execution failed", "task_id", record->task_id, "run_id",
                           record->run_id, "user_id", record->user_id, "duration", "0s", "error",
                           started.error());
    // Sent before FinishTaskExecution, which erases the identity this call looks up.
    SendTaskResult(record->task_id, record->run_id, false, started.error().message(), "");
    (void)FinishTaskExecution(record);
    // No RunTask will signal for this record, so waiters would otherwise sit out their whole
    // limit.
    record->signal_done();
  }
}

// Turns each precondition that does not hold into a failed outcome, so RunTask has one place that
// reports errors. The runner is called only when type, pipeline, run context and runner are all in
// order.
TaskOutcome TaskManager::RunOutcome(const std::shared_ptr<TaskExecution>& record,
                                    const v1::TaskDispatch& dispatch) {
  if (dispatch.task_type() != kPipelineRunTaskType) {
    return TaskOutcome::Failed(Errorf("unknown task type: {}", dispatch.task_type()));
  }
  if (!dispatch.has_pipeline() || !dispatch.has_run()) {
    return TaskOutcome::Failed(Error("missing pipeline definition or run context"));
  }
  if (!options_.runner) return TaskOutcome::Failed(Error("task runner is not configured"));
  TaskRunInput input{dispatch, record->task_id, record->run_id, DispatchIdentity(record->task_id),
                     *this};
  return options_.runner(record->ctx, input);
}

// The body of a task's thread. The order is fixed: run, report, release the slot and entries, then
// signal done.
void TaskManager::RunTask(const std::shared_ptr<TaskExecution>& record,
                          const v1::TaskDispatch& dispatch) {
  // A steady clock, so changes of the system time do not distort the logged duration.
  const auto start = SteadyClock::now();
  auto elapsed = [&] { return FormatDuration(SteadyClock::now() - start); };
  TaskOutcome outcome = RunOutcome(record, dispatch);
  // An outcome with neither an error nor a run end sends no result from here.
  if (outcome.error) {
    WorkerLogger()->Errorw("task execution failed", "task_id", record->task_id, "run_id",
                           record->run_id, "user_id", record->user_id, "duration", elapsed(),
                           "error", *outcome.error);
    // Must precede FinishTaskExecution; afterwards the lookup would give an empty identity and the
    // result would lack its epoch and token.
    SendTaskResult(record->task_id, record->run_id, false, outcome.error->message(), "");
  } else if (outcome.run_end) {
    ReportRunEnd(*record, *outcome.run_end);
  }
  // False when the table no longer holds this very record; the slot is then not touched.
  if (!FinishTaskExecution(record)) {
    WorkerLogger()->Warnw("skipping task cleanup without current execution ownership", "task_id",
                          record->task_id, "run_id", record->run_id, "user_id", record->user_id);
  }
  WorkerLogger()->Infow("task execution goroutine finished", "task_id", record->task_id, "run_id",
                        record->run_id, "user_id", record->user_id, "duration", elapsed());
  // Last on purpose: whoever waits on done can rely on the cleanup above being over.
  record->signal_done();
}

void TaskManager::ReportRunEnd(const TaskExecution& record, const RunEnd& end) {
  RunVerdict verdict = JudgeRunEnd(end);
  switch (verdict.kind) {
    case RunVerdictKind::kStopped:
      // A saved pause or cancellation is not an end result, so no result is sent for it.
      return;
    case RunVerdictKind::kFailed:
      if (verdict.unsaved_stop) {
        WorkerLogger()->Errorw("stopped pipeline run could not persist its final state", "task_id",
                               record.task_id, "run_id", record.run_id, "error", *verdict.error);
      }
      // The session id goes along even on failure, unlike the results RunTask sends for an outcome
      // error.
      SendTaskResult(record.task_id, record.run_id, false, verdict.error->message(),
                     end.session_id);
      return;
    case RunVerdictKind::kSucceeded:
      SendTaskResult(record.task_id, record.run_id, true, "", end.session_id);
      return;
  }
}

// Releases the scheduler slot, the table entry and the identity as one step under all three locks,
// so no other thread that takes them sees a task half removed. Returns true only for the call that
// did the removal.
bool TaskManager::FinishTaskExecution(const std::shared_ptr<TaskExecution>& record) {
  if (record == nullptr || options_.scheduler == nullptr) return false;
  std::lock_guard sched_lock(options_.scheduler->mu_);
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(record->task_id);
  // Compares the record and not just the id, so a late finisher cannot release the slot of another
  // execution under the same task id.
  if (it == tasks_.end() || it->second.record != record) return false;
  options_.scheduler->ReleaseLocked(record->task_id);
  tasks_.erase(it);
  std::unique_lock id_lock(identities_mu_);
  identities_.erase(record->task_id);
  return true;
}

// ---------------------------------------------------------------------------
// Results and status updates.

void TaskManager::StoreIdentity(const std::string& task_id, TaskDispatchIdentity identity) {
  // Overwrites an earlier identity. Callers hold tasks_mu_, which keeps this entry in step with
  // the task table.
  std::unique_lock lock(identities_mu_);
  identities_[task_id] = std::move(identity);
}

// Returns a copy, or an empty identity for an unknown task. The shared lock lets concurrent
// senders read side by side.
TaskDispatchIdentity TaskManager::DispatchIdentity(const std::string& task_id) const {
  std::shared_lock lock(identities_mu_);
  auto it = identities_.find(task_id);
  return it == identities_.end() ? TaskDispatchIdentity{} : it->second;
}

// For tasks in the table: epoch and token are read at the moment of sending, so a token refreshed
// by a duplicate dispatch is the one used.
void TaskManager::SendTaskResult(const std::string& task_id, const std::string& run_id,
                                 bool success, const std::string& error_text,
                                 const std::string& session_id) {
  TaskDispatchIdentity identity = DispatchIdentity(task_id);
  SendTaskResultWithIdentity(task_id, run_id, success, error_text, identity.execution_epoch,
                             session_id, identity.dispatch_token);
}

// Used directly when a dispatch is turned away before it has a stored identity; the other results
// arrive through SendTaskResult.
void TaskManager::SendTaskResultWithIdentity(const std::string& task_id, const std::string& run_id,
                                             bool success, const std::string& error_text,
                                             int64_t execution_epoch, const std::string& session_id,
                                             const std::string& dispatch_token) {
  std::vector<slog::Attr> attrs{slog::String("component", "worker"),
                                slog::String("task_id", task_id), slog::String("run_id", run_id),
                                slog::Bool("success", success)};
  if (!session_id.empty()) attrs.push_back(slog::String("session_id", session_id));
  if (!error_text.empty()) attrs.push_back(slog::String("error_message", error_text));
  std::shared_ptr<slog::Logger> log = slog::Default()->WithAttrs(attrs);
  if (success) {
    log->Infow("sending task result");
  } else {
    log->Errorw("sending task result");
  }
  v1::WorkerMessage message;
  v1::TaskResult* result = message.mutable_task_result();
  result->set_task_id(task_id);
  result->set_run_id(run_id);
  result->set_success(success);
  result->set_error(error_text);
  result->set_session_id(session_id);
  result->set_execution_epoch(execution_epoch);
  result->set_dispatch_token(dispatch_token);
  // A failed send is logged and not tried again here, and the caller is not told.
  if (Status sent = options_.send(std::move(message)); !sent) {
    WorkerLogger()->Warnw("failed to send task result", "task_id", task_id, "run_id", run_id,
                          "error", sent.error());
  }
}

// Stamps the update with the stored identity and adds job telemetry to the metadata. It takes no
// task-table lock itself, so it also works for an unknown task, with an empty identity.
void TaskManager::SendStatusUpdate(const std::string& task_id, const std::string& run_id,
                                   const std::string& status, const std::string& stage_name,
                                   const std::string& message, StatusMetadata metadata) {
  TaskDispatchIdentity identity = DispatchIdentity(task_id);
  StatusMetadata merged =
      MergeJobTelemetryMetadata(options_.job_telemetry, run_id, stage_name, std::move(metadata));
  v1::TaskStatusUpdate update;
  update.set_task_id(task_id);
  update.set_run_id(run_id);
  update.set_status(status);
  update.set_stage_name(stage_name);
  update.set_message(message);
  update.set_execution_epoch(identity.execution_epoch);
  update.set_dispatch_token(identity.dispatch_token);
  auto& out = *update.mutable_metadata();
  for (const auto& [k, v] : merged) out[k] = v;
  // Written after the merged values, so it replaces any stage_id the metadata brought along.
  if (!stage_name.empty()) out["stage_id"] = stage_name;

  // Only chooses the log line; the message keeps both ids as they are. external_job_id wins, so
  // with " 42 " there and "7" in job_id the log shows 42.
  std::string job_ref = TrimSpace(Value(merged, "external_job_id"));
  if (job_ref.empty()) job_ref = TrimSpace(Value(merged, "job_id"));
  if (!job_ref.empty()) {
    WorkerLogger()->Infow("sending status update with job metadata", "task_id", task_id, "run_id",
                          run_id, "status", status, "stage", stage_name, "external_job_id",
                          job_ref);
  } else if (!merged.empty()) {
    WorkerLogger()->Debugw("sending status update with metadata", "task_id", task_id, "run_id",
                           run_id, "status", status, "stage", stage_name);
  }
  if (Status sent = options_.send(StatusMessage(std::move(update))); !sent) {
    WorkerLogger()->Warnw("failed to send status update", "task_id", task_id, "run_id", run_id,
                          "status", status, "error", sent.error());
  }
}

// ---------------------------------------------------------------------------
// The task table.

std::shared_ptr<TaskExecution> TaskManager::FindTask(const std::string& task_id) const {
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? nullptr : it->second.record;
}

std::vector<ActiveTaskSnapshot> TaskManager::ActiveTaskSnapshots() const {
  // Taken once so that all snapshots are measured against the same moment.
  const Time now = Time::Now();
  std::vector<std::shared_ptr<TaskExecution>> records;
  {
    std::lock_guard lock(tasks_mu_);
    // Only the pointers are copied under the lock. Shared ownership keeps each record alive even
    // if its task finishes before the snapshot is taken.
    for (const auto& [id, entry] : tasks_) records.push_back(entry.record);
  }
  std::vector<ActiveTaskSnapshot> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r->Snapshot(now));
  return out;
}

int TaskManager::ActiveTasks() const {
  std::lock_guard lock(tasks_mu_);
  return static_cast<int>(tasks_.size());
}

// Null for an unknown task. Holding the returned pointer keeps the queue alive after the task has
// left the table.
std::shared_ptr<pipeline::PauseRequestQueue> TaskManager::TaskPauseRequests(
    const std::string& task_id) {
  std::shared_ptr<TaskExecution> record = FindTask(task_id);
  return record ? record->pause_requests : nullptr;
}

// The pause epoch only rises: at 5, a call with 3 changes nothing and one with 7 raises it. Zero
// and negative values are ignored.
void TaskManager::SetTaskPauseEpoch(const std::string& task_id, int64_t epoch) {
  if (epoch <= 0) return;
  std::shared_ptr<TaskExecution> record = FindTask(task_id);
  if (record == nullptr) return;
  std::lock_guard lock(record->state_mu);
  if (epoch > record->pause_epoch) record->pause_epoch = epoch;
}

// The caller gets a queue even when the task is unknown, but then no nudge reaches it. A second
// call for the same task replaces the first queue.
std::shared_ptr<NudgeQueue> TaskManager::InstallNudgeQueue(const std::string& task_id) {
  auto queue = NudgeQueue::Make(kNudgeQueueCapacity);
  std::lock_guard lock(tasks_mu_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) it->second.nudges = queue;
  return queue;
}

void TaskManager::CancelAll() {
  std::vector<std::shared_ptr<TaskExecution>> records;
  {
    std::lock_guard lock(tasks_mu_);
    for (const auto& [id, entry] : tasks_) records.push_back(entry.record);
  }
  // Done outside tasks_mu_, which each task needs in order to finish. No watchdog is started on
  // this path.
  for (const auto& r : records) r->cancel();
}

void TaskManager::Wait() { task_threads_.Wait(); }

// ---------------------------------------------------------------------------
// Task control.

void TaskManager::HandleTaskControl(const v1::TaskControl* control) {
  if (control == nullptr) {
    WorkerLogger()->Warnw("received nil task control");
    return;
  }
  std::shared_ptr<slog::Logger> log = ControlLogger(*control);
  log->Infow("task control received");
  const v1::ControlAction action = control->action();
  // Reviews are asked first because they are not in tasks_. If the callback claims the id, the
  // control ends here.
  if (action == v1::CONTROL_ACTION_CANCEL && options_.cancel_preflight_review &&
      options_.cancel_preflight_review(control->task_id())) {
    log->Infow("reliability dispatch cancelled");
    return;
  }
  std::shared_ptr<TaskExecution> record = FindTask(control->task_id());
  if (record == nullptr) {
    // Logged more quietly than the rest, because a resume can arrive after its task has ended.
    if (action == v1::CONTROL_ACTION_RESUME) {
      log->Infow("resume control target already inactive");
    } else {
      log->Warnw("task control target not found");
    }
    return;
  }
  switch (action) {
    case v1::CONTROL_ACTION_PAUSE: {
      std::unique_lock lock(record->state_mu);
      const int64_t epoch = control->coordination_epoch();
      // A pause must be strictly newer than the last epoch seen. With pause_epoch 4, a pause of 4
      // is a repeat and ignored, while 5 goes through. An epoch of 0 skips the comparison and
      // leaves the stored value alone.
      if (epoch > 0 && epoch <= record->pause_epoch) {
        lock.unlock();
        log->Infow("stale task pause control ignored");
        return;
      }
      if (epoch > record->pause_epoch) record->pause_epoch = epoch;
      // Comparison and raise share one lock, so two controls cannot both pass with the same epoch.
      // The queue is then used without it.
      lock.unlock();
      ApplyPause(*control, *record);
      break;
    }
    case v1::CONTROL_ACTION_RESUME: {
      std::unique_lock lock(record->state_mu);
      const int64_t epoch = control->coordination_epoch();
      // Equal is allowed here, since a resume carries the epoch of the pause it ends. With
      // pause_epoch 4, a resume of 3 is stale and one of 4 is applied.
      if (epoch < record->pause_epoch) {
        lock.unlock();
        log->Infow("stale task resume control ignored");
        return;
      }
      // Remembering a higher resume epoch makes a delayed pause of that epoch or an older positive
      // one stale.
      if (epoch > record->pause_epoch) record->pause_epoch = epoch;
      lock.unlock();
      ApplyResume(*control, *record);
      break;
    }
    case v1::CONTROL_ACTION_CANCEL:
      RequestTaskCancellation(record, "task_control_cancel");
      break;
    case v1::CONTROL_ACTION_ENVELOPE_UPDATE:
      ApplyEnvelopeUpdate(*control, *record);
      break;
    default:
      break;
  }
  log->Infow("task control applied to active task");
}

// The false marks a pause and the null means nothing is called back, unlike a resume.
void TaskManager::ApplyPause(const v1::TaskControl& control, TaskExecution& record) {
  QueueDroppingOldest(
      *record.pause_requests,
      pipeline::PauseRequest{control.coordination_owner(), control.coordination_id(),
                             control.coordination_epoch(), false, nullptr});
}

void TaskManager::ApplyResume(const v1::TaskControl& control, TaskExecution& record) {
  // Runs later, so it owns copies of the control and the run id instead of referring to the
  // caller's message.
  auto ack = [this, control, run_id = record.run_id](const Error* err) {
    AckResume(control, run_id, err);
  };
  QueueDroppingOldest(
      *record.pause_requests,
      pipeline::PauseRequest{control.coordination_owner(), control.coordination_id(),
                             control.coordination_epoch(), true, std::move(ack)});
}

// A null error means success. Only then does the platform get an acknowledgement, which echoes
// owner, id and epoch so it can be matched to the request; a failure is just logged.
void TaskManager::AckResume(const v1::TaskControl& control, const std::string& run_id,
                            const Error* err) {
  if (err != nullptr) {
    ControlLogger(control)->Warnw("resume control persistence failed", "error", *err);
    return;
  }
  SendStatusUpdate(control.task_id(), run_id, "control_ack", "", "",
                   {{"control_action", "resume"},
                    {"pause_owner", control.coordination_owner()},
                    {"pause_coordination_id", control.coordination_id()},
                    {"pause_coordination_epoch", std::to_string(control.coordination_epoch())}});
}

void TaskManager::ApplyEnvelopeUpdate(const v1::TaskControl& control, TaskExecution& record) {
  std::unique_lock lock(record.state_mu);
  const bool newer = control.execution_plan_revision() > record.execution_plan_revision;
  // Equal or older revisions are dropped without a log line: at revision 5, an update to 5 or 4
  // changes nothing.
  if (!newer) return;
  if (record.preflight_required) {
    // The plan fields stay as they were. The lock is no longer needed, because neither the queue
    // nor the logger uses the guarded state.
    lock.unlock();
    // Only room that is free: a system pause never pushes out the platform's.
    (void)record.pause_requests->TrySend(pipeline::PauseRequest{"system", "", 0, false, nullptr});
    ControlLogger(control)->Warnw(
        "rejected execution envelope update without a revision-bound preflight grant");
    return;
  }
  // Revision, digest and text change together under state_mu, so a reader holding that lock never
  // sees a mix of two plans.
  record.execution_plan_revision = control.execution_plan_revision();
  record.execution_plan_digest = control.execution_plan_digest();
  record.execution_plan_json = control.execution_plan_json();
}

// Returns at once; the task ends when its runner notices the cancelled context. Repeated requests
// cancel again but add no second watchdog.
void TaskManager::RequestTaskCancellation(const std::shared_ptr<TaskExecution>& record,
                                          const std::string& reason) {
  if (record == nullptr || !record->cancel) return;
  {
    std::lock_guard lock(record->state_mu);
    // Keeps the time of the first request, so the watchdog reports how long ago cancellation was
    // really asked for.
    if (record->cancel_requested_at.IsZero()) record->cancel_requested_at = Time::Now();
  }
  record->cancel();
  // One watchdog per record, carrying the reason of the request that started it.
  std::call_once(record->cancel_watch_once, [&] {
    const Duration limit = options_.cancel_watchdog_limit;
    // The closure owns the record, so it can still be read after the task has left the table.
    Status started = watchdogs_.Start([this, record, reason, limit](const Context& stop) {
      WatchTaskCancellation(record, reason, limit, stop);
    });
    if (!started) {
      WorkerLogger()->Warnw("task cancellation watchdog not started", "task_id", record->task_id,
                            "error", started.error());
    }
  });
}

// Only observes: on timeout it logs the stuck task and neither ends it nor frees its slot.
void TaskManager::WatchTaskCancellation(const std::shared_ptr<TaskExecution>& record,
                                        const std::string& reason, Duration limit,
                                        const Context& stop) {
  // Zero or a negative limit selects the default; used as it is, the deadline would already have
  // passed.
  if (limit <= Duration::zero()) limit = kCancelWatchdogLimit;
  // Wakes for the task's end or the group's stop, whichever comes first, and yields no index when
  // the deadline passes.
  std::optional<size_t> ready =
      WaitAny({&record->done.Done(), &stop.Done()}, SteadyClock::now() + limit);
  if (ready) return;  // ended in time, or the manager is going away
  ActiveTaskSnapshot s = record->Snapshot(Time::Now());
  WorkerLogger()->Warnw(
      "task cancellation did not finish before watchdog timeout", "task_id", s.task_id, "run_id",
      s.run_id, "user_id", s.user_id, "duration", FormatDuration(s.duration), "cancel_requested_at",
      s.cancel_requested_at ? s.cancel_requested_at->UTC().FormatRFC3339Nano() : std::string(),
      "reason", reason);
}

// True once the task has signalled done, false when the limit runs out first. A null record has
// nothing to wait for.
bool TaskManager::WaitForTaskDone(const std::shared_ptr<TaskExecution>& record, Duration limit) {
  if (record == nullptr) return true;
  if (limit <= Duration::zero()) limit = kCancelWatchdogLimit;
  return record->done.WaitDone(SteadyClock::now() + limit);
}

// ---------------------------------------------------------------------------
// The plan-revision guard.

Status TaskManager::EnsureExecutionPlanRevision(const std::string& task_id,
                                                int64_t expected_revision) {
  // Zero means the caller is bound to no revision, so nothing is compared and no audit is sent.
  if (expected_revision == 0) return {};
  std::shared_ptr<TaskExecution> record = FindTask(task_id);
  if (record == nullptr) return Fail(Errorf("execution envelope unavailable for task {}", task_id));
  int64_t current = 0;
  std::string run_id;
  {
    // Both values are copied under the lock, so the audit below is built and sent without holding
    // it.
    std::lock_guard lock(record->state_mu);
    current = record->execution_plan_revision;
    run_id = record->run_id;
  }
  // Must be equal, not merely recent enough: bound to 3, a current revision of 4 is a miss just as
  // 2 would be.
  const bool hit = current == expected_revision;
  v1::WorkerMessage message;
  v1::AuditSync* audit = message.mutable_audit_sync();
  audit->set_task_id(task_id);
  audit->set_run_id(run_id);
  audit->set_tool_name("execution_envelope_revision_compare");
  // Doubled braces are format escapes for single ones. Bound to 3 with 4 current gives
  // {"current_revision":4,"expected_revision":3,"result":"miss"}.
  audit->set_output(fmt::format(R"({{"current_revision":{},"expected_revision":{},"result":"{}"}})",
                                current, expected_revision, hit ? "hit" : "miss"));
  audit->set_is_error(!hit);
  audit->set_timestamp_ms(Time::Now().UnixMilli());
  (void)options_.send(std::move(message));  // the audit is evidence; the check stands without it
  if (hit) return {};
  return Fail(Errorf(
      "execution envelope revision changed: bound={} current={}; reload envelope before side "
      "effect",
      expected_revision, current));
}

// ---------------------------------------------------------------------------
// Nudges and the environment prompt.

void TaskManager::HandleHumanNudge(const v1::HumanNudge& nudge) {
  std::shared_ptr<NudgeQueue> queue;
  {
    std::lock_guard lock(tasks_mu_);
    auto it = tasks_.find(nudge.task_id());
    if (it == tasks_.end()) return;
    // Copied under the lock that InstallNudgeQueue writes under, then used after release. It is
    // null if no queue was installed, and the nudge is dropped.
    queue = it->second.nudges;
  }
  if (queue != nullptr) (void)queue->TrySend(nudge.message());  // a full queue drops it
}

// Answers a request even when loading fails, so the requester gets an error text instead of
// silence. The request id is copied for matching.
void TaskManager::HandleEnvironmentPromptRequest(const v1::EnvironmentPromptRequest* request) {
  if (request == nullptr) return;
  v1::ControlWorkerMessage message;
  v1::EnvironmentPromptResponse* response = message.mutable_environment_prompt_response();
  response->set_request_id(request->request_id());
  // Starts as a successful empty text, which is the answer when no workspace directory is
  // configured.
  Result<std::string> content = std::string();
  if (!options_.workspace_dir.empty()) {
    content = workspace::Workspace(options_.workspace_dir, "").LoadFile("ENVIRONMENT.md");
  }
  if (!content) {
    WorkerLogger()->Warnw("failed to load ENVIRONMENT.md", "error", content.error());
    response->set_success(false);
    response->set_error("failed to load ENVIRONMENT.md: " + content.error().message());
  } else {
    response->set_success(true);
    response->set_content(*content);
  }
  // A missing sender becomes a failed status, so both cases end in the same warning.
  Status sent = options_.send_control
                    ? options_.send_control("environment_prompt_response", std::move(message))
                    : Fail("control message sender is not configured");
  if (!sent) {
    WorkerLogger()->Warnw("failed to send environment prompt response", "error", sent.error());
  }
}

}  // namespace korvanth::worker::tasks
