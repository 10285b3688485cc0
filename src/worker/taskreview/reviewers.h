// The two reviewers of a platform task: the command reviewer that guards
// every shell command of the task's stage agent (and every command template
// and hook script of a preflight review), and the HPC job reviewer's LLM
// half with its read-only scheduler query tool.
//
//   auto reviewer = taskreview::NewTaskExecReviewer(exec, review::DefaultExecRules(cfg), client,
//                                                   {.dispatcher = user_dispatcher,
//                                                    .task_context = exec_ctx});
//   exec->SetExecReviewer(review::NewSandboxAdapter(reviewer));
//
// The rules decide first; what they leave open goes to an LLM reviewer that
// may investigate through read-only tools. Without a model client there is no
// LLM reviewer and an undecided command is blocked ("no-reviewer").
//
// The reviewer reads untrusted text and its tools run unreviewed, so they
// never see more than the task's own commands could: the task's path lists
// apply to every review, and for a task that runs as another user (its
// executor process) the investigation commands run in that process, with
// that user's rights.
#pragma once

#include <memory>

#include "core/providers/client.h"
#include "hpc/backend.h"
#include "review/exec_reviewer.h"
#include "review/hpc_query.h"
#include "review/reviewer_agent.h"
#include "review/rules.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "worker/hpcjobs/command.h"

namespace korvanth::worker::taskreview {

struct ReviewerOptions {
  // Runs the investigation commands as the task's user (the dispatcher over
  // its executor process); null: through the local executor.
  std::shared_ptr<sandbox::CommandDispatcher> dispatcher{};
  // The task's execution context: its path lists and resolvers bind every
  // review's tools; a review's own work and home directories, when given,
  // take the place of the task's.
  sandbox::ExecutionContext task_context{};
};

// The review's context laid over the task's: work and home directories of
// the review when not blank, else the task's; each path list of the review
// when not empty, else the task's; each resolver of the review when set,
// else the task's.
sandbox::ExecutionContext OverlayExecutionContext(const sandbox::ExecutionContext& task,
                                                  const sandbox::ExecutionContext& review);

// The investigation tools (read_file, list_dir, shell, grep_file) over `exec`
// for each review, bound as the options say; no tools without an executor.
review::ToolBuilder NewTaskReviewerToolBuilder(std::shared_ptr<sandbox::Executor> exec,
                                               ReviewerOptions options = {});

// The command reviewer: `rules` first, then (with a client) the LLM reviewer
// with the exec prompt, 8 turns, 5 minutes and "ALLOW | BLOCK | REDIRECT".
// `exec` may be null (the agent then has no tools). Never fails.
//
// When the reviewer is installed on `exec` itself, pass that executor here
// only if it is kept alive elsewhere for the reviewer's lifetime; the tools
// hold it strongly.
std::shared_ptr<const review::ExecReviewer> NewTaskExecReviewer(
    std::shared_ptr<sandbox::Executor> exec, std::shared_ptr<const review::RuleSet> rules,
    std::shared_ptr<core::providers::Client> client, ReviewerOptions options = {});

// The query configuration of the HPC reviewer's hpc_query tool for the
// backend: no backend, an empty one without runner (so no tool); otherwise
// the read-only commands of the backend's type (none for an unknown type)
// and a runner that resolves the program through the backend and runs it
// with RunDirect on `runner`. Errors of the runner: "scheduler query executor
// is not configured" (null runner), "prepare reviewer query: <cause>",
// "prepare reviewer query returned an invalid plan", and the runner's own.
// The backend and runner must outlive the configuration.
review::HPCReviewerQueryConfig NewHPCReviewerQueryConfig(
    std::shared_ptr<const hpc::SchedulerBackend> backend,
    std::shared_ptr<hpcjobs::HPCExecutor> runner);

// The HPC reviewer's tool builder: the investigation tools as
// NewTaskReviewerToolBuilder binds them and hpc_query over the backend's
// configuration, whose queries always run on the local `exec` (the worker's
// trusted scheduler programs, never the user's executor process).
review::ToolBuilder NewHPCReviewerToolBuilder(std::shared_ptr<sandbox::Executor> exec,
                                              std::shared_ptr<const hpc::SchedulerBackend> backend,
                                              ReviewerOptions options = {});

// The HPC reviewer's LLM agent over the builder above, with the scheduler
// prompt of the backend's type and the agent defaults; null without a client.
std::shared_ptr<review::ReviewerAgent> NewTaskHPCReviewerAgent(
    std::shared_ptr<core::providers::Client> client, std::shared_ptr<sandbox::Executor> exec,
    std::shared_ptr<const hpc::SchedulerBackend> backend, ReviewerOptions options = {});

}  // namespace korvanth::worker::taskreview
