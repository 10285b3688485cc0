#include "worker/taskrun/runner.h"

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "core/tracing/tracing.h"
#include "hpc/backend.h"
#include "hpc/driver.h"
#include "hpc/profiles/profiles.h"
#include "hpc/reg/registry.h"
#include "pipeline/state.h"
#include "pipeline/tools.h"
#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "sandbox/config.h"
#include "setup/executor_ops.h"
#include "setup/setup.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/time.h"
#include "worker/hpcjobs/cancellation.h"
#include "worker/hpcjobs/command.h"
#include "worker/hpcjobs/preflight.h"
#include "worker/hpcjobs/syncer.h"
#include "worker/hpcjobs/tracker.h"
#include "worker/runs/exec_paths.h"
#include "worker/runs/history_writer.h"
#include "worker/runs/layout.h"
#include "worker/runs/span_tracer.h"
#include "worker/runs/state_store.h"
#include "worker/taskrun/beneath_fs.h"
#include "worker/taskrun/forward.h"
#include "worker/taskrun/session_manager.h"
#include "worker/taskrun/translate.h"

namespace korvanth::worker::taskrun {
namespace {

using core::tracing::Attribute;
using util::logging::Logger;
using util::logging::LogValue;

constexpr auto kExecutorStopTimeout = std::chrono::seconds(30);

std::shared_ptr<Logger> WorkerLog() {
  static const auto log = util::logging::New("worker");
  return log;
}

// The dispatch's log attributes: component "worker" and the non-empty ones
// of task, type, run, user and pipeline.
std::shared_ptr<Logger> BaseLogger(const ::worker::v1::TaskDispatch& d) {
  std::vector<LogValue> pairs{LogValue("component"), LogValue("worker")};
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    pairs.emplace_back(key);
    pairs.emplace_back(value);
  };
  add("task_id", d.task_id());
  add("task_type", d.task_type());
  add("run_id", d.run().run_id());
  add("user_id", d.run().user_id());
  add("pipeline_id", d.run().pipeline_id());
  add("pipeline_name", d.pipeline().name());
  return WorkerLog()->WithPairs(pairs);
}

class AgentStageExecutor final : public pipeline::StageExecutor {
 public:
  explicit AgentStageExecutor(setup::StageExec exec) : exec_(std::move(exec)) {}
  Result<std::string> Execute(const Context& ctx, const std::string& prompt) override {
    return exec_.Execute(ctx, prompt);
  }

 private:
  setup::StageExec exec_;
};

std::string CurrentStageOf(const pipeline::Run& run) {
  run.Lock();
  std::string stage = run.current_stage;
  run.Unlock();
  return stage;
}

// The execution context of the task's commands: the resolvers follow the
// stage the reconciler is in, reading the run's current stage under its own
// lock (held by the reconciler only while it serialises the record).
sandbox::ExecutionContext TaskExecutionContext(std::shared_ptr<pipeline::Run> run,
                                               std::shared_ptr<pipeline::StageControl> control) {
  sandbox::ExecutionContext ec;
  ec.workdir = run->work_dir;
  ec.home_dir = run->home_dir;
  ec.deny_paths = {util::filepath::Join({run->run_work_dir, "runtime"})};
  auto paths = [run, control]() {
    const std::string stage = CurrentStageOf(*run);
    if (control->DiagnosisActive()) return runs::HookDiagnosisExecutionPaths(run.get(), stage);
    return runs::StageScopedExecutionPaths(run.get(), stage);
  };
  ec.workdir_resolver = [run, control]() {
    const std::string stage = CurrentStageOf(*run);
    if (control->DiagnosisActive()) {
      std::string dir = runs::HookDiagnosisExecutionPaths(run.get(), stage).workdir;
      if (!dir.empty()) return dir;
    }
    std::string dir = run->StageWorkdirByID(stage);
    if (dir.empty() || dir == util::filepath::Join({run->run_work_dir, "stages", "unknown"})) {
      return run->run_work_dir;
    }
    return dir;
  };
  ec.read_only_paths_resolver = [paths] { return paths().read_only; };
  ec.writable_paths_resolver = [paths] { return paths().writable; };
  return ec;
}

setup::ToolList Shared(std::vector<core::tools::Tool> tools) {
  setup::ToolList out;
  for (auto& t : tools) out.push_back(std::make_shared<const core::tools::Tool>(std::move(t)));
  return out;
}

bool EndedStatus(std::string_view status) {
  return status == pipeline::kRunCompleted || status == pipeline::kRunFailed ||
         status == pipeline::kRunCancelled;
}

// The run error after the final save: the save's error alone, or both
// texts on two lines with both errors kept as causes.
std::optional<Error> JoinFinalSave(std::optional<Error> run_err, const Error& save_err) {
  Error wrapped = Error::Wrap("persist final pipeline state", save_err);
  if (!run_err) return wrapped;
  std::string text = run_err->message() + "\n" + wrapped.message();
  return Error::WithCauses(std::move(text), {*run_err, std::move(wrapped)});
}

const config::Config& DefaultConfig() {
  static const config::Config defaults{};
  return defaults;
}

// A piece the runner was not given behaves as its interface's defaults,
// which keep no state.
template <class Piece>
Piece& OrDefault(Piece* given) {
  static Piece none;
  return given != nullptr ? *given : none;
}

// Runs its step when the task run lets go of it; nothing until armed. The
// run lets go of its members in the reverse of their order, so the step
// runs once everything declared after it is gone.
class OnRelease {
 public:
  OnRelease() = default;
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;
  ~OnRelease() {
    if (step_) step_();
  }
  void Arm(std::function<void()> step) { step_ = std::move(step); }

