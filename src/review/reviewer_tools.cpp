/*
 * Gives the reviewing model four read-only tools to read files, list directories, run one
 * inspection command and search text, and vets what the model sends before a process starts. Path
 * arguments are resolved and tested against the readable-path policy. A shell line must parse as
 * one simple command, match the allowlist, carry no hazardous option and name only readable paths,
 * in that order. What passes goes to one shared runner, which uses the dispatcher when there is
 * one and the executor otherwise. Each tool keeps its own constant copy of the review's context,
 * and failures go back to the model as tool errors.
 */
#include "review/reviewer_tools.h"

#include <fmt/format.h>
#include <glob.h>

#include <cmath>
#include <optional>

#include "hpc/jobspec.h"
#include "shellcmd/parser.h"
#include "shellcmd/quote.h"
#include "tools/policy.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace ct = core::tools;
using shellcmd::Word;
using shellcmd::WordPart;

// Patterns for Command::MatchPattern, in the order in which a rejection lists them to the model. A
// match alone does not let a command run: printenv is listed, yet HazardOf refuses it, so the
// model reads the reason about environment values instead of the general rejection.
const std::vector<std::string> kAllowlist = {"cat",
                                             "head",
                                             "tail",
                                             "file",
                                             "stat",
                                             "wc",
                                             "md5sum",
                                             "sha256sum",
                                             "strings",
                                             "hexdump",
                                             "od",
                                             "ls",
                                             "tree",
                                             "du",
                                             "df",
                                             "which",
                                             "type",
                                             "readlink",
                                             "realpath",
                                             "basename",
                                             "dirname",
                                             "grep",
                                             "egrep",
                                             "fgrep",
                                             "rg",
                                             "ack",
                                             "shellcheck",
                                             "shellcheck *",
                                             "bash -n *",
                                             "sh -n *",
                                             "printenv",
                                             "printenv *",
                                             "echo",
                                             "echo *",
                                             "module avail",
                                             "module avail *",
                                             "module list",
                                             "module list *",
                                             "module show *",
                                             "module spider *",
                                             "module whatis *",
                                             "module help *"};

// Options of allowed commands that make them start another program of the
// caller's choosing (or write where a reader must not); the first word of
// each entry is the command.
struct RefusedOption {
  std::string_view command;
  std::string_view option;  // also refused as "option=value"
};
constexpr RefusedOption kRefusedOptions[] = {
    {"rg", "--pre"}, {"rg", "--pre-glob"}, {"rg", "--hostname-bin"}, {"ack", "--pager"},
    {"tree", "-o"},  {"tree", "--output"}, {"file", "-C"},           {"file", "--compile"},
};

std::string ToolError(std::string_view prefix, const Error& err) {
  return std::string(prefix) + err.message();
}

// A string argument only when its JSON value is a string.
std::string StringArg(const nlohmann::json& args, std::string_view name) {
  // Missing, non-string and non-object input all read as empty. Most callers report that as a
  // missing argument, while ListDir turns it into the current directory.
  if (!args.is_object()) return "";
  auto it = args.find(std::string(name));
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Reads a positive whole number, or gives the fallback for anything else. 10.7 becomes 10, while
// 0.5 truncates to 0 and so gives the fallback, as do -3, the string "10" and a missing key.
// Callers can therefore rely on a result of at least 1 as long as their fallback is positive.
int64_t NumericArg(const nlohmann::json& args, std::string_view name, int64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(std::string(name));
  if (it == args.end()) return fallback;
  int64_t v = 0;
  if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // Casting a double outside the int64_t range is undefined behaviour, so infinities, NaN and
    // values beyond 9.0e18, a little under the int64_t limit, are turned away before the cast.
    if (!std::isfinite(d) || d > 9.0e18 || d < -9.0e18) return fallback;
    v = static_cast<int64_t>(d);
  } else {
    return fallback;
  }
  return v > 0 ? v : fallback;
}

// A /proc environment file shows the variables of a process of this program.
bool IsProcEnviron(std::string_view path) {
  // The path is cleaned first so that a spelling such as /proc//1/./environ is compared as
  // /proc/1/environ. The prefix test on the last element also catches a pattern left unexpanded,
  // such as environ*.
  std::string clean = filepath::Clean(path);
  return clean.starts_with("/proc/") && filepath::Base(clean).starts_with("environ");
}

