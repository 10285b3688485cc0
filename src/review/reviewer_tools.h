// The reviewer's read-only investigation tools: read_file, list_dir, shell
// and grep_file, each one short command line run through the executor
// without review (but with its environment wrapper, sandbox and output
// bounds) for at most 10 seconds.
//
// The reviewer is a model reading untrusted text, and these commands run
// unreviewed, so each tool is narrower than the agent's own tools:
// - every path it touches passes the sandbox's readable-path policy, links
//   followed, so what the agent's commands cannot read the reviewer cannot
//   read either;
// - `shell` admits one simple command of a fixed inspection list, without
//   options that run other programs (rg --pre, bash -n -i, ...) and without
//   showing environment values (printenv, $X, /proc/*/environ).
#pragma once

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
#include "util/error.h"

namespace korvanth::review {

inline constexpr Duration kReviewerCommandTimeout = std::chrono::seconds(10);

// read_file, list_dir, shell and grep_file over the executor for each
// review's execution context; no tools without an executor. The executor
// must outlive every review.
//
// With a dispatcher (the delegated executor of a task that runs as another
// user) the tools' commands run there, with that user's rights, instead of
// through the executor; the executor's readable-path policy still applies
// first. The reviewer reads untrusted text: it must not read what the user
// cannot.
ToolBuilder ExecReviewerToolBuilder(
    std::shared_ptr<sandbox::Executor> exec,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);

// The same for the executor whose own review gate the reviewer serves: the
// builder holds it weakly (the gate lives inside it) and gives no tools once
// it is gone.
ToolBuilder ExecReviewerToolBuilderFor(
    std::weak_ptr<sandbox::Executor> exec,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);

// The tools one by one, bound to the executor (may be null: every call then
// fails with "reviewer executor is not configured"), the context and the
// optional dispatcher.
core::tools::Tool NewReviewerReadFileTool(
    std::shared_ptr<sandbox::Executor> exec, sandbox::ExecutionContext exec_ctx,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);
core::tools::Tool NewReviewerListDirTool(
    std::shared_ptr<sandbox::Executor> exec, sandbox::ExecutionContext exec_ctx,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);
core::tools::Tool NewReviewerShellTool(
    std::shared_ptr<sandbox::Executor> exec, sandbox::ExecutionContext exec_ctx,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);
core::tools::Tool NewReviewerGrepTool(
    std::shared_ptr<sandbox::Executor> exec, sandbox::ExecutionContext exec_ctx,
    std::shared_ptr<sandbox::CommandDispatcher> dispatcher = nullptr);

// The one simple command of `text`: no lists, pipes, redirections,
// assignments, control operators or substitutions (parameter expansions
// pass). Errors name the first refused construct.
korvanth::Result<shellcmd::Command> ParseReviewerSimpleCommand(std::string_view text);

// The 42 inspection patterns of the shell tool, in order.
const std::vector<std::string>& ReviewerShellAllowlist();
// `text` parses as one simple command that matches an allow-list pattern
// (names compared by their last path element).
bool ReviewerShellAllowlistMatch(std::string_view text);

// The absolute path the tools may read: absolute paths cleaned, relative
// ones under the work directory ("relative paths require a known workdir"
// without one), then the executor's readable-path policy, links followed.
korvanth::Result<std::string> ResolveReviewerReadablePath(
    const sandbox::Executor* exec, std::string_view path,
    const sandbox::ExecutionContext& exec_ctx);

// One run of `line` through RunBypassed (or the dispatcher, when one is
// given) with only the context's work and home directories and a 10-second
// limit; "reviewer executor is not configured" without an executor.
sandbox::RunOutcome RunReviewerBypassed(const Context& ctx, sandbox::Executor* exec,
                                        std::string_view line,
                                        const sandbox::ExecutionContext& exec_ctx,
                                        sandbox::CommandDispatcher* dispatcher = nullptr);

}  // namespace korvanth::review