 private:
  std::function<void()> step_;
};

// One pipeline task from its dispatch to its report. Each phase makes what
// the later ones use, and the members are declared in the order they are
// made: whatever refers to a piece is gone before the piece is.
class PipelineTaskRun {
 public:
  PipelineTaskRun(const Context& ctx, const ::worker::v1::TaskDispatch& dispatch,
                  const TaskRunnerDeps& deps)
      : ctx_(ctx),
        dispatch_(dispatch),
        deps_(deps),
        platform_(OrDefault(deps.platform)),
        account_(OrDefault(deps.account)),
        safeguards_(OrDefault(deps.safeguards)),
        jobs_(OrDefault(deps.jobs)),
        cfg_(deps.config != nullptr ? *deps.config : DefaultConfig()),
        task_id_(dispatch.task_id()),
        run_id_(dispatch.run().run_id()),
        sender_(platform_.Sender()) {}

  Status Execute() {
    KV_RETURN_IF_ERROR(PrepareRun());
    KV_RETURN_IF_ERROR(PrepareState());
    KV_RETURN_IF_ERROR(PrepareSandbox());
    // From here the task tracks the jobs an earlier run of it submitted; a
    // task that fails before its stages run settles them on its way out.
    KV_RETURN_IF_ERROR(SettlingJobsOnFailure(PrepareScheduler()));
    AddJobTools();
    StartTaskSpan();
    KV_RETURN_IF_ERROR(SettlingJobsOnFailure(PrepareAgent()));
    KV_RETURN_IF_ERROR(SettlingJobsOnFailure(PrepareReconciler()));
    RunReconciler();
    Report();
    return {};
  }

 private:
  // The run record, the executor of the task's user and the run's
  // directories with the pipeline and its verified hooks.
  Status PrepareRun() {
    if (!dispatch_.has_pipeline() || !dispatch_.has_run()) {
      return Fail("missing pipeline definition or run context");
    }
    KV_ASSIGN_OR_RETURN(approved_digest_, safeguards_.ValidateGrant(dispatch_));
    total_start_ = std::chrono::steady_clock::now();
    log_ = BaseLogger(dispatch_);
    log_->Infow("pipeline task execution started", "workdir_root", deps_.data_root);
    if (Status policy = account_.CheckPolicy(ctx_, dispatch_); !policy) {
      log_->Errorw("pipeline task executor policy failed", "error", policy.error().message());
      return policy;
    }
    KV_RETURN_IF_ERROR(StartExecutor());
    ops_ = executor_ ? executor_->operations : nullptr;
    if (ops_) dispatcher_ = setup::NewExecutorWorkdirDispatcher(ops_, run_->run_work_dir);
    return PrepareDirectories();
  }

  // The run's directories are known before its executor starts: the run
  // home is the one the policy resolves to. An executor that reports
  // another home moves the run there.
  Status StartExecutor() {
    const ::worker::v1::RunContext& rc = dispatch_.run();
    std::string home = account_.RunHome(rc.user_id(), rc.linux_username());
    if (home.empty()) home = pipeline::DefaultRunHomeDir();
    KV_ASSIGN_OR_RETURN(run_, TranslateRun(&rc, home));
    auto started = account_.StartExecutor(ctx_, dispatch_, run_->run_work_dir);
    if (!started) {
      log_->Errorw("pipeline task executor start failed", "error", started.error().message());
      return Fail(Error::Wrap("start executor", started.error()));
    }
    executor_ = std::move(*started);
    if (executor_ && executor_->stop) {
      // Stopping waits for what the executor still runs, but not for ever,
      // and not on the task's context, which may have ended already.
      stop_executor_.Arm([this] {
        auto [stop_ctx, cancel] = WithTimeout(Context::Background(), kExecutorStopTimeout);
        executor_->stop(stop_ctx);
        cancel();
      });
    }
    if (executor_ && !executor_->home_dir.empty() && executor_->home_dir != home) {
      KV_ASSIGN_OR_RETURN(run_, TranslateRun(&rc, executor_->home_dir));
    }
    return {};
  }