// The readable-path policy over one absolute or work-directory-relative path,
// links followed; /proc environment files are refused as well.
Status CheckReadable(const sandbox::Config& config, const std::string& path,
                     const sandbox::ExecutionContext& exec_ctx) {
  // Tested before the general policy, so the model is told about environment values whatever the
  // policy would have said about the path.
  if (IsProcEnviron(path)) return Fail("environment values are not shown to the reviewer");
  KV_RETURN_IF_ERROR(tools::ValidateReadablePath(config, path, exec_ctx));
  // The name and what it leads to must both pass. A link in the work directory that points to
  // /proc/1/environ has a harmless name, and only this second round refuses it.
  korvanth::Result<std::string> target = tools::FollowExistingLinks(path);
  if (!target) return Fail(target.error());
  if (*target != path) {
    if (IsProcEnviron(*target)) return Fail("environment values are not shown to the reviewer");
    KV_RETURN_IF_ERROR(tools::ValidateReadablePath(config, *target, exec_ctx));
  }
  return {};
}

// Declared ahead because it and ParamIsPlain call each other. has_param is only ever set to true
// in this recursion, never cleared, so the caller has to start it at false.
bool PartsAreLiteral(const std::vector<WordPart>& parts, bool inside_double, bool* has_param);

// A parameter expansion holding no substitution anywhere inside it.
bool ParamIsPlain(const shellcmd::ParamExp& p, bool* has_param) {
  *has_param = true;
  // Passing true for inside_double means that double quotes within an expansion are refused, so
  // ${x:-"a"} fails while ${x:-a} passes.
  auto word_ok = [&](const Word& w) { return PartsAreLiteral(w.parts, true, has_param); };
  // The index and the operands are walked too because the shell evaluates them: ${a[$(id)]} and
  // ${x:-$(id)} would both run id.
  if (p.index && !word_ok(*p.index)) return false;
  for (const Word& w : p.operands) {
    if (!word_ok(w)) return false;
  }
  return true;
}

