// The pipeline task runner: one admitted platform task of type
// "pipeline_run", from its TaskDispatch to its end, on the task's thread.
//
// The run goes through its phases in one fixed order: it prepares the run
// (executor, translated run record and pipeline, run and stage directories)
// and its state (the mirroring state store, the stage control), the sandbox
// and command review, the batch-job side, the history writer, tracer and
// stage agent, hands the run to the pipeline reconciler and, when that
// returns, saves the final state and reports the outcome.
//
// Two kinds of failure are kept apart. A failure while preparing is
// returned before any stage runs (the task thread answers it with a failed
// TaskResult). Once the reconciler has run, the runner reports the outcome
// itself and returns no error: a successful or failed result, or none for a
// run stopped by a pause or cancel control.
//
// What the runner needs of the worker comes in through four interfaces,
// each with a default for every call that leaves the piece out: the
// platform's side of the task (TaskPlatform), the account the task runs as
// (TaskAccount), the grant, hooks and review (TaskSafeguards) and the
// batch-job side (TaskJobs). The worker's platform services implement them;
// tests fake what they look at.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/providers/client.h"
#include "core/session/hooks.h"
#include "core/tools/tool.h"
#include "env/resolver.h"
#include "executor/model.h"
#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/reconciler.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "sandbox/executor.h"
#include "sandbox/job_observation.h"
#include "setup/tool_wrappers.h"
#include "skills/skill.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/hpcjobs/cancel_tool.h"
#include "worker/hpcjobs/preflight.h"
#include "worker/hpcjobs/recovery.h"
#include "worker/hpcjobs/syncer.h"
#include "worker/runs/outbound.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskrun {

// The executor a task runs its user's work through, once started.
struct TaskExecutorHandle {
  std::string home_dir{};  // the policy's home directory
  std::shared_ptr<executor::Operations> operations{};
  // Stops the executor; called last with a context of its own (30 s).
  std::function<void(const Context&)> stop{};
};

// What the agent's tools of the batch-job side are built from.
struct HPCToolInputs {
  std::string task_id;
  std::string run_id;
  hpcjobs::HPCExecutor* runner = nullptr;  // the submit and cancel command runner
  hpcjobs::HPCJobTracker* tracker = nullptr;
  hpcjobs::SchedulerStateSyncer* syncer = nullptr;
  hpc::SchedulerBackend* backend = nullptr;
  const pipeline::StageControl* control = nullptr;
  sandbox::ExecutionContext exec_ctx;
  std::shared_ptr<const env::Resolver> env_resolver;
  hpcjobs::HPCPreflightFunc preflight;
  pipeline::Run* run = nullptr;
  int64_t plan_revision = 0;
  // The task's guard and status updates, as the cancel tool gets them.
  hpcjobs::HPCTaskReporter* reporter = nullptr;
  // The sandbox command executor of the task (the HPC reviewer's tools).
  std::shared_ptr<sandbox::Executor> local;
  // Writes and removes files as the task's user; null in this process.
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher;
};

// The task's tool audit, made once its run and stage control exist; `keep`
// holds what the hooks refer to until the task ends. A hook left null is
// not installed.
struct ToolAuditHooks {
  setup::ToolTraceObserver trace{};
  setup::ToolInvocationPolicyResolver policy{};
  std::function<void(core::tools::Tool&)> guard{};
  // The execution-environment audit record; its failure only warns.
  std::function<void(const pipeline::Run&)> audit_environment{};
  std::shared_ptr<void> keep{};
};

// The platform's side of the task: where its reports go and what the
// platform holds of it. The batch-job tools get the guard and the status
// updates through the same object. By default nothing is sent, every
// revision passes and the task has no nudges or pause requests.
class TaskPlatform : public hpcjobs::HPCTaskReporter {
 public:
  // The worker's outbound path (history, spans, events, log lines).
  virtual runs::OutboundSender Sender();
  // The status update of the task; the sender adds the dispatch identity.
  void SendStatusUpdate(std::string_view task_id, std::string_view run_id, std::string_view status,
                        std::string_view stage, std::string_view message,
                        const std::map<std::string, std::string>& metadata) override;
  // The task's one result; none for a run a pause or cancel stopped.
  virtual void SendResult(std::string_view task_id, std::string_view run_id, bool success,
                          std::string_view error, std::string_view session_id);
  // The plan-revision guard of the task's side effects.
  Status EnsureExecutionPlanRevision(std::string_view task_id, int64_t revision) override;
  // The hook that turns the task's queued nudges into user messages on the
  // session; null: none.
  virtual std::shared_ptr<core::session::Hook> NewNudgeHook();
  // Raises the task record's pause epoch (never lowers it).
  virtual void SetPauseEpoch(int64_t epoch);
  // The task's pause-request queue; null: none.
  virtual std::shared_ptr<pipeline::PauseRequestQueue> PauseRequests();
};