  Status PrepareDirectories() {
    const ::worker::v1::RunContext& rc = dispatch_.run();
    if (Status st = runs::PrepareRunWorkdirWithDispatcher(run_.get(), &rc, dispatcher_.get());
        !st) {
      log_->Errorw("pipeline task workdir setup failed", "workdir", run_->work_dir, "error",
                   st.error().message());
      return Fail(Error::Wrap("prepare workdir", st.error()));
    }
    auto translated = safeguards_.MaterializePipeline(
        ctx_, dispatch_.pipeline(), run_->run_work_dir, dispatcher_.get(),
        rc.pipeline_definition_digest(), approved_digest_);
    if (!translated) return Fail(Error::Wrap("materialize pipeline hooks", translated.error()));
    pipe_ = std::move(*translated);
    if (Status st =
            runs::PrepareStageWorkdirsWithDispatcher(run_.get(), pipe_.get(), dispatcher_.get());
        !st) {
      return Fail(Error::Wrap("prepare stage workdirs", st.error()));
    }
    log_->Infow("pipeline task workdir ready", "workdir", run_->work_dir, "home_dir",
                run_->home_dir);
    return {};
  }

  // The run's state, restored from what an earlier attempt saved and
  // mirrored to the platform, and the stage control with the pipeline's
  // own tools.
  Status PrepareState() {
    // Through the executor of the task's user, the run's files belong to
    // that user. Without one the worker writes them itself, below the run
    // directory it holds, never through a link a stage planted.
    if (ops_) state_fs_ = account_.NewStateFilesystem(ops_, run_->run_work_dir);
    if (!ops_ && !run_->run_work_dir.empty()) {
      state_fs_ = std::make_unique<BeneathRunFS>(run_->run_work_dir);
    }
    state_ = state_fs_ ? pipeline::NewStateManagerWithFilesystem(TaskStateDir(*run_),
                                                                 run_->work_dir, state_fs_.get())
                       : pipeline::NewStateManagerAtDir(TaskStateDir(*run_), run_->work_dir);
    if (Status st = runs::RestorePersistedRunEvidence(run_.get(), state_.get()); !st) {
      return Fail(Error::Wrap("restore persisted run evidence", st.error()));
    }
    auto restored = hpcjobs::RestorePersistedHPCState(run_.get(), state_.get(), deps_.jobs);
    if (!restored) return Fail(Error::Wrap("restore persisted hpc state", restored.error()));
    if (*restored > 0) {
      log_->Infow("restored persisted hpc state", "workdir", run_->work_dir, "restored_jobs",
                  *restored);
    }
    platform_.SetPauseEpoch(run_->pause_control_epoch);
    store_ = runs::NewGrpcStateStore({
        .task_id = task_id_,
        .run_id = run_id_,
        .local = state_.get(),
        .send_status =
            [platform = &platform_](::worker::v1::TaskStatusUpdate u) {
              std::map<std::string, std::string> metadata(u.metadata().begin(), u.metadata().end());
              platform->SendStatusUpdate(u.task_id(), u.run_id(), u.status(), u.stage_name(),
                                         u.message(), metadata);
            },
        .send_log = [send = sender_](
                        std::string_view task, std::string_view run_ref,
                        std::string_view line) { SendLogLine(send, task, run_ref, line); },
        .completed = static_cast<int64_t>(run_->completed_stages.size()),
    });
    control_ = pipeline::NewStageControl();
    // Stage scripts take the stage agent's road (review, sandbox or the
    // task's executor), bound once the agent is built.
    script_route_ = pipeline::NewDeferredCommandRoute();
    tools_ = pipeline::NewPipelineTools(run_, pipe_, control_, script_route_);
    return {};
  }