// Literal text, single quotes, parameter expansions and double quotes of
// those; anything else (substitutions, arithmetic, extended patterns) fails.
bool PartsAreLiteral(const std::vector<WordPart>& parts, bool inside_double, bool* has_param) {
  // Lists the accepted kinds of word part and fails on the rest, so a kind added to the parser
  // later is refused until it is handled here.
  for (const WordPart& part : parts) {
    if (std::holds_alternative<shellcmd::Lit>(part.v)) continue;
    if (std::holds_alternative<shellcmd::SglQuoted>(part.v)) continue;
    // A plain expansion passes this test and is only recorded in has_param. The shell tool refuses
    // it later in HazardOf, where the model gets the more exact reason.
    if (const auto* p = std::get_if<shellcmd::ParamExp>(&part.v)) {
      if (!ParamIsPlain(*p, has_param)) return false;
      continue;
    }
    if (const auto* d = std::get_if<shellcmd::DblQuoted>(&part.v)) {
      if (inside_double || !PartsAreLiteral(d->parts, true, has_param)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// has_param is collected while the syntax tree is walked and kept beside the command, since
// HazardOf receives only this struct and needs the flag to refuse a line such as echo $HOME.
struct ParsedSimple {
  shellcmd::Command command;
  bool has_param = false;  // some word expands a variable
};

// Reads the text twice. The syntax tree shows the shape, which must be one plain call without
// redirections, assignments or substitutions; ParseCommands then gives the split words that the
// allowlist, hazard and path checks work on. No allowlist is consulted here.
korvanth::Result<ParsedSimple> ParseSimple(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail("command is required");
  korvanth::Result<shellcmd::File> file = shellcmd::Parse(text);
  if (!file) return Fail(Error::Wrap("parse command: ", file.error()));
  // Turns away "cat a; ls", which holds two statements. Text with nothing but a comment has none
  // and fails here as well.
  if (file->stmts.size() != 1) return Fail("only a single simple command is allowed");
  const shellcmd::Stmt& stmt = file->stmts[0];
  bool coproc = stmt.cmd && std::holds_alternative<shellcmd::CoprocClause>(stmt.cmd->v);
  if (stmt.negated || stmt.background || coproc) {
    return Fail("shell control operators are not allowed");
  }
  if (!stmt.redirs.empty()) return Fail("redirections are not allowed");
  // One statement can still be a loop, a subshell or another compound form, and it can also have
  // no command at all, so both the pointer and the held type are tested before use.
  const auto* call = stmt.cmd ? std::get_if<shellcmd::CallExpr>(&stmt.cmd->v) : nullptr;
  if (call == nullptr) return Fail("only simple command invocations are allowed");
  if (!call->assigns.empty()) return Fail("environment assignments are not allowed");
  if (call->args.empty()) return Fail("command is required");
  ParsedSimple out;
  // Runs over the command name as well as its arguments, so a name produced by a substitution is
  // refused too.
  for (const Word& w : call->args) {
    if (!PartsAreLiteral(w.parts, false, &out.has_param)) {
      return Fail("shell expansions are not allowed");
    }
  }
  korvanth::Result<std::vector<shellcmd::Command>> commands = shellcmd::ParseCommands(text);
  if (!commands) return Fail(Error::Wrap("parse command: ", commands.error()));
  // The shell tool later runs the whole text, while its checks look at one Command. The two must
  // describe the same thing, so any other count is an error.
  if (commands->size() != 1) return Fail("only a single command is allowed");
  out.command = std::move((*commands)[0]);
  return out;
}

// Works on a copy, so the hazard and path checks still see the words as they were parsed.
shellcmd::Command NormalizeForPatternMatch(shellcmd::Command c) {
  if (!c.name.empty()) c.name = filepath::Base(c.name);
  if (!c.args.empty()) c.args[0] = filepath::Base(c.args[0]);
  std::string text;
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) text += ' ';
    text += c.args[i];
  }
  // The text is put together again from the split words, so patterns see single spaces: "bash   -n
  // x.sh" is matched as "bash -n x.sh", with "-n" as subcmd.
  c.text = std::move(text);
  if (c.args.size() >= 2) c.subcmd = c.args[1];
  return c;
}

bool MatchesAllowlist(const shellcmd::Command& command) {
  shellcmd::Command n = NormalizeForPatternMatch(command);
  for (const std::string& pattern : kAllowlist) {
    if (n.MatchPattern(pattern)) return true;
  }
  return false;
}

// Names the allowed patterns in full, so that the model can choose a permitted command on its next
// turn.
std::string ShellRejection() {
  std::string joined;
  for (size_t i = 0; i < kAllowlist.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += kAllowlist[i];
  }
  return "command rejected: only single read-only inspection commands are allowed. Allowed "
         "patterns: " +
         joined;
}

// Why an admitted command may still not run: an option that starts another
// program, a syntax check that would really run the script, or a view of
// the environment. Empty when it may run.
std::string HazardOf(const ParsedSimple& parsed) {
  const std::vector<std::string>& words = parsed.command.args;
  std::string name = filepath::Base(parsed.command.name);
  // Any variable counts, even a harmless one: echo $HOME is refused, because the value printed
  // would come from the environment.
  if (parsed.has_param || name == "printenv") {
    return "environment values are not shown to the reviewer";
  }
  for (const std::string& w : words) {
    // Matches the text anywhere in a word and in any position, so the check also refuses "grep
    // environment notes.txt". It looks at raw words, before globs or links are resolved;
    // CheckReadable covers the resolved paths.
    if (w.find("environ") != std::string::npos) {
      return "environment values are not shown to the reviewer";
    }
  }
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    // Words after "--" are operands, so a file that happens to be named like a refused option can
    // still be given.
    if (w == "--") break;
    for (const RefusedOption& r : kRefusedOptions) {
      if (r.command != name) continue;
      bool long_opt = r.option.starts_with("--");
      // Long options match whole or with "=": "--pre" and "--pre=x" are refused for rg, but
      // "--pretty" is not. Short options may have their value attached, so for tree "-oout.txt" is
      // refused like "-o"; the size test leaves the bare form to the first comparison.
      if (w == r.option || (long_opt && w.starts_with(std::string(r.option) + "=")) ||
          (!long_opt && w.size() > 2 && w.starts_with(r.option))) {
        return fmt::format("option {} runs another program or writes a file", Quote(r.option));
      }
    }
  }
  // bash -n only checks syntax while nothing else turns it off: -i makes
  // the shell interactive (which ignores -n) and others change what it reads.
  if ((name == "bash" || name == "sh") && words.size() >= 2 && words[1] == "-n") {
    // Goes through all remaining words up to "--" and does not stop at the script name, so "bash
    // -n x.sh -v" is refused as well. A leading plus counts because bash uses it to switch options
    // off: +n would end the syntax-only mode and run the script.
    for (size_t i = 2; i < words.size(); ++i) {
      if (words[i] == "--") break;
      if (words[i].starts_with("-") || words[i].starts_with("+")) {
        return fmt::format("option {} is not allowed with a syntax check", Quote(words[i]));
      }
    }
  }
  return "";
}

// The paths a word may name once bash has expanded it: tilde, braces and
// globs as bash would, relative names under the work directory.
std::vector<std::string> ExpandWordPaths(const std::string& word,
                                         const sandbox::ExecutionContext& exec_ctx) {
  std::string pattern = sandbox::ExpandPath(word, exec_ctx.workdir, exec_ctx.home_dir);
  std::vector<std::string> out;
  // Without a pattern character there is nothing to expand, and the path is returned whether or
  // not it exists.
  if (pattern.find_first_of("*?[{") == std::string::npos) {
    out.push_back(pattern);
    return out;
  }
  glob_t g{};
  // GLOB_NOCHECK hands back the pattern itself when nothing matches, as bash does by default, so
  // an unmatched word is still checked. Sorting is skipped because the order of the checks does
  // not matter. With a.txt and b.txt present in /w, the word {a,b}.txt gives /w/a.txt and
  // /w/b.txt.
  int rc = ::glob(pattern.c_str(), GLOB_NOCHECK | GLOB_BRACE | GLOB_NOSORT, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  } else {
    // When glob itself fails, the raw pattern is checked instead, so the word does not drop out of
    // the check.
    out.push_back(pattern);
  }
  ::globfree(&g);
  return out;
}

// Every word after the name, and the value of every "--option=value", is
// checked as a path the command might read.
Status CheckShellPaths(const sandbox::Executor* exec, const shellcmd::Command& command,
                       const sandbox::ExecutionContext& exec_ctx) {
  // Held for the whole loop, so all words are judged by the same configuration.
  std::shared_ptr<const sandbox::Config> config = tools::ExecConfigOrDefault(exec);
  for (size_t i = 1; i < command.args.size(); ++i) {
    std::string word = command.args[i];
    if (word.starts_with("-")) {
      size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      word = word.substr(eq + 1);
    }
    if (word.empty()) continue;
    // The code does not know which words a command treats as paths. The pattern in "grep
    // /etc/shadow notes.txt" is therefore judged like a file name, and can get the command refused
    // although it is only text.
    for (std::string path : ExpandWordPaths(word, exec_ctx)) {
      if (!filepath::IsAbs(path)) {
        if (exec_ctx.workdir.empty()) continue;  // runs in a directory nobody named
        path = filepath::Join({exec_ctx.workdir, path});
      }
      // The first refusal ends the check, so a glob is refused as a whole if one of the files it
      // matches may not be read.
      KV_RETURN_IF_ERROR(CheckReadable(*config, filepath::Clean(path), exec_ctx));
    }
  }
  return {};
}

// What a handler needs for the length of one review. It owns or shares its members, so a tool
// stays usable after the builder has returned and keeps the executor alive meanwhile.
struct Bound {
  std::shared_ptr<sandbox::Executor> exec;
  sandbox::ExecutionContext exec_ctx;
  std::shared_ptr<sandbox::CommandDispatcher> dispatcher;  // may be null

  sandbox::RunOutcome Run(const Context& ctx, std::string_view line) const {
    return RunReviewerBypassed(ctx, exec.get(), line, exec_ctx, dispatcher.get());
  }
};

// Resolves and checks the path, then lets sed print the range, with the checked path in the
// command rather than the text the model sent.
ct::ToolResult ReadFile(const Context& ctx, const Bound& b, const nlohmann::json& args) {
  std::string path = StringArg(args, "path");
  if (path.empty()) return ct::NewToolResultError("path is required");
  korvanth::Result<std::string> resolved =
      ResolveReviewerReadablePath(b.exec.get(), path, b.exec_ctx);
  if (!resolved)
    return ct::NewToolResultError(ToolError("path resolution failed: ", resolved.error()));
  int64_t first = NumericArg(args, "offset", 1);
  int64_t limit = NumericArg(args, "limit", 500);
  int64_t last = first + limit - 1;
  std::string line = fmt::format("sed -n '{},{}p' {}", first, last, shellcmd::QuoteArg(*resolved));
  sandbox::RunOutcome out = b.Run(ctx, line);
  // err is looked at before result, here and in the other handlers, because result is optional and
  // is empty when, for example, there is no executor.
  if (out.err) return ct::NewToolResultError(ToolError("read failed: ", *out.err));
  if (out.result->exit_code != 0) {
    return ct::NewToolResultError(TrimSpace(out.result->stderr_text));
  }
  return ct::NewToolResultText(fmt::format("Path: {} (lines {}-{})\n", *resolved, first, last) +
                               out.result->stdout_text);
}

ct::ToolResult ListDir(const Context& ctx, const Bound& b, const nlohmann::json& args) {
  std::string path = StringArg(args, "path");
  // The schema marks path as required, but a call without it lists the work directory instead of
  // failing.
  if (path.empty()) path = ".";
  korvanth::Result<std::string> resolved =
      ResolveReviewerReadablePath(b.exec.get(), path, b.exec_ctx);
  if (!resolved)
    return ct::NewToolResultError(ToolError("path resolution failed: ", resolved.error()));
  // One name per line, with hidden entries but without "." and "..", and a type mark such as "/"
  // after a directory.
  sandbox::RunOutcome out = b.Run(ctx, "ls -1AF " + shellcmd::QuoteArg(*resolved));
  if (out.err) return ct::NewToolResultError(ToolError("list failed: ", *out.err));
  if (out.result->exit_code != 0) {
    return ct::NewToolResultError(TrimSpace(out.result->stderr_text));
  }
  return ct::NewToolResultText(*resolved + ":\n" + out.result->stdout_text);
}

ct::ToolResult Shell(const Context& ctx, const Bound& b, const nlohmann::json& args) {
  std::string command = StringArg(args, "command");
  if (command.empty()) return ct::NewToolResultError("command is required");
  korvanth::Result<ParsedSimple> parsed = ParseSimple(command);
  // A parse failure and an allowlist miss share one answer; the parser's own reason is not passed
  // on. This test must come first, since the checks below read the parsed command.
  if (!parsed || !MatchesAllowlist(parsed->command)) {
    return ct::NewToolResultError(ShellRejection());
  }
  if (std::string hazard = HazardOf(*parsed); !hazard.empty()) {
    return ct::NewToolResultError("command rejected: " + hazard);
  }
  if (Status st = CheckShellPaths(b.exec.get(), parsed->command, b.exec_ctx); !st) {
    return ct::NewToolResultError(ToolError("command rejected: ", st.error()));
  }
  // Runs the original text and not the words joined again, which would lose the quoting that was
  // parsed and checked.
  sandbox::RunOutcome out = b.Run(ctx, command);
  if (out.err) return ct::NewToolResultError(ToolError("exec failed: ", *out.err));
  std::string text = out.result->stdout_text;
  // A non-zero exit is still a text result, because for these commands it is often an answer: grep
  // exits with 1 when nothing matches, and shellcheck when it has findings. The error output is
  // added only in that case.
  if (out.result->exit_code != 0 && !out.result->stderr_text.empty()) {
    text += "\n[stderr]\n" + out.result->stderr_text;
  }
  return ct::NewToolResultText(std::move(text));
}

ct::ToolResult Grep(const Context& ctx, const Bound& b, const nlohmann::json& args) {
  std::string pattern = StringArg(args, "pattern");
  std::string path = StringArg(args, "path");
  if (pattern.empty() && path.empty())
    return ct::NewToolResultError("pattern and path are required");
  if (pattern.empty()) {
    return ct::NewToolResultError("pattern is required: the regex pattern to search for");
  }
  if (path.empty()) {
    return ct::NewToolResultError(
        "path is required: the file or directory to search in (relative to workdir or absolute)");
  }
  int64_t max = NumericArg(args, "max_results", 50);
  korvanth::Result<std::string> resolved =
      ResolveReviewerReadablePath(b.exec.get(), path, b.exec_ctx);
  if (!resolved)
    return ct::NewToolResultError(ToolError("path resolution failed: ", resolved.error()));
  // The "--" keeps a pattern that starts with a dash, such as "-rf", from being read as an option.
  // Quoting keeps pattern and path one word each.
  std::string line = fmt::format("grep -rn --binary-files=without-match --max-count={} -- {} {}",
                                 max, shellcmd::QuoteArg(pattern), shellcmd::QuoteArg(*resolved));
  sandbox::RunOutcome out = b.Run(ctx, line);
  if (out.err) return ct::NewToolResultError(ToolError("grep failed: ", *out.err));
  // grep exits with 0 for matches and 1 for none, so no match is an empty text result. Higher
  // codes are real errors.
  if (out.result->exit_code <= 1) return ct::NewToolResultText(out.result->stdout_text);
  return ct::NewToolResultError(TrimSpace(out.result->stderr_text));
}

using Handler = ct::ToolResult (*)(const Context&, const Bound&, const nlohmann::json&);

// Turns a plain handler function into the callable a tool needs. The lambda holds the Bound by
// shared pointer, so copies of the tool share one constant object, and it passes on a handler's
// failure inside the ToolResult.
ct::ToolOption Bind(Handler h, std::shared_ptr<sandbox::Executor> exec,
                    sandbox::ExecutionContext exec_ctx,
                    std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  auto bound = std::make_shared<const Bound>(
      Bound{std::move(exec), std::move(exec_ctx), std::move(dispatcher)});
  return ct::WithToolHandler(
      [h, bound](const Context& ctx, const ct::Request& r) -> korvanth::Result<ct::ToolResult> {
        return h(ctx, *bound, r.arguments);
      });
}

}  // namespace

