// The simple commands of a command line, reduced to their literal words, as
// the review rules judge them, and the allow/deny patterns they match.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shellcmd/name_index.h"
#include "shellcmd/syntax.h"
#include "util/error.h"

namespace korvanth::shellcmd {

// One simple command. A plain value; lists of them belong to the caller.
struct Command {
  std::string text;               // all words joined with single blanks
  std::string name;               // the first word
  std::string subcmd;             // the second word, or empty
  std::vector<std::string> args;  // all words, name first

  // Whether the command matches one allow or deny pattern. The pattern is
  // split into fields at runs of white space; a field "*" stands for any
  // word (and, from the third field on, for a missing one). No fields:
  // never. "*": always. One field: name equals it. Two fields with "*"
  // second: name equals the first. Two fields: name and subcmd equal them.
  // Three or more: each field that is not "*" equals the word at its
  // position, which must exist; further words are ignored. Comparison is
  // exact; a "*" inside a field, or first of two fields, is literal.
  // Splits the pattern on every call; a configured list is matched through
  // a PatternSet, which splits each pattern once.
  bool MatchPattern(std::string_view pattern) const;
};

// One allow or deny pattern, split into its fields once (see MatchPattern).
class CommandPattern {
 public:
  explicit CommandPattern(std::string_view pattern);
  bool Matches(const Command& c) const;
  // The command name the pattern needs, or empty when any name matches.
  const std::string& RequiredName() const { return required_name_; }
  // Whether the pattern is that name alone, which every command of the
  // name matches.
  bool NameOnly() const { return fields_.size() == 1 && !required_name_.empty(); }

 private:
  std::vector<std::string> fields_;
  std::string required_name_;
};

// A configured pattern list, compiled once and indexed by the command name
// each pattern needs, so that matching one command costs a lookup and the
// few patterns of its name rather than a pass over every pattern.
class PatternSet {
 public:
  PatternSet() = default;
  explicit PatternSet(const std::vector<std::string>& patterns);
  // Whether some pattern matches the command.
  bool AnyMatches(const Command& c) const;
  bool empty() const { return count_ == 0; }

 private:
  // Each required name's run of patterns in by_name_: [first, end).
  struct Run {
    size_t first = 0;
    size_t end = 0;
  };

  size_t count_ = 0;
  std::vector<CommandPattern> any_name_;
  // Sorted by required name.
  std::vector<CommandPattern> by_name_;
  std::vector<Run> runs_;
  NameIndex run_of_name_;  // the required names, numbered as runs_
};

// The literal text of one word: unquoted literal text as written (with its
// backslashes), the text inside single quotes as written, only the literal
// pieces inside double quotes, "$" and the name for an unquoted parameter
// expansion (whatever its operators); nothing for command, arithmetic and
// process substitutions, extended patterns and expansions inside double
// quotes.
std::string ExtractWord(const Word& word);

// Calls fn for every simple command of the tree in pre-order: a command
// before the commands inside its own words, everything in source order,
// through every nested construct (lists, pipelines, compound commands,
// function bodies, substitutions in words, assignment values, array
// elements, subscripts, declaration and let arguments, redirection targets,
// here-document bodies, [[ ]] and (( )) operands). Declarations, let,
// [[ ]], (( )), time and coproc are not simple commands; the simple
// commands inside them are visited.
void ForEachCall(const File& file, const std::function<void(const CallExpr&)>& fn);

// The simple commands of a parsed tree, as ParseCommands gives them.
std::vector<Command> CommandsOf(const File& file);

// Parses text and returns its simple commands in ForEachCall order, each
// with its argument words extracted (assignments and redirections are not
// words), leaving out those whose first word extracts to nothing. Text that
// is empty or only white space gives an empty list. Text the parser rejects
// gives the parser's error and no list.
Result<std::vector<Command>> ParseCommands(std::string_view text);

// Whether text consists only of white space (Unicode White_Space, as UTF-8).
bool IsBlankText(std::string_view text);
// text split at runs of white space; no empty fields.
std::vector<std::string> SplitFields(std::string_view text);
// text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace korvanth::shellcmd