  // The sandbox of the task's commands and the scheduler whose commands
  // the review rules tell apart.
  Status PrepareSandbox() {
    auto backend = hpc::reg::BuildBackend(cfg_.hpc);
    if (!backend) return Fail(Error::Wrap("build scheduler backend", backend.error()));
    backend_ = std::move(*backend);
    sandbox::Config box_config = cfg_.sandbox ? *cfg_.sandbox : sandbox::DefaultConfig();
    for (std::string& p : account_.CommandMasks(run_->home_dir)) {
      box_config.sandbox.filesystem.deny.push_back(std::move(p));
    }
    // The scheduler's programs and what they read to reach it, as its
    // driver tells them.
    const hpc::SchedulerProfile& scheduler = backend_->Driver()->Profile();
    box_config.scheduler_commands = hpc::profiles::ProgramNames(scheduler);
    box_config.scheduler_client_paths = hpc::profiles::ClientPaths(scheduler);
    box_ = std::make_shared<const sandbox::Config>(std::move(box_config));
    // A task of the shared data root runs its commands as the worker's own
    // account; only the sandbox keeps them from the other users' files and
    // /tmp, so such a task never runs without one.
    if (!ops_ && cfg_.workdir.mode == config::kModeLogicalMultiUser &&
        !cfg_.worker.single_user_mode && !box_->sandbox.enabled) {
      return Fail(
          "tasks of workdir.mode=logical_multi_user need the sandbox "
          "(sandbox.sandbox.enabled)");
    }
    exec_ctx_ = TaskExecutionContext(run_, control_);
    observer_ = JobObservations();
    local_ = sandbox::NewExecutor(box_, {observer_});
    review::SetActiveHPCSchedulers({std::string(backend_->Type())});
    return PrepareReview();
  }

  // A job the sandbox observes updates the worker's telemetry and, with
  // metadata to show, the platform's view of the stage.
  sandbox::JobObserver JobObservations() {
    return [platform = &platform_, jobs = &jobs_, control = control_, task_id = task_id_,
            run_id = run_id_](const sandbox::JobObservation& observation) {
      const std::string stage = control->CurrentStage();
      jobs->ObserveJob(run_id, stage, observation);
      auto metadata = jobs->ObservationMetadata(observation);
      if (!metadata.empty()) {
        platform->SendStatusUpdate(task_id, run_id, "running", stage, "", metadata);
      }
    };
  }

  // The commands' environment and the review gate in front of them.
  Status PrepareReview() {
    auto resolver = safeguards_.NewEnvResolver(dispatch_);
    if (!resolver) {
      log_->Errorw("env resolver build failed", "error", resolver.error().message());
      return Fail(Error::Wrap("build env resolver", resolver.error()));
    }
    env_resolver_ = std::move(*resolver);
    if (env_resolver_) local_->SetEnvResolver(env_resolver_);
    client_ = deps_.provider_client;
    if (!client_) {
      log_->Warnw("provider client unavailable, reviewers will be rules-only", "llm_source",
                  deps_.llm_source);
    }
    std::shared_ptr<sandbox::ExecReviewer> reviewer =
        safeguards_.NewCommandReviewer(local_, client_, ops_);
    if (!reviewer) {
      reviewer = review::NewSandboxAdapter(
          review::NewExecReviewer(review::DefaultExecRules(box_), nullptr));
    }
    local_->SetExecReviewer(std::move(reviewer));
    return {};
  }

  // The task's batch jobs: tracked in the run's state, synced from the
  // scheduler and recovered from an earlier attempt of the run.
  Status PrepareScheduler() {
    local_hpc_ = std::make_unique<hpcjobs::SandboxHPCExecutor>(local_);
    tracker_ = hpcjobs::NewHPCJobTrackerWithState(local_hpc_.get(), run_.get(), state_.get(),
                                                  backend_.get(), exec_ctx_);
    if (ops_) {
      tracker_->SetWorkdirDispatcher(setup::NewExecutorWorkdirDispatcher(ops_, run_->run_work_dir));
    }
    tracker_->SetSubmissionWatchdogContext(ctx_);
    syncer_ = std::make_shared<hpcjobs::SchedulerStateSyncer>(
        tracker_.get(), local_hpc_.get(), exec_ctx_, backend_.get(),
        [platform = &platform_, jobs = &jobs_, task_id = task_id_, run_id = run_id_, ctx = ctx_,
         tracker = tracker_.get()](const pipeline::HPCJobState& job) {
          platform->SendStatusUpdate(task_id, run_id, "running", job.stage_name, "",
                                     hpcjobs::BuildHPCJobSnapshotMetadata(job, Time::NowUTC()));
          jobs->OnJobReport(ctx, *tracker, job);
        });
    if (Status st = hpcjobs::RecoverHPCSubmissions(ctx_, run_.get(), state_.get(), tracker_.get(),
                                                   local_hpc_.get(), backend_.get(), exec_ctx_,
                                                   Time::NowUTC());
        !st) {
      return Fail(Error::Wrap("reconcile persisted HPC submissions", st.error()));
    }
    return CheckScheduler();
  }