// The reference is to the list the matching itself uses, so what a caller shows and what is
// enforced cannot differ.
const std::vector<std::string>& ReviewerShellAllowlist() { return kAllowlist; }

// Checks only the shape of the line. Allowlist, hazards and paths are left to the caller.
korvanth::Result<shellcmd::Command> ParseReviewerSimpleCommand(std::string_view text) {
  korvanth::Result<ParsedSimple> p = ParseSimple(text);
  if (!p) return Fail(p.error());
  return std::move(p->command);
}

// Text that does not parse gives false. True does not mean that the shell tool would run the line:
// printenv matches, but HazardOf refuses it there.
bool ReviewerShellAllowlistMatch(std::string_view text) {
  korvanth::Result<ParsedSimple> p = ParseSimple(text);
  return p && MatchesAllowlist(p->command);
}

// Returns the path that CheckReadable accepted. Callers should use this result in their commands
// and not the argument they passed in, which may be relative.
korvanth::Result<std::string> ResolveReviewerReadablePath(
    const sandbox::Executor* exec, std::string_view path,
    const sandbox::ExecutionContext& exec_ctx) {
  if (TrimSpace(path).empty()) return Fail("path is required");
  std::string resolved;
  if (path.starts_with("/")) {
    resolved = filepath::Clean(path);
  } else {
    // A work directory of blanks counts as unknown. Without one, a relative path has no base to be
    // checked against and is refused.
    if (TrimSpace(exec_ctx.workdir).empty()) return Fail("relative paths require a known workdir");
    korvanth::Result<std::string> r = tools::ResolveRelativePath(exec_ctx.workdir, path);
    if (!r) return Fail(r.error());
    resolved = *r;
  }
  std::shared_ptr<const sandbox::Config> config = tools::ExecConfigOrDefault(exec);
  KV_RETURN_IF_ERROR(CheckReadable(*config, resolved, exec_ctx));
  return resolved;
}

