#include "review/exec_rules.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "review/hazards.h"
#include "shellcmd/unwrap.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace sc = korvanth::shellcmd;
using Config = sandbox::Config;

// The command names of the active schedulers. Every command of a text is
// looked up, and few begin as any scheduler command does: the names' first
// bytes turn most away before the set is searched.
class CommandSet {
 public:
  template <class It>
  void Insert(It begin, It end) {
    for (; begin != end; ++begin) {
      std::string_view name = *begin;
      if (!name.empty()) first_[static_cast<unsigned char>(name[0])] = true;
      names_.emplace(name);
    }
  }
  bool contains(std::string_view name) const {
    if (!name.empty() && !first_[static_cast<unsigned char>(name[0])]) return false;
    return names_.contains(name);
  }

 private:
  std::set<std::string, std::less<>> names_;
  std::array<bool, 256> first_{};
};

// The active schedulers; published sets are never changed, so readers take
// the lock only to copy the pointers.
struct ActiveSchedulers {
  std::vector<std::string> types;
  std::shared_ptr<const CommandSet> write;
  std::shared_ptr<const CommandSet> read_only;
};

ActiveSchedulers Build(std::vector<std::string> types) {
  auto write = std::make_shared<CommandSet>();
  auto read_only = std::make_shared<CommandSet>();
  for (const std::string& t : types) {
    const hpc::SchedulerProfile* p = hpc::profiles::Find(t);
    if (p == nullptr) continue;
    write->Insert(p->write_commands.begin(), p->write_commands.end());
    read_only->Insert(p->read_commands.begin(), p->read_commands.end());
  }
  return {std::move(types), std::move(write), std::move(read_only)};
}

std::shared_mutex& ActiveLock() {
  static std::shared_mutex mu;
  return mu;
}
ActiveSchedulers& Active() {
  static ActiveSchedulers active = Build({hpc::profiles::Default().type});
  return active;
}

std::shared_ptr<const CommandSet> ActiveWriteSet() {
  std::shared_lock lock(ActiveLock());
  return Active().write;
}
std::shared_ptr<const CommandSet> ActiveReadOnlySet() {
  std::shared_lock lock(ActiveLock());
  return Active().read_only;
}

using Facts = ScriptFacts;

template <class Pred>
bool AnyParsedCommand(const Facts& f, Pred pred) {
  return std::any_of(f.commands.begin(), f.commands.end(), pred);
}
// False when there is no command.
template <class Pred>
bool AllParsedCommands(const Facts& f, Pred pred) {
  return !f.commands.empty() && std::all_of(f.commands.begin(), f.commands.end(), pred);
}
// The same over each command's base name (and the command).
template <class Pred>
bool AnyCommandBase(const Facts& f, Pred pred) {
  for (size_t i = 0; i < f.commands.size(); ++i) {
    if (pred(std::string_view(f.bases[i]), f.commands[i])) return true;
  }
  return false;
}
template <class Pred>
bool AllCommandBases(const Facts& f, Pred pred) {
  if (f.commands.empty()) return false;
  for (size_t i = 0; i < f.commands.size(); ++i) {
    if (!pred(std::string_view(f.bases[i]), f.commands[i])) return false;
  }
  return true;
}

// The configured patterns, compiled once per rule set.
bool AnyMatchesPattern(const Facts& f, const sc::PatternSet& patterns) {
  if (patterns.empty()) return false;
  return AnyParsedCommand(f, [&](const sc::Command& c) { return patterns.AnyMatches(c); });
}
bool AllMatchPattern(const Facts& f, const sc::PatternSet& patterns) {
  if (patterns.empty()) return false;
  return AllParsedCommands(f, [&](const sc::Command& c) { return patterns.AnyMatches(c); });
}

// The inline program of the i-th command, behind its wrappers as the
// analysis unwrapped them.
std::optional<std::string> OpaqueInlineReasonAt(const Facts& f, size_t i) {
  CommandHead head = HeadOf(f, i);
  return OpaqueInlineScriptReason(f.commands[i].args, &head);
}
bool AnyOpaqueInline(const Facts& f) {
  for (size_t i = 0; i < f.commands.size(); ++i) {
    if (OpaqueInlineReasonAt(f, i)) return true;
  }
  return false;
}

