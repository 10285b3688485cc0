/*
 * Offers the LLM reviewer a tool that runs a single scheduler query, and decides which queries it
 * may run. A command string is parsed into one simple command, matched against an allow list, put
 * to an optional validator and then handed to a runner callback, whose captured output becomes the
 * tool result. Refusals and failures come back as error results the model can read. The default
 * configuration takes its list and validator from the scheduler's profile, and the direct runner
 * quotes the accepted words back into a command line for the sandbox executor.
 */
#include "review/hpc_query.h"

#include <fmt/format.h>

#include <algorithm>

#include "hpc/jobspec.h"
#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "review/reviewer_tools.h"
#include "shellcmd/quote.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace ct = core::tools;
using Allowed = std::map<std::string, std::vector<std::vector<std::string>>>;

std::string DisplayName(std::string_view scheduler_type) {
  std::string t = TrimSpace(scheduler_type);
  return t.empty() ? "configured scheduler" : t;
}

// A name with no prefixes is listed bare, since any arguments are accepted for it. For example,
// squeue with no prefixes and scontrol with the prefix {show, job} give "scontrol show job,
// squeue".
std::string CommandList(const Allowed& allowed) {
  std::vector<std::string> items;
  for (const auto& [name, prefixes] : allowed) {
    if (prefixes.empty()) {
      items.push_back(name);
      continue;
    }
    for (const std::vector<std::string>& prefix : prefixes) {
      std::string item = name;
      for (const std::string& w : prefix) item += " " + w;
      items.push_back(std::move(item));
    }
  }
  // The map orders the names but not the prefixes under one name; sorting the finished items makes
  // the text independent of configuration order.
  std::sort(items.begin(), items.end());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += items[i];
  }
  return joined;
}

struct QueryTool {
  HPCReviewerQueryConfig config;
  sandbox::ExecutionContext exec_ctx;
  std::string display;
  std::string list;

  ct::ToolResult Call(const Context& ctx, const nlohmann::json& args) const {
    std::string command;
    // Arguments that are not an object, a missing command and a non-string command all leave the
    // string empty and share the error below.
    if (args.is_object()) {
      auto it = args.find("command");
      if (it != args.end() && it->is_string()) command = it->get<std::string>();
    }
    if (command.empty()) return ct::NewToolResultError("command is required");
    korvanth::Result<shellcmd::Command> parsed = ParseReviewerSimpleCommand(command);
    if (!parsed) return ct::NewToolResultError("command rejected: " + parsed.error().message());
    std::optional<AcceptedHPCQuery> accepted = AllowedReviewerHPCQuery(*parsed, config.allowed);
    if (!accepted) {
      return ct::NewToolResultError(
          fmt::format("command rejected: only single read-only {} queries are allowed ({}). Got {}",
                      display, list, Quote(parsed->text)));
    }
    // Runs after the allow list, so the validator sees only listed names, with arguments that
    // exclude the name. When none is set, the prefix match alone decides.
    if (config.validate && !config.validate(accepted->name, accepted->args)) {
      return ct::NewToolResultError(
          fmt::format("command rejected: {} is not a permitted read-only {} query",
                      Quote(parsed->text), display));
    }
    if (!config.run) return ct::NewToolResultError("hpc query runner is not configured");
    sandbox::RunOutcome out = config.run(ctx, exec_ctx, accepted->name, accepted->args);
    if (out.err) return ct::NewToolResultError("hpc query failed: " + out.err->message());
    if (!out.result) return ct::NewToolResultError("hpc query failed: empty scheduler result");
    std::string text = FormatReviewerHPCQueryResult(*out.result);
    // A failed or timed-out query still returns its formatted output, marked as an error, so the
    // model can read why it failed.
    if (out.result->timed_out || out.result->exit_code != 0) return ct::NewToolResultError(text);
    return ct::NewToolResultText(std::move(text));
  }
};

}  // namespace

// Accepts a command when its arguments begin with one of the prefixes listed for its name. With
// the prefix {show, job}, "scontrol show job 42" passes and returns {show, job, 42}, while
// "scontrol show" is too short and is refused. Words after the prefix are returned unexamined;
// judging them is left to the validator.
std::optional<AcceptedHPCQuery> AllowedReviewerHPCQuery(const shellcmd::Command& command,
                                                        const Allowed& allowed) {
  std::string name = TrimSpace(command.name);
  // Only bare names go on to the lookup, so even an allow-list key containing a slash could never
  // match.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  auto it = allowed.find(name);
  if (it == allowed.end()) return std::nullopt;
  AcceptedHPCQuery out{name, {}};
  // The first element is the command name and is dropped; the size test keeps begin() + 1 valid
  // when the vector is empty.
  if (command.args.size() > 1) out.args.assign(command.args.begin() + 1, command.args.end());
  if (it->second.empty()) return out;
  for (const std::vector<std::string>& prefix : it->second) {
    // The length must be tested first: this form of std::equal reads as many arguments as the
    // prefix has words.
    if (out.args.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), out.args.begin())) {
      return out;
    }
  }
  return std::nullopt;
}

