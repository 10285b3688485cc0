/*
 * Assembles the reviewers of a task from the executor, rules, model client and scheduler backend
 * it is given. Tool builders are closures: the task's context is captured once, and each review's
 * context is laid over it when the tools are built. The command reviewer gets an agent only when
 * there is a client. Scheduler queries are planned by the backend and run on the local executor,
 * while the investigation tools also receive the dispatcher from the options.
 */
#include "worker/taskreview/reviewers.h"

#include "review/prompts.h"
#include "review/reviewer_tools.h"
#include "util/text.h"

namespace korvanth::worker::taskreview {
namespace {

// The reviewer's tool builder with every review's context laid over the task's.
review::ToolBuilder OverTaskContext(review::ToolBuilder inner, sandbox::ExecutionContext task) {
  // The closure owns both values, so it can outlive the options they came from. The overlay is
  // computed afresh per call, so one review's directories do not carry over to the next.
  return [inner = std::move(inner), task = std::move(task)](const sandbox::ExecutionContext& rc) {
    return inner(OverlayExecutionContext(task, rc));
  };
}

sandbox::RunOutcome Failed(std::string text) {
  return {.result = std::nullopt, .err = Error(std::move(text))};
}

}  // namespace

sandbox::ExecutionContext OverlayExecutionContext(const sandbox::ExecutionContext& task,
                                                  const sandbox::ExecutionContext& review) {
  // Starting from a full copy keeps the task's value for whatever the review leaves out. An empty
  // list means "not given" and cannot lift a restriction: a task denying "/p" and a review naming
  // only the work directory "/w" give work directory "/w" with "/p" still denied.
  sandbox::ExecutionContext out = task;
  if (!TrimSpace(review.workdir).empty()) out.workdir = review.workdir;
  if (!TrimSpace(review.home_dir).empty()) out.home_dir = review.home_dir;
  if (!review.read_only_paths.empty()) out.read_only_paths = review.read_only_paths;
  if (!review.writable_paths.empty()) out.writable_paths = review.writable_paths;
  if (!review.deny_paths.empty()) out.deny_paths = review.deny_paths;
  if (review.workdir_resolver) out.workdir_resolver = review.workdir_resolver;
  if (review.read_only_paths_resolver)
    out.read_only_paths_resolver = review.read_only_paths_resolver;
  if (review.writable_paths_resolver) out.writable_paths_resolver = review.writable_paths_resolver;
  return out;
}

review::ToolBuilder NewTaskReviewerToolBuilder(std::shared_ptr<sandbox::Executor> exec,
                                               ReviewerOptions options) {
  return OverTaskContext(review::ExecReviewerToolBuilder(std::move(exec), options.dispatcher),
                         std::move(options.task_context));
}

std::shared_ptr<const review::ExecReviewer> NewTaskExecReviewer(
    std::shared_ptr<sandbox::Executor> exec, std::shared_ptr<const review::RuleSet> rules,
    std::shared_ptr<core::providers::Client> client, ReviewerOptions options) {
  // Stays null without a client; `exec` and `options` then go unused and the rules decide alone.
  std::shared_ptr<review::ReviewerAgent> agent;
  if (client) {
    agent = review::NewReviewerAgent(
        std::move(client), NewTaskReviewerToolBuilder(std::move(exec), std::move(options)),
        std::string(review::kExecReviewerAgentSystemPrompt));
  }
  return review::NewExecReviewer(std::move(rules), std::move(agent));
}

review::HPCReviewerQueryConfig NewHPCReviewerQueryConfig(
    std::shared_ptr<const hpc::SchedulerBackend> backend,
    std::shared_ptr<hpcjobs::HPCExecutor> runner) {
  // An empty configuration has no `run`, and without it the HPC tool builder offers no hpc_query
  // tool.
  if (!backend) return {};
  std::string type = backend->Type();
  // The lambda shares ownership of the backend and runner, so both live as long as any copy of it.
  review::HPCQueryRunner run = [backend, runner](
                                   const Context& ctx, const sandbox::ExecutionContext& exec_ctx,
                                   const std::string& name, const std::vector<std::string>& args) {
    // Checked per query, not at construction, so a configuration without a runner still has a
    // `run` that reports the reason.
    if (!runner) return Failed("scheduler query executor is not configured");
    hpc::QueryPlan plan;
    plan.steps.push_back(
        hpc::QueryStep{.commands = {hpc::QueryCommand{.logical_binary = name, .args = args}},
                       .purpose = "reviewer"});
    Result<hpc::QueryPlan> prepared = backend->PrepareQuery(&plan);
    if (!prepared) {
      return sandbox::RunOutcome{.result = std::nullopt,
                                 .err = Error::Wrap("prepare reviewer query", prepared.error())};
    }
    // One command went in and one must come out: only the first command of the first step is run,
    // so extra ones would be dropped silently, and an empty plan would be indexed out of range.
    if (prepared->steps.size() != 1 || prepared->steps[0].commands.size() != 1) {
      return Failed("prepare reviewer query returned an invalid plan");
    }
    const hpc::QueryCommand& command = prepared->steps[0].commands[0];
    // Arguments are quoted for the shell here, so "%i %j" reaches the program as one argument.
    std::string line = hpcjobs::RenderShellCommand(command.binary, command.args);
    sandbox::ExecOptions options =
        hpcjobs::SchedulerExecOptions(command.env, backend->QueryTimeout(), exec_ctx);
    Result<sandbox::CommandResult> result = runner->RunDirect(ctx, line, options);
    if (!result) return sandbox::RunOutcome{.result = std::nullopt, .err = result.error()};
    return sandbox::RunOutcome{.result = *std::move(result), .err = std::nullopt};
  };
  return review::DefaultHPCReviewerQueryConfig(std::move(type), std::move(run));
}

review::ToolBuilder NewHPCReviewerToolBuilder(std::shared_ptr<sandbox::Executor> exec,
                                              std::shared_ptr<const hpc::SchedulerBackend> backend,
                                              ReviewerOptions options) {
  std::shared_ptr<hpcjobs::HPCExecutor> local;
  // `exec` is copied here because it is moved into the tool builder below.
  if (exec) local = std::make_shared<hpcjobs::SandboxHPCExecutor>(exec);
  review::HPCReviewerQueryConfig config = NewHPCReviewerQueryConfig(std::move(backend), local);
  return OverTaskContext(
      review::HPCReviewerToolBuilder(std::move(exec), std::move(config), options.dispatcher),
      std::move(options.task_context));
}

std::shared_ptr<review::ReviewerAgent> NewTaskHPCReviewerAgent(
    std::shared_ptr<core::providers::Client> client, std::shared_ptr<sandbox::Executor> exec,
    std::shared_ptr<const hpc::SchedulerBackend> backend, ReviewerOptions options) {
  if (!client) return nullptr;
  // The prompt must be built before the return statement, which moves `backend` away.
  std::string prompt(review::HPCReviewerAgentSystemPrompt(backend ? backend->Type() : ""));
  return review::NewReviewerAgent(
      std::move(client),
      NewHPCReviewerToolBuilder(std::move(exec), std::move(backend), std::move(options)),
      std::move(prompt));
}

}  // namespace korvanth::worker::taskreview