// Runs a line that the caller has already checked; nothing about the line is examined here. The
// work directory, home directory and timeout are the same whichever way it is sent.
sandbox::RunOutcome RunReviewerBypassed(const Context& ctx, sandbox::Executor* exec,
                                        std::string_view line,
                                        const sandbox::ExecutionContext& exec_ctx,
                                        sandbox::CommandDispatcher* dispatcher) {
  // An executor is demanded even when a dispatcher would run the line.
  if (exec == nullptr)
    return {.result = std::nullopt, .err = Error("reviewer executor is not configured")};
  sandbox::ExecOptions options;
  options.workdir = exec_ctx.workdir;
  options.home_dir = exec_ctx.home_dir;
  options.timeout = kReviewerCommandTimeout;
  if (dispatcher != nullptr) return dispatcher->DispatchRun(ctx, line, options);
  return exec->RunBypassed(ctx, line, std::move(options));
}

ct::Tool NewReviewerReadFileTool(std::shared_ptr<sandbox::Executor> exec,
                                 sandbox::ExecutionContext exec_ctx,
                                 std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  // Built in a statement of its own because exec_ctx is moved into Bind below. Arguments of one
  // call are evaluated in no fixed order, so formatting workdir inside the call could read a
  // moved-from string.
  std::string description = fmt::format(
      "Read the contents of a file in the workspace.\n\nUse this to inspect scripts, "
      "configuration files, or any file referenced by the\ncommand under review. Supports "
      "reading specific line ranges for large files.\n\nThe path is resolved relative to the "
      "command's working directory ({}).\nReturns the file contents as text, or an error if the "
      "file cannot be read.",
      exec_ctx.workdir);
  return ct::NewTool(
      "read_file",
      ct::ToolTraits(ct::Effect::kReadOnly, ct::Evidence::kHousekeeping, ct::Program::kExecutable,
                     ct::Progress::kArguments),
      ct::WithDescription(std::move(description)),
      ct::WithString("path", ct::Required(),
                     ct::Description("File path, relative to workdir or absolute")),
      ct::WithNumber("offset",
                     ct::Description("Start reading from this line number (1-based, default 1)")),
      ct::WithNumber("limit", ct::Description("Maximum number of lines to read (default 500)")),
      Bind(ReadFile, std::move(exec), std::move(exec_ctx), std::move(dispatcher)));
}