// Plain success returns stdout untouched. Anything else, even a zero exit with text on stderr,
// gets labelled sections: exit 1 with empty stdout and "bad" on stderr gives "[exit 1]",
// "[stdout]", an empty line, "[stderr]" and "bad".
std::string FormatReviewerHPCQueryResult(const sandbox::CommandResult& r) {
  if (r.exit_code == 0 && !r.timed_out && !r.stdout_truncated && !r.stderr_truncated &&
      r.stderr_text.empty()) {
    return r.stdout_text;
  }
  std::vector<std::string> lines;
  if (r.timed_out) lines.emplace_back("[timed out]");
  lines.push_back(fmt::format("[exit {}]", r.exit_code));
  lines.push_back("[stdout]\n" + r.stdout_text);
  if (r.stdout_truncated) lines.emplace_back("[stdout truncated]");
  lines.push_back("[stderr]\n" + r.stderr_text);
  if (r.stderr_truncated) lines.emplace_back("[stderr truncated]");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

ct::Tool NewReviewerHPCQueryTool(HPCReviewerQueryConfig config,
                                 sandbox::ExecutionContext exec_ctx) {
  auto tool = std::make_shared<QueryTool>();
  // Both texts are derived from config, so they must be computed before it is moved into the tool.
  tool->display = DisplayName(config.scheduler_type);
  tool->list = CommandList(config.allowed);
  tool->config = std::move(config);
  tool->exec_ctx = std::move(exec_ctx);
  std::string description = fmt::format(
      "Query the {} cluster for scheduling information.\n\nOnly one read-only scheduler command "
      "is accepted. Enter the logical binary\nname, never an absolute or slash-containing path. "
      "Shell chaining,\nredirection, and substitutions are rejected.\n\nAvailable commands: {}.",
      tool->display, tool->list);
  // The handler shares ownership of this state, which keeps it alive after this function returns,
  // and sees it as const.
  std::shared_ptr<const QueryTool> bound = tool;
  return ct::NewTool(
      "hpc_query",
      ct::ToolTraits(ct::Effect::kReadOnly, ct::Evidence::kNone, ct::Program::kBatchJob,
                     ct::Progress::kArguments),
      ct::WithDescription(std::move(description)),
      ct::WithString("command", ct::Required(),
                     ct::Description("Single read-only scheduler query command")),
      ct::WithToolHandler(
          [bound](const Context& ctx, const ct::Request& r) -> korvanth::Result<ct::ToolResult> {
            return bound->Call(ctx, r.arguments);
          }));
}

ToolBuilder HPCReviewerToolBuilder(std::shared_ptr<sandbox::Executor> exec,
                                   HPCReviewerQueryConfig config,
                                   std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  // The map is held by value: later changes to the caller's never reach it.
  ToolBuilder base = ExecReviewerToolBuilder(exec, std::move(dispatcher));
  return [base, config = std::move(config)](const sandbox::ExecutionContext& exec_ctx) {
    core::agents::ToolList tools = base(exec_ctx);
    // Without a runner the base tools are returned unchanged, so the model is never offered a
    // query tool that could only fail.
    if (config.run) {
      tools.push_back(std::make_shared<const ct::Tool>(NewReviewerHPCQueryTool(config, exec_ctx)));
    }
    return tools;
  };
}

HPCReviewerQueryConfig DefaultHPCReviewerQueryConfig(std::string scheduler_type,
                                                     HPCQueryRunner run) {
  HPCReviewerQueryConfig c;
  // When no profile is found the allow list stays empty, and every query is then refused. The
  // lookup has to precede the move of scheduler_type below.
  if (const hpc::SchedulerProfile* p = hpc::profiles::Find(TrimSpace(scheduler_type))) {
    c.allowed = p->reviewer_queries;
    c.validate = p->reviewer_query_check;
  }
  c.scheduler_type = std::move(scheduler_type);
  c.run = std::move(run);
  return c;
}

HPCQueryRunner NewDirectHPCQueryRunner(std::shared_ptr<sandbox::Executor> exec, Duration timeout,
                                       std::string bin_dir, std::vector<std::string> env) {
  // Makes the environment's order independent of how the caller listed it.
  std::sort(env.begin(), env.end());
  return [exec, timeout, bin_dir, env](
             const Context& ctx, const sandbox::ExecutionContext& exec_ctx, const std::string& name,
             const std::vector<std::string>& args) -> sandbox::RunOutcome {
    if (!exec) {
      return {.result = std::nullopt, .err = Error("scheduler query executor is not configured")};
    }
    // Directories and path rules come from each call's context, while the timeout, environment and
    // bin_dir are fixed when the runner is created.
    sandbox::ExecutionContext resolved = exec_ctx.Resolved();
    // Each word is quoted separately, so an argument containing spaces or shell characters remains
    // one argument in the joined line.
    std::string line = shellcmd::QuoteArg(bin_dir.empty() ? name : filepath::Join({bin_dir, name}));
    for (const std::string& a : args) line += " " + shellcmd::QuoteArg(a);
    sandbox::ExecOptions options;
    options.workdir = resolved.workdir;
    options.home_dir = resolved.home_dir;
    options.timeout = timeout;
    options.env = env;
    options.read_only_paths = resolved.read_only_paths;
    options.writable_paths = resolved.writable_paths;
    options.deny_paths = resolved.deny_paths;
    return exec->RunDirect(ctx, line, std::move(options));
  };
}

}  // namespace korvanth::review
