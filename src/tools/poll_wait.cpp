/*
 * Runs a bash command repeatedly until it exits 0, and turns each way the polling can end into a
 * tool result. The constructors fix the defaults and the schema and put the handler's state into a
 * shared constant object; the handler first checks all arguments, then starts the clock and loops
 * over attempt and delay. Bad arguments, refusals and the end of the wait become error results the
 * model can read, whereas a cancelled call becomes a failed Result. The helpers at the end parse
 * durations and word the outcomes.
 */
#include "tools/poll_wait.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "tools/bash.h"
#include "tools/policy.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultText;
using std::chrono::seconds;

// Ends without a line feed because NewPollWaitTool appends the permission section after a blank
// line. The last two points describe what Handle retries and what it does not, so they must change
// together with it.
constexpr std::string_view kPollWaitDescription =
    "Execute bash commands in a sandboxed environment until they exit successfully.\n\n"
    "IMPORTANT: Use this tool when a command may need to be retried until some external "
    "condition becomes ready.\n"
    "Commands are executed with the same safety restrictions as the bash tool:\n"
    "- Commands must be in the allow list\n"
    "- Dangerous commands are blocked\n"
    "- File system and network access may be restricted\n"
    "- Each attempt has its own timeout\n"
    "- Polling stops when max_timeout is reached\n\n"
    "Usage notes:\n"
    "- Execute commands using bash -c, so you can use pipes, redirects, and compound commands\n"
    "- Avoid using bash commands that require interactive input\n"
    "- Permission issues, invalid arguments, and invalid working directories fail immediately\n"
    "- Non-zero exits and single-attempt timeouts are retried until max_timeout";

constexpr std::string_view kSlurmRefusal =
    "Slurm job polling with squeue alone is unsafe because completed jobs disappear from "
    "squeue. Use the wait_hpc_job tool for submitted Slurm jobs, or include an explicit "
    "sacct/scontrol terminal-state fallback.";

// Shared by all calls of one tool. Handle is const and keeps its counter and last result in local
// variables, so concurrent calls do not disturb each other. The two durations are defaults that a
// call's arguments can replace.
struct PollWaitTool {
  std::shared_ptr<sandbox::ExecRunner> runner;
  std::vector<std::string> extra_env;
  sandbox::ExecutionContext ctx;
  Duration attempt_timeout;
  Duration max_wait;

  korvanth::Result<ToolResult> Handle(const Context& call_ctx,
                                      const core::tools::Request& request) const;
};

korvanth::Result<ToolResult> PollWaitTool::Handle(const Context& call_ctx,
                                                  const core::tools::Request& request) const {
  const nlohmann::json& args = request.arguments;
  const nlohmann::json* command = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("command"); it != args.end()) command = &*it;
  }
  // The type test must come before get_ref, which throws when the value is not a string.
  if (command == nullptr || !command->is_string() ||
      TrimSpace(command->get_ref<const std::string&>()).empty()) {
    return NewToolResultError("command is required");
  }
  const std::string& line = command->get_ref<const std::string&>();
  if (IsUnsafeSlurmPollCommand(line)) return NewToolResultError(std::string(kSlurmRefusal));

  korvanth::Result<Duration> interval = ParseOptionalPositiveDuration(args, "interval", seconds(5));
  if (!interval) return NewToolResultError(interval.error().message());
  korvanth::Result<Duration> attempt =
      ParseOptionalPositiveDuration(args, "attempt_timeout", attempt_timeout);
  if (!attempt) return NewToolResultError(attempt.error().message());
  korvanth::Result<Duration> max = ParseOptionalPositiveDuration(args, "max_timeout", max_wait);
  if (!max) return NewToolResultError(max.error().message());
  // The cast gives null for a runner that is not an Executor, and that null is passed on. The
  // directory is resolved once, before the clock starts, so all attempts run in the same place.
  korvanth::Result<std::string> workdir =
      ResolveCheckedToolWorkdir(dynamic_cast<const sandbox::Executor*>(runner.get()), args, ctx);
  if (!workdir) return NewToolResultError(workdir.error().message());

  // One limit for the attempts and the delays together. The context derives from the caller's, so
  // it ends on either event, and each return below calls cancel first.
  auto [poll_ctx, cancel] = WithTimeout(call_ctx, *max);
  int attempts = 0;
  std::optional<CommandResult> last;
  while (!poll_ctx.IsDone()) {
    const sandbox::ExecutionContext resolved = ctx.Resolved();
    sandbox::ExecOptions options;
    options.workdir = *workdir;
    options.home_dir = ctx.home_dir;
    options.read_only_paths = resolved.read_only_paths;
    options.writable_paths = resolved.writable_paths;
    options.deny_paths = resolved.deny_paths;
    options.env = extra_env;
    options.timeout = *attempt;
    // Two limits apply to an attempt: its own time-out in the options and, through poll_ctx, what
    // is left of the whole wait.
    sandbox::RunOutcome out = runner->Run(poll_ctx, line, options);
    // An error means the run was refused or could not be carried out, which is not retried; a
    // command that merely fails comes back as a result with its exit code.
    if (out.err) {
      cancel();
      if (sandbox::IsDenied(*out.err)) {
        // The error text of a refused run tells the model the reason, so it is preferred to the
        // general message.
        if (out.result && !TrimSpace(out.result->stderr_text).empty()) {
          return NewToolResultError(out.result->stderr_text);
        }
        return NewToolResultError("Permission denied");
      }
      return NewToolResultError("command execution failed: " + out.err->message());
    }
    if (!out.result) {
      cancel();
      return NewToolResultError("command execution failed: empty result");
    }
    ++attempts;
    last = std::move(out.result);
    // Both conditions are needed: an attempt that hit its time-out does not count as a success,
    // whatever its exit code.
    if (last->exit_code == 0 && !last->timed_out) {
      cancel();
      return NewPollWaitSuccessResult(attempts, *last);
    }
    // False when the wait ends during the delay. With a max_timeout of 2s and an interval of 5s, a
    // command that fails at once is tried a single time.
    if (!WaitForNextAttempt(poll_ctx, *interval)) break;
  }
  cancel();
  // Asks the caller's context, not poll_ctx, which has ended in both cases. Only this tells a
  // cancelled call from a wait that ran out.
  if (std::optional<Error> err = call_ctx.Err()) return Fail(*err);
  return NewToolResultError(NewPollWaitTimeoutMessage(*max, attempts, last ? &*last : nullptr));
}

}  // namespace