// The scheduler rules take the active set once per text, not per command.
bool AnyHPCWrite(const Facts& f) {
  std::shared_ptr<const CommandSet> write = ActiveWriteSet();
  return AnyCommandBase(
      f, [&](std::string_view base, const sc::Command&) { return write->contains(base); });
}
bool AnyReadOnlyHPC(const Facts& f) {
  std::shared_ptr<const CommandSet> read_only = ActiveReadOnlySet();
  return AnyCommandBase(
      f, [&](std::string_view base, const sc::Command&) { return read_only->contains(base); });
}
bool AllReadOnlyHPC(const Facts& f) {
  std::shared_ptr<const CommandSet> read_only = ActiveReadOnlySet();
  return AllCommandBases(f, [&](std::string_view base, const sc::Command& c) {
    if (!read_only->contains(base)) return false;
    // Slurm's rule: scontrol only reads with "show".
    return base != "scontrol" || EqualFold(sc::TrimSpace(c.subcmd), "show");
  });
}

bool IsScontrolWrite(std::string_view base, const sc::Command& c) {
  // Slurm's rule: every scontrol subcommand but "show" changes something.
  return base == "scontrol" && !EqualFold(sc::TrimSpace(c.subcmd), "show");
}

std::shared_ptr<const Config> OrDefault(std::shared_ptr<const Config> config) {
  return config ? std::move(config) : std::make_shared<const Config>(sandbox::DefaultConfig());
}

// A rule over the analysed command text.
Rule TextRule(std::string id, int priority, std::function<bool(const Facts&)> pred,
              Decision decision, std::string reason) {
  Rule r;
  r.id = std::move(id);
  r.priority = priority;
  r.decision = decision;
  r.reason = std::move(reason);
  r.match_script = [pred = std::move(pred)](const ReviewContext&, const Facts& f) {
    return pred(f);
  };
  return r;
}

// The rules every command set starts with.
std::vector<Rule> CommonRefusals(std::shared_ptr<const sc::PatternSet> deny) {
  auto destructive = [](DestructiveKind kind) {
    return [kind](const Facts& f) { return f.destructive == kind; };
  };
  std::vector<Rule> rules;
  rules.push_back(TextRule(
      "parse-error", 0, [](const Facts& f) { return f.parse_failed; }, Decision::kBlock,
      "command could not be parsed safely"));
  rules.push_back(TextRule(
      "deny-sudo", 1,
      [](const Facts& f) {
        return AnyCommandBase(
            f, [](std::string_view b, const sc::Command&) { return b == "sudo" || b == "su"; });
      },
      Decision::kBlock, "sudo/su is not allowed"));
  rules.push_back(TextRule(
      "deny-destructive-removal", 2, destructive(DestructiveKind::kVitalRemoval), Decision::kBlock,
      "recursive removal of /, the home directory or a top-level system directory is not "
      "allowed: it would destroy the system or the user's files"));
  rules.push_back(TextRule("deny-mkfs", 2, destructive(DestructiveKind::kMkfs), Decision::kBlock,
                           "mkfs is not allowed: creating a file system erases the device"));
  rules.push_back(TextRule("deny-block-device-write", 2,
                           destructive(DestructiveKind::kBlockDeviceWrite), Decision::kBlock,
                           "writing to a block device is not allowed: it destroys the data on it"));
  rules.push_back(TextRule(
      "config-deny", 5, [deny](const Facts& f) { return AnyMatchesPattern(f, *deny); },
      Decision::kBlock, "command matched an explicit sandbox deny rule"));
  rules.back().remedy = std::string(kRemedyDenyList);
  return rules;
}

// Why the exec rules leave a text undecided: a hidden command, else an
// inline program of one of its commands.
std::optional<std::string> ExecUndecidedReason(const Facts& f) {
  if (f.hazard) return f.hazard;
  for (size_t i = 0; i < f.commands.size(); ++i) {
    if (std::optional<std::string> why = OpaqueInlineReasonAt(f, i)) return why;
  }
  return std::nullopt;
}

// What no command may write: the configured protected paths and the
// program's own controls.
std::shared_ptr<const GuardedPaths> GuardedOf(const Config& config) {
  auto g = std::make_shared<GuardedPaths>();
  g->protected_paths = config.sandbox.filesystem.protected_paths;
  for (const std::string& p : {config.config_file, config.memory_dir}) {
    if (!p.empty()) g->control_paths.push_back(p);
  }
  if (!config.workspace_dir.empty()) g->workspaces.push_back(config.workspace_dir);
  return g;
}