  // A scheduler that cannot be used fails the task before any stage; a
  // degraded one keeps recovery going while submissions wait.
  Status CheckScheduler() {
    const std::vector<std::string> no_list;
    preflight_ = hpcjobs::NewHPCPreflight(backend_.get(), local_hpc_.get(),
                                          cfg_.hpc.allowed_queues.value_or(no_list),
                                          cfg_.hpc.allowed_partitions.value_or(no_list), exec_ctx_);
    hpc::BackendHealth health = preflight_(ctx_);
    const std::string scheduler_type(backend_->Type());
    const std::string health_error = health.err ? health.err->Text() : "";
    WorkerLog()->Infow("scheduler preflight completed", "task_id", task_id_, "run_id", run_id_,
                       "scheduler_type", scheduler_type, "health", health.state, "version",
                       health.version, "warning", health.warning);
    if (health.state == hpc::kHealthFatal) {
      return Fail(Errorf("scheduler preflight failed: {}", health_error));
    }
    if (health.state == hpc::kHealthDegraded) {
      WorkerLog()->Warnw(
          "scheduler preflight degraded; recovery remains active and submissions are gated",
          "task_id", task_id_, "run_id", run_id_, "scheduler_type", scheduler_type, "error",
          health_error);
    }
    if (Status st = hpcjobs::ResumePendingCancellations(tracker_.get(), ctx_); !st) {
      WorkerLog()->Warnw("resume pending HPC cancellations failed; state retained for retry",
                         "task_id", task_id_, "run_id", run_id_, "scheduler_type", scheduler_type,
                         "error", st.error().message());
    }
    return {};
  }

  // The agent's batch-job tools; their scheduler commands run as the
  // task's user when it has an executor.
  void AddJobTools() {
    if (ops_) ops_hpc_ = std::make_unique<hpcjobs::ExecutorOpsHPCAdapter>(ops_);
    hpcjobs::HPCExecutor* command_runner = ops_hpc_ ? ops_hpc_.get() : local_hpc_.get();
    const HPCToolInputs inputs{
        .task_id = task_id_,
        .run_id = run_id_,
        .runner = command_runner,
        .tracker = tracker_.get(),
        .syncer = syncer_.get(),
        .backend = backend_.get(),
        .control = control_.get(),
        .exec_ctx = exec_ctx_,
        .env_resolver = env_resolver_,
        .preflight = preflight_,
        .run = run_.get(),
        .plan_revision = dispatch_.execution_plan_revision(),
        .reporter = &platform_,
        .local = local_,
        .dispatcher =
            ops_ ? setup::NewExecutorWorkdirDispatcher(ops_, run_->run_work_dir) : nullptr};
    if (auto tool = jobs_.NewSubmitTool(inputs)) tools_.push_back(std::move(*tool));
    tools_.push_back(
        hpcjobs::NewCancelHPCJobTool({.reporter = &platform_,
                                      .task_id = task_id_,
                                      .run_id = run_id_,
                                      .runner = command_runner,
                                      .tracker = tracker_.get(),
                                      .control = control_.get(),
                                      .exec_ctx = exec_ctx_,
                                      .backend = backend_.get(),
                                      .plan_revision = dispatch_.execution_plan_revision()}));
    if (auto tool = jobs_.NewWaitTool(inputs)) tools_.push_back(std::move(*tool));
  }

  // The history writer and tracer of the task, its tool audit, and the
  // task's span, which ends with the task's error, if any.
  void StartTaskSpan() {
    writer_ = std::make_shared<runs::GrpcMessageWriter>(task_id_, run_id_, control_, sender_);
    tracer_ = runs::NewGrpcTracer(task_id_, run_id_, sender_);
    Context traced_ctx = core::tracing::ContextWithTracer(ctx_, tracer_);
    audit_ = safeguards_.NewToolAudit(dispatch_, run_.get(), control_.get());
    if (audit_.audit_environment) audit_.audit_environment(*run_);
    auto [span_ctx, span] = core::tracing::Start(
        traced_ctx, "pipeline.task",
        core::tracing::WithAttributes(
            {core::tracing::String("task.id", task_id_), core::tracing::String("run.id", run_id_),
             core::tracing::String("pipeline.name", pipe_->name),
             core::tracing::Int("pipeline.stage_count",
                                static_cast<int64_t>(pipe_->stages.size()))}));
    span_ctx_ = std::move(span_ctx);
    task_span_ = std::move(span);
    end_span_.Arm([this] {
      if (result_err_) {
        task_span_->RecordError(*result_err_);
        task_span_->SetStatus(core::tracing::kStatusError, result_err_->message());
      } else {
        task_span_->SetStatus(core::tracing::kStatusOK, "");
      }
      task_span_->End();
    });
  }

