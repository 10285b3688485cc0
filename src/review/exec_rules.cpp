#include "review/exec_rules.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "review/hazards.h"
#include "shellcmd/unwrap.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace sc = korvanth::shellcmd;
using Config = sandbox::Config;
using CommandSet = std::set<std::string, std::less<>>;

struct SchedulerCommands {
  std::vector<std::string_view> write;
  std::vector<std::string_view> read_only;
};

const std::map<std::string_view, SchedulerCommands>& SchedulerTable() {
  static const std::map<std::string_view, SchedulerCommands> kTable = {
      {"slurm",
       {{"sbatch", "scancel", "salloc", "srun"},
        {"squeue", "sinfo", "sacct", "sstat", "sshare", "sprio", "scontrol"}}},
      {"lsf",
       {{"bsub", "bkill", "bmod"},
        {"bjobs", "bhist", "bqueues", "bhosts", "bparams", "busers", "bugroup", "bmgroup",
         "bpeak"}}},
      {"pbs", {{"qsub", "qdel", "qhold", "qrls", "qalter"}, {"qstat", "tracejob", "pbsnodes", "qmgr"}}},
      {"sge",
       {{"qsub", "qdel", "qmod", "qhold", "qrls", "qalter"},
        {"qstat", "qacct", "qhost", "qconf", "qping"}}},
  };
  return kTable;
}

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
    auto it = SchedulerTable().find(t);
    if (it == SchedulerTable().end()) continue;
    write->insert(it->second.write.begin(), it->second.write.end());
    read_only->insert(it->second.read_only.begin(), it->second.read_only.end());
  }
  return {std::move(types), std::move(write), std::move(read_only)};
}

std::shared_mutex& ActiveLock() {
  static std::shared_mutex mu;
  return mu;
}
ActiveSchedulers& Active() {
  static ActiveSchedulers active = Build({"slurm"});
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

// The parsed commands of the last text this thread parsed: every rule
// consults the same text.
struct Parsed {
  std::vector<sc::Command> commands;
  bool ok = false;
};
const Parsed& ParseCached(std::string_view text) {
  thread_local std::string last_text;
  thread_local Parsed last;
  thread_local bool valid = false;
  if (valid && last_text == text) return last;
  Result<std::vector<sc::Command>> r = sc::ParseCommands(text);
  last.ok = r.has_value();
  last.commands = r ? std::move(*r) : std::vector<sc::Command>{};
  last_text.assign(text);
  valid = true;
  return last;
}

// Usable only when parsing succeeded and gave at least one command.
const std::vector<sc::Command>* ParsedCommands(std::string_view text) {
  const Parsed& p = ParseCached(text);
  return p.ok && !p.commands.empty() ? &p.commands : nullptr;
}

template <class Pred>
bool AnyParsedCommand(std::string_view text, Pred pred) {
  const auto* cmds = ParsedCommands(text);
  return cmds && std::any_of(cmds->begin(), cmds->end(), pred);
}
template <class Pred>
bool AllParsedCommands(std::string_view text, Pred pred) {
  const auto* cmds = ParsedCommands(text);
  return cmds && std::all_of(cmds->begin(), cmds->end(), pred);
}

bool AnyMatchesPattern(std::string_view text, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  return AnyParsedCommand(text, [&](const sc::Command& c) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return c.MatchPattern(p); });
  });
}
bool AllMatchPattern(std::string_view text, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  return AllParsedCommands(text, [&](const sc::Command& c) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return c.MatchPattern(p); });
  });
}

bool IsScontrolWrite(const sc::Command& c) {
  return CommandBaseName(c) == "scontrol" && !EqualFold(sc::TrimSpace(c.subcmd), "show");
}

std::shared_ptr<const Config> OrDefault(std::shared_ptr<const Config> config) {
  return config ? std::move(config) : std::make_shared<const Config>(sandbox::DefaultConfig());
}