std::shared_ptr<const RuleSet> BuildExecRules(std::shared_ptr<const Config> config_in,
                                              bool redirect) {
  std::shared_ptr<const Config> config = OrDefault(std::move(config_in));
  auto allow = std::make_shared<const sc::PatternSet>(config->permissions.allow);
  auto deny = std::make_shared<const sc::PatternSet>(config->permissions.deny);
  std::vector<Rule> rules = CommonRefusals(deny);
  rules.push_back(TextRule(
      "hpc-scontrol-write-block", 8,
      [](const Facts& f) { return AnyCommandBase(f, IsScontrolWrite); }, Decision::kBlock,
      "only read-only scontrol show commands are allowed directly"));
  if (redirect) {
    rules.push_back(TextRule("hpc-write-redirect", 10, AnyHPCWrite, Decision::kRedirect,
                             "batch jobs are not submitted or cancelled from the shell"));
  }
  // The sandbox hides the scheduler from its commands: one of its programs
  // could only fail there, with an error that tells nothing of why.
  if (config->sandbox.enabled && config->sandbox.deny_schedulers) {
    auto names = std::make_shared<CommandSet>();
    names->Insert(config->scheduler_commands.begin(), config->scheduler_commands.end());
    std::shared_ptr<const CommandSet> named = std::move(names);
    Rule hidden = TextRule(
        "hpc-hidden", 15, [](const Facts&) { return false; }, Decision::kBlock,
        "the batch scheduler is hidden from sandboxed commands");
    hidden.match_script = [named](const ReviewContext& rc, const Facts& f) {
      if (rc.remote) return false;
      return AnyHPCWrite(f) || AnyReadOnlyHPC(f) ||
             AnyCommandBase(f, [&](std::string_view base, const sc::Command&) {
               return named->contains(base);
             });
    };
    hidden.remedy = std::string(kRemedySchedulers);
    rules.push_back(std::move(hidden));
  }
  // The allow rules also need every program the text runs to be visible in
  // its words: a name made at run time, or code read from a pipe, would run
  // under an allow it was never given.
  rules.push_back(TextRule(
      "hpc-read-allow", 20, [](const Facts& f) { return AllReadOnlyHPC(f) && !f.hazard; },
      Decision::kAllow, "HPC read-only command"));
  rules.push_back(TextRule(
      "config-allow", 100,
      [allow](const Facts& f) {
        return !f.hazard && !AnyOpaqueInline(f) && AllMatchPattern(f, *allow);
      },
      Decision::kAllow, "command matched explicit sandbox allow rules"));
  return NewRuleSet(std::move(rules), ExecUndecidedReason, GuardedOf(*config));
}

}  // namespace

std::shared_ptr<const RuleSet> DefaultExecRules(std::shared_ptr<const Config> config) {
  return BuildExecRules(std::move(config), true);
}

std::shared_ptr<const RuleSet> DefaultProjectRunExecRules(std::shared_ptr<const Config> config) {
  return BuildExecRules(std::move(config), false);
}

std::shared_ptr<const RuleSet> DefaultWorkdirExecRules(std::shared_ptr<const Config> config_in) {
  std::shared_ptr<const Config> config = OrDefault(std::move(config_in));
  auto allow = std::make_shared<const sc::PatternSet>(config->permissions.allow);
  auto deny = std::make_shared<const sc::PatternSet>(config->permissions.deny);
  std::vector<Rule> rules = CommonRefusals(deny);
  rules.push_back(TextRule(
      "hpc-write-block", 10, AnyHPCWrite, Decision::kBlock,
      "HPC write commands are only allowed within pipeline execution. Create a pipeline with "
      "appropriate stages to submit HPC jobs."));
  rules.push_back(TextRule(
      "config-allow", 100, [allow](const Facts& f) { return AllMatchPattern(f, *allow); },
      Decision::kAllow, "command matched explicit sandbox allow rules"));
  return NewRuleSet(std::move(rules));
}

void SetActiveHPCSchedulers(const std::vector<std::string>& types) {
  std::vector<std::string> list;
  for (const std::string& t : types) {
    std::string v = ToLower(TrimSpace(t));
    if (!v.empty()) list.push_back(std::move(v));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.empty()) list.push_back(hpc::profiles::Default().type);
  ActiveSchedulers next = Build(std::move(list));
  std::unique_lock lock(ActiveLock());
  Active() = std::move(next);
}

std::vector<std::string> ActiveHPCSchedulers() {
  std::shared_lock lock(ActiveLock());
  return Active().types;
}

}  // namespace korvanth::review