// The description is finished before exec_ctx is moved away, for the same reason as in the
// read_file tool.
ct::Tool NewReviewerListDirTool(std::shared_ptr<sandbox::Executor> exec,
                                sandbox::ExecutionContext exec_ctx,
                                std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  std::string description = fmt::format(
      "List the contents of a directory.\n\nUse this to explore the workspace structure, find "
      "related files, or verify\nthat files referenced by the command exist. Returns file names "
      "with type\nindicators similar to ls -F.\n\nThe path is resolved relative to the "
      "command's working directory ({}).",
      exec_ctx.workdir);
  return ct::NewTool(
      "list_dir", ct::kReadOnly, ct::WithDescription(std::move(description)),
      ct::WithString("path", ct::Required(),
                     ct::Description("Directory path, relative to workdir or absolute")),
      Bind(ListDir, std::move(exec), std::move(exec_ctx), std::move(dispatcher)));
}

// The commands and the time limit in the description are written by hand. The rules applied are
// kAllowlist, HazardOf and kReviewerCommandTimeout, so a change to those needs a change of this
// text.
ct::Tool NewReviewerShellTool(std::shared_ptr<sandbox::Executor> exec,
                              sandbox::ExecutionContext exec_ctx,
                              std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  // The environment line of the usual list is left out: the tool refuses
  // to show environment values.
  return ct::NewTool(
      "shell",
      ct::ToolTraits(ct::Effect::kReadOnly, ct::Evidence::kProducesOutputs,
                     ct::Program::kExecutable, ct::Progress::kArguments),
      ct::WithDescription(
          "Execute a read-only shell command for investigation purposes.\n\nUse this to:\n- "
          "Identify unknown binaries: which, type, file, readlink\n- Inspect modules: module "
          "avail/show/list\n- Search file contents: grep, rg, ack\n- Get file metadata: stat, "
          "wc, md5sum, head, tail\n- Run shell syntax checks: bash -n, sh -n, shellcheck\n\nOnly "
          "a single simple command is allowed. Redirects, pipelines, chained commands,\ninline "
          "interpreters, process management, and network access are not permitted.\nTimeout: 10 "
          "seconds per invocation."),
      ct::WithString(
          "command", ct::Required(),
          ct::Description(
              "The shell command to execute (must match the reviewer read-only command rules)")),
      Bind(Shell, std::move(exec), std::move(exec_ctx), std::move(dispatcher)));
}

