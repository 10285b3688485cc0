#include "tools/bash.h"

#include <fmt/format.h>

#include <utility>

#include "tools/policy.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultText;

constexpr std::string_view kBashDescription =
    "Execute bash commands in a sandboxed environment. Every command is screened by an "
    "ExecReviewer; knowing its rules up front avoids blocks.\n\n"
    "IMPORTANT: Always use this tool for bash commands, even if you think you could answer "
    "directly.\n\n"
    "ALLOW: read-only inspection (ls/cat/stat/find/grep/ps); standard bioinformatics tools "
    "(samtools/bwa/fastp/sentieon/GATK/bcftools/STAR/Rscript/python running scripts); dev & "
    "build tools (go/cargo/make/git/pip/conda); read-only Slurm queries "
    "(squeue/sinfo/sacct/sstat/sshare/sprio and \"scontrol show\"); anything on the "
    "allow-list below.\n\n"
    "BLOCK: sudo/su; destructive ops (rm -rf on system/shared/dataset paths, mkfs); credential "
    "exfiltration (piping secrets to curl/wget/nc); scontrol non-show subcommands; deny-list "
    "entries; long compute workloads that should be an HPC job.\n\n"
    "REDIRECT: sbatch/scancel/salloc/srun \u2014 call submit_hpc_job / cancel_hpc_job instead. "
    "Indirect scheduler calls inside scripts (subprocess.run(\"sbatch ...\"), "
    "os.system(\"scancel ...\")) are also blocked.\n\n"
    "Note: bash -c '...', python -c '...', perl -e, node -e, Rscript -e can't be statically "
    "inspected and fall through to a slower LLM fallback that may fail closed. Prefer direct "
    "commands.\n\n"
    "Usage: avoid interactive input; use absolute paths; on failure, analyze and retry "
    "differently.";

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

const nlohmann::json* Argument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

ToolResult WithExitCode(ToolResult result, int64_t code) {
  result.exit_code = static_cast<int>(code);
  return result;
}

korvanth::Result<ToolResult> BashTool::Handle(const Context& call_ctx,
                                              const core::tools::Request& request) const {
  const sandbox::ExecutionContext resolved = ctx.Resolved();
  const nlohmann::json& args = request.arguments;
  const nlohmann::json* command = Argument(args, "command");
  if (command == nullptr || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return NewToolResultError("command is required");
  }
  std::string timeout_text;
  if (const nlohmann::json* t = Argument(args, "timeout"); t != nullptr && t->is_string()) {
    timeout_text = t->get<std::string>();
  }
  korvanth::Result<std::string> workdir = ResolveCheckedToolWorkdir(exec.get(), args, ctx);
  if (!workdir) return NewToolResultError(workdir.error().message());
  Duration timeout = Duration::zero();
  if (!timeout_text.empty()) {
    korvanth::Result<Duration> parsed = ParseDuration(timeout_text);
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
  sandbox::RunOutcome out = dispatcher ? DispatchRun(call_ctx, *exec, *dispatcher, line, options)
                                       : exec->Run(call_ctx, line, options);
  if (out.err) {
    if (sandbox::IsDenied(*out.err)) {
      return NewToolResultError(out.result ? out.result->stderr_text : std::string());
    }
    return Fail(*out.err);
  }
  const CommandResult* result = out.result ? &*out.result : nullptr;
  const std::string text = BuildCommandOutput(result);
  const int64_t code = result ? result->exit_code : 0;
  if (result != nullptr && result->timed_out) {
    return WithExitCode(NewToolResultError("Command timed out.\n" + text), code);
  }
  if (code != 0) {
    return WithExitCode(
        NewToolResultError(fmt::format("Command exited with code {}.\n{}", code, text)), code);
  }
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
  std::string description(kBashDescription);
  if (std::string perms = BuildPermissionDescription(exec.get()); !perms.empty()) {
    description += "\n\n" + perms;
  }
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
  sandbox::ReviewOutcome review =
      exec.ReviewOnly(ctx, command, sandbox::DispatchedReviewOptions(options));
  if (!review.review) {
    return sandbox::RunOutcome{std::nullopt, Error::Wrap("exec review failed", *review.err)};
  }
  const sandbox::Decision decision = review.review->decision;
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
  return sandbox::RunOutcome{std::move(refused), sandbox::ErrPermissionDenied()};
}

korvanth::Result<Duration> ParseDuration(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool integer =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (integer) trimmed += "s";
  return korvanth::ParseDuration(trimmed);
}

std::string BuildPermissionDescription(const sandbox::Executor* exec) {
  if (exec == nullptr || exec->config() == nullptr) return "";
  const sandbox::PermissionsConfig& perms = exec->config()->permissions;
  std::string out;
  if (!perms.allow.empty()) {
    out += "Allowed commands:\n";
    for (const std::string& entry : perms.allow) out += "- " + entry + "\n";
  }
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
    if (!out.empty()) out += "\n";
    out += "stderr:\n" + result->stderr_text;
  }
  return out;
}

}  // namespace korvanth::tools
