// The deterministic half of command review: ordered rules over a review
// request, and the verdict of the first rule that matches.
//
// For shell commands EvaluateScript also looks inside what a command would
// run (the body of an inline shell, the command behind a wrapper or behind a
// program that runs other programs) and reviews it with the same rules, so a
// rule cannot be evaded by nesting. No verdict means undecided; what that
// means is the caller's choice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/jobspec.h"
#include "review/hazards.h"
#include "sandbox/decision.h"
#include "util/time.h"

namespace korvanth::review {

// One answer type from the rules up to the review gate, with no conversion
// on the way.
using sandbox::Decision;

// The request under review. A plain value.
struct ReviewContext {
  std::string run_id;
  std::string stage_name;
  std::string task_id;
  std::string command;                              // exec reviews
  std::shared_ptr<const hpc::HPCJobSpec> job_spec;  // HPC reviews; null for commands
  std::map<std::string, std::string> env;           // shown to the LLM reviewer; rules ignore it
  std::string workdir;
  std::string home_dir;
  // The run's variables whose values the rules read for "$NAME" in the
  // command (FixedVariables); null: none.
  std::shared_ptr<const shellcmd::FixedValues> fixed;
  // The text runs on another host (the command ssh gives the remote shell):
  // what this sandbox hides is no matter there.
  bool remote = false;
};

// The result of any review, by rules or by the LLM reviewer.
struct Verdict {
  Decision decision = Decision::kBlock;
  std::string reason;
  double confidence = 0;  // LLM reviewer only
  std::string source;     // "rule" or "agent"
  std::string rule_id;
  std::vector<std::string> suggestions;
  // What the user can set to let such a command through; empty when no
  // setting does. Not part of the record.
  std::string remedy{};
  std::map<std::string, std::string> metadata;
  std::string explanation;
  Time timestamp;

  // A block by the LLM reviewer because its review failed, not for cause.
  bool IsInfraFailure() const;
  // The record in field order; confidence, rule_id, suggestions, metadata
  // and explanation left out when empty.
  nlohmann::ordered_json ToJSON() const;
};

// The remedies of the refusals a setting can lift.
inline constexpr std::string_view kRemedyAllowList = "allow it with sandbox.permissions.allow";
inline constexpr std::string_view kRemedyDenyList = "remove it from sandbox.permissions.deny";
inline constexpr std::string_view kRemedySchedulers =
    "set sandbox.sandbox.deny_schedulers to false";

inline constexpr std::string_view kSourceRule = "rule";
inline constexpr std::string_view kSourceAgent = "agent";

// A verdict of the rules: decision, reason, source "rule", rule id, now.
Verdict RuleVerdict(Decision decision, std::string reason, std::string rule_id);

// False for a missing verdict.
bool IsInfraFailure(const std::optional<Verdict>& v);

struct Rule {
  std::string id;
  int priority = 0;  // lower first
  // Called from many threads at once: must be safe for concurrent use.
  std::function<bool(const ReviewContext&)> match;
  Decision decision = Decision::kBlock;
  std::string reason;
  // The verdict's remedy (Verdict::remedy).
  std::string remedy{};
  // For rules over the command text, in place of match: judged on the one
  // analysis a review makes of the text (its parse, hazards, destruction),
  // so that no rule parses the text again.
  std::function<bool(const ReviewContext&, const ScriptFacts&)> match_script = nullptr;
};

// Why the rules left a text undecided, from its analysis (a hidden command,
// an inline program), or nothing when they cannot say.
using UndecidedReason = std::function<std::optional<std::string>(const ScriptFacts&)>;

// The recursive review of a command: the verdict, or none (undecided) with
// the reason the rules know for it.
struct ScriptReview {
  std::optional<Verdict> verdict;
  std::string undecided_reason;  // empty when the rules know none
};

// The paths a command may never write, beside everything outside the work
// directory: the configured protected paths and the program's controls.
struct GuardedPaths {
  std::vector<std::string> protected_paths;
  std::vector<std::string> control_paths;  // never written at all
  std::vector<std::string> workspaces;     // top-level entries are controls
};

// An immutable, ordered list of rules, shared by every review of an
// executor and evaluated from many threads at once.
class RuleSet {
 public:
  // Sorts a copy of the rules by ascending priority, keeping the given order
  // among equal priorities.
  explicit RuleSet(std::vector<Rule> rules, UndecidedReason undecided_reason = nullptr,
                   std::shared_ptr<const GuardedPaths> guarded = nullptr);

