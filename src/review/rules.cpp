#include "review/rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "shellcmd/commands.h"
#include "shellcmd/quote.h"
#include "shellcmd/unwrap.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace sc = korvanth::shellcmd;

constexpr int kMaxScriptDepth = 5;
constexpr std::string_view kUnsupportedForm = "unsupported-inline-shell-form";

NestedScan Unsupported(std::string reason) {
  NestedScan s;
  s.unsupported = true;
  s.reason = std::move(reason);
  return s;
}

// head: what the analysis knows of words[0], when it has looked at them.
NestedScan Scan(const std::vector<std::string>& words, const CommandHead* head = nullptr) {
  if (words.empty()) return {};
  if (!(head ? head->wrapper : sc::IsCommandWrapper(words[0]))) {
    // No wrapper: only an inline shell can nest a body.
    if (!(head ? head->shell : sc::IsShellInterpreter(words[0]))) return {};
    InlineBody b = InlineShellBody(std::span<const std::string>(words).subspan(1));
    if (b.unsupported) return Unsupported(b.reason);
    NestedScan out;
    if (b.found) out.bodies.push_back(std::move(b.body));
    return out;
  }
  const sc::UnwrapResult* pre = head ? head->unwrapped : nullptr;
  sc::UnwrapResult own;
  if (!pre) own = sc::UnwrapCommandInvocationDetailed(words);
  const sc::UnwrapResult& u = pre ? *pre : own;
  if (u.unsupported) return Unsupported(u.reason);
  NestedScan out;
  if (u.has_shell_body) {
    out.bodies.push_back(u.shell_body);
    return out;
  }
  if (u.words.empty()) return out;
  if (sc::IsShellInterpreter(u.words[0])) {
    InlineBody b = InlineShellBody(std::span<const std::string>(u.words).subspan(1));
    if (b.unsupported) return Unsupported(b.reason);
    if (b.found) {
      out.bodies.push_back(std::move(b.body));
      return out;
    }
  }
  if (u.unwrapped) {
    out.bodies.push_back(sc::JoinWords(u.words));
    out.quoted_words = pre ? u.words : std::move(own.words);
  }
  return out;
}

// Whether the text, trimmed, begins with "time ". Only a first byte that is
// "t" or the start of white space can; the whole text is trimmed only then.
bool TextStartsTimed(std::string_view text) {
  if (text.empty()) return false;
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80 && c != 't' && c != ' ' && !(c >= '\t' && c <= '\r')) return false;
  return sc::TrimSpace(text).starts_with("time ");
}

// The words of find's -exec style clauses.
void FindRunners(std::span<const std::string> args, std::vector<RunnerCommand>& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!In({"-exec", "-execdir", "-ok", "-okdir"}, args[i])) continue;
    RunnerCommand rc;
    for (++i; i < args.size() && !In({";", "\\;", "+"}, args[i]); ++i) {
      rc.words.push_back(args[i]);
    }
    if (!rc.words.empty()) out.push_back(std::move(rc));
  }
}

// The first word that is not an option (skipping the values of the options
// in with_value), from `from` on; args.size() when there is none.
size_t FirstOperand(std::span<const std::string> args, size_t from,
                    std::initializer_list<std::string_view> with_value) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return i + 1;
    if (!w.starts_with('-') || w == "-") return i;
    if (In(with_value, w)) ++i;
  }
  return args.size();
}

void CondaRunners(std::span<const std::string> args, std::vector<RunnerCommand>& out) {
  size_t sub = FirstOperand(args, 0, {});
  if (sub >= args.size() || args[sub] != "run") return;
  size_t cmd = FirstOperand(args, sub + 1,
                            {"-n", "--name", "-p", "--prefix", "--cwd", "-r", "--root-prefix", "-a",
                             "--attach", "-e", "--env", "--label"});
  if (cmd < args.size()) out.push_back({{args.begin() + cmd, args.end()}, "", false});
}