// The account the task's work runs as. By default: no policy to check, the
// worker user's home, no executor, nothing masked beyond the sandbox
// configuration.
class TaskAccount {
 public:
  virtual ~TaskAccount() = default;
  // Resolves the executor policy of the dispatch's user before anything is
  // made; a refusal (an unknown account, say) is logged as a policy failure
  // and returned unchanged.
  virtual Status CheckPolicy(const Context& ctx, const ::worker::v1::TaskDispatch& dispatch);
  // The run home without an executor policy; empty: the worker user's home.
  virtual std::string RunHome(std::string_view user_id, std::string_view linux_user);
  // Starts the platform user's executor for the run work directory; no
  // handle in the modes without an executor. Errors become "start
  // executor: ...".
  virtual Result<std::optional<TaskExecutorHandle>> StartExecutor(
      const Context& ctx, const ::worker::v1::TaskDispatch& dispatch, std::string_view run_workdir);
  // What the task's commands (and its file tools) must not see, given the
  // run home: the worker's own credentials and records, other users'
  // directories.
  virtual std::vector<std::string> CommandMasks(std::string_view run_home);
  // The run-state file system over the executor of the task's user, rooted
  // at the run's work directory; null: the state is written by this process.
  virtual std::unique_ptr<pipeline::RunFilesystem> NewStateFilesystem(
      std::shared_ptr<executor::Operations> operations, std::string_view root);
};

// What guards the task's work: the execution grant, the verified hooks,
// the command review and the tool audit. By default: no grant (no approved
// digest), a pipeline without hooks, no environment resolver, the rules of
// the sandbox configuration, hooks run by the reconciler, no tool audit.
class TaskSafeguards {
 public:
  virtual ~TaskSafeguards() = default;
  // The approved hook-manifest digest ("" without a grant), or the refusal,
  // returned unchanged.
  virtual Result<std::string> ValidateGrant(const ::worker::v1::TaskDispatch& dispatch);
  // Pipeline translation with hook materialisation and verification.
  virtual Result<std::shared_ptr<pipeline::Pipeline>> MaterializePipeline(
      const Context& ctx, const ::worker::v1::PipelineDefinition& definition,
      std::string_view run_workdir, sandbox::WorkdirDispatcher* dispatcher,
      std::string_view definition_digest, std::string_view approved_digest);
  // The environment resolver of the dispatch; null: commands run without.
  virtual Result<std::shared_ptr<const env::Resolver>> NewEnvResolver(
      const ::worker::v1::TaskDispatch& dispatch);
  // The task's command reviewer installed on the local executor; null: the
  // rules of the sandbox configuration. The executor operations of the
  // task's user are given when it has an executor (the reviewer's
  // investigation then runs as that user).
  virtual std::shared_ptr<sandbox::ExecReviewer> NewCommandReviewer(
      std::shared_ptr<sandbox::Executor> local, std::shared_ptr<core::providers::Client> client,
      std::shared_ptr<executor::Operations> operations);
  // The reviewed hook executor; null: the reconciler runs hooks itself.
  virtual std::shared_ptr<pipeline::HookExecutor> NewHookExecutor(
      std::shared_ptr<sandbox::Executor> local, std::shared_ptr<executor::Operations> operations,
      std::string_view approved_digest);
  virtual ToolAuditHooks NewToolAudit(const ::worker::v1::TaskDispatch& dispatch,
                                      pipeline::Run* run, const pipeline::StageControl* control);
};

// The batch-job side of the task: the worker's job telemetry (restored
// from the run's persisted jobs, updated from observations, cleared once
// the run is reported) and the agent's submit and wait tools. By default:
// no telemetry and neither tool.
class TaskJobs : public hpcjobs::JobTelemetrySeeder {
 public:
  void RestoreFromRun(std::string_view run_id, const pipeline::HPCJobMap& jobs) override;
  virtual void ObserveJob(std::string_view run_id, std::string_view stage,
                          const sandbox::JobObservation& observation);
  // The status metadata of an observation; empty: no status update.
  virtual std::map<std::string, std::string> ObservationMetadata(
      const sandbox::JobObservation& observation);
  virtual void ClearTelemetry(std::string_view run_id);
  // Called with every job the syncer reports (after its status update).
  virtual void OnJobReport(const Context& ctx, const hpcjobs::HPCJobTracker& tracker,
                           const pipeline::HPCJobState& job);
  // submit_hpc_job and wait_hpc_job; none: the tool is left out.
  virtual std::optional<core::tools::Tool> NewSubmitTool(const HPCToolInputs& inputs);
  virtual std::optional<core::tools::Tool> NewWaitTool(const HPCToolInputs& inputs);
};

struct TaskRunnerDeps {
  // The worker's configuration; null runs with every default. Must outlive
  // the runner, as must the pieces below.
  const config::Config* config = nullptr;
  // Null: the interface's defaults.
  TaskPlatform* platform = nullptr;
  TaskAccount* account = nullptr;
  TaskSafeguards* safeguards = nullptr;
  TaskJobs* jobs = nullptr;
  // The worker's data root (logged).
  std::string data_root{};
  // The model client of the reviewers and the agent; null: the agent
  // assembly builds one from the configuration, reviewers are rules only.
  std::shared_ptr<core::providers::Client> provider_client{};
  // The enumerator name of the worker's LLM source (logged without a client).
  std::string llm_source{};
  // The agent's skills (remote first, local second); null: the assembly's.
  std::shared_ptr<skills::Provider> skill_provider{};
};

// Runs the task. `ctx` is the task's context (a child of the worker's own,
// never of the connection's). Returns an error only for a failure while
// preparing, before any stage ran.
Status ExecutePipelineTask(const Context& ctx, const ::worker::v1::TaskDispatch& dispatch,
                           const TaskRunnerDeps& deps);

// <work_dir>/runtime when the mode is exactly "isolated_v1", else
// <work_dir>/pipeline.
std::string TaskStateDir(const pipeline::Run& run);

// hpc.status_poll_interval when it parses as a positive duration, else 5 s.
Duration ResolveHPCStatusPollInterval(std::string_view text);

}  // namespace korvanth::worker::taskrun