// The default of 50 named for max_results is set separately in Grep, so both places have to change
// together; the same holds for the defaults of read_file.
ct::Tool NewReviewerGrepTool(std::shared_ptr<sandbox::Executor> exec,
                             sandbox::ExecutionContext exec_ctx,
                             std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  return ct::NewTool(
      "grep_file", ct::kReadOnly,
      ct::WithDescription(
          "Search for a pattern in files.\n\nUse this to quickly find dangerous patterns in "
          "scripts without reading\nentire files. Supports regex. Searches recursively in "
          "directories.\n\nCommon patterns to search for:\n- HPC scheduler calls: "
          "\"sbatch|scancel|salloc|srun\"\n- Dangerous operations: \"rm -rf|mkfs|format|dd "
          "if=\"\n- Credential access: \"password|secret|token|/etc/shadow\"\n- Subprocess "
          "spawning: \"subprocess|os.system|exec\\(|system\\(\"\n\nReturns matching lines with "
          "file paths and line numbers."),
      ct::WithString("pattern", ct::Required(), ct::Description("Regex pattern to search for")),
      ct::WithString(
          "path", ct::Required(),
          ct::Description("File or directory to search in (relative to workdir or absolute)")),
      ct::WithNumber("max_results", ct::Description("Maximum matches to return (default 50)")),
      Bind(Grep, std::move(exec), std::move(exec_ctx), std::move(dispatcher)));
}

