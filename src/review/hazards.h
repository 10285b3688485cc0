// What the words of a command line cannot show: code bash builds or reads
// only when the line runs, and commands that destroy the machine they run
// on. The exec rules consult these before they let a command through by its
// name, so that an allow list entry never admits a program the rules did not
// see.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "review/program_rules.h"
#include "shellcmd/commands.h"
#include "shellcmd/unwrap.h"

namespace korvanth::review {

enum class DestructiveKind {
  kNone,
  kVitalRemoval,      // rm -r of /, /*, a home directory itself or a top-level system directory
  kMkfs,              // mkfs and mkfs.*: formats a device
  kBlockDeviceWrite,  // dd of=/dev/sdX, cp or tee onto one, or a redirection onto one
};

// What the rules need to know of one text, from one parse of it: its simple
// commands, why it would run something the rules cannot see, and what it
// destroys. One review computes this once per text it looks at.
struct ScriptFacts {
  bool parse_failed = false;                // the text is not blank and does not parse
  std::vector<shellcmd::Command> commands;  // words by value; text left empty
  // CommandNameBase of each command's name, in the same order: the rules
  // that go by the program's name read it here rather than each work it out.
  std::vector<std::string> bases;
  // For each command whose first word names a wrapper, its words unwrapped
  // (shellcmd::UnwrapCommandInvocationDetailed of its args), worked out once
  // for every rule that looks behind the wrapper; null for the others.
  std::vector<std::shared_ptr<const shellcmd::UnwrapResult>> unwrapped;
  // Whether each command's first word names a shell (IsShellInterpreter).
  std::vector<char> shells;
  // Why running the text would execute something the rules cannot judge, or
  // nothing when every program it runs is visible in its words. Looks at
  // command names made at run time (substitutions, parameter expansions,
  // brace and pathname expansion), shells and `source` that read their
  // program from standard input or a substitution, our own program started
  // with another configuration or as worker or executor, assignments to
  // variables that change what runs (hidden_commands.h), text evaluated as
  // code at run time (printf -v, test -v, ${x@P}, substitutions in
  // subscripts, in let/declare operands and in values later evaluated as
  // arithmetic; any name bash evaluates as arithmetic or as a name whose
  // value is not fixed in the text), set, shopt, alias, enable and hash
  // (and shell options) that change how bash reads the lines after them,
  // the hidden-command forms of allowed programs
  // (hidden_commands.h), and programs that another program runs which are
  // named by a path or hand an interpreter inline code. Text that does not
  // parse gives nothing: the parse-error rule refuses it.
  std::optional<std::string> hazard;
  DestructiveKind destructive = DestructiveKind::kNone;
};

// What the analysis worked out of one command's first word, for the
// functions that would otherwise work it out again.
struct CommandHead {
  bool wrapper = false;                               // shellcmd::IsCommandWrapper
  bool shell = false;                                 // shellcmd::IsShellInterpreter
  const shellcmd::UnwrapResult* unwrapped = nullptr;  // set for a wrapper
  std::string_view base;                              // CommandNameBase
};
// That of the i-th command of facts.
CommandHead HeadOf(const ScriptFacts& facts, size_t i);

// A command name trimmed of white space and reduced to its last path
// element; "" for a name that is only white space. A view into name (or of
// a static ".").
std::string_view CommandNameBase(std::string_view name);

// home_dir as for Destructive; scope: where the text's paths are read
// from and what it may not write (without one: the home only).
ScriptFacts AnalyzeScript(std::string_view text, std::string_view home_dir);
ScriptFacts AnalyzeScript(std::string_view text, std::string_view home_dir, const PathScope& scope);
// The facts of the command line shellcmd::JoinWords(words) (each word
// quoted), made from the words without parsing that line again.
ScriptFacts AnalyzeWords(const std::vector<std::string>& words, std::string_view home_dir);
ScriptFacts AnalyzeWords(const std::vector<std::string>& words, std::string_view home_dir,
                         const PathScope& scope);

// The first destructive command in text, if any. home_dir is the home of
// the user the command runs for (may be empty); $HOME and ~ are always
// taken as the home directory.
DestructiveKind Destructive(std::string_view text, std::string_view home_dir);

// Whether one command's words hand program text to an interpreter inline:
// a shell with -c (or a body the rules cannot read), or python/perl/node/R
// with an inline-program option, interpreter options and their values
// passed over.
bool ContainsOpaqueInlineScript(const std::vector<std::string>& args);
// The same, with the reason the model is shown. head, when given, is what
// the analysis knows of args[0], which is then not worked out again.
std::optional<std::string> OpaqueInlineScriptReason(const std::vector<std::string>& args,
                                                    const CommandHead* head = nullptr);

// Why one interpreter kind ("python", "perl", "node", "Rscript", "R", ...)
// is handed an inline program by the words after its name: an inline program
// option, a module run with code in its arguments (python -m timeit), a
// module option that is more than a module name (perl -M, node --import).
std::optional<std::string> InlineScriptReason(std::string_view kind,
                                              std::span<const std::string> words);

}  // namespace korvanth::review
