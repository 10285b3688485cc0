#include "worker/taskrun/runner.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "core/tracing/tracing.h"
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
#include "util/scope.h"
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
constexpr size_t kNudgeQueueCapacity = 10;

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

// The reporter the batch-job tools use: the runner's senders and guard.
class DepsReporter final : public hpcjobs::HPCTaskReporter {
 public:
  explicit DepsReporter(const TaskRunnerDeps& deps) : deps_(deps) {}
  Status EnsureExecutionPlanRevision(std::string_view task_id, int64_t revision) override {
    if (!deps_.ensure_plan_revision) return {};
    return deps_.ensure_plan_revision(task_id, revision);
  }
  void SendStatusUpdate(std::string_view task_id, std::string_view run_id, std::string_view status,
                        std::string_view stage, std::string_view message,
                        const std::map<std::string, std::string>& metadata) override {
    if (deps_.send_status) deps_.send_status(task_id, run_id, status, stage, message, metadata);
  }

 private:
  const TaskRunnerDeps& deps_;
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

Status ExecutePipelineTask(const Context& task_ctx, const ::worker::v1::TaskDispatch& dispatch,
                           const TaskRunnerDeps& deps) {
  // 1. The definition and the run context.
  if (!dispatch.has_pipeline() || !dispatch.has_run()) {
    return Fail("missing pipeline definition or run context");
  }
  const ::worker::v1::RunContext& rc = dispatch.run();
  const std::string& task_id = dispatch.task_id();
  const std::string& run_id = rc.run_id();
  static const config::Config kDefaults{};
  const config::Config& cfg = deps.config ? *deps.config : kDefaults;

  // 2. The execution grant.
  std::string approved_digest;
  if (deps.validate_grant) {
    KV_ASSIGN_OR_RETURN(approved_digest, deps.validate_grant(dispatch));
  }

  // 3.
  const auto total_start = std::chrono::steady_clock::now();
  auto log = BaseLogger(dispatch);
  log->Infow("pipeline task execution started", "workdir_root", deps.data_root);

  // 4.-5. Home and the run record. The home is the executor policy's when
  // one starts (it is resolved with the executor below), else the run home.
  if (deps.check_policy) {
    if (Status policy = deps.check_policy(task_ctx, dispatch); !policy) {
      log->Errorw("pipeline task executor policy failed", "error", policy.error().message());
      return policy;
    }
  }
  std::string home;
  if (deps.resolve_run_home) home = deps.resolve_run_home(rc.user_id(), rc.linux_username());
  if (home.empty()) home = pipeline::DefaultRunHomeDir();
  auto translated = TranslateRun(&rc, home);
  if (!translated) return std::unexpected(translated.error());
  std::shared_ptr<pipeline::Run> run = std::move(*translated);

  // 7. The executor; its stop runs last, with its own time-out.
  std::optional<TaskExecutorHandle> executor;
  if (deps.start_executor) {
    auto started = deps.start_executor(task_ctx, dispatch, run->run_work_dir);
    if (!started) {
      log->Errorw("pipeline task executor start failed", "error", started.error().message());
      return Fail(Error::Wrap("start executor", started.error()));
    }
    executor = std::move(*started);
  }
  auto stop_executor = util::ScopeExit([&] {
    if (executor && executor->stop) {
      auto [stop_ctx, cancel] = WithTimeout(Context::Background(), kExecutorStopTimeout);
      executor->stop(stop_ctx);
      cancel();
    }
  });
  if (executor && !executor->home_dir.empty() && executor->home_dir != home) {
    auto again = TranslateRun(&rc, executor->home_dir);
    if (!again) return std::unexpected(again.error());
    run = std::move(*again);
  }

  // 8. Executor operations and the work-directory dispatcher.
  std::shared_ptr<executor::Operations> ops = executor ? executor->operations : nullptr;
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher =
      ops ? setup::NewExecutorWorkdirDispatcher(ops, run->run_work_dir) : nullptr;

  // 9.-11. Run directory, pipeline with its hooks, stage directories.
  if (Status st = runs::PrepareRunWorkdirWithDispatcher(run.get(), &rc, dispatcher.get()); !st) {
    log->Errorw("pipeline task workdir setup failed", "workdir", run->work_dir, "error",
                st.error().message());
    return Fail(Error::Wrap("prepare workdir", st.error()));
  }
  Result<std::shared_ptr<pipeline::Pipeline>> translated_pipeline =
      deps.materialize_pipeline
          ? deps.materialize_pipeline(task_ctx, dispatch.pipeline(), run->run_work_dir,
                                      dispatcher.get(), rc.pipeline_definition_digest(),
                                      approved_digest)
          : TranslatePipelineWithoutHooks(dispatch.pipeline());
  if (!translated_pipeline) {
    return Fail(Error::Wrap("materialize pipeline hooks", translated_pipeline.error()));
  }
  std::shared_ptr<const pipeline::Pipeline> pipe = *translated_pipeline;
  if (Status st = runs::PrepareStageWorkdirsWithDispatcher(run.get(), pipe.get(), dispatcher.get());
      !st) {
    return Fail(Error::Wrap("prepare stage workdirs", st.error()));
  }
  log->Infow("pipeline task workdir ready", "workdir", run->work_dir, "home_dir", run->home_dir);

  // 12. The state manager: through the executor of the task's user when
  // there is one, so the run's files belong to that user.
  std::unique_ptr<pipeline::RunFilesystem> state_fs;
  if (ops && deps.state_fs) state_fs = deps.state_fs(ops, run->run_work_dir);
  // Without an executor the worker writes the run's files itself, below
  // the run directory it holds, never through a link a stage planted.
  if (!ops && !run->run_work_dir.empty()) {
    state_fs = std::make_unique<BeneathRunFS>(run->run_work_dir);
  }
  std::unique_ptr<pipeline::StateManager> state =
      state_fs ? pipeline::NewStateManagerWithFilesystem(TaskStateDir(*run), run->work_dir,
                                                         state_fs.get())
               : pipeline::NewStateManagerAtDir(TaskStateDir(*run), run->work_dir);

  // 13.-15. Restores and the pause epoch.
  if (Status st = runs::RestorePersistedRunEvidence(run.get(), state.get()); !st) {
    return Fail(Error::Wrap("restore persisted run evidence", st.error()));
  }
  auto restored = hpcjobs::RestorePersistedHPCState(run.get(), state.get(), deps.telemetry);
  if (!restored) return Fail(Error::Wrap("restore persisted hpc state", restored.error()));
  if (*restored > 0) {
    log->Infow("restored persisted hpc state", "workdir", run->work_dir, "restored_jobs",
               *restored);
  }
  if (deps.set_pause_epoch) deps.set_pause_epoch(run->pause_control_epoch);

  // 16. The mirroring state store.
  auto store = runs::NewGrpcStateStore({
      .task_id = task_id,
      .run_id = run_id,
      .local = state.get(),
      .send_status =
          [&deps](::worker::v1::TaskStatusUpdate u) {
            if (!deps.send_status) return;
            std::map<std::string, std::string> metadata(u.metadata().begin(), u.metadata().end());
            deps.send_status(u.task_id(), u.run_id(), u.status(), u.stage_name(), u.message(),
                             metadata);
          },
      .send_log = [&deps](std::string_view task, std::string_view run_ref,
                          std::string_view line) { SendLogLine(deps.send, task, run_ref, line); },
      .completed = static_cast<int64_t>(run->completed_stages.size()),
  });

  // 18.-19. Nudge queue, session manager, stage control, pipeline tools.
  auto nudges = Channel<std::string>::Make(kNudgeQueueCapacity);
  if (deps.store_nudge_queue) deps.store_nudge_queue(nudges);
  WorkerSessionManager sessions;
  std::shared_ptr<pipeline::StageControl> control = pipeline::NewStageControl();
  // Stage scripts take the stage agent's road (review, sandbox or the
  // task's executor), bound once the agent is built.
  auto script_route = pipeline::NewDeferredCommandRoute();
  std::vector<core::tools::Tool> tools =
      pipeline::NewPipelineTools(run, pipe, control, script_route);

  // 20. Sandbox configuration, execution context, job observer, executor.
  sandbox::Config box_config = cfg.sandbox ? *cfg.sandbox : sandbox::DefaultConfig();
  if (deps.command_masks) {
    for (std::string& p : deps.command_masks(run->home_dir)) {
      box_config.sandbox.filesystem.deny.push_back(std::move(p));
    }
  }
  auto box = std::make_shared<const sandbox::Config>(std::move(box_config));
  // A task of the shared data root runs its commands as the worker's own
  // account; only the sandbox keeps them from the other users' files and
  // /tmp, so such a task never runs without one.
  if (!ops && cfg.workdir.mode == config::kModeLogicalMultiUser && !cfg.worker.single_user_mode &&
      !box->sandbox.enabled) {
    return Fail(
        "tasks of workdir.mode=logical_multi_user need the sandbox "
        "(sandbox.sandbox.enabled)");
  }
  const sandbox::ExecutionContext exec_ctx = TaskExecutionContext(run, control);
  sandbox::JobObserver observer = [&deps, control, task_id,
                                   run_id](const sandbox::JobObservation& observation) {
    const std::string stage = control->CurrentStage();
    if (deps.telemetry_observe) deps.telemetry_observe(run_id, stage, observation);
    if (!deps.observation_metadata || !deps.send_status) return;
    auto metadata = deps.observation_metadata(observation);
    if (!metadata.empty()) deps.send_status(task_id, run_id, "running", stage, "", metadata);
  };
  std::shared_ptr<sandbox::Executor> local = sandbox::NewExecutor(box, {observer});

  // 21. The scheduler backend.
  auto backend_built = hpc::reg::BuildBackend(cfg.hpc);
  if (!backend_built) return Fail(Error::Wrap("build scheduler backend", backend_built.error()));
  std::shared_ptr<hpc::SchedulerBackend> backend = std::move(*backend_built);
  review::SetActiveHPCSchedulers({std::string(backend->Type())});

  // 22. The environment resolver.
  std::shared_ptr<const env::Resolver> env_resolver;
  if (deps.env_resolver) {
    auto built = deps.env_resolver(dispatch);
    if (!built) {
      log->Errorw("env resolver build failed", "error", built.error().message());
      return Fail(Error::Wrap("build env resolver", built.error()));
    }
    env_resolver = *built;
  }
  if (env_resolver) local->SetEnvResolver(env_resolver);

  // 23.-25. The provider client and the command review gate.
  std::shared_ptr<core::providers::Client> client = deps.provider_client;
  if (!client) {
    log->Warnw("provider client unavailable, reviewers will be rules-only", "llm_source",
               deps.llm_source);
  }
  local->SetExecReviewer(deps.command_reviewer ? deps.command_reviewer(local, client, ops)
                                               : review::NewSandboxAdapter(review::NewExecReviewer(
                                                     review::DefaultExecRules(box), nullptr)));

  // 27.-28. Tracker, syncer.
  hpcjobs::SandboxHPCExecutor local_hpc(local);
  std::unique_ptr<hpcjobs::HPCJobTracker> tracker = hpcjobs::NewHPCJobTrackerWithState(
      &local_hpc, run.get(), state.get(), backend.get(), exec_ctx);
  if (ops)
    tracker->SetWorkdirDispatcher(setup::NewExecutorWorkdirDispatcher(ops, run->run_work_dir));
  tracker->SetSubmissionWatchdogContext(task_ctx);
  auto syncer = std::make_shared<hpcjobs::SchedulerStateSyncer>(
      tracker.get(), &local_hpc, exec_ctx, backend.get(),
      [&deps, task_id, run_id, task_ctx, t = tracker.get()](const pipeline::HPCJobState& job) {
        if (deps.send_status) {
          deps.send_status(task_id, run_id, "running", job.stage_name, "",
                           hpcjobs::BuildHPCJobSnapshotMetadata(job, Time::NowUTC()));
        }
        if (deps.on_job_report) deps.on_job_report(task_ctx, *t, job);
      });

  // 29.-31. Recovery, preflight, pending cancellations.
  if (Status st =
          hpcjobs::RecoverHPCSubmissions(task_ctx, run.get(), state.get(), tracker.get(),
                                         &local_hpc, backend.get(), exec_ctx, Time::NowUTC());
      !st) {
    return Fail(Error::Wrap("reconcile persisted HPC submissions", st.error()));
  }
  const std::vector<std::string> no_list;
  hpcjobs::HPCPreflightFunc preflight =
      hpcjobs::NewHPCPreflight(backend.get(), &local_hpc, cfg.hpc.allowed_queues.value_or(no_list),
                               cfg.hpc.allowed_partitions.value_or(no_list), exec_ctx);
  hpc::BackendHealth health = preflight(task_ctx);
  const std::string scheduler_type(backend->Type());
  const std::string health_error = health.err ? health.err->Text() : "";
  WorkerLog()->Infow("scheduler preflight completed", "task_id", task_id, "run_id", run_id,
                     "scheduler_type", scheduler_type, "health", health.state, "version",
                     health.version, "warning", health.warning);
  if (health.state == hpc::kHealthFatal) {
    return Fail(Errorf("scheduler preflight failed: {}", health_error));
  }
  if (health.state == hpc::kHealthDegraded) {
    WorkerLog()->Warnw(
        "scheduler preflight degraded; recovery remains active and submissions are gated",
        "task_id", task_id, "run_id", run_id, "scheduler_type", scheduler_type, "error",
        health_error);
  }
  if (Status st = hpcjobs::ResumePendingCancellations(tracker.get(), task_ctx); !st) {
    WorkerLog()->Warnw("resume pending HPC cancellations failed; state retained for retry",
                       "task_id", task_id, "run_id", run_id, "scheduler_type", scheduler_type,
                       "error", st.error().message());
  }

  // 32.-33. The batch-job tools.
  std::unique_ptr<hpcjobs::HPCExecutor> ops_hpc;
  if (ops) ops_hpc = std::make_unique<hpcjobs::ExecutorOpsHPCAdapter>(ops);
  hpcjobs::HPCExecutor* command_runner = ops_hpc ? ops_hpc.get() : &local_hpc;
  DepsReporter reporter(deps);
  const HPCToolInputs hpc_inputs{
      .task_id = task_id,
      .run_id = run_id,
      .runner = command_runner,
      .tracker = tracker.get(),
      .syncer = syncer.get(),
      .backend = backend.get(),
      .control = control.get(),
      .exec_ctx = exec_ctx,
      .env_resolver = env_resolver,
      .preflight = preflight,
      .run = run.get(),
      .plan_revision = dispatch.execution_plan_revision(),
      .reporter = &reporter,
      .local = local,
      .dispatcher = ops ? setup::NewExecutorWorkdirDispatcher(ops, run->run_work_dir) : nullptr};
  if (deps.submit_tool) {
    if (auto tool = deps.submit_tool(hpc_inputs)) tools.push_back(std::move(*tool));
  }
  tools.push_back(
      hpcjobs::NewCancelHPCJobTool({.reporter = &reporter,
                                    .task_id = task_id,
                                    .run_id = run_id,
                                    .runner = command_runner,
                                    .tracker = tracker.get(),
                                    .control = control.get(),
                                    .exec_ctx = exec_ctx,
                                    .backend = backend.get(),
                                    .plan_revision = dispatch.execution_plan_revision()}));
  if (deps.wait_tool) {
    if (auto tool = deps.wait_tool(hpc_inputs)) tools.push_back(std::move(*tool));
  }

  // 34.-36. History writer, tracer, the task span.
  auto writer = std::make_shared<runs::GrpcMessageWriter>(task_id, run_id, control, deps.send);
  auto tracer = runs::NewGrpcTracer(task_id, run_id, deps.send);
  Context traced_ctx = core::tracing::ContextWithTracer(task_ctx, tracer);
  ToolAuditHooks audit;
  if (deps.tool_audit) audit = deps.tool_audit(dispatch, run.get(), control.get());
  if (!audit.trace) audit.trace = deps.tool_trace;
  if (!audit.policy) audit.policy = deps.policy_resolver;
  if (!audit.guard) audit.guard = deps.tool_guard;
  if (audit.audit_environment) {
    audit.audit_environment(*run);
  } else if (deps.audit_environment) {
    deps.audit_environment(dispatch, *run);
  }
  auto [span_ctx, task_span] = core::tracing::Start(
      traced_ctx, "pipeline.task",
      core::tracing::WithAttributes(
          {core::tracing::String("task.id", task_id), core::tracing::String("run.id", run_id),
           core::tracing::String("pipeline.name", pipe->name),
           core::tracing::Int("pipeline.stage_count", static_cast<int64_t>(pipe->stages.size()))}));
  std::optional<Error> result_err;
  auto end_span = util::ScopeExit([&] {
    if (result_err) {
      task_span->RecordError(*result_err);
      task_span->SetStatus(core::tracing::kStatusError, result_err->message());
    } else {
      task_span->SetStatus(core::tracing::kStatusOK, "");
    }
    task_span->End();
  });

  // 37.-38. The agent.
  std::vector<setup::Option> options = {
      setup::WithWorkdir(run->work_dir),
      setup::WithHomeDir(run->home_dir),
      setup::WithExecutionContext(exec_ctx),
      setup::WithExtraTools(Shared(std::move(tools))),
      setup::WithTemporary(true),
      setup::WithMessageWriter(writer),
      setup::WithJobObserver(observer),
      setup::WithSandboxExecutor(local),
  };
  if (deps.skill_provider) options.push_back(setup::WithSkillProvider(deps.skill_provider));
  if (audit.guard) options.push_back(setup::WithToolGuard(audit.guard));
  if (audit.policy) options.push_back(setup::WithToolInvocationPolicyResolver(audit.policy));
  if (env_resolver) options.push_back(setup::WithEnvResolver(env_resolver));
  if (audit.trace) options.push_back(setup::WithToolTrace(audit.trace));
  if (ops) options.push_back(setup::WithExecutorOperations(ops));
  if (client) options.push_back(setup::WithProviderClient(client));

  auto [setup_ctx, setup_span] = core::tracing::Start(
      span_ctx, "pipeline.task.setup",
      core::tracing::WithAttributes({core::tracing::String("task.id", task_id)}));
  auto agent = setup::NewAgent(sessions, cfg, options);
  if (!agent) {
    setup_span->RecordError(agent.error());
    setup_span->SetStatus(core::tracing::kStatusError, agent.error().message());
    setup_span->End();
    result_err = Error::Wrap("create agent", agent.error());
    log->Errorw("pipeline task agent setup failed", "workdir", run->work_dir, "error",
                agent.error().message());
    return Fail(*result_err);
  }
  script_route->Bind((*agent)->command_route);
  const std::string session_id = (*agent)->session->ID();
  setup_span->SetAttributes({core::tracing::String("session.id", session_id)});
  setup_span->SetStatus(core::tracing::kStatusOK, "");
  setup_span->End();

  // 39.-41. The session closes before the span ends; nudges; events.
  std::jthread forwarder;
  auto close_session = util::ScopeExit([&] {
    (*agent)->Close();
    if (forwarder.joinable()) forwarder.join();
  });
  log->Infow("pipeline task agent ready", "workdir", run->work_dir, "session_id", session_id,
             "completed_stages", static_cast<int64_t>(run->completed_stages.size()),
             "current_stage", run->current_stage);
  if (deps.nudge_hook) (*agent)->session->RegisterHook(deps.nudge_hook(nudges));
  core::session::Subscription sub = (*agent)->session->SubscribeEvents();
  forwarder = std::jthread(
      [&deps, span_ctx, task_id, run_id, platform = rc.platform_session_id(), sub]() mutable {
        ForwardEvents(span_ctx, deps.send, task_id, run_id, platform, sub.events, sub.cancel);
      });

  // 42.-44. Stage executor, hook executor, reconciler.
  auto stage_exec = std::make_shared<AgentStageExecutor>(
      setup::StageExec{.agent = (*agent)->agent, .session = (*agent)->session});
  std::vector<pipeline::ReconcilerOption> reconciler_options = {
      pipeline::WithHPCPoller(std::shared_ptr<pipeline::HPCPoller>(tracker.get(), [](auto*) {})),
      pipeline::WithHPCSyncer(syncer),
  };
  if (deps.hook_executor) {
    if (auto hooks = deps.hook_executor(local, ops, approved_digest)) {
      reconciler_options.push_back(pipeline::WithHookExecutor(std::move(hooks)));
    }
  }
  if (deps.pause_requests) {
    reconciler_options.push_back(pipeline::WithPauseRequests(deps.pause_requests));
  }
  auto reconciler = pipeline::NewReconciler(
      *pipe, store.get(), run.get(), stage_exec, control,
      {.hpc_sync_interval = ResolveHPCStatusPollInterval(cfg.hpc.status_poll_interval)},
      std::move(reconciler_options));
  if (!reconciler) {
    result_err = Error::Wrap("create reconciler", reconciler.error());
    log->Errorw("pipeline reconciler creation failed", "error", reconciler.error().message());
    return Fail(*result_err);
  }

  // 45.-46. The run.
  const auto runner_start = std::chrono::steady_clock::now();
  log->Infow("pipeline reconciler starting", "completed_stages",
             static_cast<int64_t>(run->completed_stages.size()), "current_stage",
             CurrentStageOf(*run));
  Status ran = (*reconciler)->Run(span_ctx);
  const Duration runner_duration = std::chrono::steady_clock::now() - runner_start;
  std::optional<Error> run_err;
  if (!ran) run_err = ran.error();
  bool final_save_failed = false;

  // 47. Final job reports and the final save of an ended run.
  syncer->ReportAll();
  run->Lock();
  const std::string final_status = run->status;
  run->Unlock();
  if (EndedStatus(final_status)) {
    if (Status saved = store->Save(run.get()); !saved) {
      final_save_failed = true;
      run_err = JoinFinalSave(std::move(run_err), saved.error());
    }
  }

  // 48. The outcome.
  const Duration total_duration = std::chrono::steady_clock::now() - total_start;
  const bool stopped = run_err && (run_err->Is(pipeline::ErrPipelinePaused) ||
                                   run_err->Is(pipeline::ErrPipelineCancelled));
  if (stopped) {
    run->Lock();
    const std::string reason = run->pause_reason;
    run->Unlock();
    log->Infow("pipeline task stopped by control request", "status", final_status, "reason",
               reason);
    if (final_save_failed) {
      // A stopped run reports no result whatever happened to its last save:
      // the platform ended it and waits for none. The lost save is left to
      // the log.
      log->Errorw("pipeline task final save failed", "session_id", session_id, "error",
                  run_err->message());
      result_err = run_err;
    }
  } else if (run_err) {
    log->Errorw("pipeline reconciler failed", "session_id", session_id, "runner_duration",
                FormatDuration(runner_duration), "total_duration", FormatDuration(total_duration),
                "error", run_err->message());
    result_err = run_err;
    if (deps.send_result) deps.send_result(task_id, run_id, false, run_err->message(), session_id);
  } else {
    log->Infow("pipeline task execution completed", "session_id", session_id, "runner_duration",
               FormatDuration(runner_duration), "total_duration", FormatDuration(total_duration));
    if (deps.send_result) deps.send_result(task_id, run_id, true, "", session_id);
  }
  if (deps.telemetry_clear) deps.telemetry_clear(run_id);
  return {};
}

}  // namespace korvanth::worker::taskrun