  // The stage agent over the task's tools, sandbox and audit. Its session
  // closes, and its events stop going out, before the task's span ends.
  Status PrepareAgent() {
    std::vector<setup::Option> options = {
        setup::WithWorkdir(run_->work_dir),
        setup::WithHomeDir(run_->home_dir),
        setup::WithExecutionContext(exec_ctx_),
        setup::WithExtraTools(Shared(std::move(tools_))),
        setup::WithTemporary(true),
        setup::WithMessageWriter(writer_),
        setup::WithJobObserver(observer_),
        setup::WithSandboxExecutor(local_),
    };
    if (deps_.skill_provider) options.push_back(setup::WithSkillProvider(deps_.skill_provider));
    if (audit_.guard) options.push_back(setup::WithToolGuard(audit_.guard));
    if (audit_.policy) options.push_back(setup::WithToolInvocationPolicyResolver(audit_.policy));
    if (env_resolver_) options.push_back(setup::WithEnvResolver(env_resolver_));
    if (audit_.trace) options.push_back(setup::WithToolTrace(audit_.trace));
    if (ops_) options.push_back(setup::WithExecutorOperations(ops_));
    if (client_) options.push_back(setup::WithProviderClient(client_));

    auto [setup_ctx, setup_span] = core::tracing::Start(
        span_ctx_, "pipeline.task.setup",
        core::tracing::WithAttributes({core::tracing::String("task.id", task_id_)}));
    auto agent = setup::NewAgent(sessions_, cfg_, options);
    if (!agent) {
      setup_span->RecordError(agent.error());
      setup_span->SetStatus(core::tracing::kStatusError, agent.error().message());
      setup_span->End();
      result_err_ = Error::Wrap("create agent", agent.error());
      log_->Errorw("pipeline task agent setup failed", "workdir", run_->work_dir, "error",
                   agent.error().message());
      return Fail(*result_err_);
    }
    agent_ = std::move(*agent);
    script_route_->Bind(agent_->command_route);
    session_id_ = agent_->session->ID();
    setup_span->SetAttributes({core::tracing::String("session.id", session_id_)});
    setup_span->SetStatus(core::tracing::kStatusOK, "");
    setup_span->End();

    close_session_.Arm([this] {
      agent_->Close();
      if (forwarder_.joinable()) forwarder_.join();
    });
    log_->Infow("pipeline task agent ready", "workdir", run_->work_dir, "session_id", session_id_,
                "completed_stages", static_cast<int64_t>(run_->completed_stages.size()),
                "current_stage", run_->current_stage);
    if (auto nudges = platform_.NewNudgeHook()) agent_->session->RegisterHook(std::move(nudges));
    core::session::Subscription sub = agent_->session->SubscribeEvents();
    forwarder_ =
        std::jthread([send = sender_, span_ctx = span_ctx_, task_id = task_id_, run_id = run_id_,
                      platform = dispatch_.run().platform_session_id(), sub]() mutable {
          ForwardEvents(span_ctx, send, task_id, run_id, platform, sub.events, sub.cancel);
        });
    return {};
  }

  // The reconciler drives the stages through the agent, the job tracker
  // and syncer, the reviewed hooks and the task's pause requests.
  Status PrepareReconciler() {
    auto stage_exec = std::make_shared<AgentStageExecutor>(
        setup::StageExec{.agent = agent_->agent, .session = agent_->session});
    std::vector<pipeline::ReconcilerOption> options = {
        pipeline::WithHPCPoller(std::shared_ptr<pipeline::HPCPoller>(tracker_.get(), [](auto*) {})),
        pipeline::WithHPCSyncer(syncer_),
    };
    if (auto hooks = safeguards_.NewHookExecutor(local_, ops_, approved_digest_)) {
      options.push_back(pipeline::WithHookExecutor(std::move(hooks)));
    }
    if (auto pauses = platform_.PauseRequests()) {
      options.push_back(pipeline::WithPauseRequests(std::move(pauses)));
    }
    auto reconciler = pipeline::NewReconciler(
        *pipe_, store_.get(), run_.get(), stage_exec, control_,
        {.hpc_sync_interval = ResolveHPCStatusPollInterval(cfg_.hpc.status_poll_interval)},
        std::move(options));
    if (!reconciler) {
      result_err_ = Error::Wrap("create reconciler", reconciler.error());
      log_->Errorw("pipeline reconciler creation failed", "error", reconciler.error().message());
      return Fail(*result_err_);
    }
    reconciler_ = std::move(*reconciler);
    return {};
  }

  // A failed phase's status, after the jobs the task tracks are settled:
  // asked of the scheduler once more and each reported, so the platform sees
  // the final state of a job that has ended. One still running stays in the
  // run's saved state, where the next run of the task takes it over.
  Status SettlingJobsOnFailure(Status phase) {
    if (phase || syncer_ == nullptr) return phase;
    hpcjobs::SyncOutcome synced = syncer_->Sync(ctx_);
    if (synced.err) {
      log_->Warnw("settling the task's batch jobs failed", "error", synced.err->message());
    }
    return phase;
  }