void ContainerRunners(std::span<const std::string> args, std::vector<RunnerCommand>& out) {
  size_t sub = FirstOperand(args, 0, {});
  if (sub >= args.size() || (args[sub] != "exec" && args[sub] != "run")) return;
  // Options of exec and run that take the next word as value (a value
  // taken for the image would make the image name the command).
  size_t image = FirstOperand(args, sub + 1,
                              {"-B",
                               "--bind",
                               "--env",
                               "--env-file",
                               "-H",
                               "--home",
                               "-W",
                               "--workdir",
                               "-S",
                               "--scratch",
                               "-o",
                               "--overlay",
                               "--security",
                               "--network",
                               "--network-args",
                               "--dns",
                               "--hostname",
                               "--pwd",
                               "--cwd",
                               "--app",
                               "--mount",
                               "--fusemount",
                               "--drop-caps",
                               "--add-caps",
                               "--apply-cgroups",
                               "--cpus",
                               "--cpuset-cpus",
                               "--cpuset-mems",
                               "--memory",
                               "--memory-reservation",
                               "--memory-swap",
                               "--cpu-shares",
                               "--blkio-weight",
                               "--blkio-weight-device",
                               "--pids-limit",
                               "--pid-file",
                               "--pem-path",
                               "--no-mount",
                               "--containlibs",
                               "--device",
                               "--docker-host",
                               "--authfile",
                               "--sif-fuse-path",
                               "--oci-env"});
  if (image + 1 < args.size()) out.push_back({{args.begin() + image + 1, args.end()}, "", false});
}

// ssh reads options before the destination and again after it, until the
// first word of the command or "--".
void SshRunners(std::span<const std::string> args, std::vector<RunnerCommand>& out) {
  constexpr std::string_view kValueLetters = "BbcDEeFIiJLlmOopQRSWw";
  bool host = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      ++i;
      if (!host && i < args.size()) ++i;  // the destination follows
      host = true;
      break;
    }
    if (!w.starts_with('-') || w.size() < 2) {
      if (host) break;
      host = true;
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      if (kValueLetters.find(w[k]) == std::string_view::npos) continue;
      if (k + 1 == w.size()) ++i;  // the value is the next word
      break;
    }
  }
  if (!host || i >= args.size()) return;  // no destination, or no command
  RunnerCommand rc;
  rc.is_text = true;
  for (size_t k = i; k < args.size(); ++k) {
    if (k > i) rc.remote_text += ' ';
    rc.remote_text += args[k];
  }
  out.push_back(std::move(rc));
}

}  // namespace

Verdict RuleVerdict(Decision decision, std::string reason, std::string rule_id) {
  Verdict v;
  v.decision = decision;
  v.reason = std::move(reason);
  v.source = std::string(kSourceRule);
  v.rule_id = std::move(rule_id);
  v.timestamp = Time::Now();
  return v;
}

bool Verdict::IsInfraFailure() const {
  if (decision != Decision::kBlock || source != kSourceAgent) return false;
  return reason.starts_with("reviewer agent timed out") ||
         reason.starts_with("reviewer agent error:") ||
         reason.starts_with("reviewer verdict unparseable:");
}

bool IsInfraFailure(const std::optional<Verdict>& v) { return v && v->IsInfraFailure(); }

nlohmann::ordered_json Verdict::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["decision"] = DecisionText(decision);
  j["reason"] = reason;
  if (confidence != 0) j["confidence"] = confidence;
  j["source"] = source;
  if (!rule_id.empty()) j["rule_id"] = rule_id;
  if (!suggestions.empty()) j["suggestions"] = suggestions;
  if (!metadata.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) m[k] = v;
    j["metadata"] = std::move(m);
  }
  if (!explanation.empty()) j["explanation"] = explanation;
  j["timestamp"] = timestamp.FormatRFC3339Nano();
  return j;
}

RuleSet::RuleSet(std::vector<Rule> rules, UndecidedReason undecided_reason,
                 std::shared_ptr<const GuardedPaths> guarded)
    : rules_(std::move(rules)),
      undecided_reason_(std::move(undecided_reason)),
      guard_(guarded ? MakeGuardLists(guarded->protected_paths, guarded->control_paths,
                                      guarded->workspaces)
                     : nullptr) {
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
}

std::shared_ptr<const RuleSet> NewRuleSet(std::vector<Rule> rules, UndecidedReason undecided_reason,
                                          std::shared_ptr<const GuardedPaths> guarded) {
  return std::make_shared<const RuleSet>(std::move(rules), std::move(undecided_reason),
                                         std::move(guarded));
}

PathScope RuleSet::ScopeFor(const ReviewContext& rc) const {
  return MakePathScope(rc.workdir, rc.home_dir, guard_, rc.fixed);
}

namespace {

Verdict VerdictOf(const Rule& rule) {
  Verdict v = RuleVerdict(rule.decision, rule.reason, rule.id);
  v.remedy = rule.remedy;
  return v;
}

}  // namespace

std::optional<Verdict> RuleSet::Outcome::TakeVerdict() {
  if (rule) return VerdictOf(*rule);
  return std::move(verdict);
}

