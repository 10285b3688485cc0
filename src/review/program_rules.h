// What the programs that can run code or write anywhere may be given, as
// tables of the harmless: for each such program the options (read by its
// one grammar, option_grammars.h), subcommands and argument shapes that only
// read, or write inside the work directory. Any other option, subcommand or
// shape leaves the command undecided. Writes and removals are judged by
// one rule (WriteTargetHazard): onto a literal path inside the work
// directory, never a protected path or the program's own controls.
// Assignments are judged by one rule too (AssignmentHazard): a list of
// names that change no program's code or configuration.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shellcmd/words.h"

namespace korvanth::review {

// The protected paths and the program's controls, split once per rule set.
struct GuardLists {
  std::vector<std::string> absolute;  // absolute prefixes
  std::vector<std::string> home_rel;  // below the home (~/.ssh as ".ssh")
  std::vector<std::string>
      rel_tails;                   // relative entries as "/.git/hooks", matched as path suffixes
  std::vector<std::string> globs;  // base-name patterns (*.pem)
  // Directories whose top-level entries are controls while the entries
  // below their subdirectories are the agent's to write: the workspace
  // (its prompt files) and, below the home, the data directory (whose
  // control entries, sandbox::IsDataDirControlEntry, stay controls whole).
  std::vector<std::string> top_level;
  std::vector<std::string> data_dirs_home_rel;  // ".korvanth"
};
std::shared_ptr<const GuardLists> MakeGuardLists(const std::vector<std::string>& protected_paths,
                                                 const std::vector<std::string>& control_paths,
                                                 const std::vector<std::string>& workspaces = {});

// Where the paths of one command are read from, and what may not be
// written. A plain value; the analysis keeps one per command as cd, pushd
// and env -C move it.
struct PathScope {
  std::string workdir;  // absolute and cleaned; a placeholder when not known
  std::string home;     // absolute and cleaned; a placeholder when not known
  std::string cwd;      // where relative paths are read from; empty when not known
  std::shared_ptr<const GuardLists> guard;  // never null from MakePathScope
  // The variables the run gives the command and the text may not change
  // without being refused (FixedVariables); null: none. They belong to this
  // shell: a shell or host the text starts does not get them.
  std::shared_ptr<const shellcmd::FixedValues> fixed;
};

// The scope of a review: the work directory and home (empty: not known),
// what is guarded (null: ~/.korvanth only) and the fixed variables.
PathScope MakePathScope(std::string_view workdir, std::string_view home,
                        std::shared_ptr<const GuardLists> guard,
                        std::shared_ptr<const shellcmd::FixedValues> fixed = nullptr);

// Of the "NAME=value" entries a run gives a command, those whose value a
// review may take as fixed: names of capitals, digits and "_" only, which
// no text may assign without being refused (AssignmentHazard), and none
// that bash or this program sets itself (HOME, PWD, PATH, SHELLOPTS, ...).
// Null when there are none.
std::shared_ptr<const shellcmd::FixedValues> FixedVariables(const std::vector<std::string>& env);

// The absolute, cleaned path a literal marked word names from scope.cwd
// (~ and ~/ read as the home); nothing for a produced word or a relative
// one when the directory is not known.
std::optional<std::string> ResolvePath(const PathScope& scope, std::string_view marked);

// Why `program` writing, truncating or removing the file `marked` is not
// allowed: produced at run time, outside the work directory, protected.
// /dev/null, /dev/stdout, /dev/stderr and /dev/fd/1, /dev/fd/2 are sinks.
std::optional<std::string> WriteTargetHazard(const PathScope& scope, std::string_view marked,
                                             std::string_view program);
// The same for a directory a program writes into (extracts to, works in):
// the work directory itself is allowed.
std::optional<std::string> WriteDirHazard(const PathScope& scope, std::string_view marked,
                                          std::string_view program);
// The same for the directory the command is in, when relative paths are
// written (tar -x, unzip, curl -O without a directory).
std::optional<std::string> CwdWriteHazard(const PathScope& scope, std::string_view program);

// Whether a script path names standard input under another name (-,
// /dev/stdin, /dev/./stdin, /dev/fd/0, /proc/self/fd/0, ...).
bool IsStdinAlias(std::string_view path);

// Why running `base` with args (marked, name excluded) is not known to be
// harmless; nothing for a harmless form or a program with no table.
std::optional<std::string> ProgramAllowHazard(std::string_view base,
                                              std::span<const std::string> args,
                                              const PathScope& scope);
// Whether base has a table here.
bool HasProgramTable(std::string_view base);

enum class AssignScope {
  kShell,     // a shell variable of this shell (name=value, declare, read, for, arithmetic)
  kExported,  // in a program's environment (prefix, env, export, declare -x)
};
// Why assigning `name` is not known to be harmless; nothing when it is.
std::optional<std::string> AssignmentHazard(std::string_view name, AssignScope scope);

}  // namespace korvanth::review
