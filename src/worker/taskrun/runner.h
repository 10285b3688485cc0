// The pipeline task runner: one admitted platform task of type
// "pipeline_run", from its TaskDispatch to its end, on the task's thread.
//
// It assembles, in one fixed order, what a run needs (executor, translated
// run record and pipeline, prepared run and stage directories, the mirroring
// state store, the batch-job side, the history writer and tracer, the stage
// agent), hands the run to the pipeline reconciler and, when that returns,
// saves the final state and reports the outcome.
//
// Two kinds of failure are kept apart. A failure while assembling is
// returned before any stage runs (the task thread answers it with a failed
// TaskResult). Once the reconciler has run, the runner reports the outcome
// itself and returns no error: a successful or failed result, or none for a
// run stopped by a pause or cancel control.
//
// What the runner needs of the task half of the worker (status and result
// senders, the plan-revision guard, the nudge hook, the pause epoch) and of
// pieces built elsewhere comes in through TaskRunnerDeps. An optional hook
// left null skips its step.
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
#include "util/channel.h"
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

// The task's tool audit, made once its run and stage control exist. Each
// hook set here takes the place of the one of the same role in
// TaskRunnerDeps; `keep` holds what the hooks refer to until the task ends.
struct ToolAuditHooks {
  setup::ToolTraceObserver trace{};
  setup::ToolInvocationPolicyResolver policy{};
  std::function<void(core::tools::Tool&)> guard{};
  std::function<void(const pipeline::Run&)> audit_environment{};
  std::shared_ptr<void> keep{};
};

struct TaskRunnerDeps {
  // The worker's configuration; null runs with every default. Must outlive
  // the runner.
  const config::Config* config = nullptr;
  // The worker's outbound path (history, spans, events, log lines).
  runs::OutboundSender send{};
  // sendStatusUpdate: (task id, run id, status, stage, message, metadata);
  // the sender adds the dispatch identity.
  std::function<void(std::string_view task_id, std::string_view run_id, std::string_view status,
                     std::string_view stage, std::string_view message,
                     const std::map<std::string, std::string>& metadata)>
      send_status{};
  // sendTaskResult: (task id, run id, success, error text, session id).
  std::function<void(std::string_view task_id, std::string_view run_id, bool success,
                     std::string_view error, std::string_view session_id)>
      send_result{};
  // The plan-revision guard of the task's side effects; null: no check.
  std::function<Status(std::string_view task_id, int64_t revision)> ensure_plan_revision{};

  // The task record's nudge queue slot: stores the queue when the task is
  // still in the table (under the task-table lock).
  std::function<void(std::shared_ptr<Channel<std::string>>)> store_nudge_queue{};
  // The hook that turns queued nudges into user messages on the session.
  std::function<std::shared_ptr<core::session::Hook>(std::shared_ptr<Channel<std::string>>)>
      nudge_hook{};
  // Raises the task record's pause epoch (never lowers it).
  std::function<void(int64_t)> set_pause_epoch{};
  // The task's pause-request queue; null: none.
  std::shared_ptr<pipeline::PauseRequestQueue> pause_requests{};

  // The worker's data root (logged).
  std::string data_root{};
  // Resolves the executor policy of the dispatch's user before anything is
  // made; a refusal (an unknown account, say) is logged as a policy failure
  // and returned unchanged. Null: no policy to check.
  std::function<Status(const Context&, const ::worker::v1::TaskDispatch&)> check_policy{};
  // The run home without an executor policy: (user id, linux user name);
  // null or empty answer: the worker user's home.
  std::function<std::string(std::string_view, std::string_view)> resolve_run_home{};
  // What the task's commands (and its file tools) must not see, given the
  // run home: the worker's own credentials and records, other users'
  // directories. Null: nothing beyond the sandbox configuration.
  std::function<std::vector<std::string>(std::string_view run_home)> command_masks{};
  // The model client of the reviewers and the agent; null: the agent
  // assembly builds one from the configuration, reviewers are rules only.
  std::shared_ptr<core::providers::Client> provider_client{};
  // The enumerator name of the worker's LLM source (logged without a client).
  std::string llm_source{};
  // The agent's skills (remote first, local second); null: the assembly's.
  std::shared_ptr<skills::Provider> skill_provider{};
  // Job telemetry: restores and updates the worker's store; null: none.
  hpcjobs::JobTelemetrySeeder* telemetry = nullptr;
  std::function<void(std::string_view run_id, std::string_view stage,
                     const sandbox::JobObservation&)>
      telemetry_observe{};
  std::function<std::map<std::string, std::string>(const sandbox::JobObservation&)>
      observation_metadata{};
  std::function<void(std::string_view run_id)> telemetry_clear{};
  // Called with every job the syncer reports (after its status update).
  std::function<void(const Context&, const hpcjobs::HPCJobTracker&, const pipeline::HPCJobState&)>
      on_job_report{};