  // The first matching rule's verdict, or nothing.
  std::optional<Verdict> Evaluate(const ReviewContext& rc) const;
  // The recursive review of rc.command (nested inline shells, wrappers and
  // programs that run commands), starting at depth 0.
  std::optional<Verdict> EvaluateScript(const ReviewContext& rc) const;
  // The same, with the reason for an undecided command. Each text (the
  // command, and every body nested in it) is parsed and analysed once.
  ScriptReview ReviewScript(const ReviewContext& rc) const;
  size_t Len() const { return rules_.size(); }

 private:
  // The outcome of one text's review: the rule that decided it, or a
  // verdict of the review itself (a form it refuses); neither when
  // undecided. A rule's verdict is made only when it is given out: most
  // nested texts are allowed, and their verdicts would only be dropped.
  struct Outcome {
    const Rule* rule = nullptr;
    std::optional<Verdict> verdict;
    std::string undecided_reason;  // when undecided; empty when the rules know none

    bool decided() const { return rule != nullptr || verdict.has_value(); }
    Decision decision() const { return rule ? rule->decision : verdict->decision; }
    std::optional<Verdict> TakeVerdict();
  };

  // The first rule that matches, or null.
  const Rule* FirstMatch(const ReviewContext& rc, const ScriptFacts* facts) const;
  // words: for a body that is shellcmd::JoinWords(*words), which need not
  // be parsed again.
  Outcome EvaluateScriptAt(const ReviewContext& rc, int depth,
                           const std::vector<std::string>* words = nullptr,
                           const PathScope* scope = nullptr) const;
  PathScope ScopeFor(const ReviewContext& rc) const;

  std::vector<Rule> rules_;
  UndecidedReason undecided_reason_;
  std::shared_ptr<const GuardLists> guard_;
};

std::shared_ptr<const RuleSet> NewRuleSet(std::vector<Rule> rules,
                                          UndecidedReason undecided_reason = nullptr,
                                          std::shared_ptr<const GuardedPaths> guarded = nullptr);

// Versions that accept a missing set: nothing, and 0.
std::optional<Verdict> Evaluate(const RuleSet* set, const ReviewContext& rc);
std::optional<Verdict> EvaluateScript(const RuleSet* set, const ReviewContext& rc);
size_t Len(const RuleSet* set);

// What one parsed command nests for recursive review.
struct NestedScan {
  std::vector<std::string> bodies;
  // When the only body is a removed wrapper's command re-quoted: its words.
  std::vector<std::string> quoted_words;
  bool unsupported = false;
  std::string reason;
};

// The -c body among the words after a shell's name.
struct InlineBody {
  std::string body;
  bool found = false;
  bool unsupported = false;
  std::string reason;
};
InlineBody InlineShellBody(std::span<const std::string> words);
bool InlineShellOptionNeedsValue(std::string_view word);

// The words of the command a program runs on the user's behalf when it is
// not one of the wrappers: find -exec/-execdir/-ok/-okdir (one entry per
// clause), conda/mamba/micromamba run, apptainer/singularity exec/run, and
// ssh with a remote command (given as one text, since the remote shell reads
// it as a command line). Empty when the program runs nothing.
struct RunnerCommand {
  std::vector<std::string> words;  // run directly
  std::string remote_text;         // ssh: a command line for the remote shell
  bool is_text = false;
};
std::vector<RunnerCommand> RunnerCommands(const std::vector<std::string>& words);
// The same for words whose first word's base name (CommandNameBase) the
// caller has worked out already.
std::vector<RunnerCommand> RunnerCommandsOf(std::string_view base,
                                            const std::vector<std::string>& words);

}  // namespace korvanth::review