// The rules every command set starts with.
std::vector<Rule> CommonRefusals(const std::shared_ptr<const Config>& config) {
  auto destructive = [](DestructiveKind kind) {
    return [kind](const ReviewContext& rc) { return Destructive(rc.command, rc.home_dir) == kind; };
  };
  return {
      {"parse-error", 0, [](const ReviewContext& rc) { return CommandParseFailed(rc.command); },
       Decision::kBlock, "command could not be parsed safely"},
      {"deny-sudo", 1,
       [](const ReviewContext& rc) {
         return AnyParsedCommand(rc.command, [](const sc::Command& c) {
           std::string b = CommandBaseName(c);
           return b == "sudo" || b == "su";
         });
       },
       Decision::kBlock, "sudo/su is not allowed"},
      {"deny-destructive-removal", 2, destructive(DestructiveKind::kVitalRemoval), Decision::kBlock,
       "recursive removal of /, the home directory or a top-level system directory is not "
       "allowed: it would destroy the system or the user's files"},
      {"deny-mkfs", 2, destructive(DestructiveKind::kMkfs), Decision::kBlock,
       "mkfs is not allowed: creating a file system erases the device"},
      {"deny-block-device-write", 2, destructive(DestructiveKind::kBlockDeviceWrite),
       Decision::kBlock, "writing to a block device is not allowed: it destroys the data on it"},
      {"config-deny", 5,
       [config](const ReviewContext& rc) {
         return AnyMatchesPattern(rc.command, config->permissions.deny);
       },
       Decision::kBlock, "command matched an explicit sandbox deny rule"},
  };
}

std::shared_ptr<const RuleSet> BuildExecRules(std::shared_ptr<const Config> config_in,
                                              bool redirect) {
  std::shared_ptr<const Config> config = OrDefault(std::move(config_in));
  std::vector<Rule> rules = CommonRefusals(config);
  rules.push_back({"hpc-scontrol-write-block", 8,
                   [](const ReviewContext& rc) { return AnyParsedCommand(rc.command, IsScontrolWrite); },
                   Decision::kBlock, "only read-only scontrol show commands are allowed directly"});
  if (redirect) {
    rules.push_back(
        {"hpc-write-redirect", 10,
         [](const ReviewContext& rc) { return AnyParsedCommand(rc.command, IsHPCWriteCommand); },
         Decision::kRedirect,
         "use submit_hpc_job or cancel_hpc_job instead of running HPC write commands directly"});
  }
  // The allow rules also need every program the text runs to be visible in
  // its words: a name made at run time, or code read from a pipe, would run
  // under an allow it was never given.
  rules.push_back({"hpc-read-allow", 20,
                   [](const ReviewContext& rc) {
                     return AllParsedCommands(rc.command, IsReadOnlyHPCCommand) &&
                            !RuntimeHazard(rc.command, rc.home_dir);
                   },
                   Decision::kAllow, "HPC read-only command"});
  rules.push_back({"config-allow", 100,
                   [config](const ReviewContext& rc) {
                     return !AnyParsedCommand(rc.command, ContainsOpaqueInlineShellScript) &&
                            AllMatchPattern(rc.command, config->permissions.allow) &&
                            !RuntimeHazard(rc.command, rc.home_dir);
                   },
                   Decision::kAllow, "command matched explicit sandbox allow rules"});
  return NewRuleSet(std::move(rules));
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
  std::vector<Rule> rules = CommonRefusals(config);
  rules.push_back(
      {"hpc-write-block", 10,
       [](const ReviewContext& rc) { return AnyParsedCommand(rc.command, IsHPCWriteCommand); },
       Decision::kBlock,
       "HPC write commands are only allowed within pipeline execution. Create a pipeline with "
       "appropriate stages to submit HPC jobs."});
  rules.push_back({"config-allow", 100,
                   [config](const ReviewContext& rc) {
                     return AllMatchPattern(rc.command, config->permissions.allow);
                   },
                   Decision::kAllow, "command matched explicit sandbox allow rules"});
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
  if (list.empty()) list.push_back("slurm");
  ActiveSchedulers next = Build(std::move(list));
  std::unique_lock lock(ActiveLock());
  Active() = std::move(next);
}

std::vector<std::string> ActiveHPCSchedulers() {
  std::shared_lock lock(ActiveLock());
  return Active().types;
}

bool CommandParseFailed(std::string_view text) {
  if (sc::IsBlankText(text)) return false;
  return !ParseCached(text).ok;
}

std::string CommandBaseName(const sc::Command& c) {
  std::string_view name = sc::TrimSpace(c.name);
  if (name.empty()) return "";
  return sc::PathBase(name);
}

bool IsReadOnlyHPCCommand(const sc::Command& c) {
  std::string base = CommandBaseName(c);
  if (!ActiveReadOnlySet()->contains(base)) return false;
  return base != "scontrol" || EqualFold(sc::TrimSpace(c.subcmd), "show");
}

bool IsHPCWriteCommand(const sc::Command& c) { return ActiveWriteSet()->contains(CommandBaseName(c)); }

bool ContainsOpaqueInlineShellScript(const sc::Command& c) {
  return ContainsOpaqueInlineScript(c.args);
}

}  // namespace korvanth::review