core::tools::Tool NewPollWaitTool(std::shared_ptr<sandbox::ExecRunner> runner, Duration timeout,
                                  std::string permissions, std::vector<std::string> extra_env,
                                  const sandbox::ExecutionContext& ctx) {
  // A configured 10 s gives attempts of 10 s, so that by default one attempt is not allowed more
  // than the whole wait; 5 minutes gives 30 s. Values given in a call are not compared with each
  // other.
  const Duration attempt_default =
      timeout > Duration::zero() && timeout < seconds(30) ? timeout : Duration(seconds(30));
  std::string description(kPollWaitDescription);
  if (!permissions.empty()) description += "\n\n" + permissions;
  // The values are matched to the fields by position. The last two have the same type, so swapping
  // them would still compile. The handler's copy of the pointer keeps the state alive.
  auto state = std::make_shared<const PollWaitTool>(
      PollWaitTool{std::move(runner), std::move(extra_env), sandbox::NormalizeExecutionContext(ctx),
                   attempt_default, timeout});
  using namespace core::tools;
  return NewTool(
      "poll_wait",
      ToolTraits(Effect::kReadOnly, Evidence::kNone, Program::kExecutable, Progress::kCommand),
      WithDescription(std::move(description)),
      WithString("command", Required(),
                 Description("The bash command to execute until it succeeds")),
      WithString("interval", DefaultString("5s"),
                 Description("Delay between retries. Default is 5s.")),
      WithString("attempt_timeout", DefaultString(FormatDuration(attempt_default)),
                 Description("Timeout for each individual attempt.")),
      WithString("max_timeout", DefaultString(FormatDuration(timeout)),
                 Description("Maximum total wait time before giving up.")),
      WithString("workdir", Description("Working directory. Default is the agent workdir.")),
      WithToolHandler([state](const Context& c, const Request& r) { return state->Handle(c, r); }));
}

core::tools::Tool NewPollWaitTool(std::shared_ptr<sandbox::Executor> exec,
                                  std::vector<std::string> extra_env,
                                  const sandbox::ExecutionContext& ctx) {
  // Time-out and permissions must be read before exec is moved into the call below, which leaves
  // it null.
  const Duration timeout = exec->ParseTimeout();
  std::string permissions = BuildPermissionDescription(exec.get());
  return NewPollWaitTool(std::shared_ptr<sandbox::ExecRunner>(std::move(exec)), timeout,
                         std::move(permissions), std::move(extra_env), ctx);
}

bool IsUnsafeSlurmPollCommand(std::string_view command) {
  // The search is for text, not for shell words, so "SQUEUE -J 42" is refused and "squeue -j 42 ||
  // sacct -j 42" passes.
  const std::string lower = ToLower(command);
  // Slurm's rule: squeue forgets ended jobs, sacct and scontrol do not.
  return lower.find("squeue") != std::string::npos && lower.find("sacct") == std::string::npos &&
         lower.find("scontrol") == std::string::npos;
}

korvanth::Result<Duration> ParseOptionalPositiveDuration(const nlohmann::json& arguments,
                                                         std::string_view name, Duration fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string() ||
      TrimSpace(it->get_ref<const std::string&>()).empty()) {
    return fallback;
  }
  korvanth::Result<Duration> d = ParseToolDuration(it->get_ref<const std::string&>());
  if (!d) return Fail(fmt::format("invalid {}: {}", name, d.error().message()));
  // "0s" and "-1s" parse without error, so the sign is checked here. A zero interval would retry
  // without a pause.
  if (*d <= Duration::zero())
    return Fail(fmt::format("invalid {}: must be greater than zero", name));
  return d;
}

bool WaitForNextAttempt(const Context& ctx, Duration interval) { return ctx.Sleep(interval); }

ToolResult NewPollWaitSuccessResult(int attempts, const CommandResult& result) {
  const std::string text = BuildCommandOutput(&result);
  if (text.empty()) {
    return NewToolResultText(
        fmt::format("Command succeeded after {} attempt(s) with no output.", attempts));
  }
  return NewToolResultText(
      fmt::format("Command succeeded after {} attempt(s).\n{}", attempts, text));
}

std::string NewPollWaitTimeoutMessage(Duration max_wait, int attempts, const CommandResult* last) {
  std::string msg = fmt::format("Polling timed out after {} and {} attempt(s).",
                                FormatDuration(max_wait), attempts);
  // last is null when no attempt gave a result; the output is then empty and the message ends
  // after the count.
  if (const std::string text = BuildCommandOutput(last); !text.empty()) msg += "\n" + text;
  return msg;
}

}  // namespace korvanth::tools