namespace {

core::agents::ToolList ToolsFor(const std::shared_ptr<sandbox::Executor>& exec,
                                const sandbox::ExecutionContext& exec_ctx,
                                const std::shared_ptr<sandbox::CommandDispatcher>& dispatcher) {
  // Without an executor no tool could run anything, so the reviewer gets an empty list and has to
  // judge from the message alone.
  if (!exec) return {};
  return {std::make_shared<const ct::Tool>(NewReviewerReadFileTool(exec, exec_ctx, dispatcher)),
          std::make_shared<const ct::Tool>(NewReviewerListDirTool(exec, exec_ctx, dispatcher)),
          std::make_shared<const ct::Tool>(NewReviewerShellTool(exec, exec_ctx, dispatcher)),
          std::make_shared<const ct::Tool>(NewReviewerGrepTool(exec, exec_ctx, dispatcher))};
}

}  // namespace

// The builder shares ownership of the executor and keeps it alive as long as the builder exists.
// It must not be given to a reviewer that this same executor holds, as the two would then keep
// each other alive.
ToolBuilder ExecReviewerToolBuilder(std::shared_ptr<sandbox::Executor> exec,
                                    std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  return [exec, dispatcher](const sandbox::ExecutionContext& exec_ctx) {
    return ToolsFor(exec, exec_ctx, dispatcher);
  };
}

// For a reviewer installed in the executor it uses. The weak pointer breaks the ring of executor,
// reviewer, builder and executor, which would otherwise never be freed.
ToolBuilder ExecReviewerToolBuilderFor(std::weak_ptr<sandbox::Executor> exec,
                                       std::shared_ptr<sandbox::CommandDispatcher> dispatcher) {
  return [exec, dispatcher](const sandbox::ExecutionContext& exec_ctx) {
    // Locked anew for each review: the tools then hold the executor while they exist, and if it is
    // already gone the null pointer leads to an empty tool list.
    return ToolsFor(exec.lock(), exec_ctx, dispatcher);
  };
}

}  // namespace korvanth::review