  // The run itself, then the last job reports and, for a run that ended,
  // the final save.
  void RunReconciler() {
    const auto runner_start = std::chrono::steady_clock::now();
    log_->Infow("pipeline reconciler starting", "completed_stages",
                static_cast<int64_t>(run_->completed_stages.size()), "current_stage",
                CurrentStageOf(*run_));
    Status ran = reconciler_->Run(span_ctx_);
    runner_duration_ = std::chrono::steady_clock::now() - runner_start;
    if (!ran) run_err_ = ran.error();
    syncer_->ReportAll();
    run_->Lock();
    final_status_ = run_->status;
    run_->Unlock();
    if (EndedStatus(final_status_)) {
      if (Status saved = store_->Save(run_.get()); !saved) {
        final_save_failed_ = true;
        run_err_ = JoinFinalSave(std::move(run_err_), saved.error());
      }
    }
  }

  void Report() {
    const Duration total_duration = std::chrono::steady_clock::now() - total_start_;
    const bool stopped = run_err_ && (run_err_->Is(pipeline::ErrPipelinePaused) ||
                                      run_err_->Is(pipeline::ErrPipelineCancelled));
    if (stopped) {
      run_->Lock();
      const std::string reason = run_->pause_reason;
      run_->Unlock();
      log_->Infow("pipeline task stopped by control request", "status", final_status_, "reason",
                  reason);
      if (final_save_failed_) {
        // A stopped run reports no result whatever happened to its last save:
        // the platform ended it and waits for none. The lost save is left to
        // the log.
        log_->Errorw("pipeline task final save failed", "session_id", session_id_, "error",
                     run_err_->message());
        result_err_ = run_err_;
      }
    } else if (run_err_) {
      log_->Errorw("pipeline reconciler failed", "session_id", session_id_, "runner_duration",
                   FormatDuration(runner_duration_), "total_duration",
                   FormatDuration(total_duration), "error", run_err_->message());
      result_err_ = run_err_;
      platform_.SendResult(task_id_, run_id_, false, run_err_->message(), session_id_);
    } else {
      log_->Infow("pipeline task execution completed", "session_id", session_id_, "runner_duration",
                  FormatDuration(runner_duration_), "total_duration",
                  FormatDuration(total_duration));
      platform_.SendResult(task_id_, run_id_, true, "", session_id_);
    }
    jobs_.ClearTelemetry(run_id_);
  }

  const Context ctx_;
  const ::worker::v1::TaskDispatch& dispatch_;
  const TaskRunnerDeps& deps_;
  TaskPlatform& platform_;
  TaskAccount& account_;
  TaskSafeguards& safeguards_;
  TaskJobs& jobs_;
  const config::Config& cfg_;
  const std::string task_id_;
  const std::string run_id_;
  const runs::OutboundSender sender_;
  std::string approved_digest_;
  std::chrono::steady_clock::time_point total_start_{};
  std::shared_ptr<Logger> log_;

  std::shared_ptr<pipeline::Run> run_;
  std::optional<TaskExecutorHandle> executor_;
  OnRelease stop_executor_;
  std::shared_ptr<executor::Operations> ops_;
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher_;
  std::shared_ptr<const pipeline::Pipeline> pipe_;
  std::unique_ptr<pipeline::RunFilesystem> state_fs_;
  std::unique_ptr<pipeline::StateManager> state_;
  std::unique_ptr<runs::GrpcStateStore> store_;
  WorkerSessionManager sessions_;
  std::shared_ptr<pipeline::StageControl> control_;
  std::shared_ptr<pipeline::DeferredCommandRoute> script_route_;
  std::vector<core::tools::Tool> tools_;

  std::shared_ptr<const sandbox::Config> box_;
  sandbox::ExecutionContext exec_ctx_;
  sandbox::JobObserver observer_;
  std::shared_ptr<sandbox::Executor> local_;
  std::shared_ptr<hpc::SchedulerBackend> backend_;
  std::shared_ptr<const env::Resolver> env_resolver_;
  std::shared_ptr<core::providers::Client> client_;

  std::unique_ptr<hpcjobs::SandboxHPCExecutor> local_hpc_;
  std::unique_ptr<hpcjobs::HPCJobTracker> tracker_;
  std::shared_ptr<hpcjobs::SchedulerStateSyncer> syncer_;
  hpcjobs::HPCPreflightFunc preflight_;
  std::unique_ptr<hpcjobs::HPCExecutor> ops_hpc_;

  std::shared_ptr<runs::GrpcMessageWriter> writer_;
  std::shared_ptr<runs::GrpcTracer> tracer_;
  ToolAuditHooks audit_;
  Context span_ctx_;
  std::shared_ptr<core::tracing::Span> task_span_;
  std::optional<Error> result_err_;
  OnRelease end_span_;

