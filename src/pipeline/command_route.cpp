/*
 * Carries shell commands from a pipeline run to the agent's executor, in two layers. The inner
 * route pairs an executor with an optional dispatcher and picks between them on each call; the
 * deferred route holds another route that is bound later and forwards to it. Commands go either
 * through Run, which covers review and execution, or through Review followed by RunReviewed. With
 * no executor or no bound route, these three calls put kErrNoCommandRoute in the outcome and start
 * nothing.
 */
#include "pipeline/command_route.h"

#include <fmt/format.h>

#include <utility>

#include "tools/bash.h"

namespace korvanth::pipeline {
namespace {

sandbox::RunOutcome Unrouted() {
  return sandbox::RunOutcome{std::nullopt, Error(kErrNoCommandRoute)};
}

class ExecutorCommandRoute final : public CommandRoute {
 public:
  ExecutorCommandRoute(std::shared_ptr<sandbox::Executor> executor,
                       std::shared_ptr<sandbox::CommandDispatcher> dispatcher,
                       sandbox::ExecutionContext context, std::vector<std::string> env)
      : executor_(std::move(executor)),
        dispatcher_(std::move(dispatcher)),
        context_(sandbox::NormalizeExecutionContext(context)),
        env_(std::move(env)) {}

  // Resolves the stored context again on each call instead of once in the constructor. The
  // environment comes from env_, not from the context.
  sandbox::ExecOptions BaseOptions() const override {
    const sandbox::ExecutionContext resolved = context_.Resolved();
    sandbox::ExecOptions options;
    options.workdir = resolved.workdir;
    options.home_dir = resolved.home_dir;
    options.read_only_paths = resolved.read_only_paths;
    options.writable_paths = resolved.writable_paths;
    options.deny_paths = resolved.deny_paths;
    options.env = env_;
    return options;
  }

  sandbox::RunOutcome Run(const Context& ctx, std::string_view command,
                          const sandbox::ExecOptions& options) override {
    if (!executor_) return Unrouted();
    // The command has not been reviewed yet at this point, so the helper gets the executor along
    // with the dispatcher, unlike in RunReviewed.
    if (dispatcher_) return tools::DispatchRun(ctx, *executor_, *dispatcher_, command, options);
    return executor_->Run(ctx, command, options);
  }

  sandbox::ReviewOutcome Review(const Context& ctx, std::string_view text,
                                const sandbox::ExecOptions& options) override {
    if (!executor_) return sandbox::ReviewOutcome{std::nullopt, Error(kErrNoCommandRoute)};
    if (dispatcher_) {
      // RunReviewed will hand this command to the dispatcher, so the review works with the
      // dispatched form of the options.
      return executor_->ReviewOnly(ctx, text, sandbox::DispatchedReviewOptions(options));
    }
    return executor_->ReviewOnly(ctx, text, options);
  }

  // The caller must already hold an allowing Review of the same content, because this method makes
  // no ReviewOnly call of its own.
  sandbox::RunOutcome RunReviewed(const Context& ctx, std::string_view command,
                                  const sandbox::ExecOptions& options) override {
    if (!executor_) return Unrouted();
    if (dispatcher_) return dispatcher_->DispatchRun(ctx, command, options);
    return executor_->RunBypassed(ctx, command, options);
  }

 private:
  std::shared_ptr<sandbox::Executor> executor_;
  std::shared_ptr<sandbox::CommandDispatcher> dispatcher_;
  sandbox::ExecutionContext context_;
  std::vector<std::string> env_;
};

}  // namespace

std::shared_ptr<CommandRoute> NewExecutorCommandRoute(
    std::shared_ptr<sandbox::Executor> executor,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher, sandbox::ExecutionContext context,
    std::vector<std::string> env) {
  return std::make_shared<ExecutorCommandRoute>(std::move(executor), std::move(dispatcher),
                                                std::move(context), std::move(env));
}

void DeferredCommandRoute::Bind(std::shared_ptr<CommandRoute> route) {
  std::lock_guard<std::mutex> lock(mu_);
  route_ = std::move(route);
}

// Returns a copy of the pointer, so the lock is released before the route is used. A long command
// therefore does not block Bind, and a route replaced meanwhile stays alive until the call on it
// ends.
std::shared_ptr<CommandRoute> DeferredCommandRoute::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return route_;
}

// An unbound route gives default options rather than an error; the refusal comes when a command is
// run or reviewed.
sandbox::ExecOptions DeferredCommandRoute::BaseOptions() const {
  auto route = Get();
  return route ? route->BaseOptions() : sandbox::ExecOptions{};
}

sandbox::RunOutcome DeferredCommandRoute::Run(const Context& ctx, std::string_view command,
                                              const sandbox::ExecOptions& options) {
  auto route = Get();
  return route ? route->Run(ctx, command, options) : Unrouted();
}

sandbox::ReviewOutcome DeferredCommandRoute::Review(const Context& ctx, std::string_view text,
                                                    const sandbox::ExecOptions& options) {
  auto route = Get();
  if (!route) return sandbox::ReviewOutcome{std::nullopt, Error(kErrNoCommandRoute)};
  return route->Review(ctx, text, options);
}

sandbox::RunOutcome DeferredCommandRoute::RunReviewed(const Context& ctx, std::string_view command,
                                                      const sandbox::ExecOptions& options) {
  auto route = Get();
  return route ? route->RunReviewed(ctx, command, options) : Unrouted();
}

std::shared_ptr<DeferredCommandRoute> NewDeferredCommandRoute() {
  return std::make_shared<DeferredCommandRoute>();
}

std::string CombinedOutput(const sandbox::RunOutcome& outcome) {
  if (!outcome.result) return "";
  return outcome.result->stdout_text + outcome.result->stderr_text;
}

// Success is tested first, so a command that finished with exit code 0 counts as a success even if
// the context has ended since. After that the context's error wins over the outcome's, and a
// timeout over the exit code: exit code 2 without a timeout gives "exit status 2".
std::string FailureText(const Context& ctx, const sandbox::RunOutcome& outcome) {
  const bool ok = !outcome.err && outcome.result && !outcome.result->timed_out &&
                  outcome.result->exit_code == 0;
  if (ok) return "";
  if (auto err = ctx.Err()) return err->message();
  if (outcome.err) return outcome.err->message();
  if (!outcome.result) return "no result";
  if (outcome.result->timed_out) return "timed out";
  if (outcome.result->exit_code != 0) {
    return fmt::format("exit status {}", outcome.result->exit_code);
  }
  return "";
}

}  // namespace korvanth::pipeline
