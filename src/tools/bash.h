// The `bash` tool: one shell command line per call, through the review gate
// and the command executor (or, with a CommandDispatcher, reviewed here and
// run by the dispatcher in a delegated executor), answered with one text that
// joins standard output and standard error and carries the exit status.
//
// The helpers below are shared with the `poll_wait` tool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "tools/results.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::tools {

// The tool. `exec` must not be null; `extra_env` ("NAME=VALUE" entries) goes
// to every run; `dispatcher` may be null. The context is normalised once; its
// resolver functions are applied again at every call. The handler may run on
// several threads at once; the executor and dispatcher must allow that.
core::tools::Tool NewBashTool(std::shared_ptr<sandbox::Executor> exec,
                              std::vector<std::string> extra_env,
                              std::shared_ptr<sandbox::CommandDispatcher> dispatcher,
                              const sandbox::ExecutionContext& ctx);

// Reviews the command with the executor's gate and hands an allowed one to
// the dispatcher. A review failure without a verdict is "exec review failed:
// <cause>" (no result); a "block" or "redirect" verdict is a result with exit
// code 1 and the bare reason on stderr, with ErrPermissionDenied; any other
// verdict likewise with "unknown review decision \"d\"".
sandbox::RunOutcome DispatchRun(const Context& ctx, sandbox::Executor& exec,
                                sandbox::CommandDispatcher& dispatcher, std::string_view command,
                                const sandbox::ExecOptions& options);

// A tool's duration text: trimmed; a bare integer counts seconds ("45" is
// 45 s); otherwise the "1m30s" grammar.
korvanth::Result<Duration> ParseToolDuration(std::string_view text);

// "Allowed commands:\n- a\n..." then "Denied commands:\n- b\n..." from the
// executor's permissions; each block only when its list is not empty; empty
// when both are (or without an executor).
std::string BuildPermissionDescription(const sandbox::Executor* exec);

// Standard output, then (when standard error is not empty) a line feed if
// there was standard output, "stderr:\n" and standard error. Empty without a
// result.
std::string BuildCommandOutput(const CommandResult* result);

}  // namespace korvanth::tools