std::optional<Verdict> RuleSet::Evaluate(const ReviewContext& rc) const {
  const Rule* r = FirstMatch(rc, nullptr);
  if (!r) return std::nullopt;
  return VerdictOf(*r);
}

const Rule* RuleSet::FirstMatch(const ReviewContext& rc, const ScriptFacts* facts) const {
  std::optional<ScriptFacts> own;  // analysed on first need
  for (const Rule& r : rules_) {
    bool hit = false;
    if (r.match_script) {
      if (!facts) {
        own = AnalyzeScript(rc.command, rc.home_dir, ScopeFor(rc));
        facts = &*own;
      }
      hit = r.match_script(rc, *facts);
    } else {
      hit = r.match && r.match(rc);
    }
    if (hit) return &r;
  }
  return nullptr;
}

std::optional<Verdict> RuleSet::EvaluateScript(const ReviewContext& rc) const {
  return EvaluateScriptAt(rc, 0).TakeVerdict();
}

ScriptReview RuleSet::ReviewScript(const ReviewContext& rc) const {
  Outcome o = EvaluateScriptAt(rc, 0);
  return {o.TakeVerdict(), std::move(o.undecided_reason)};
}

RuleSet::Outcome RuleSet::EvaluateScriptAt(const ReviewContext& rc, int depth,
                                           const std::vector<std::string>* quoted,
                                           const PathScope* scope_in) const {
  auto decided = [](Verdict v) { return Outcome{nullptr, std::move(v), ""}; };
  auto decided_by = [](const Rule* r) { return Outcome{r, std::nullopt, ""}; };
  if (depth >= kMaxScriptDepth) {
    return decided(RuleVerdict(Decision::kBlock,
                               "nested inline shell depth exceeds deterministic review limit",
                               "nested-shell-depth-exceeded"));
  }
  // The one parse and analysis of this text, shared by every rule.
  std::optional<PathScope> own_scope;
  if (!scope_in) own_scope = ScopeFor(rc);
  const PathScope& scope = scope_in ? *scope_in : *own_scope;
  const ScriptFacts facts = quoted ? AnalyzeWords(*quoted, rc.home_dir, scope)
                                   : AnalyzeScript(rc.command, rc.home_dir, scope);
  const Rule* outer = FirstMatch(rc, &facts);
  if (facts.parse_failed) {
    if (depth == 0) return decided_by(outer);
    return decided(RuleVerdict(Decision::kBlock,
                               "nested inline shell body could not be parsed deterministically",
                               std::string(kUnsupportedForm)));
  }
  bool undecided = false;
  std::string nested_reason;
  // A shell the text starts gets the variables only as the text left them
  // exported (export -n, env -u, env -i): their values are not fixed there.
  std::optional<PathScope> unfixed;
  if (scope.fixed) {
    unfixed = scope;
    unfixed->fixed = nullptr;
  }
  const PathScope& nested_scope = unfixed ? *unfixed : scope;
  // Every command the text runs, itself or through another program (a
  // shell body, a wrapper, find -exec, conda run, a container, ssh), is
  // judged: the stricter verdict is the whole text's, and one the rules
  // cannot decide leaves the text undecided.
  auto review_nested = [&](std::string body, const std::vector<std::string>* words,
                           bool remote = false) -> std::optional<Verdict> {
    ReviewContext copy = rc;
    copy.command = std::move(body);
    copy.remote = rc.remote || remote;
    Outcome n = EvaluateScriptAt(copy, depth + 1, words, &nested_scope);
    if (n.decided() && n.decision() != Decision::kAllow) return n.TakeVerdict();
    if (!n.decided()) {
      undecided = true;
      if (nested_reason.empty()) nested_reason = std::move(n.undecided_reason);
    }
    return std::nullopt;
  };
  const bool timed = TextStartsTimed(rc.command);
  for (size_t i = 0; i < facts.commands.size(); ++i) {
    const std::vector<std::string>& args = facts.commands[i].args;
    std::vector<std::string> timed_words;
    if (i == 0 && timed && !args.empty() && args[0].starts_with('-')) {
      timed_words = args;
      timed_words.insert(timed_words.begin(), "time");
    }
    const std::vector<std::string>& words = timed_words.empty() ? args : timed_words;
    const CommandHead head = HeadOf(facts, i);
    NestedScan scan = Scan(words, timed_words.empty() ? &head : nullptr);
    if (scan.unsupported) {
      return decided(RuleVerdict(Decision::kBlock, scan.reason, std::string(kUnsupportedForm)));
    }
    for (size_t b = 0; b < scan.bodies.size(); ++b) {
      const std::vector<std::string>* quoted =
          b == 0 && !scan.quoted_words.empty() ? &scan.quoted_words : nullptr;
      if (std::optional<Verdict> v = review_nested(std::move(scan.bodies[b]), quoted)) {
        return decided(std::move(*v));
      }
    }
    std::vector<RunnerCommand> runners =
        timed_words.empty() ? RunnerCommandsOf(facts.bases[i], words) : RunnerCommands(words);
    for (RunnerCommand& runner : runners) {
      if (runner.is_text) {
        if (auto v = review_nested(std::move(runner.remote_text), nullptr, true))
          return decided(std::move(*v));
      } else if (auto v = review_nested(sc::JoinWords(runner.words), &runner.words)) {
        return decided(std::move(*v));
      }
    }
  }
  if (outer && (outer->decision != Decision::kAllow || !undecided)) return decided_by(outer);
  // Undecided: this text's own reason first, then the first nested one.
  Outcome out;
  if (undecided_reason_) {
    if (std::optional<std::string> why = undecided_reason_(facts)) out.undecided_reason = *why;
  }
  if (out.undecided_reason.empty()) out.undecided_reason = std::move(nested_reason);
  return out;
}

