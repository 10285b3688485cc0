// The reconciler drives one run of one pipeline through its stages, one at a
// time: prepare the stage's inputs, run the pre-hook, let the stage agent
// work on its own thread until it reports through the stage-complete tool,
// wait while the stage's batch jobs are active, run the post-hook and record
// the stage as completed. Any failure pauses the run; a pause request takes
// effect at the next stage boundary; a cancelled context cancels the run.
// What must survive a restart lives in the run record, saved through the
// store; the phase is rebuilt from it when Run starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tracing/tracing.h"
#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/inputs.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/logging/logger.h"
#include "util/time.h"

namespace korvanth::pipeline {

inline constexpr Duration kDefaultHPCSyncInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultAgentTickInterval = std::chrono::seconds(30);
// The bound of every batch-job call made on a fresh context (after a
// restart, during cancellation) and of each background sync.
inline constexpr Duration kHPCCallTimeout = std::chrono::seconds(30);

struct ReconcilerConfig {
  // Base period of the wait in the agent and wait_hpc phases; zero: 5 s.
  Duration hpc_sync_interval{};
  // Upper bound of the period in the agent phase while no batch job is
  // active; zero: 30 s.
  Duration agent_tick_interval{};
};

enum class StagePhase {
  kIdle,
  kPreHook,
  kAgent,
  kAgentDone,
  kWaitHPC,
  kPostHook,
  kStageDone,
  kPaused,
  kCompleted,
  kCancelled,
};
// "idle", "pre_hook", "agent", "agent_done", "wait_hpc", "post_hook",
// "stage_done", "paused", "completed", "cancelled".
std::string_view StagePhaseName(StagePhase phase);

// Receives each narrative line (the same text run.log gets).
using ReconcilerReporter = std::function<void(std::string_view line)>;
using PauseRequestQueue = Channel<PauseRequest>;

class Reconciler;
using ReconcilerOption = std::function<void(Reconciler&)>;

ReconcilerOption WithHPCPoller(std::shared_ptr<HPCPoller> poller);
ReconcilerOption WithHPCSyncer(std::shared_ptr<HPCSyncer> syncer);
ReconcilerOption WithHookExecutor(std::shared_ptr<HookExecutor> executor);
// The caller's queue; it stays open while Run runs, and only Run receives.
ReconcilerOption WithPauseRequests(std::shared_ptr<PauseRequestQueue> requests);
ReconcilerOption WithReconcilerReporter(ReconcilerReporter reporter);

class Reconciler {
 public:
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;
  // Joins the stage agent's thread when one is still running.
  ~Reconciler();

  // Blocks until the run ends. Returns nothing when the pipeline completed;
  // "pipeline paused: <reason>" (kind ErrPipelinePaused) when it paused,
  // joined on a second line with the clean-up error when cancelling the
  // batch jobs failed; ErrPipelineCancelled when the context was cancelled;
  // "persist completed stage: ...", "persist completed pipeline: ..." or
  // "persist paused state: ..." when such a save failed. The stage agent's
  // thread has ended when Run returns. Call Run once.
  Status Run(const Context& ctx);

  StagePhase phase() const { return phase_; }

  // The stage agent's prompt for a stage of this run.
  std::string BuildStagePrompt(const Stage& stage) const;

  // Runs the hook (through the hook executor when one is set and the hook
  // is a shell hook); when it fails and is not immutable, lets the stage
  // agent diagnose the failure once (stage reports dropped meanwhile) and
  // runs it once more. Runs on the calling thread.
  Result<HookResult> ExecuteHookWithAIFallback(const Context& ctx, const Stage& stage,
                                               StageHook& hook, std::string_view hook_type);

