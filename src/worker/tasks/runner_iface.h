// The seam between task bookkeeping (this folder) and the pipeline task
// runner that carries a task out.
//
// The TaskManager admits a dispatch, makes the task's record and starts the
// task thread; on that thread it calls the injected TaskRunner once:
//
//   TaskOutcome Run(const Context& task_ctx, TaskRunInput& input) {
//     auto nudges = input.host.InstallNudgeQueue(input.task_id);   // before the agent
//     input.host.SetTaskPauseEpoch(input.task_id, run.pause_control_epoch);
//     auto pauses = input.host.TaskPauseRequests(input.task_id);   // for the reconciler
//     session->RegisterHook(std::make_shared<NudgeHook>(nudges));
//     ... tools call input.host.EnsureExecutionPlanRevision(task_id, revision)
//     ... progress goes out through input.host.SendStatusUpdate(...)
//     Status run_err = reconciler->Run(task_ctx);
//     return TaskOutcome::Ended({run_err_or_none, final_save_err_or_none, session_id});
//   }
//
// Contract of a runner:
// - It runs on the task's own thread and returns when the task is over. It
//   is called only for a dispatch of task type "pipeline_run" that carries
//   both a pipeline definition and a run context (the manager refuses the
//   others itself, with "unknown task type: %s" and "missing pipeline
//   definition or run context").
// - `task_ctx` ends on a CANCEL control or at the worker's shut-down, never
//   because the platform connection dropped.
// - It does not send the task's TaskResult: it tells how the task ended and
//   the manager sends the one result (or none, for a run stopped by a pause
//   or cancel control). An assembly failure before any stage ran is
//   TaskOutcome::Failed (the manager logs "task execution failed" and sends
//   a failed result without a session id); once the reconciler has run it is
//   TaskOutcome::Ended. The runner logs its own step records and may use
//   JudgeRunEnd to pick them, so its log and the result always agree.
// - Everything in TaskHost is safe from any thread, and stays usable until
//   the runner returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/reconciler.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/tasks/task_record.h"

namespace worker::v1 {
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::worker::tasks {

// The identity of the dispatch that started a task; every result and status
// update of the task carries it. {0, ""} for a task that has none.
struct TaskDispatchIdentity {
  int64_t execution_epoch = 0;
  std::string dispatch_token;
  bool operator==(const TaskDispatchIdentity&) const = default;
};

using StatusMetadata = std::map<std::string, std::string>;

// What the manager lends a runner (and the tools, stores and callbacks the
// runner builds). Implemented by TaskManager.
class TaskHost {
 public:
  virtual ~TaskHost() = default;

  // The stored identity of the task, or {0, ""}. A duplicate dispatch of the
  // same epoch refreshes the token, so read it at each use; never cache it.
  virtual TaskDispatchIdentity DispatchIdentity(const std::string& task_id) const = 0;

  // Sends a TaskStatusUpdate stamped with the task's current identity, with
  // the latest batch-job telemetry of the run merged into `metadata` and
  // `stage_id` set to a non-empty stage name. A refusal of the outbound path
  // is logged and dropped.
  virtual void SendStatusUpdate(const std::string& task_id, const std::string& run_id,
                                const std::string& status, const std::string& stage_name,
                                const std::string& message, StatusMetadata metadata) = 0;

  // Sends a TaskResult stamped with the task's current identity. Runners
  // report the end of their task through TaskOutcome instead.
  virtual void SendTaskResult(const std::string& task_id, const std::string& run_id, bool success,
                              const std::string& error_text, const std::string& session_id) = 0;

  // The guard every side effect of a task passes: success for an expected
  // revision of 0; "execution envelope unavailable for task %s" when the
  // task is not running; "execution envelope revision changed: bound=%d
  // current=%d; reload envelope before side effect" when an envelope update
  // moved the task to another revision. Each check with a revision leaves an
  // audit record ("execution_envelope_revision_compare").
  virtual Status EnsureExecutionPlanRevision(const std::string& task_id,
                                             int64_t expected_revision) = 0;

  // The task's pause-request queue for its reconciler; null when the task
  // is not in the table.
  virtual std::shared_ptr<pipeline::PauseRequestQueue> TaskPauseRequests(
      const std::string& task_id) = 0;

  // Raises the task's pause epoch to `epoch` (never lowers it; nothing for
  // 0 or less or an unknown task), so a restarted task keeps refusing stale
  // pause and resume controls.
  virtual void SetTaskPauseEpoch(const std::string& task_id, int64_t epoch) = 0;

  // Makes the task's nudge queue (capacity kNudgeQueueCapacity) and, while
  // the task is in the table, stores it on the record so nudges reach it.
  // Call once, before the agent is built; register a NudgeHook over the
  // result. Never null.
  virtual std::shared_ptr<NudgeQueue> InstallNudgeQueue(const std::string& task_id) = 0;
};

// What the runner gets. Lives on the task thread for the runner's call.
struct TaskRunInput {
  const ::worker::v1::TaskDispatch& dispatch;
  std::string task_id;
  std::string run_id;  // the dispatch's run.run_id
  // The identity when the task started; later sends use the current one.
  TaskDispatchIdentity identity;
  TaskHost& host;
};

// How a run that reached the reconciler ended.
struct RunEnd {
  // Reconciler::Run's error, if any (a pause or cancel control gives an
  // error of kind ErrPipelinePaused or ErrPipelineCancelled).
  std::optional<Error> run_error{};
  // The error of the final save of a completed, failed or cancelled run, as
  // the store returned it (unwrapped).
  std::optional<Error> final_save_error{};
  // The agent session's id.
  std::string session_id{};
};

struct TaskOutcome {
  // Set for a task that ended before its reconciler ran.
  std::optional<Error> error{};
  // Set for a task whose reconciler ran.
  std::optional<RunEnd> run_end{};

  static TaskOutcome Failed(Error err) { return TaskOutcome{std::move(err), std::nullopt}; }
  static TaskOutcome Ended(RunEnd end) { return TaskOutcome{std::nullopt, std::move(end)}; }
};

using TaskRunner = std::function<TaskOutcome(const Context& task_ctx, TaskRunInput& input)>;

enum class RunVerdictKind { kSucceeded, kFailed, kStopped };

struct RunVerdict {
  RunVerdictKind kind = RunVerdictKind::kSucceeded;
  // kFailed: the result's error. A failed final save reads "persist final
  // pipeline state: <cause>", after the run error and a line feed when
  // there is one.
  std::optional<Error> error{};
  // kFailed: the run was stopped by a control but its final state could not
  // be saved, so the platform must hear of it.
  bool unsaved_stop = false;
};

// The one judgement of a run's end, shared by the runner's log and the
// manager's result: stopped (no result) for a pause or cancel control whose
// state was saved; failed for any other run error, for a failed final save,
// and for a stopped run whose final save failed (its state on disk no longer
// says it was cancelled, so staying silent would leave the platform waiting);
// succeeded otherwise.
RunVerdict JudgeRunEnd(const RunEnd& end);

}  // namespace korvanth::worker::tasks
