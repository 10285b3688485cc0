// The built-in rule sets for shell commands, and the process-wide state they
// consult: which batch schedulers are in use and which of their commands
// submit or change jobs.
//
// The rule sets capture the sandbox configuration they were built from,
// with its allow and deny patterns compiled once, and judge each text on its
// one analysis (ScriptFacts): a review parses a text once, whatever the
// number of rules. Undecided texts carry the reason the rules know (a hidden
// command, an inline program) for the gate to show.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "review/rules.h"
#include "sandbox/config.h"

namespace korvanth::review {

// The exec set with the rule that redirects batch-job commands to the job
// tools; the agent's bash tool and the worker's preflight use it. A null
// configuration means sandbox::DefaultConfig().
std::shared_ptr<const RuleSet> DefaultExecRules(std::shared_ptr<const sandbox::Config> config);
// The exec set without the redirect rule (project runs from the command line).
std::shared_ptr<const RuleSet> DefaultProjectRunExecRules(
    std::shared_ptr<const sandbox::Config> config);
// The set for commands run in a user's work directory: batch-job commands
// are refused outright and inline interpreters are not singled out.
std::shared_ptr<const RuleSet> DefaultWorkdirExecRules(
    std::shared_ptr<const sandbox::Config> config);

// Replaces the active scheduler list (trimmed, lower-cased, without empty
// entries and repeats, sorted; "slurm" when nothing is left) and the command
// sets built from it. Affects every review that follows, in every thread.
void SetActiveHPCSchedulers(const std::vector<std::string>& types);
// A copy of the active list.
std::vector<std::string> ActiveHPCSchedulers();

}  // namespace korvanth::review
