/*
 * Turns one tool call into a reviewed shell run and one text answer. NewBashTool writes the
 * description from the executor's settings and stores what the handler needs in a shared, constant
 * state. Each call enters BashTool::Handle, which checks command, working directory and time-out
 * in that order, then runs the line through the executor or, when a dispatcher is set, through
 * DispatchRun. Both routes give the same outcome type, so refusals, time-outs and exit codes are
 * turned into text in one place. The description is fixed at construction, so later changes to the
 * executor's settings do not reach it.
 */
#include "tools/bash.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tools/policy.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultText;

// The pieces of the description are joined without separators, so each carries its own. The ALLOW
// pieces end in a space or a blank line, while kBlock ends bare because the piece after it starts
// with a space or a blank line.
constexpr std::string_view kBashIntro =
    "Execute bash commands in a sandboxed environment. Every command is screened by an "
    "ExecReviewer; knowing its rules up front avoids blocks.\n\n"
    "IMPORTANT: Always use this tool for bash commands, even if you think you could answer "
    "directly.\n\n";
constexpr std::string_view kAllowHead =
    "ALLOW: read-only inspection (ls/cat/stat/find/grep/ps); standard bioinformatics tools "
    "(samtools/bwa/fastp/sentieon/GATK/bcftools/STAR/Rscript/python running scripts); dev & "
    "build tools (go/cargo/make/git/pip/conda); ";
constexpr std::string_view kAllowSchedulerQueries =
    "read-only Slurm queries (squeue/sinfo/sacct/sstat/sshare/sprio and \"scontrol show\"); ";
constexpr std::string_view kAllowTail = "anything on the allow-list below.\n\n";
constexpr std::string_view kBlock =
    "BLOCK: sudo/su; destructive ops (rm -rf on system/shared/dataset paths, mkfs); credential "
    "exfiltration (piping secrets to curl/wget/nc); scontrol non-show subcommands; deny-list "
    "entries; long compute workloads that should be an HPC job.";
constexpr std::string_view kBlockHiddenScheduler =
    " Batch-scheduler commands of every kind: the sandbox hides the scheduler "
    "(sandbox.sandbox.deny_schedulers), so they cannot work here.";
constexpr std::string_view kRedirectToTools =
    "\n\nREDIRECT: sbatch/scancel/salloc/srun \u2014 call submit_hpc_job / cancel_hpc_job "
    "instead. Indirect scheduler calls inside scripts (subprocess.run(\"sbatch ...\"), "
    "os.system(\"scancel ...\")) are also blocked.\n\n";
constexpr std::string_view kRedirectToUser =
    "\n\nREDIRECT: sbatch/scancel/salloc/srun \u2014 batch jobs are not submitted or cancelled "
    "from this shell, and you have no tool for it: the user submits them, or a pipeline task on a "
    "worker does. Indirect scheduler calls inside scripts (subprocess.run(\"sbatch ...\"), "
    "os.system(\"scancel ...\")) are also blocked.\n\n";
constexpr std::string_view kBashOutro =
    "Note: bash -c '...', python -c '...', perl -e, node -e, Rscript -e can't be statically "
    "inspected and fall through to a slower LLM fallback that may fail closed. Prefer direct "
    "commands.\n\n"
    "Usage: avoid interactive input; use absolute paths; on failure, analyze and retry "
    "differently.";

// Whether the sandbox hides the scheduler from the commands it runs.
bool SchedulerHidden(const sandbox::Config& config) {
  // The deny flag counts only while the sandbox is on; with the sandbox off, scheduler commands
  // are described as usable.
  return config.sandbox.enabled && config.sandbox.deny_schedulers;
}

// The fixed part of the description: only what the agent can do is offered.
std::string BashDescription(const sandbox::Executor& exec) {
  // An executor without a configuration counts as not hiding the scheduler.
  const bool hidden = exec.config() != nullptr && SchedulerHidden(*exec.config());
  std::string out(kBashIntro);
  out += kAllowHead;
  if (!hidden) out += kAllowSchedulerQueries;
  out += kAllowTail;
  out += kBlock;
  if (hidden) out += kBlockHiddenScheduler;
  // This choice is independent of the hidden flag: one asks what the shell can reach, the other
  // which job tools the agent has. The executor's flag must be set before the tool is built.
  out += exec.BatchJobTools() ? kRedirectToTools : kRedirectToUser;
  out += kBashOutro;
  return out;
}

// The state a bash handler keeps for its whole life; read-only after
// construction, so calls may share it.
struct BashTool {
  std::shared_ptr<sandbox::Executor> exec;
  std::vector<std::string> extra_env;
  std::shared_ptr<sandbox::CommandDispatcher> dispatcher;
  sandbox::ExecutionContext ctx;