  std::unique_ptr<setup::AgentContext> agent_;
  std::string session_id_;
  std::jthread forwarder_;
  OnRelease close_session_;
  std::unique_ptr<pipeline::Reconciler> reconciler_;

  std::optional<Error> run_err_;
  bool final_save_failed_ = false;
  std::string final_status_;
  Duration runner_duration_{};
};

}  // namespace

std::string TaskStateDir(const pipeline::Run& run) {
  return util::filepath::Join(
      {run.work_dir, run.workdir_mode == "isolated_v1" ? "runtime" : "pipeline"});
}

Duration ResolveHPCStatusPollInterval(std::string_view text) {
  auto d = ParseDuration(text);
  if (d && *d > Duration::zero()) return *d;
  return pipeline::kDefaultHPCSyncInterval;
}

runs::OutboundSender TaskPlatform::Sender() { return {}; }
void TaskPlatform::SendStatusUpdate(std::string_view, std::string_view, std::string_view,
                                    std::string_view, std::string_view,
                                    const std::map<std::string, std::string>&) {}
void TaskPlatform::SendResult(std::string_view, std::string_view, bool, std::string_view,
                              std::string_view) {}
Status TaskPlatform::EnsureExecutionPlanRevision(std::string_view, int64_t) { return {}; }
std::shared_ptr<core::session::Hook> TaskPlatform::NewNudgeHook() { return nullptr; }
void TaskPlatform::SetPauseEpoch(int64_t) {}
std::shared_ptr<pipeline::PauseRequestQueue> TaskPlatform::PauseRequests() { return nullptr; }

Status TaskAccount::CheckPolicy(const Context&, const ::worker::v1::TaskDispatch&) { return {}; }
std::string TaskAccount::RunHome(std::string_view, std::string_view) { return {}; }
Result<std::optional<TaskExecutorHandle>> TaskAccount::StartExecutor(
    const Context&, const ::worker::v1::TaskDispatch&, std::string_view) {
  return std::optional<TaskExecutorHandle>{};
}
std::vector<std::string> TaskAccount::CommandMasks(std::string_view) { return {}; }
std::unique_ptr<pipeline::RunFilesystem> TaskAccount::NewStateFilesystem(
    std::shared_ptr<executor::Operations>, std::string_view) {
  return nullptr;
}

Result<std::string> TaskSafeguards::ValidateGrant(const ::worker::v1::TaskDispatch&) {
  return std::string();
}
Result<std::shared_ptr<pipeline::Pipeline>> TaskSafeguards::MaterializePipeline(
    const Context&, const ::worker::v1::PipelineDefinition& definition, std::string_view,
    sandbox::WorkdirDispatcher*, std::string_view, std::string_view) {
  return TranslatePipelineWithoutHooks(definition);
}
Result<std::shared_ptr<const env::Resolver>> TaskSafeguards::NewEnvResolver(
    const ::worker::v1::TaskDispatch&) {
  return std::shared_ptr<const env::Resolver>();
}
std::shared_ptr<sandbox::ExecReviewer> TaskSafeguards::NewCommandReviewer(
    std::shared_ptr<sandbox::Executor>, std::shared_ptr<core::providers::Client>,
    std::shared_ptr<executor::Operations>) {
  return nullptr;
}
std::shared_ptr<pipeline::HookExecutor> TaskSafeguards::NewHookExecutor(
    std::shared_ptr<sandbox::Executor>, std::shared_ptr<executor::Operations>, std::string_view) {
  return nullptr;
}
ToolAuditHooks TaskSafeguards::NewToolAudit(const ::worker::v1::TaskDispatch&, pipeline::Run*,
                                            const pipeline::StageControl*) {
  return {};
}

void TaskJobs::RestoreFromRun(std::string_view, const pipeline::HPCJobMap&) {}
void TaskJobs::ObserveJob(std::string_view, std::string_view, const sandbox::JobObservation&) {}
std::map<std::string, std::string> TaskJobs::ObservationMetadata(const sandbox::JobObservation&) {
  return {};
}
void TaskJobs::ClearTelemetry(std::string_view) {}
void TaskJobs::OnJobReport(const Context&, const hpcjobs::HPCJobTracker&,
                           const pipeline::HPCJobState&) {}
std::optional<core::tools::Tool> TaskJobs::NewSubmitTool(const HPCToolInputs&) {
  return std::nullopt;
}
std::optional<core::tools::Tool> TaskJobs::NewWaitTool(const HPCToolInputs&) {
  return std::nullopt;
}

Status ExecutePipelineTask(const Context& ctx, const ::worker::v1::TaskDispatch& dispatch,
                           const TaskRunnerDeps& deps) {
  PipelineTaskRun run(ctx, dispatch, deps);
  return run.Execute();
}

}  // namespace korvanth::worker::taskrun
