// What the reconciler shares with the stage agent's tools and with the
// worker: the stage control record through which the stage agent reports the
// stage's outcome, and the small interfaces the reconciler works through
// (stage executor, batch-job poller and syncer, hook executor, stage hook),
// whose implementations differ between the command-line run and the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/definition.h"
#include "pipeline/hpc_records.h"
#include "pipeline/run.h"
#include "pipeline/run_view.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::pipeline {

// The errors Run of the reconciler ends with; callers test for them with Is
// through any wrapping. A paused run's error reads "pipeline paused: <reason>".
inline constexpr ErrorKind ErrPipelinePaused{"pipeline paused"};
inline constexpr ErrorKind ErrPipelineCancelled{"pipeline cancelled"};

// The key batch jobs are tracked by: the stage's name, else its ID. (The run
// record's stage key, StageKey, prefers the ID.)
std::string HPCStageKey(const Stage& stage);

// A view of the run for the stage inputs and output checks: the fields are
// copied under the run's lock; stage_dirs reads the run's fixed directory
// fields, so the view must not outlive the run.
RunView ViewOfRun(const Run& run);

// What a hook run tells the reconciler. On every failure continue_ is false,
// pause is true and message carries the failure text; on success message is
// the hook's output.
struct HookResult {
  bool continue_ = false;  // the stage may go on
  bool pause = false;      // the run should pause
  std::string message{};
};

// The outcome a stage agent reports.
using StageCompletionStatus = std::string;
inline constexpr std::string_view kStageCompletionSuccess = "success";
inline constexpr std::string_view kStageCompletionFailed = "failed";

struct StageCompletion {
  bool called = false;
  std::string stage_name{};
  StageCompletionStatus status{};
  std::string message{};
  std::string output{};  // the output object as JSON text, or empty
};

// The record through which the stage-complete tool reports a stage's outcome
// to the reconciler. One per run, shared by the reconciler, the pipeline
// tools (on the agent's tool threads) and the worker's callbacks; every
// operation takes the record's mutex, so a switch made on one thread is seen
// at once on the others.
class StageControl {
 public:
  StageControl() = default;
  StageControl(const StageControl&) = delete;
  StageControl& operator=(const StageControl&) = delete;

  // Opens a stage: it becomes current and any earlier report is cleared.
  // The diagnosis switch stays as it is.
  void BeginStage(std::string_view stage_name);

  // Records the current stage's outcome; the caller has validated status
  // and output. While a diagnosis runs the report is dropped and success
  // returned. Fails with "no active stage" before any stage and with
  // "stage <name> already reported completion" on a second report.
  Status MarkCurrentStage(std::string_view status, std::string_view message,
                          std::string_view output);

  // A copy of the current report.
  StageCompletion Snapshot() const;
  // The name of the stage in progress, or empty.
  std::string CurrentStage() const;
  // True while a hook diagnosis runs.
  bool DiagnosisActive() const;

  // Switches diagnosis mode on (reports are accepted and dropped) and
  // returns the function that switches it off again. Call the function
  // exactly once, on every way out of the diagnosis.
  std::function<void()> DisableDuringDiagnosis();

 private:
  mutable std::mutex mu_;
  std::string current_stage_;
  StageCompletion completion_;
  bool disabled_ = false;
  bool diagnosing_ = false;
};

// An empty record: no stage in progress, nothing reported, diagnosis off.
std::shared_ptr<StageControl> NewStageControl();

// Runs the stage agent on a prompt until it ends. Called on the agent's own
// thread, which holds a shared reference to the executor for the whole call.
class StageExecutor {
 public:
  virtual ~StageExecutor() = default;
  // The agent's final text, or the error that ended it.
  virtual Result<std::string> Execute(const Context& ctx, const std::string& prompt) = 0;
};

// The run's batch jobs, as the worker's job tracker knows them. Stage
// arguments are HPCStageKey values.
class HPCPoller {
 public:
  virtual ~HPCPoller() = default;
  // The stage's jobs that are not terminal.
  virtual std::vector<HPCJobState> ActiveJobsForStage(std::string_view stage_key) = 0;
  // Every job of the run that is not terminal.
  virtual std::vector<HPCJobState> AllActiveJobs() = 0;
  // Cancels every job of the run.
  virtual Status CancelAll(const Context& ctx) = 0;
  // True when a terminal job of the stage has the normalised status "failed".
  virtual bool HasFailedJobsForStage(std::string_view stage_key) = 0;
};

// Optionally implemented by an HPCPoller (probed with dynamic_cast): called
// after the run's jobs were cancelled successfully.
class HPCJobCancellationFinalizer {
 public:
  virtual ~HPCJobCancellationFinalizer() = default;
  virtual void FinalizeAcceptedCancellations() = 0;
};

// Refreshes every tracked job from the scheduler.
class HPCSyncer {
 public:
  virtual ~HPCSyncer() = default;
  // The number of jobs that changed.
  virtual Result<int> SyncAll(const Context& ctx) = 0;
};

// Runs a stage's shell hook in place of the hook's own Execute (the worker
// runs hooks behind its review gate). Refusals are results, not errors.
class HookExecutor {
 public:
  virtual ~HookExecutor() = default;
  virtual Result<HookResult> ExecuteHook(const Context& ctx, const Stage& stage, Run& run,
                                         const ShellHook& hook) = 0;
};

// A step run before or after a stage's agent.
class StageHook {
 public:
  virtual ~StageHook() = default;
  virtual Result<HookResult> Execute(const Context& ctx, const Stage& stage, Run& run) = 0;
  virtual std::string Name() const = 0;
};

// Optionally implemented by a StateStore (probed with dynamic_cast): called
// before a stage is recorded as completed.
class StageCompletionPreparer {
 public:
  virtual ~StageCompletionPreparer() = default;
  virtual Status PrepareStageCompletion(Run& run, std::string_view stage_key) = 0;
};

// A request to pause (resume false) or resume a run, sent by another thread
// on the reconciler's pause-request queue. ack, when set, is called exactly
// once for an applied resume (with the save error or none) and never
// otherwise.
struct PauseRequest {
  std::string owner{};
  std::string coordination_id{};
  int64_t epoch = 0;
  bool resume = false;
  std::function<void(const Error*)> ack{};
};

}  // namespace korvanth::pipeline