  korvanth::Result<ToolResult> Handle(const Context& call_ctx,
                                      const core::tools::Request& request) const;
};

// A key holding JSON null gives a non-null pointer to a null value, so callers must check the type
// as well. The pointer is valid only as long as the arguments.
const nlohmann::json* Argument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// Handle calls this only after a run without error, so a result with no exit code tells the caller
// that the command was refused or its arguments were bad.
ToolResult WithExitCode(ToolResult result, int64_t code) {
  result.exit_code = static_cast<int>(code);
  return result;
}

korvanth::Result<ToolResult> BashTool::Handle(const Context& call_ctx,
                                              const core::tools::Request& request) const {
  // One resolved copy supplies the home directory and the three path lists, so the values used in
  // a call belong together.
  const sandbox::ExecutionContext resolved = ctx.Resolved();
  const nlohmann::json& args = request.arguments;
  const nlohmann::json* command = Argument(args, "command");
  // The type check must come first, because get_ref throws on anything but a string. The text is
  // not trimmed, so a command of blanks passes.
  if (command == nullptr || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return NewToolResultError("command is required");
  }
  std::string timeout_text;
  // A time-out of another type, such as the number 30, is ignored as if it were absent.
  if (const nlohmann::json* t = Argument(args, "timeout"); t != nullptr && t->is_string()) {
    timeout_text = t->get<std::string>();
  }
  // The working directory is settled before the time-out is parsed, so a call with both wrong
  // hears about the directory.
  korvanth::Result<std::string> workdir = ResolveCheckedToolWorkdir(exec.get(), args, ctx);
  if (!workdir) return NewToolResultError(workdir.error().message());
  Duration timeout = Duration::zero();
  // Absent text leaves zero, the same value that "0" gives under a positive limit. With a limit of
  // ten minutes, "1h" becomes ten minutes and "45" stays 45 seconds; a negative value passes the
  // minimum unchanged.
  if (!timeout_text.empty()) {
    korvanth::Result<Duration> parsed = ParseToolDuration(timeout_text);
    if (!parsed) return NewToolResultError("invalid timeout: " + parsed.error().message());
    // The configured time-out is also the most a call may ask for: a model
    // must not keep a runaway command alive for hours.
    timeout = std::min(*parsed, exec->ParseTimeout());
  }
  sandbox::ExecOptions options;
  options.workdir = *workdir;
  options.home_dir = resolved.home_dir;
  options.read_only_paths = resolved.read_only_paths;
  options.writable_paths = resolved.writable_paths;
  options.deny_paths = resolved.deny_paths;
  options.env = extra_env;
  options.timeout = timeout;

  const std::string& line = command->get_ref<const std::string&>();
  // With a dispatcher the review happens in DispatchRun before anything is handed over; without
  // one the executor's Run does its own gating.
  sandbox::RunOutcome out = dispatcher ? DispatchRun(call_ctx, *exec, *dispatcher, line, options)
                                       : exec->Run(call_ctx, line, options);
  if (out.err) {
    // A refusal is an answer the model should read, so its text, carried on standard error,
    // becomes an error result. Any other error fails the call itself.
    if (sandbox::IsDenied(*out.err)) {
      return NewToolResultError(out.result ? out.result->stderr_text : std::string());
    }
    return Fail(*out.err);
  }
  const CommandResult* result = out.result ? &*out.result : nullptr;
  const std::string text = BuildCommandOutput(result);
  const int64_t code = result ? result->exit_code : 0;
  // This test must precede the one on the exit code: a timed-out run also has a non-zero code and
  // would otherwise be reported as an ordinary exit.
  if (result != nullptr && result->timed_out) {
    return WithExitCode(NewToolResultError("Command timed out.\n" + text), code);
  }
  if (code != 0) {
    return WithExitCode(
        NewToolResultError(fmt::format("Command exited with code {}.\n{}", code, text)), code);
  }
  // The joined text is tested, so a successful command that wrote only to standard error still
  // shows its "stderr:" section.
  if (text.empty()) {
    return WithExitCode(NewToolResultText("Command completed successfully with no output."), 0);
  }
  return WithExitCode(NewToolResultText(text), 0);
}

}  // namespace

