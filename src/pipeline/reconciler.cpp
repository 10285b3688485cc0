/*
 * Runs the pipeline as a state machine on the thread that calls Run. Loop takes in pause requests,
 * lets ReconcileOnce do one step for phase_, and blocks only while the phase stays at agent or
 * wait_hpc. The stage agent has a thread of its own and hands its result back through a one-slot
 * channel. The phase itself is not saved, so RebuildPhase derives it from the completed stages,
 * the active jobs and a deferred pause. Stage failures leave through DoPause and cancellation
 * through HandleCancellation; a completed stage or pipeline that cannot be saved stops the loop
 * through fatal_err_.
 */
#include "pipeline/reconciler.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/hooks.h"
#include "pipeline/prompt.h"
#include "pipeline/run_guard.h"
#include "util/text.h"

namespace korvanth::pipeline {

namespace tracing = core::tracing;

namespace {

// Stored as the pause reason by PauseAtStageBoundary; PausedError then puts it into the error that
// Run returns.
constexpr std::string_view kBoundaryPauseReason = "paused by control request at stage boundary";

// Stands in for a wait source that is absent.
class NeverReady final : public Waitable {
 public:
  // Lets Loop pass a fixed set of three sources to WaitAny, so the index it gets back means the
  // same whether or not an agent or a pause queue exists.
  bool Ready() const override { return false; }
  WatchToken Watch(std::shared_ptr<Waker>) const override { return WatchToken(); }
};

// Accepts a null span and leaves the pointer null, so closing twice does nothing. ReconcileWaitHPC
// needs this after a restart, when it closes a wait span that was not opened in this process.
void EndSpan(std::shared_ptr<tracing::Span>& span, const Error* err) {
  if (!span) return;
  tracing::DeferStatus(*span, err);
  span->End();
  span.reset();
}

// Same null handling as EndSpan, for callers that have a reason text rather than an Error.
void EndSpanWithError(std::shared_ptr<tracing::Span>& span, std::string_view text) {
  if (!span) return;
  span->SetStatus(tracing::kStatusError, text);
  span->End();
  span.reset();
}

// A context for clean-up work once the run's own context may have ended.
std::pair<Context, CancelFunc> FreshContext(const Context& ctx) {
  // WithoutCancel has to come first: a timeout put directly on a cancelled context would give one
  // that is already done, and the clean-up calls in HandleCancellation would have no time to run.
  return WithTimeout(WithoutCancel(ctx), kHPCCallTimeout);
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new phase is not named here. The
// text goes into logs and trace lines and is not what the run record stores; that is the sub-state
// given to SetPhase.
std::string_view StagePhaseName(StagePhase phase) {
  switch (phase) {
    case StagePhase::kIdle: return "idle";
    case StagePhase::kPreHook: return "pre_hook";
    case StagePhase::kAgent: return "agent";
    case StagePhase::kAgentDone: return "agent_done";
    case StagePhase::kWaitHPC: return "wait_hpc";
    case StagePhase::kPostHook: return "post_hook";
    case StagePhase::kStageDone: return "stage_done";
    case StagePhase::kPaused: return "paused";
    case StagePhase::kCompleted: return "completed";
    case StagePhase::kCancelled: return "cancelled";
  }
  return "unknown";
}

// This option and those below keep a copy of the argument in the closure and copy it again into
// the reconciler. The captures are const inside the lambda, so the same option can be applied to
// several reconcilers.
ReconcilerOption WithHPCPoller(std::shared_ptr<HPCPoller> poller) {
  return [poller = std::move(poller)](Reconciler& r) { r.hpc_poller_ = poller; };
}
ReconcilerOption WithHPCSyncer(std::shared_ptr<HPCSyncer> syncer) {
  return [syncer = std::move(syncer)](Reconciler& r) { r.hpc_syncer_ = syncer; };
}
ReconcilerOption WithHookExecutor(std::shared_ptr<HookExecutor> executor) {
  return [executor = std::move(executor)](Reconciler& r) { r.hook_executor_ = executor; };
}
ReconcilerOption WithPauseRequests(std::shared_ptr<PauseRequestQueue> requests) {
  return [requests = std::move(requests)](Reconciler& r) { r.pause_requests_ = requests; };
}
ReconcilerOption WithReconcilerReporter(ReconcilerReporter reporter) {
  return [reporter = std::move(reporter)](Reconciler& r) { r.reporter_ = reporter; };
}

// The run is marked started and saved before anything is built, so a store that cannot be written
// is found before a stage begins. Options are applied last, on an object that already has its
// control, config and logger.
Result<std::unique_ptr<Reconciler>> NewReconciler(const Pipeline& pipeline, StateStore* store,
                                                  Run* run,
                                                  std::shared_ptr<StageExecutor> executor,
                                                  std::shared_ptr<StageControl> control,
                                                  ReconcilerConfig config,
                                                  std::vector<ReconcilerOption> options) {
  run->Start();
  if (Status st = store->Save(run); !st) return Fail(Error::Wrap("save state", st.error()));
  // The default constructor is private and open to this friend function, which std::make_unique is
  // not.
  std::unique_ptr<Reconciler> r(new Reconciler());
  r->pipeline_ = &pipeline;
  r->store_ = store;
  r->run_ = run;
  r->executor_ = std::move(executor);
  r->control_ = control ? std::move(control) : NewStageControl();
  // Zero means "not set", so a caller cannot ask for a zero period, which would make Loop spin
  // instead of wait.
  if (config.hpc_sync_interval == Duration::zero()) {
    config.hpc_sync_interval = kDefaultHPCSyncInterval;
  }
  if (config.agent_tick_interval == Duration::zero()) {
    config.agent_tick_interval = kDefaultAgentTickInterval;
  }
  r->config_ = config;
  r->logger_ = util::logging::New("pipeline-reconciler");
  for (const ReconcilerOption& option : options) option(*r);
  return r;
}

// Joins in the body, before any member is destroyed, rather than leaving it to the jthread's own
// destructor, which runs when the members declared after it are already gone.
Reconciler::~Reconciler() { JoinAgent(); }

// Does nothing when no thread was started or it has been joined, so Run, ReconcileAgent and the
// destructor can all call it.
void Reconciler::JoinAgent() {
  if (agent_thread_.joinable()) agent_thread_.join();
}

// --- Small helpers ---

const Stage* Reconciler::CurrentStage() const {
  // Null once stage_idx_ is past the last stage. ReconcileIdle treats that as "all stages done";
  // the hook, agent and stage_done steps dereference the result unchecked, as they are entered
  // only with a stage selected.
  return stage_idx_ < pipeline_->stages.size() ? pipeline_->stages[stage_idx_].get() : nullptr;
}

std::string Reconciler::CurrentStageName() const {
  const Stage* stage = CurrentStage();
  return stage == nullptr ? "" : stage->name;
}

// Picks the first stage in pipeline order whose key is not recorded as completed, not the one
// after the last completed. With stages a, b, c and completed {a, c} it returns 1; with all three
// completed it returns 3, the stage count.
size_t Reconciler::FindNextStageIdx() const {
  RunGuard lock(*run_);
  const auto& done = run_->completed_stages;
  for (size_t i = 0; i < pipeline_->stages.size(); ++i) {
    if (std::find(done.begin(), done.end(), StageKey(*pipeline_->stages[i])) == done.end()) {
      return i;
    }
  }
  return pipeline_->stages.size();
}

// Changes memory only. A caller that wants the new sub-state to survive a restart must call
// Persist afterwards.
void Reconciler::SetPhase(StagePhase phase, std::string_view sub_state) {
  phase_ = phase;
  run_->SetSubState(sub_state);
}

// For saves whose loss the run can bear: a failure is logged and the run goes on, and a later save
// writes the record again. Steps that must not go on unsaved call store_->Save themselves and act
// on the status.
void Reconciler::Persist() {
  if (Status st = store_->Save(run_); !st) {
    logger_->Warnw("failed to save state", "error", st.error().message(), "phase",
                   std::string(StagePhaseName(phase_)));
  }
}

// The reporter gets the line even when appending it to the log failed.
void Reconciler::Tracef(std::string line) {
  if (Status st = store_->AppendLog(line); !st) {
    logger_->Warnw("failed to append log", "error", st.error().message());
  }
  if (reporter_) reporter_(line);
}

// Reads the reason back from the run, so the pause must have been recorded there first.
// ErrPipelinePaused is attached as a cause, which lets callers test for the kind instead of the
// text.
Status Reconciler::PausedError() const {
  std::string reason;
  {
    // The reason is copied inside this scope, so the lock is not held while the error is built.
    RunGuard lock(*run_);
    reason = run_->pause_reason;
  }
  return Fail(Error::WithCauses(fmt::format("{}: {}", ErrPipelinePaused.text, reason),
                                {Error(ErrPipelinePaused)}));
}

// Needs both the poller and the syncer: without a syncer nothing here would refresh the job
// states, and the wait might not end.
bool Reconciler::ShouldWaitForHPC(const Stage& stage) const {
  return hpc_poller_ && hpc_syncer_ && !hpc_poller_->ActiveJobsForStage(HPCStageKey(stage)).empty();
}

Duration Reconciler::TickInterval() const {
  // With no active job there is nothing to sync, and the agent's result wakes the wait by itself,
  // so this tick is only a fallback. The smaller period wins: the defaults of 5 s and 30 s give 5
  // s, while a sync interval of 60 s would give 30 s.
  if (phase_ == StagePhase::kAgent && (!hpc_poller_ || hpc_poller_->AllActiveJobs().empty())) {
    return std::min(config_.hpc_sync_interval, config_.agent_tick_interval);
  }
  return config_.hpc_sync_interval;
}

// Drops the agent span without ending it, so a caller with an open span must end it first, as
// ReconcileAgentDone does.
void Reconciler::ResetAgentState() {
  agent_done_.reset();
  agent_result_.reset();
  agent_active_ = false;
  agent_span_.reset();
}

// Closes the child spans before the stage span that contains them. Spans that are not open are
// skipped, so this can be called from any phase. Clearing stage_ctx_ keeps later spans from being
// attached to an ended stage.
void Reconciler::CloseStageSpansOnError(std::string_view text) {
  EndSpanWithError(hpc_wait_span_, text);
  EndSpanWithError(agent_span_, text);
  if (stage_span_) {
    stage_span_->RecordError(Error(std::string(text)));
    EndSpanWithError(stage_span_, text);
  }
  stage_ctx_.reset();
}

// --- The loop ---

Status Reconciler::Run(const Context& parent) {
  auto [ctx, span] = tracing::Start(
      parent, "pipeline.reconcile",
      tracing::WithAttributes({tracing::String("pipeline.name", pipeline_->name),
                               tracing::String("pipeline.run_id", run_->id),
                               tracing::IntVal("pipeline.stage_count",
                                               static_cast<int64_t>(pipeline_->stages.size()))}));
  // Kept for work started later: stage and agent contexts derive from it, which is how cancelling
  // the run reaches a running agent.
  run_ctx_ = ctx;
  Status result = Loop(ctx);
  // The agent's context ends with the run's, so a cancelled agent ends soon;
  // nothing it uses may go away before it has.
  JoinAgent();
  tracing::DeferStatus(*span, result ? nullptr : &result.error());
  span->End();
  return result;
}

Status Reconciler::Loop(const Context& ctx) {
  RebuildPhase();
  const std::string start_phase(StagePhaseName(phase_));
  logger_->Infow("reconciler started", "pipeline", pipeline_->name, "run_id", run_->id,
                 "start_phase", start_phase, "stages",
                 static_cast<int64_t>(pipeline_->stages.size()));
  Tracef(fmt::format("[Pipeline: {}] reconciler started (phase={})", pipeline_->name,
                     start_phase));
  static const NeverReady kNever;
  while (true) {
    // Requests are taken in before the step, so one that arrived while the last stage step was
    // running is seen before the next stage can start.
    CapturePauseRequests();
    const StagePhase before = phase_;
    const Pass pass = ReconcileOnce(ctx);
    // Checked ahead of the step's own result, because a step cut short by cancellation may come
    // back as a failure or a pause. The run is then cancelled rather than left paused.
    if (ctx.IsDone()) return HandleCancellation(ctx);
    if (pass == Pass::kStop) return fatal_err_ ? Status(Fail(*fatal_err_)) : Status();
    if (pass == Pass::kPaused) return PausedError();
    // Waits only when the step left the phase unchanged at agent or wait_hpc. Any other outcome
    // has more work ready, such as agent turning into agent_done, and is taken up at once.
    if (phase_ != before || (phase_ != StagePhase::kAgent && phase_ != StagePhase::kWaitHPC)) {
      continue;
    }
    const auto deadline = SteadyClock::now() + TickInterval();
    const Waitable* agent = &kNever;
    // Watched only until the result has been received. After that the channel stays set as a
    // marker for ReconcileAgent but has nothing more to deliver.
    if (agent_active_ && agent_done_) agent = agent_done_.get();
    const Waitable* pauses = &kNever;
    if (pause_requests_) pauses = pause_requests_.get();
    // The order in this list fixes the case numbers below: 0 is cancellation, 1 the agent, 2 the
    // pause queue. No value means that the deadline passed.
    const auto ready = WaitAny({&ctx.Done(), agent, pauses}, deadline);
    if (!ready) continue;  // a tick
    switch (*ready) {
      case 0:
        return HandleCancellation(ctx);
      case 1:
        if (auto got = agent_done_->TryRecv(); got.ok()) {
          // agent_done_ is left in place on purpose: set together with agent_active_ false, it
          // tells ReconcileAgent that the agent has finished. Resetting it here would start the
          // agent a second time.
          agent_result_ = std::move(*got.value);
          agent_active_ = false;
        }
        break;
      default:
        if (auto got = pause_requests_->TryRecv(); got.ok()) {
          ApplyPauseRequest(std::move(*got.value));
        } else if (got.status == RecvStatus::kClosed) {
          pause_requests_.reset();  // a closed queue would wake us forever
        }
        break;
    }
  }
}

Reconciler::Pass Reconciler::ReconcileOnce(const Context& ctx) {
  // A pause takes effect only in idle, between stages; in other phases it stays pending. This test
  // comes before ReconcileIdle, so a pause pending after the last stage is honoured before the run
  // is recorded as completed.
  if (pause_requested_ && phase_ == StagePhase::kIdle) return PauseAtStageBoundary();
  // Runs on each step and not just on ticks, so the phase handlers below look at job states that
  // were refreshed moments before.
  if (hpc_syncer_) RunBackgroundSync(ctx);
  switch (phase_) {
    case StagePhase::kIdle: return ReconcileIdle(ctx);
    case StagePhase::kPreHook: return ReconcileHook(ctx, true);
    case StagePhase::kAgent: return ReconcileAgent();
    case StagePhase::kAgentDone: return ReconcileAgentDone();
    case StagePhase::kWaitHPC: return ReconcileWaitHPC();
    case StagePhase::kPostHook: return ReconcileHook(ctx, false);
    case StagePhase::kStageDone: return ReconcileStageDone();
    case StagePhase::kCompleted:
    case StagePhase::kCancelled: return Pass::kStop;
    case StagePhase::kPaused: break;
  }
  return Pass::kPaused;
}

// Chooses between three starts: wait_hpc when jobs are still active, paused when a deferred pause
// has no jobs left to wait for, and idle otherwise. Starting from idle runs the current stage
// again from its inputs and pre-hook, even if it had got further before the restart.
void Reconciler::RebuildPhase() {
  stage_idx_ = FindNextStageIdx();
  const Stage* stage = CurrentStage();
  if (stage == nullptr) {
    phase_ = StagePhase::kIdle;
    return;
  }
  control_->BeginStage(stage->name);
  // Both values are read before Resume is called on the run, so that the deferred pause can be
  // recorded again after it.
  const std::string deferred_reason = run_->DeferredPauseReason();
  const PauseKind deferred_kind = run_->DeferredPauseKind();
  size_t active = 0;
  if (hpc_poller_) {
    // A deferred pause waits for the jobs of all stages, as in DoPause and ReconcileWaitHPC.
    // Without one, only this stage's jobs decide whether there is something to wait for.
    active = deferred_reason.empty() ? hpc_poller_->ActiveJobsForStage(HPCStageKey(*stage)).size()
                                     : hpc_poller_->AllActiveJobs().size();
  }
  if (active > 0) {
    run_->SetCurrentStage(StageKey(*stage));
    run_->Resume();
    if (!deferred_reason.empty()) run_->DeferPause(deferred_kind, deferred_reason);
    SetPhase(StagePhase::kWaitHPC, kSubStateWaitHPC);
    Persist();
    Tracef(fmt::format("[Stage: {}] resuming into wait_hpc after restart", stage->name));
    if (hpc_syncer_) {
      // A first sync brings in what happened to the jobs while no reconciler ran. A failure is
      // only logged, since Loop syncs again on its first step.
      auto [sync_ctx, cancel] = FreshContext(run_ctx_);
      Result<int> changed = hpc_syncer_->SyncAll(sync_ctx);
      cancel();
      if (!changed) {
        logger_->Warnw("initial hpc sync after restart failed", "error", changed.error().message());
      } else if (*changed > 0) {
        Persist();
      }
    }
    return;
  }
  if (!deferred_reason.empty()) {
    run_->PauseWithKind(deferred_kind, deferred_reason);
    phase_ = StagePhase::kPaused;
    Persist();
    return;
  }
  run_->Resume();
  phase_ = StagePhase::kIdle;
}

// --- Phases ---

Reconciler::Pass Reconciler::ReconcileIdle(const Context& ctx) {
  // Prevents a new stage from starting on an ended context. Loop sees the same ended context after
  // this step and goes on to cancel the run.
  if (auto err = ctx.Err()) {
    return DoPause(kPauseSystemError, fmt::format("context cancelled: {}", err->message()));
  }
  stage_idx_ = FindNextStageIdx();
  const Stage* stage = CurrentStage();
  if (stage == nullptr) return DoComplete();
  // The previous stage's channel and result must be gone before the agent phase, or ReconcileAgent
  // would take them for this stage's.
  ResetAgentState();
  control_->BeginStage(stage->name);
  run_->SetCurrentStage(StageKey(*stage));
  auto [stage_ctx, span] = tracing::Start(
      run_ctx_, "pipeline.stage",
      tracing::WithAttributes({tracing::String("pipeline.name", pipeline_->name),
                               tracing::String("pipeline.run_id", run_->id),
                               tracing::String("stage.name", stage->name),
                               tracing::IntVal("stage.index", static_cast<int64_t>(stage_idx_)),
                               tracing::Bool("stage.has_pre_hook", stage->pre_exec != nullptr),
                               tracing::Bool("stage.has_post_hook", stage->post_exec != nullptr)}));
  stage_ctx_ = stage_ctx;
  stage_span_ = span;
  if (Status st = PrepareStageInputs(stage_ctx, *stage); !st) {
    // Not a failure of the stage: Loop tests the context right after this step and handles the
    // cancellation.
    if (ctx.IsDone()) return Pass::kContinue;
    return DoPause(kPauseStageFailed,
                   fmt::format("prepare upstream inputs: {}", st.error().message()));
  }
  if (stage->pre_exec) {
    SetPhase(StagePhase::kPreHook, kSubStatePreReview);
  } else {
    SetPhase(StagePhase::kAgent, kSubStateExecuting);
  }
  Persist();
  return Pass::kContinue;
}

Status Reconciler::PrepareStageInputs(const Context& ctx, const Stage& stage) {
  // Stays empty when the store cannot write run files; the preparation is then called without a
  // writer.
  WriteRunFileFunc write;
  if (auto* writer = dynamic_cast<RunFileWriter*>(store_)) {
    write = [writer](std::string_view path, std::string_view data, mode_t mode) {
      return writer->WriteRunFile(std::string(path), data, mode);
    };
  }
  const RunView view = ViewOfRun(*run_);
  // The namespace is needed because the member of the same name hides the free function.
  return pipeline::PrepareStageInputs(ctx, *pipeline_, view, stage, run_->StageInputsFile(&stage),
                                      write, stage_input_hasher_);
}

// Serves both hook phases; pre selects the hook, its names and the phase that follows. The hook
// runs on this thread, so pause requests wait in the queue until it returns.
Reconciler::Pass Reconciler::ReconcileHook(const Context& ctx, bool pre) {
  const Stage* stage = CurrentStage();
  const std::string_view type = pre ? "pre_exec" : "post_exec";
  const std::shared_ptr<ShellHook>& hook = pre ? stage->pre_exec : stage->post_exec;
  auto advance = [&] {
    if (pre) {
      SetPhase(StagePhase::kAgent, kSubStateExecuting);
    } else {
      SetPhase(StagePhase::kStageDone, "");
    }
    Persist();
    return Pass::kContinue;
  };
  if (!hook) return advance();
  auto [hook_ctx, span] = tracing::Start(
      stage_ctx_.value_or(ctx), pre ? "pipeline.stage.pre_hook" : "pipeline.stage.post_hook",
      tracing::WithAttributes(
          {tracing::String("stage.name", stage->name), tracing::String("hook.type", std::string(type))}));
  ShellStageHook shell(hook);
  Result<HookResult> result = ExecuteHookWithAIFallback(hook_ctx, *stage, shell, type);
  // A hook that could not be run arrives here as an error, while one that ran and said stop comes
  // back as a result with continue_ false. Both pause the run, but only the first gets the
  // "pre_exec failed: " or "post_exec failed: " prefix.
  if (!result) {
    span->RecordError(result.error());
    span->SetStatus(tracing::kStatusError, result.error().message());
    span->End();
    return DoPause(kPauseStageFailed,
                   fmt::format("{} failed: {}", type, result.error().message()));
  }
  if (!result->continue_) {
    span->SetStatus(tracing::kStatusError, result->message);
    span->End();
    return DoPause(kPauseStageFailed, result->message);
  }
  span->SetStatus(tracing::kStatusOK, "");
  span->End();
  return advance();
}

// Entered repeatedly during the agent phase, with three cases: still running, so keep waiting;
// channel present but no longer active, so the result is in and the phase moves on; no channel, so
// start the agent.
Reconciler::Pass Reconciler::ReconcileAgent() {
  if (agent_active_) return Pass::kContinue;
  if (agent_done_) {
    SetPhase(StagePhase::kAgentDone, kSubStateExecuting);
    Persist();
    return Pass::kContinue;
  }
  const Stage* stage = CurrentStage();
  std::string prompt = BuildStagePrompt(*stage);
  // Capacity one is enough for the single result and lets the thread finish even if nobody
  // receives any more, as after a cancellation.
  agent_done_ = Channel<AgentResult>::Make(1);
  agent_active_ = true;
  Tracef(fmt::format("[Stage: {}] agent execution started", stage->name));
  auto [agent_ctx, span] = tracing::Start(
      stage_ctx_.value_or(run_ctx_), "pipeline.stage.agent",
      tracing::WithAttributes({tracing::String("stage.name", stage->name)}));
  agent_span_ = span;
  // Assigning to a joinable jthread would also stop and join it; doing it here keeps the wait
  // explicit and short.
  JoinAgent();  // the previous stage's agent has delivered already
  // The thread owns shares of everything it touches: it never reaches back
  // into the reconciler.
  agent_thread_ = std::jthread([executor = executor_, done = agent_done_, agent_ctx,
                                prompt = std::move(prompt)] {
    Result<std::string> out = executor->Execute(agent_ctx, prompt);
    AgentResult result;
    if (out) {
      result.output = std::move(*out);
    } else {
      result.err = out.error();
    }
    // One slot, one delivery: never blocks.
    (void)done->TrySend(std::move(result));
  });
  return Pass::kContinue;
}

// An agent that ran without error has not yet succeeded: the stage counts as done only if it
// reported success through the control. A missing, failed or unknown report pauses the run.
Reconciler::Pass Reconciler::ReconcileAgentDone() {
  const Stage* stage = CurrentStage();
  AgentResult result = agent_result_.value_or(AgentResult{});
  // Must come before ResetAgentState, which would drop the span without ending it.
  if (agent_span_) EndSpan(agent_span_, result.err ? &*result.err : nullptr);
  ResetAgentState();
  if (result.err) return DoPause(kPauseStageFailed, result.err->message());
  const StageCompletion completion = control_->Snapshot();
  if (!completion.called) {
    return DoPause(kPauseStageFailed, "stage did not call pipeline_stage_complete");
  }
  if (completion.status == kStageCompletionFailed) {
    std::string message = TrimSpace(completion.message);
    return DoPause(kPauseStageFailed, message.empty() ? "stage marked as failed" : message);
  }
  if (completion.status != kStageCompletionSuccess) {
    return DoPause(kPauseStageFailed,
                   fmt::format("unknown stage completion status: {}", completion.status));
  }
  // Blank output is not stored, so an entry already recorded for this stage is kept.
  if (std::string output = TrimSpace(completion.output); !output.empty()) {
    RunGuard lock(*run_);
    run_->stage_outputs[StageKey(*stage)] = output;
  }
  // Waiting for jobs comes before the post-hook, so the hook starts only after the stage's jobs
  // have ended; ReconcileWaitHPC makes the same choice between post-hook and stage_done
  // afterwards.
  if (ShouldWaitForHPC(*stage)) {
    const size_t active = hpc_poller_->ActiveJobsForStage(HPCStageKey(*stage)).size();
    auto [wait_ctx, span] = tracing::Start(
        stage_ctx_.value_or(run_ctx_), "pipeline.stage.wait_hpc",
        tracing::WithAttributes({tracing::String("stage.name", stage->name),
                                 tracing::IntVal("active_jobs", static_cast<int64_t>(active))}));
    hpc_wait_span_ = span;
    SetPhase(StagePhase::kWaitHPC, kSubStateWaitHPC);
    Tracef(fmt::format("[Stage: {}] entering wait_hpc (active jobs={})", stage->name, active));
  } else if (stage->post_exec) {
    SetPhase(StagePhase::kPostHook, kSubStatePostReview);
  } else {
    SetPhase(StagePhase::kStageDone, "");
  }
  Persist();
  return Pass::kContinue;
}

Reconciler::Pass Reconciler::ReconcileWaitHPC() {
  const Stage* stage = CurrentStage();
  const std::string deferred = run_->DeferredPauseReason();
  // With a pause deferred, the stage must not advance. The step waits until no job of any stage is
  // active and then calls DoPause again, which this time finds nothing to wait for and pauses.
  if (!deferred.empty()) {
    if (hpc_poller_ && !hpc_poller_->AllActiveJobs().empty()) return Pass::kContinue;
    return DoPause(kPauseStageFailed, deferred);
  }
  const std::string key = HPCStageKey(*stage);
  if (hpc_poller_ && !hpc_poller_->ActiveJobsForStage(key).empty()) return Pass::kContinue;
  // Looked at only once no job of the stage is active, so one failed job does not end the wait
  // while others still run.
  const bool failed = hpc_poller_ && hpc_poller_->HasFailedJobsForStage(key);
  if (failed) {
    EndSpanWithError(hpc_wait_span_, "hpc jobs failed");
    return DoPause(kPauseStageFailed, "one or more HPC jobs for this stage failed");
  }
  EndSpan(hpc_wait_span_, nullptr);
  Tracef(fmt::format("[Stage: {}] all HPC jobs terminal, advancing", stage->name));
  if (stage->post_exec) {
    SetPhase(StagePhase::kPostHook, kSubStatePostReview);
  } else {
    SetPhase(StagePhase::kStageDone, "");
  }
  Persist();
  return Pass::kContinue;
}

Reconciler::Pass Reconciler::ReconcileStageDone() {
  const Stage* stage = CurrentStage();
  const std::string key = StageKey(*stage);
  // An optional ability of the store. It runs before the stage is marked as completed, so a
  // failure here pauses the run with the stage still to be done.
  if (auto* preparer = dynamic_cast<StageCompletionPreparer*>(store_)) {
    if (Status st = preparer->PrepareStageCompletion(*run_, key); !st) {
      return DoPause(kPauseStageFailed,
                     fmt::format("finalize stage output: {}", st.error().message()));
    }
  }
  // Going on after a failed save would start the next stage while the stored record still lacks
  // this one, and a restart would run it again. The loop stops with an error instead.
  if (Status st = CompleteStageAndPersist(key); !st) {
    fatal_err_ = Error::Wrap("persist completed stage", st.error());
    logger_->Errorw("failed to persist completed stage", "stage", stage->name, "error",
                    st.error().message());
    CloseStageSpansOnError(fatal_err_->message());
    return Pass::kStop;
  }
  EndSpan(stage_span_, nullptr);
  stage_ctx_.reset();
  // stage_idx_ counts from zero, so the second of four stages gives "2/4".
  const std::string progress =
      fmt::format("{}/{}", stage_idx_ + 1, pipeline_->stages.size());
  logger_->Infow("stage completed", "stage", stage->name, "progress", progress);
  Tracef(fmt::format("[Stage: {}] completed ({})", stage->name, progress));
  // Set directly rather than through SetPhase, because CompleteStageAndPersist has already cleared
  // the sub-state and saved it.
  phase_ = StagePhase::kIdle;
  return Pass::kContinue;
}

// Copies the three fields, changes them, saves, and puts the copies back if the save fails, so
// memory does not claim a completion that the store lacks. The lock is released before Save and
// taken again for the rollback.
Status Reconciler::CompleteStageAndPersist(const std::string& key) {
  std::vector<std::string> completed;
  std::string current, sub_state;
  {
    RunGuard lock(*run_);
    completed = run_->completed_stages;
    current = run_->current_stage;
    sub_state = run_->stage_sub_state;
    run_->completed_stages.push_back(key);
    run_->current_stage.clear();
    run_->stage_sub_state.clear();
  }
  Status st = store_->Save(run_);
  if (!st) {
    RunGuard lock(*run_);
    run_->completed_stages = std::move(completed);
    run_->current_stage = std::move(current);
    run_->stage_sub_state = std::move(sub_state);
  }
  return st;
}

// Works like CompleteStageAndPersist. The manifest is not changed here but is copied and restored
// as well, so a failed save leaves it as it was before.
Status Reconciler::CompletePipelineAndPersist() {
  RunStatus status;
  std::optional<Time> completed_at;
  std::string manifest;
  {
    RunGuard lock(*run_);
    status = run_->status;
    completed_at = run_->completed_at;
    manifest = run_->run_output_manifest;
    run_->status = kRunCompleted;
    run_->completed_at = Time::Now();
  }
  Status st = store_->Save(run_);
  if (!st) {
    RunGuard lock(*run_);
    run_->status = std::move(status);
    run_->completed_at = completed_at;
    run_->run_output_manifest = std::move(manifest);
  }
  return st;
}

// Success and failure both return kStop; Loop tells them apart by fatal_err_, which is set only
// when the save failed.
Reconciler::Pass Reconciler::DoComplete() {
  if (Status st = CompletePipelineAndPersist(); !st) {
    fatal_err_ = Error::Wrap("persist completed pipeline", st.error());
    logger_->Errorw("failed to persist completed pipeline", "pipeline", pipeline_->name, "error",
                    st.error().message());
    return Pass::kStop;
  }
  phase_ = StagePhase::kCompleted;
  logger_->Infow("pipeline completed", "pipeline", pipeline_->name, "run_id", run_->id);
  Tracef(fmt::format("[Pipeline: {}] completed", pipeline_->name));
  return Pass::kStop;
}

// Pauses at once, or defers while any job is active. The deferred form records the reason, moves
// to wait_hpc and returns kContinue, so syncing goes on; ReconcileWaitHPC calls back here when the
// jobs have ended. The stage span stays open until that second call.
Reconciler::Pass Reconciler::DoPause(std::string_view kind, std::string_view reason) {
  const std::string stage = CurrentStageName();
  if (hpc_poller_ && hpc_syncer_ && !hpc_poller_->AllActiveJobs().empty()) {
    run_->DeferPause(kind, reason);
    SetPhase(StagePhase::kWaitHPC, kSubStateWaitHPC);
    Persist();
    logger_->Infow("pipeline pause deferred until HPC jobs are terminal", "stage", stage,
                   "reason", std::string(reason));
    Tracef(fmt::format("[Stage: {}] pause deferred while HPC jobs remain active: {}", stage,
                       reason));
    return Pass::kContinue;
  }
  run_->PauseWithKind(kind, reason);
  // Saved before phase_ changes and before the pause is reported, so Run does not return a paused
  // error for a pause that was not stored.
  if (Status st = store_->Save(run_); !st) {
    fatal_err_ = Error::Wrap("persist paused state", st.error());
    logger_->Errorw("failed to persist paused state", "stage", stage, "reason",
                    std::string(reason), "error", st.error().message());
    CloseStageSpansOnError(fatal_err_->message());
    return Pass::kStop;
  }
  phase_ = StagePhase::kPaused;
  logger_->Errorw("pipeline paused", "stage", stage, "reason", std::string(reason));
  Tracef(fmt::format("[Stage: {}] paused: {}", stage, reason));
  CloseStageSpansOnError(reason);
  return Pass::kPaused;
}

Status Reconciler::HandleCancellation(const Context& ctx) {
  const std::string stage = CurrentStageName();
  const std::string reason = stage.empty()
                                 ? std::string("pipeline cancelled")
                                 : fmt::format("pipeline cancelled during stage {}", stage);
  if (hpc_poller_) {
    // The run's context has already ended here, so both batch calls below need a fresh one.
    auto [cancel_ctx, cancel] = FreshContext(ctx);
    Status cancelled = hpc_poller_->CancelAll(cancel_ctx);
    cancel();
    if (!cancelled) {
      const std::string what =
          stage.empty() ? std::string("user requested pipeline cancellation")
                        : fmt::format("user requested pipeline cancellation during stage {}", stage);
      const std::string message =
          fmt::format("{}, but HPC cancellation failed: {}; active HPC jobs may still be running",
                      what, cancelled.error().message());
      // Recorded as a pause, not as cancelled, because jobs may still be running and a cancelled
      // run would hide that.
      run_->PauseWithKind(kPauseCancellationCleanupFailed, message);
      Persist();
      phase_ = StagePhase::kPaused;
      Tracef(fmt::format("[Pipeline: {}] cancellation paused: {}", pipeline_->name, message));
      CloseStageSpansOnError(message);
      const Error paused = Error::WithCauses(
          fmt::format("{}: {}", ErrPipelinePaused.text, message), {Error(ErrPipelinePaused)});
      // Carries both errors as causes, so a caller can recognise the pause and still get at the
      // reason the cancellation failed.
      return Fail(Error::WithCauses(paused.message() + "\n" + cancelled.error().message(),
                                    {paused, cancelled.error()}));
    }
    if (hpc_syncer_) {
      auto [sync_ctx, cancel_sync] = FreshContext(ctx);
      Result<int> synced = hpc_syncer_->SyncAll(sync_ctx);
      cancel_sync();
      if (!synced) {
        logger_->Warnw("final hpc sync after cancellation failed", "error",
                       synced.error().message());
      }
    }
    // Runs after the last sync, and also when that sync failed.
    if (auto* finalizer = dynamic_cast<HPCJobCancellationFinalizer*>(hpc_poller_.get())) {
      finalizer->FinalizeAcceptedCancellations();
    }
  }
  run_->Cancel(reason);
  Persist();
  phase_ = StagePhase::kCancelled;
  Tracef(fmt::format("[Pipeline: {}] cancelled: {}", pipeline_->name, reason));
  CloseStageSpansOnError(reason);
  return Fail(ErrPipelineCancelled);
}

// Requires hpc_syncer_, which ReconcileOnce checks. The timeout derives from the run's context,
// unlike in FreshContext, so cancelling the run also ends a sync in progress. A failure is only
// logged, as the next step tries again.
void Reconciler::RunBackgroundSync(const Context& ctx) {
  if (!hpc_poller_ || hpc_poller_->AllActiveJobs().empty()) return;
  auto [timed, cancel] = WithTimeout(ctx, kHPCCallTimeout);
  auto [sync_ctx, span] = tracing::Start(timed, "pipeline.hpc_sync");
  Result<int> changed = hpc_syncer_->SyncAll(sync_ctx);
  cancel();
  if (!changed) {
    span->RecordError(changed.error());
    span->SetStatus(tracing::kStatusError, changed.error().message());
    span->End();
    logger_->Warnw("hpc background sync failed", "error", changed.error().message());
    return;
  }
  span->SetAttributes({tracing::IntVal("changed", *changed)});
  span->SetStatus(tracing::kStatusOK, "");
  span->End();
  // A sync that changed nothing does not write the record, which saves a write on each quiet tick.
  if (*changed > 0) Persist();
}

// --- Pause requests ---

void Reconciler::CapturePauseRequests() {
  // Drains the queue rather than taking one request, so a pause followed by its resume is settled
  // before a step is taken. A closed queue is dropped, which also removes it from the wait in
  // Loop.
  while (pause_requests_) {
    auto got = pause_requests_->TryRecv();
    if (got.status == RecvStatus::kClosed) {
      pause_requests_.reset();
      return;
    }
    if (!got.ok()) return;
    ApplyPauseRequest(std::move(*got.value));
  }
}

// Epochs order the requests. With a pause of epoch 5 pending, another pause of epoch 4 or 5 is
// ignored and one of epoch 6 replaces it; a resume of epoch 4 is ignored, while 5 or higher clears
// it. At equal epochs the resume therefore wins.
void Reconciler::ApplyPauseRequest(PauseRequest request) {
  if (!request.resume) {
    if (pause_requested_ && pause_request_ && pause_request_->epoch >= request.epoch) return;
    run_->RecordPauseControl(request.owner, request.coordination_id, request.epoch);
    pause_requested_ = true;
    pause_request_ = std::move(request);
    Persist();
    return;
  }
  if (pause_requested_ && pause_request_ && pause_request_->epoch > request.epoch) return;
  // Copies of the pending request and of the run's pause fields, used to undo the resume if it
  // cannot be saved.
  const bool requested = pause_requested_;
  const std::optional<PauseRequest> pending = pause_request_;
  std::string owner, coordination_id;
  int64_t coordination_epoch = 0, control_epoch = 0;
  {
    RunGuard lock(*run_);
    owner = run_->pause_owner;
    coordination_id = run_->pause_coordination_id;
    coordination_epoch = run_->pause_coordination_epoch;
    control_epoch = run_->pause_control_epoch;
  }
  run_->ClearPauseControl(request.owner, request.coordination_id, request.epoch);
  if (Status st = store_->Save(run_); !st) {
    pause_requested_ = requested;
    pause_request_ = pending;
    {
      RunGuard lock(*run_);
      run_->pause_owner = std::move(owner);
      run_->pause_coordination_id = std::move(coordination_id);
      run_->pause_coordination_epoch = coordination_epoch;
      run_->pause_control_epoch = control_epoch;
    }
    // The pointer refers to a local status, so the callback must copy whatever it wants to keep.
    // It is called only after the old state is back in place.
    if (request.ack) request.ack(&st.error());
    return;
  }
  pause_requested_ = false;
  pause_request_.reset();
  if (request.ack) request.ack(nullptr);
}

Reconciler::Pass Reconciler::PauseAtStageBoundary() {
  // Looks at the queue once more just before pausing: a resume that has arrived meanwhile clears
  // the request, and the loop goes on to the next stage.
  CapturePauseRequests();
  if (!pause_requested_ || !pause_request_) return Pass::kContinue;
  run_->PauseWithCoordination(kBoundaryPauseReason, pause_request_->owner,
                              pause_request_->coordination_id, pause_request_->epoch);
  Persist();
  phase_ = StagePhase::kPaused;
  Tracef(fmt::format("[Pipeline: {}] paused at stage boundary", pipeline_->name));
  return Pass::kPaused;
}

// --- Hooks and prompts ---

std::string Reconciler::BuildStagePrompt(const Stage& stage) const {
  // Qualified for the same reason as in PrepareStageInputs: the unqualified name would find this
  // member.
  return pipeline::BuildStagePrompt(*pipeline_, stage, *run_);
}

Result<HookResult> Reconciler::ExecuteHookWithAIFallback(const Context& ctx, const Stage& stage,
                                                         StageHook& hook,
                                                         std::string_view hook_type) {
  auto* shell = dynamic_cast<ShellStageHook*>(&hook);
  // Used for both the first try and the retry, so the two take the same path: the hook executor
  // for a shell hook when one is set, the hook itself otherwise.
  auto run_once = [&]() -> Result<HookResult> {
    if (shell != nullptr && hook_executor_) {
      return hook_executor_->ExecuteHook(ctx, stage, *run_, shell->hook());
    }
    return hook.Execute(ctx, stage, *run_);
  };
  // An error in running the hook is returned as it is; diagnosis is meant for a hook that ran and
  // refused to continue.
  KV_ASSIGN_OR_RETURN(HookResult first, run_once());
  if (first.continue_) return first;
  if (shell != nullptr && shell->hook().immutable) {
    return HookResult{.continue_ = false, .pause = true, .message = first.message};
  }
  Tracef(fmt::format("[Stage: {}] {} failed, invoking AI diagnosis", stage.name, hook_type));
  const std::string prompt =
      BuildHookFailurePrompt(*pipeline_, stage, *run_, hook_type, hook, first.message);
  // The diagnosis uses the same executor as the stage agent, so its reports must not count as the
  // stage's own. restore is called before the result is examined, so that it also runs when the
  // diagnosis failed.
  std::function<void()> restore = control_->DisableDuringDiagnosis();
  auto [diag_ctx, span] = tracing::Start(
      ctx, "pipeline.hook.ai_diagnosis",
      tracing::WithAttributes({tracing::String("stage.name", stage.name),
                               tracing::String("hook.type", std::string(hook_type))}));
  Result<std::string> diagnosis = executor_->Execute(diag_ctx, prompt);
  tracing::DeferStatus(*span, diagnosis ? nullptr : &diagnosis.error());
  span->End();
  restore();
  if (!diagnosis) {
    // Returned as a result, not as an error, and the message keeps the hook's first failure next
    // to that of the diagnosis.
    return HookResult{.continue_ = false,
                      .pause = true,
                      .message = fmt::format("AI diagnosis also failed: {}; original error: {}",
                                             diagnosis.error().message(), first.message)};
  }
  Tracef(fmt::format("[Stage: {}] retrying {} after AI diagnosis", stage.name, hook_type));
  // The diagnosis text is not read; what counts is whether the hook now passes. The second result
  // is final, so a hook is run at most twice.
  KV_ASSIGN_OR_RETURN(HookResult second, run_once());
  if (second.continue_) {
    Tracef(fmt::format("[Stage: {}] {} retry succeeded after AI diagnosis", stage.name,
                       hook_type));
  }
  return second;
}

}  // namespace korvanth::pipeline
