// The one road by which a pipeline run executes what a pipeline holds: the
// shell hooks around a stage and the stage's scripts. It is the stage agent's
// own command road, the one its `bash` tool takes: the review gate, then the
// sandbox (or the delegated executor of the task), with the agent's path
// rules. Nothing a pipeline holds is started directly by this process, so a
// hook or script planted where the model could write runs no further than
// the model's own commands.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::pipeline {

// The refusal of a road that has no executor (yet).
inline constexpr ErrorKind kErrNoCommandRoute{"pipeline command executor is unavailable"};

class CommandRoute {
 public:
  virtual ~CommandRoute() = default;
  // The options every command of the run starts from: the agent's home, its
  // read-only, writable and hidden paths (resolved now) and its extra
  // environment entries.
  virtual sandbox::ExecOptions BaseOptions() const = 0;
  // The command line reviewed, then run in the sandbox (refusals come as
  // the executor gives them: a result with ErrPermissionDenied).
  virtual sandbox::RunOutcome Run(const Context& ctx, std::string_view command,
                                  const sandbox::ExecOptions& options) = 0;
  // The review alone of a text, such as a hook's script.
  virtual sandbox::ReviewOutcome Review(const Context& ctx, std::string_view text,
                                        const sandbox::ExecOptions& options) = 0;
  // Runs, in the sandbox, a command whose whole content Review allowed.
  virtual sandbox::RunOutcome RunReviewed(const Context& ctx, std::string_view command,
                                          const sandbox::ExecOptions& options) = 0;
};

// The road of an agent's bash tool: `executor` (must not be null) with its
// review gate; `dispatcher`, when given, runs what was allowed in the
// delegated executor; `context` gives the path rules; `env` goes to every
// command.
std::shared_ptr<CommandRoute> NewExecutorCommandRoute(
    std::shared_ptr<sandbox::Executor> executor,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher, sandbox::ExecutionContext context,
    std::vector<std::string> env);

// A road bound once the agent that owns the executor is built (the pipeline
// tools are made before it). Until it is bound, and when bound to null,
// every command is refused with kErrNoCommandRoute. Safe to use from several
// threads.
class DeferredCommandRoute final : public CommandRoute {
 public:
  void Bind(std::shared_ptr<CommandRoute> route);

  sandbox::ExecOptions BaseOptions() const override;
  sandbox::RunOutcome Run(const Context& ctx, std::string_view command,
                          const sandbox::ExecOptions& options) override;
  sandbox::ReviewOutcome Review(const Context& ctx, std::string_view text,
                                const sandbox::ExecOptions& options) override;
  sandbox::RunOutcome RunReviewed(const Context& ctx, std::string_view command,
                                  const sandbox::ExecOptions& options) override;

 private:
  std::shared_ptr<CommandRoute> Get() const;

  mutable std::mutex mu_;
  std::shared_ptr<CommandRoute> route_;
};

std::shared_ptr<DeferredCommandRoute> NewDeferredCommandRoute();

// A command's result as one text: standard output, then standard error.
std::string CombinedOutput(const sandbox::RunOutcome& outcome);

// Why a command did not succeed: the context's error when it ended, else
// the outcome's error text, "timed out" or "exit status N"; empty for a
// success.
std::string FailureText(const Context& ctx, const sandbox::RunOutcome& outcome);

}  // namespace korvanth::pipeline