 private:
  friend Result<std::unique_ptr<Reconciler>> NewReconciler(
      const Pipeline& pipeline, StateStore* store, pipeline::Run* run,
      std::shared_ptr<StageExecutor> executor, std::shared_ptr<StageControl> control,
      ReconcilerConfig config, std::vector<ReconcilerOption> options);
  friend ReconcilerOption WithHPCPoller(std::shared_ptr<HPCPoller>);
  friend ReconcilerOption WithHPCSyncer(std::shared_ptr<HPCSyncer>);
  friend ReconcilerOption WithHookExecutor(std::shared_ptr<HookExecutor>);
  friend ReconcilerOption WithPauseRequests(std::shared_ptr<PauseRequestQueue>);
  friend ReconcilerOption WithReconcilerReporter(ReconcilerReporter);

  enum class Pass { kContinue, kStop, kPaused };
  struct AgentResult {
    std::string output;
    std::optional<Error> err;
  };
  using Span = std::shared_ptr<core::tracing::Span>;

  Reconciler() = default;

  Status Loop(const Context& ctx);
  Duration TickInterval() const;
  Pass ReconcileOnce(const Context& ctx);
  void RebuildPhase();
  Pass ReconcileIdle(const Context& ctx);
  Pass ReconcileHook(const Context& ctx, bool pre);
  Pass ReconcileAgent();
  Pass ReconcileAgentDone();
  Pass ReconcileWaitHPC();
  Pass ReconcileStageDone();
  Pass DoComplete();
  Pass DoPause(std::string_view kind, std::string_view reason);
  Status HandleCancellation(const Context& ctx);
  void RunBackgroundSync(const Context& ctx);

  void CapturePauseRequests();
  void ApplyPauseRequest(PauseRequest request);
  Pass PauseAtStageBoundary();

  Status PrepareStageInputs(const Context& ctx, const Stage& stage);
  Status CompleteStageAndPersist(const std::string& key);
  Status CompletePipelineAndPersist();
  void ResetAgentState();
  void JoinAgent();
  void CloseStageSpansOnError(std::string_view text);
  Status PausedError() const;

  const Stage* CurrentStage() const;
  std::string CurrentStageName() const;
  bool ShouldWaitForHPC(const Stage& stage) const;
  size_t FindNextStageIdx() const;
  void SetPhase(StagePhase phase, std::string_view sub_state);
  void Persist();
  void Tracef(std::string line);

  const Pipeline* pipeline_ = nullptr;
  StateStore* store_ = nullptr;
  pipeline::Run* run_ = nullptr;
  std::shared_ptr<StageExecutor> executor_;
  std::shared_ptr<StageControl> control_;
  ReconcilerConfig config_;
  std::shared_ptr<HPCPoller> hpc_poller_;
  std::shared_ptr<HPCSyncer> hpc_syncer_;
  std::shared_ptr<HookExecutor> hook_executor_;
  ReconcilerReporter reporter_;
  std::shared_ptr<util::logging::Logger> logger_;

  StagePhase phase_ = StagePhase::kIdle;
  size_t stage_idx_ = 0;
  Context run_ctx_;
  std::optional<Context> stage_ctx_;
  Span stage_span_, agent_span_, hpc_wait_span_;
  std::shared_ptr<Channel<AgentResult>> agent_done_;
  std::optional<AgentResult> agent_result_;
  bool agent_active_ = false;
  std::jthread agent_thread_;
  std::shared_ptr<PauseRequestQueue> pause_requests_;
  bool pause_requested_ = false;
  std::optional<PauseRequest> pause_request_;
  std::optional<Error> fatal_err_;
  StageInputHasher stage_input_hasher_;
};

// Marks the run started (status running) and saves it ("save state: ..." on
// failure, and no reconciler); a null control gets a fresh one. `pipeline`,
// `store` and `run` must outlive the reconciler; the executor and control
// are shared with the stage agent's thread.
Result<std::unique_ptr<Reconciler>> NewReconciler(const Pipeline& pipeline, StateStore* store,
                                                  Run* run,
                                                  std::shared_ptr<StageExecutor> executor,
                                                  std::shared_ptr<StageControl> control,
                                                  ReconcilerConfig config,
                                                  std::vector<ReconcilerOption> options = {});

}  // namespace korvanth::pipeline
