// Scheduler command lines and the runners they go through.
//
// Every scheduler command the worker runs is one shell line built from words
// quoted only where the shell would otherwise change them, joined by single
// spaces, and run with options derived from its environment map, a time-out
// and the task's execution context. HPCExecutor is the two-operation runner
// of such lines: the task's own sandbox executor stands behind it, or, when
// the task has an executor process, that process's call surface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "executor/model.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "sandbox/types.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::worker::hpcjobs {

// Runs one scheduler command line. A call yields a result or an error, never
// neither: implementations turn a silent runner into an error.
class HPCExecutor {
 public:
  virtual ~HPCExecutor() = default;
  // bash -c with a time-out and bounded output; no review gate.
  virtual Result<sandbox::CommandResult> RunDirect(const Context& ctx, std::string_view line,
                                                   const sandbox::ExecOptions& options) = 0;
  // As a reviewed command, without the review.
  virtual Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                                     const sandbox::ExecOptions& options) = 0;
};

// The task's local sandbox executor, which must outlive this adapter.
class SandboxHPCExecutor final : public HPCExecutor {
 public:
  explicit SandboxHPCExecutor(std::shared_ptr<sandbox::Executor> exec) : exec_(std::move(exec)) {}
  Result<sandbox::CommandResult> RunDirect(const Context& ctx, std::string_view line,
                                           const sandbox::ExecOptions& options) override;
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& options) override;

 private:
  std::shared_ptr<sandbox::Executor> exec_;
};

// Runs scheduler lines in a task's executor process: each line is one
// "command" call with the id "hpc". Path lists, run id, stage and capture
// settings are not sent; the executor process applies its own policy. Both
// operations send the same call.
//
// Errors: "encode hpc command: ...", "executor call: ..." (the call failed,
// or the reply carried only an error text: the command may or may not have
// run, so this is never a result a caller could read as a clean exit), and
// "decode hpc result: ...". A command that could not be run inside the
// executor process is a result whose stderr is the executor's text.
class ExecutorOpsHPCAdapter final : public HPCExecutor {
 public:
  explicit ExecutorOpsHPCAdapter(std::shared_ptr<executor::Operations> ops)
      : ops_(std::move(ops)) {}
  Result<sandbox::CommandResult> RunDirect(const Context& ctx, std::string_view line,
                                           const sandbox::ExecOptions& options) override;
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& options) override;

 private:
  Result<sandbox::CommandResult> Run(const Context& ctx, std::string_view line,
                                     const sandbox::ExecOptions& options);
  std::shared_ptr<executor::Operations> ops_;
};

// The time-out in whole seconds as an executor call carries it: 0 for none,
// else truncated and at least 1.
int64_t TimeoutSeconds(Duration timeout);

// The binary and its arguments, each quoted, joined by single spaces.
std::string RenderShellCommand(std::string_view binary, const std::vector<std::string>& args);

// Options of a scheduler command: the resolved context's work and home
// directories and path lists, the map as sorted KEY=VALUE entries, the
// time-out. Nothing else is set.
sandbox::ExecOptions SchedulerExecOptions(const std::optional<hpc::StringMap>& env,
                                          Duration timeout,
                                          const sandbox::ExecutionContext& exec_ctx);

// Checks a here-document: a non-empty marker of ASCII letters, digits and
// underscores, and no content line equal to it.
Status ValidateHeredocScript(std::string_view marker, std::string_view content);

// The submit line of a prepared plan, with the script delivered as its mode
// says; "" for no plan. Fails only on a bad here-document.
Result<std::string> RenderSubmitCommand(const hpc::SubmitPlan* plan);

// The plan's arguments as the job record stores them (unquoted), with the
// script reference of "wrap_arg" and "positional" plans appended.
std::vector<std::string> SchedulerSubmitArgs(const hpc::SubmitPlan* plan);

// The cancel line: the quoted binary and the arguments as the driver quoted
// them; "" for no plan.
std::string RenderCancelCommand(const hpc::CancelPlan* plan);

}  // namespace korvanth::worker::hpcjobs
