// The reviewer's scheduler query tool, hpc_query: exactly one read-only
// scheduler command from a fixed list (squeue, scontrol show, bjobs, qstat,
// ...), parsed like the shell tool's commands, checked by name and leading
// words and an optional validator, then handed to a runner that resolves
// and runs the scheduler's program.
//
//   auto config = review::DefaultHPCReviewerQueryConfig("slurm",
//                                                       review::NewDirectHPCQueryRunner(exec));
//   auto builder = review::HPCReviewerToolBuilder(exec, config);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.h"
#include "review/reviewer_agent.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "shellcmd/commands.h"
#include "util/context.h"

namespace korvanth::review {

// Runs one accepted query: the logical command name and its arguments. An
// outcome with neither result nor error counts as "empty scheduler result".
using HPCQueryRunner = std::function<sandbox::RunOutcome(
    const Context& ctx, const sandbox::ExecutionContext& exec_ctx, const std::string& name,
    const std::vector<std::string>& args)>;
using HPCQueryValidator =
    std::function<bool(const std::string& name, const std::vector<std::string>& args)>;

struct HPCReviewerQueryConfig {
  std::string scheduler_type;  // shown to the model; empty: "configured scheduler"
  // Command name to the word prefixes its arguments must begin with; no
  // prefixes: any arguments.
  std::map<std::string, std::vector<std::vector<std::string>>> allowed;
  HPCQueryValidator validate;  // optional, asked after `allowed`
  HPCQueryRunner run;          // no runner: no hpc_query tool
};

// The investigation tools of ExecReviewerToolBuilder(exec, dispatcher) and,
// when the configuration has a runner, hpc_query over a private copy of it
// (the queries go through the runner, never the dispatcher).
ToolBuilder HPCReviewerToolBuilder(
    std::shared_ptr<sandbox::Executor> exec, HPCReviewerQueryConfig config,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);

core::tools::Tool NewReviewerHPCQueryTool(HPCReviewerQueryConfig config,
                                          sandbox::ExecutionContext exec_ctx);

// The name and arguments of an accepted command; nothing when its name holds
// a path separator, is not listed (exact comparison), or its arguments begin
// with none of the name's prefixes.
struct AcceptedHPCQuery {
  std::string name;
  std::vector<std::string> args;
};
std::optional<AcceptedHPCQuery> AllowedReviewerHPCQuery(
    const shellcmd::Command& command,
    const std::map<std::string, std::vector<std::vector<std::string>>>& allowed);

// A clean result (exit 0, no time-out, no cut, empty stderr) is its standard
// output; otherwise tagged lines: [timed out], [exit N], [stdout] ...,
// [stdout truncated], [stderr] ..., [stderr truncated].
std::string FormatReviewerHPCQueryResult(const sandbox::CommandResult& result);

// The read-only query list of a scheduler type ("slurm", "lsf", "pbs",
// "sge"; anything else: nothing allowed) with its validator, over `run`.
HPCReviewerQueryConfig DefaultHPCReviewerQueryConfig(std::string scheduler_type,
                                                     HPCQueryRunner run);

// A runner that runs the command through RunDirect of the executor (no
// review, wrapper or sandbox: the scheduler's own programs), each word
// quoted, with the context's work and home directories and `timeout` and
// the `env` entries ("NAME=value", such as SLURM_CONF) sorted. With
// `bin_dir` the program is taken from that directory instead of PATH.
// "scheduler query executor is not configured" without an executor.
HPCQueryRunner NewDirectHPCQueryRunner(std::shared_ptr<sandbox::Executor> exec,
                                       Duration timeout = std::chrono::seconds(30),
                                       std::string bin_dir = {}, std::vector<std::string> env = {});

}  // namespace korvanth::review
