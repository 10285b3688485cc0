// The `poll_wait` tool: runs one command line again and again, a delay
// apart, until an attempt exits 0 or the total wait runs out. Each attempt is
// an ordinary reviewed run of the executor with its own time-out; a refusal
// or executor failure ends the polling at once. It never goes through a
// CommandDispatcher.
#pragma once

#include <memory>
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

// The tool over `runner` (not null), whose configured default time-out D
// (`timeout`) sets the schema defaults: max_timeout D, attempt_timeout D when
// 0 < D < 30 s, else 30 s. `permissions` is the description's permission
// section (BuildPermissionDescription). The handler blocks its thread for up
// to the maximum wait and may run on several threads at once.
core::tools::Tool NewPollWaitTool(std::shared_ptr<sandbox::ExecRunner> runner, Duration timeout,
                                  std::string permissions, std::vector<std::string> extra_env,
                                  const sandbox::ExecutionContext& ctx);
// The same over an executor: its ParseTimeout() and its permissions.
core::tools::Tool NewPollWaitTool(std::shared_ptr<sandbox::Executor> exec,
                                  std::vector<std::string> extra_env,
                                  const sandbox::ExecutionContext& ctx);

// True when the lower-cased command holds "squeue" and neither "sacct" nor
// "scontrol": polling a job with squeue alone misses its end.
bool IsUnsafeSlurmPollCommand(std::string_view command);

// The named duration argument, or `fallback` when it is missing, not a
// string or blank. Errors: "invalid <name>: <reason>" and "invalid <name>:
// must be greater than zero".
korvanth::Result<Duration> ParseOptionalPositiveDuration(const nlohmann::json& arguments,
                                                         std::string_view name, Duration fallback);

// Waits the interval; false when the context ended first.
bool WaitForNextAttempt(const Context& ctx, Duration interval);

// "Command succeeded after N attempt(s).\n<output>" (or "... with no
// output."), a plain result without exit code.
ToolResult NewPollWaitSuccessResult(int attempts, const CommandResult& result);
// "Polling timed out after <max> and N attempt(s)." and, when the last
// attempt had output, a line feed and that output.
std::string NewPollWaitTimeoutMessage(Duration max_wait, int attempts, const CommandResult* last);

}  // namespace korvanth::tools