core::tools::Tool NewBashTool(std::shared_ptr<sandbox::Executor> exec,
                              std::vector<std::string> extra_env,
                              std::shared_ptr<sandbox::CommandDispatcher> dispatcher,
                              const sandbox::ExecutionContext& ctx) {
  // Both description parts read the executor, so they must be built before the pointer is moved
  // into the state below.
  std::string description = BashDescription(*exec);
  if (std::string perms = BuildPermissionDescription(exec.get()); !perms.empty()) {
    description += "\n\n" + perms;
  }
  // Copies of the handler share this one state, and its constness lets concurrent calls read it
  // without a lock.
  auto state = std::make_shared<const BashTool>(BashTool{std::move(exec), std::move(extra_env),
                                                         std::move(dispatcher),
                                                         sandbox::NormalizeExecutionContext(ctx)});
  using namespace core::tools;
  return NewTool(
      "bash",
      ToolTraits(Effect::kMutating, Evidence::kProducesOutputs, Program::kScript,
                 Progress::kCommand),
      WithDescription(std::move(description)),
      WithString("command", Required(), Description("The bash command to execute")),
      WithString("timeout", Description("Timeout duration (e.g. '30s', '5m'). Default "
                                        "is from config.")),
      WithString("workdir", Description("Working directory. Default is agent workdir.")),
      WithToolHandler([state](const Context& c, const Request& r) { return state->Handle(c, r); }));
}

sandbox::RunOutcome DispatchRun(const Context& ctx, sandbox::Executor& exec,
                                sandbox::CommandDispatcher& dispatcher, std::string_view command,
                                const sandbox::ExecOptions& options) {
  // The review gets an adapted copy of the options, while the dispatcher later receives the
  // caller's own.
  sandbox::ReviewOutcome review =
      exec.ReviewOnly(ctx, command, sandbox::DispatchedReviewOptions(options));
  // Without a verdict the error must be set, since it is dereferenced unchecked.
  if (!review.review) {
    return sandbox::RunOutcome{std::nullopt, Error::Wrap("exec review failed", *review.err)};
  }
  const sandbox::Decision decision = review.review->decision;
  // Only an explicit allow reaches the dispatcher. A decision value added later would fall through
  // to the refusal below.
  if (decision == sandbox::Decision::kAllow) {
    return dispatcher.DispatchRun(ctx, command, options);
  }
  CommandResult refused;
  refused.exit_code = 1;
  if (decision == sandbox::Decision::kBlock || decision == sandbox::Decision::kRedirect) {
    refused.stderr_text = review.review->reason;
  } else {
    refused.stderr_text = "unknown review decision " + Quote(sandbox::DecisionText(decision));
  }
  // The outcome carries a result and an error together: Handle recognises the denial by the error
  // and takes its text from the result.
  return sandbox::RunOutcome{std::move(refused), sandbox::ErrPermissionDenied()};
}

korvanth::Result<Duration> ParseToolDuration(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  // This view points into the trimmed string, so it must not be used once the "s" is appended,
  // which may move the characters. For "-5" the sign is skipped, "5" is all digits, and "-5s" is
  // parsed. "1.5" fails the digit test and reaches the parser without a unit, which rejects it.
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool integer =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (integer) trimmed += "s";
  return util::ParseDuration(trimmed);
}

std::string BuildPermissionDescription(const sandbox::Executor* exec) {
  if (exec == nullptr || exec->config() == nullptr) return "";
  const sandbox::PermissionsConfig& perms = exec->config()->permissions;
  // A program the sandbox hides is not offered, whatever the list says.
  const std::vector<std::string> none;
  // The empty vector gives the reference something to bind to, so the configured list is not
  // copied.
  const std::vector<std::string>& hidden =
      SchedulerHidden(*exec->config()) ? exec->config()->scheduler_commands : none;
  std::vector<std::string_view> allowed;
  for (const std::string& entry : perms.allow) {
    // An entry is judged by its first word: "module load" is looked up as "module". An entry with
    // no words is compared as it stands.
    const std::string program = util::Fields(entry).empty() ? entry : util::Fields(entry).front();
    if (std::find(hidden.begin(), hidden.end(), program) == hidden.end()) allowed.push_back(entry);
  }
  std::string out;
  if (!allowed.empty()) {
    out += "Allowed commands:\n";
    for (std::string_view entry : allowed) out += "- " + std::string(entry) + "\n";
  }
  // The deny list is not filtered, so a hidden program named there is still shown as denied.
  if (!perms.deny.empty()) {
    out += "Denied commands:\n";
    for (const std::string& entry : perms.deny) out += "- " + entry + "\n";
  }
  return out;
}

std::string BuildCommandOutput(const CommandResult* result) {
  if (result == nullptr) return "";
  std::string out = result->stdout_text;
  if (!result->stderr_text.empty()) {
    // The line feed is added even when the output already ends in one: "a\n" with "b" on standard
    // error gives "a\n\nstderr:\nb".
    if (!out.empty()) out += "\n";
    out += "stderr:\n" + result->stderr_text;
  }
  return out;
}

}  // namespace korvanth::tools