std::optional<Verdict> Evaluate(const RuleSet* set, const ReviewContext& rc) {
  return set ? set->Evaluate(rc) : std::nullopt;
}
std::optional<Verdict> EvaluateScript(const RuleSet* set, const ReviewContext& rc) {
  return set ? set->EvaluateScript(rc) : std::nullopt;
}
size_t Len(const RuleSet* set) { return set ? set->Len() : 0; }

bool InlineShellOptionNeedsValue(std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  return In({"-o", "+o", "-O", "+O", "--rcfile", "--init-file"}, word);
}

InlineBody InlineShellBody(std::span<const std::string> words) {
  InlineBody out;
  auto unsupported = [&out](std::string_view reason) {
    out.unsupported = true;
    out.reason = reason;
    return out;
  };
  size_t i = 0;
  bool command_flag = false;
  for (; i < words.size() && !command_flag; ++i) {
    const std::string& w = words[i];
    if (w == "--") return out;
    if ((!w.starts_with('-') && !w.starts_with('+')) || w == "-" || w == "+") return out;
    if (w == "-c" ||
        (w.starts_with('-') && !w.starts_with("--") && w.find('c', 1) != std::string::npos)) {
      command_flag = true;
      continue;
    }
    if (InlineShellOptionNeedsValue(w)) {
      if (i + 1 >= words.size()) return unsupported("inline shell option is missing its value");
      ++i;
    }
  }
  if (!command_flag) return out;
  if (i < words.size() && words[i] == "--") ++i;
  if (i >= words.size()) return unsupported("inline shell -c is missing its command body");
  const std::string& body = words[i];
  if (sc::IsBlankText(body)) return unsupported("inline shell -c has an empty command body");
  if (body.find("\\'") != std::string::npos || body.find("\\\"") != std::string::npos) {
    return unsupported(
        "inline shell body contains quoting that cannot be reviewed deterministically");
  }
  out.found = true;
  out.body = body;
  return out;
}

std::vector<RunnerCommand> RunnerCommands(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  return RunnerCommandsOf(sc::PathBaseView(sc::TrimSpace(words[0])), words);
}

std::vector<RunnerCommand> RunnerCommandsOf(std::string_view name,
                                            const std::vector<std::string>& words) {
  std::vector<RunnerCommand> out;
  if (words.empty()) return out;
  // Every runner's name has three to eleven letters and begins with a, c, f,
  // m or s; most commands are turned away here.
  const char first = name.empty() ? '\0' : name[0];
  if (name.size() < 3 || name.size() > 11 ||
      (first != 'a' && first != 'c' && first != 'f' && first != 'm' && first != 's')) {
    return out;
  }
  std::span<const std::string> args = std::span<const std::string>(words).subspan(1);
  if (name == "find") {
    FindRunners(args, out);
  } else if (name == "conda" || name == "mamba" || name == "micromamba") {
    CondaRunners(args, out);
  } else if (name == "apptainer" || name == "singularity") {
    ContainerRunners(args, out);
  } else if (name == "ssh") {
    SshRunners(args, out);
  }
  return out;
}

}  // namespace korvanth::review
