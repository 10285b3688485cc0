// The worker's running tasks: dispatch handling (preflight, admission,
// duplicates, refusals), the task table and one thread per task, the task
// results and status updates, task control (pause, resume, cancel, envelope
// updates), the plan-revision guard, human nudges and the environment
// prompt.
//
//   tasks::TaskManager manager({.send = ..., .worker_context = w.context(),
//                               .scheduler = &scheduler, .runner = RunPipelineTask});
//   // the link's conn::TaskSink: OnTaskDispatch(d) { manager.HandleTaskDispatch(d); }
//   ...
//   manager.CancelAll();  // at shut-down; the destructor joins the threads
//
// The Handle* members run on the receive thread of their stream, one message
// at a time (dispatches, controls and environment prompts on Control, nudges
// on Interaction); everything else is safe from any thread. Locks: the
// scheduler's before the task table's; a record's state_mu is never taken
// while either is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/thread_group.h"
#include "util/time.h"
#include "worker/runs/outbound.h"
#include "worker/tasks/runner_iface.h"
#include "worker/tasks/scheduler.h"
#include "worker/tasks/task_record.h"

namespace worker::v1 {
class ControlWorkerMessage;
class EnvironmentPromptRequest;
class HumanNudge;
class TaskControl;
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::worker::tasks {

// Hands a Control-only envelope (such as an environment prompt response) to
// the outbound path for reliable, in-order delivery under `msg_type`. An
// error means it was not taken.
using ControlSender =
    std::function<Status(std::string msg_type, ::worker::v1::ControlWorkerMessage message)>;

// The worker's latest batch-job telemetry of a run and stage: the keys of
// the job telemetry store's metadata, or none when it knows nothing.
using JobTelemetryLookup = std::function<std::optional<StatusMetadata>(
    const std::string& run_id, const std::string& stage_name)>;

// The default time a cancelled task has to end before the watchdog warns.
inline constexpr Duration kCancelWatchdogLimit = std::chrono::seconds(60);

struct TaskManagerOptions {
  // Required: results, status updates and audit records go out here.
  runs::OutboundSender send{};
  // The environment prompt response's route; absent: the answer is logged
  // as not sent.
  ControlSender send_control{};
  // The worker's own context (lives across reconnections); tasks derive
  // theirs from it.
  Context worker_context{};
  // Required, not owned, must outlive the manager.
  TaskScheduler* scheduler = nullptr;
  // Carries out an admitted task (runner_iface.h). Absent: every task fails
  // with "task runner is not configured".
  TaskRunner runner{};
  // Takes a dispatch whose execution mode is not RUN (a preflight review).
  // Absent: such a dispatch is logged and dropped.
  std::function<void(const ::worker::v1::TaskDispatch&)> preflight_review{};
  // Cancels the running preflight review of a task id; true when there was
  // one. Absent: there are never reviews to cancel.
  std::function<bool(const std::string& task_id)> cancel_preflight_review{};
  // Absent: no telemetry is merged into status updates.
  JobTelemetryLookup job_telemetry{};
  // The directory whose ENVIRONMENT.md answers environment prompt requests;
  // empty: the answer is an empty text.
  std::string workspace_dir{};
  // How long a cancelled task may take to end before the watchdog warns.
  Duration cancel_watchdog_limit = kCancelWatchdogLimit;
};

// Adds the telemetry of the run and stage to a status update's metadata:
// nothing without a lookup, for a report of a failed submission
// (hpc_submission_failed "true"), or for an update from submit_hpc_job that
// names its own job; otherwise each telemetry key whose value is missing or
// blank is filled.
StatusMetadata MergeJobTelemetryMetadata(const JobTelemetryLookup& lookup,
                                         const std::string& run_id, const std::string& stage_name,
                                         StatusMetadata metadata);

class TaskManager final : public TaskHost {
 public:
  explicit TaskManager(TaskManagerOptions options);
  // Cancels every task and joins every thread the manager started.
  ~TaskManager() override;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Preflight modes go to the preflight review; a RUN dispatch is admitted
  // and started, answered as a duplicate ("running" notice, token refreshed
  // for the same epoch), or refused with a failed TaskResult carrying the
  // refusal text and this dispatch's own epoch and token. Null: a warning.
  void HandleTaskDispatch(const ::worker::v1::TaskDispatch* dispatch);
  void HandleTaskDispatch(const ::worker::v1::TaskDispatch& dispatch) {
    HandleTaskDispatch(&dispatch);
  }

  // PAUSE and RESUME go to the task's pause queue (stale epochs ignored; a
  // full queue loses its oldest request), CANCEL cancels the task (or only
  // its running preflight review), ENVELOPE_UPDATE moves the task to a newer
  // plan revision unless the task requires a preflight grant, in which case
  // the run is asked to pause instead. Unknown tasks are logged.
  void HandleTaskControl(const ::worker::v1::TaskControl* control);
  void HandleTaskControl(const ::worker::v1::TaskControl& control) { HandleTaskControl(&control); }

  // Queues the nudge for the task's agent; dropped silently for an unknown
  // task, a task without a nudge queue yet, or a full queue.
  void HandleHumanNudge(const ::worker::v1::HumanNudge& nudge);

  // Answers with ENVIRONMENT.md of the workspace directory (a missing file
  // is an empty text). Null: nothing.
  void HandleEnvironmentPromptRequest(const ::worker::v1::EnvironmentPromptRequest* request);
  void HandleEnvironmentPromptRequest(const ::worker::v1::EnvironmentPromptRequest& request) {
    HandleEnvironmentPromptRequest(&request);
  }

  // Sends a TaskResult with the given identity.
  void SendTaskResultWithIdentity(const std::string& task_id, const std::string& run_id,
                                  bool success, const std::string& error_text,
                                  int64_t execution_epoch, const std::string& session_id,
                                  const std::string& dispatch_token);

  // Asks a task to stop: records the first request's time, cancels its
  // context and starts at most one watchdog that warns when the task has
  // not ended within the watchdog limit. Null: nothing.
  void RequestTaskCancellation(const std::shared_ptr<TaskExecution>& record,
                               const std::string& reason);
  // True when the task's thread finished within `limit` (60 s when 0 or
  // less), or there is no record.
  static bool WaitForTaskDone(const std::shared_ptr<TaskExecution>& record, Duration limit);

  // The running task's record, or null.
  std::shared_ptr<TaskExecution> FindTask(const std::string& task_id) const;
  // One snapshot per task in the table, in no fixed order.
  std::vector<ActiveTaskSnapshot> ActiveTaskSnapshots() const;
  // The number of records in the task table (the heartbeat compares it
  // with the scheduler's running count).
  int ActiveTasks() const;

  // Cancels every running task (the worker's shut-down).
  void CancelAll();
  // Blocks until every task thread has ended.
  void Wait();

  // TaskHost.
  TaskDispatchIdentity DispatchIdentity(const std::string& task_id) const override;
  void SendStatusUpdate(const std::string& task_id, const std::string& run_id,
                        const std::string& status, const std::string& stage_name,
                        const std::string& message, StatusMetadata metadata) override;
  void SendTaskResult(const std::string& task_id, const std::string& run_id, bool success,
                      const std::string& error_text, const std::string& session_id) override;
  Status EnsureExecutionPlanRevision(const std::string& task_id,
                                     int64_t expected_revision) override;
  std::shared_ptr<pipeline::PauseRequestQueue> TaskPauseRequests(
      const std::string& task_id) override;
  void SetTaskPauseEpoch(const std::string& task_id, int64_t epoch) override;
  std::shared_ptr<NudgeQueue> InstallNudgeQueue(const std::string& task_id) override;

 private:
  struct TableEntry {
    std::shared_ptr<TaskExecution> record;
    std::shared_ptr<NudgeQueue> nudges;  // guarded by tasks_mu_
  };

  void StartPendingTask(PendingTask pending);
  void RunTask(const std::shared_ptr<TaskExecution>& record,
               const ::worker::v1::TaskDispatch& dispatch);
  TaskOutcome RunOutcome(const std::shared_ptr<TaskExecution>& record,
                         const ::worker::v1::TaskDispatch& dispatch);
  void ReportRunEnd(const TaskExecution& record, const RunEnd& end);
  bool FinishTaskExecution(const std::shared_ptr<TaskExecution>& record);
  void HandleDuplicate(const ::worker::v1::TaskDispatch& dispatch);
  void ApplyPause(const ::worker::v1::TaskControl& control, TaskExecution& record);
  void ApplyResume(const ::worker::v1::TaskControl& control, TaskExecution& record);
  void ApplyEnvelopeUpdate(const ::worker::v1::TaskControl& control, TaskExecution& record);
  void AckResume(const ::worker::v1::TaskControl& control, const std::string& run_id,
                 const Error* err);
  void WatchTaskCancellation(const std::shared_ptr<TaskExecution>& record,
                             const std::string& reason, Duration limit, const Context& stop);
  void StoreIdentity(const std::string& task_id, TaskDispatchIdentity identity);

  TaskManagerOptions options_;

  mutable std::mutex tasks_mu_;
  std::map<std::string, TableEntry> tasks_;  // guarded by tasks_mu_

  // Read without the task table's lock by the senders on any thread.
  mutable std::shared_mutex identities_mu_;
  std::map<std::string, TaskDispatchIdentity> identities_;  // guarded by identities_mu_

  // Last: joined before the members their threads use go away.
  ThreadGroup watchdogs_;
  ThreadGroup task_threads_;
};

}  // namespace korvanth::worker::tasks