  // --- Optional steps of pieces built elsewhere ---
  // Execution-grant check: the approved hook-manifest digest ("" without a
  // grant), or the refusal, returned unchanged.
  std::function<Result<std::string>(const ::worker::v1::TaskDispatch&)> validate_grant{};
  // Starts the platform user's executor for the run work directory; no
  // handle in the modes without an executor. Errors become "start
  // executor: ...".
  std::function<Result<std::optional<TaskExecutorHandle>>(
      const Context&, const ::worker::v1::TaskDispatch&, std::string_view run_workdir)>
      start_executor{};
  // Pipeline translation with hook materialisation and verification; null:
  // a pipeline without hooks (TranslatePipelineWithoutHooks).
  std::function<Result<std::shared_ptr<pipeline::Pipeline>>(
      const Context&, const ::worker::v1::PipelineDefinition&, std::string_view run_workdir,
      sandbox::WorkdirDispatcher*, std::string_view definition_digest,
      std::string_view approved_digest)>
      materialize_pipeline{};
  // The environment resolver of the dispatch; null: commands run without one.
  std::function<Result<std::shared_ptr<const env::Resolver>>(const ::worker::v1::TaskDispatch&)>
      env_resolver{};
  // The task's command reviewer installed on the local executor; null: the
  // rules of the sandbox configuration with the provider client.
  // The executor operations of the task's user are given when it has an
  // executor (the reviewer's investigation then runs as that user).
  std::function<std::shared_ptr<sandbox::ExecReviewer>(std::shared_ptr<sandbox::Executor>,
                                                       std::shared_ptr<core::providers::Client>,
                                                       std::shared_ptr<executor::Operations>)>
      command_reviewer{};
  // The run-state file system over the executor of the task's user, rooted
  // at the run's work directory; null (or no executor): the state is written
  // by this process.
  std::function<std::unique_ptr<pipeline::RunFilesystem>(std::shared_ptr<executor::Operations>,
                                                         std::string_view root)>
      state_fs{};
  // The reviewed hook executor; null: the reconciler runs hooks itself.
  std::function<std::shared_ptr<pipeline::HookExecutor>(std::shared_ptr<sandbox::Executor>,
                                                        std::shared_ptr<executor::Operations>,
                                                        std::string_view approved_digest)>
      hook_executor{};
  // Tool audit: trace handler, invocation policy and plan guard.
  setup::ToolTraceObserver tool_trace{};
  setup::ToolInvocationPolicyResolver policy_resolver{};
  std::function<void(core::tools::Tool&)> tool_guard{};
  // The execution-environment audit record; its failure only warns.
  std::function<void(const ::worker::v1::TaskDispatch&, const pipeline::Run&)> audit_environment{};
  // Makes the task's tool audit (see ToolAuditHooks); null: the hooks above.
  std::function<ToolAuditHooks(const ::worker::v1::TaskDispatch&, pipeline::Run*,
                               const pipeline::StageControl*)>
      tool_audit{};
  // submit_hpc_job and wait_hpc_job; null: the tool is left out.
  std::function<std::optional<core::tools::Tool>(const HPCToolInputs&)> submit_tool{};
  std::function<std::optional<core::tools::Tool>(const HPCToolInputs&)> wait_tool{};
};

// Runs the task. `ctx` is the task's context (a child of the worker's own,
// never of the connection's). Returns an error only for an assembly
// failure, before any stage ran.
Status ExecutePipelineTask(const Context& ctx, const ::worker::v1::TaskDispatch& dispatch,
                           const TaskRunnerDeps& deps);

// <work_dir>/runtime when the mode is exactly "isolated_v1", else
// <work_dir>/pipeline.
std::string TaskStateDir(const pipeline::Run& run);

// hpc.status_poll_interval when it parses as a positive duration, else 5 s.
Duration ResolveHPCStatusPollInterval(std::string_view text);

}  // namespace korvanth::worker::taskrun
