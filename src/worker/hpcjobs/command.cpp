/*
 * Turns prepared scheduler plans into shell lines and sends such lines to one of two runners.
 * Rendering is plain string work: words are quoted, then the script is attached in the way its
 * delivery mode asks, with a here-document checked before it is written. A caller hands the
 * finished line and its options to a runner. One runner passes them to a sandbox executor and
 * folds the outcome into a result or an error; the other encodes them as a call to an executor
 * process and decodes the reply.
 */
#include "worker/hpcjobs/command.h"

#include <fmt/format.h>

#include "executor/payload.h"
#include "hpc/backend.h"
#include "hpc/jobspec.h"
#include "shellcmd/quote.h"
#include "util/text.h"

namespace korvanth::worker::hpcjobs {

namespace {

// An error wins when an outcome carries both. The exit code and time-out flag are not looked at
// here; they stay in the result for the caller to judge.
Result<sandbox::CommandResult> FromOutcome(sandbox::RunOutcome outcome) {
  if (outcome.err) return Fail(*outcome.err);
  if (!outcome.result)
    return Fail("scheduler command runner returned neither a result nor an error");
  return *outcome.result;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line;
}

}  // namespace

Result<sandbox::CommandResult> SandboxHPCExecutor::RunDirect(const Context& ctx,
                                                             std::string_view line,
                                                             const sandbox::ExecOptions& options) {
  if (!exec_) return Fail("scheduler executor is not configured");
  return FromOutcome(exec_->RunDirect(ctx, line, options));
}

Result<sandbox::CommandResult> SandboxHPCExecutor::RunBypassed(
    const Context& ctx, std::string_view line, const sandbox::ExecOptions& options) {
  if (!exec_) return Fail("scheduler executor is not configured");
  return FromOutcome(exec_->RunBypassed(ctx, line, options));
}

int64_t TimeoutSeconds(Duration timeout) {
  if (timeout <= Duration::zero()) return 0;
  // The cast truncates, so 1500ms gives 1 and 200ms gives 0. Raising that 0 to 1 matters because 0
  // on the wire means no time-out at all.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return seconds < 1 ? 1 : seconds;
}

Result<sandbox::CommandResult> ExecutorOpsHPCAdapter::RunDirect(
    const Context& ctx, std::string_view line, const sandbox::ExecOptions& options) {
  return Run(ctx, line, options);
}

Result<sandbox::CommandResult> ExecutorOpsHPCAdapter::RunBypassed(
    const Context& ctx, std::string_view line, const sandbox::ExecOptions& options) {
  return Run(ctx, line, options);
}

Result<sandbox::CommandResult> ExecutorOpsHPCAdapter::Run(const Context& ctx, std::string_view line,
                                                          const sandbox::ExecOptions& options) {
  if (!ops_) return Fail(Error::Wrap("executor call", Error("executor is not available")));
  executor::CommandRequest request{
      .command = std::string(line),
      .workdir = options.workdir,
      .home_dir = options.home_dir,
      .env = options.env,
      .stdin_data = options.stdin_data,
      .timeout_seconds = TimeoutSeconds(options.timeout),
  };
  auto call = executor::EncodeCommand("hpc", request);
  if (!call) return Fail(Error::Wrap("encode hpc command", call.error()));
  auto reply = ops_->Call(ctx, *call);
  if (!reply) return Fail(Error::Wrap("executor call", reply.error()));
  // A reply that is only an error text tells nothing of the command: it may
  // have run. Reading it as a clean exit would let a submission count as
  // settled and a cancel as done.
  if (!reply->err.empty()) return Fail(Error::Wrap("executor call", Error(reply->err)));
  executor::CommandResult partial;
  // partial is consulted only when decoding fails. If it holds a sandbox error, the reply still
  // says what became of the command and is used as a result.
  auto decoded = executor::DecodeCommandResult(*reply, &partial);
  const executor::CommandResult* r = nullptr;
  if (decoded) {
    r = &*decoded;
  } else if (!partial.sandbox_error.empty()) {
    r = &partial;
  } else {
    return Fail(Error::Wrap("decode hpc result", decoded.error()));
  }
  return sandbox::CommandResult{
      .stdout_text = r->stdout_text,
      .stderr_text = r->sandbox_error.empty() ? r->stderr_text : r->sandbox_error,
      .exit_code = r->exit_code,
      .timed_out = r->timed_out,
  };
}

std::string RenderShellCommand(std::string_view binary, const std::vector<std::string>& args) {
  return shellcmd::Join(binary, args);
}

sandbox::ExecOptions SchedulerExecOptions(const std::optional<hpc::StringMap>& env,
                                          Duration timeout,
                                          const sandbox::ExecutionContext& exec_ctx) {
  // Resolved once into a copy, so the directories and path lists below all stem from the same
  // resolution.
  sandbox::ExecutionContext resolved = exec_ctx.Resolved();
  sandbox::ExecOptions options;
  options.workdir = resolved.workdir;
  options.home_dir = resolved.home_dir;
  options.env = hpc::SortedEnv(env);
  options.timeout = timeout;
  options.read_only_paths = resolved.read_only_paths;
  options.writable_paths = resolved.writable_paths;
  options.deny_paths = resolved.deny_paths;
  return options;
}

Status ValidateHeredocScript(std::string_view marker, std::string_view content) {
  if (marker.empty()) return Fail("heredoc script delivery requires a non-empty marker");
  // The marker is pasted between single quotes in the submit line, so a quote or newline in it
  // would break the command apart.
  for (char c : marker) {
    bool ok =
        c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return Fail("heredoc marker must contain only ASCII letters, digits, and underscores");
  }
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Only an exact match counts, since the shell ends a here-document at a line equal to the
    // marker; "M " or "M\r" does not end one marked M.
    if (line == marker) {
      return Fail(
          fmt::format("heredoc content contains a line equal to its marker {}", Quote(marker)));
    }
    // Tested after the comparison so that a last line without a newline is checked too.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

Result<std::string> RenderSubmitCommand(const hpc::SubmitPlan* plan) {
  if (plan == nullptr) return std::string();
  std::vector<std::string> words{shellcmd::QuoteArg(plan->binary)};
  for (const std::string& a : plan->args) words.push_back(shellcmd::QuoteArg(a));
  const hpc::ScriptDelivery& s = plan->script;
  if (s.mode == hpc::kDeliveryHeredoc) {
    KV_RETURN_IF_ERROR(ValidateHeredocScript(s.marker, s.content));
    // Quoting the marker stops the shell from expanding $X and the like in the script. The newline
    // before the closing marker puts it on its own line even if the content does not end with one.
    return JoinWords(words) + " <<'" + s.marker + "'\n" + s.content + "\n" + s.marker;
  }
  if (s.mode == hpc::kDeliveryWrapArg) {
    words.push_back("--wrap=" + shellcmd::QuoteArg(s.content));
  } else if (s.mode == hpc::kDeliveryPositional) {
    if (!s.path.empty()) words.push_back(shellcmd::QuoteArg(s.path));
  } else if (s.mode == hpc::kDeliveryStdinRedirect) {
    if (!s.path.empty()) {
      // Left unquoted so that the shell reads it as a redirection and not as an argument.
      words.push_back("<");
      words.push_back(shellcmd::QuoteArg(s.path));
    }
  }
  return JoinWords(words);
}

std::vector<std::string> SchedulerSubmitArgs(const hpc::SubmitPlan* plan) {
  if (plan == nullptr) return {};
  std::vector<std::string> args = plan->args;
  // Here-document and redirected scripts arrive on standard input, so they add no argument.
  if (plan->script.mode == hpc::kDeliveryWrapArg) {
    args.push_back("--wrap=" + plan->script.content);
  } else if (plan->script.mode == hpc::kDeliveryPositional && !plan->script.path.empty()) {
    args.push_back(plan->script.path);
  }
  return args;
}

std::string RenderCancelCommand(const hpc::CancelPlan* plan) {
  if (plan == nullptr) return "";
  std::vector<std::string> words{shellcmd::QuoteArg(plan->binary)};
  // Quoting these again would hand the quote characters themselves to the scheduler.
  words.insert(words.end(), plan->args.begin(), plan->args.end());
  return JoinWords(words);
}

}  // namespace korvanth::worker::hpcjobs
