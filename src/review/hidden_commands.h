// Commands hidden inside allowed programs: options, scripts and variables
// that make a program the allow list admits by name run another command, or
// write a file of its own choosing, where the rules never see it.
//
// Each program is one row of a table (its name and the forms that hide a
// command, each with the reason the model is shown), its words read by the
// program's one option grammar (option_grammars.h); programs whose own
// language hides the command (awk, sed) or whose subcommands decide it
// (git) add a judge of their words, which reads their options by the same
// grammar. The exec
// rules leave a command with such a form undecided: an LLM reviewer looks at
// it where there is one; without, it is refused with the row's reason.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanth::review {

// Words as the hazard analysis renders them: a word bash changes before it
// runs begins with one of these markers (a substitution or expansion; an
// unquoted glob or brace pattern).
inline constexpr char kWordDynamic = '\x01';
inline constexpr char kWordPattern = '\x02';

// Why running the program `base` (a command name reduced to its last path
// element) with args (marked words, the name excluded) would run a command
// or write a file the rules cannot see; nothing when it does neither.
std::optional<std::string> HiddenCommandHazard(std::string_view base,
                                               std::span<const std::string> args);

// Why assigning the variable makes the programs run after it run or load
// something its value chooses; nothing for other variables.
std::optional<std::string> VariableHazard(std::string_view name);

// Why a value holds a command substitution inside an array subscript, which
// bash runs whenever the value is evaluated as arithmetic (let, (( )), $(( )),
// [[ -eq ]], declare -i, a nameref, an index); nothing otherwise.
std::optional<std::string> SubscriptCodeHazard(std::string_view literal_text);

}  // namespace korvanth::review
