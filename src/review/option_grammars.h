// The one option grammar of each program whose words the review reads:
// which options it takes, which of them take a value and how (joined, in
// the next word, or only joined), which are flags, and where its options
// end. The allow tables (program_rules.h), the hidden-command forms and
// the judges of their programs (hidden_commands.h) all read a program's
// words by its row here, so that no two of them read one word two ways.
//
// A grammar lists what the program itself takes; an option the allow
// tables do not know to be harmless is marked so (kOptRefused), and a
// reading for the allow tables refuses it as it refuses one not listed.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "review/options.h"

namespace korvanth::review {

// What an option's value is (OptSpec::kind below kOptStops), for the
// checks the allow tables make of it.
enum OptValue : int {
  kValueAny = 0,      // anything, also produced at run time
  kValueDir = 1,      // a directory the program works or writes in
  kValueWrite = 2,    // a file the program writes
  kValueModule = 3,   // a module or package name, written out
  kValueScript = 4,   // a program file, written out, not standard input
  kValueSshOpt = 5,   // an ssh -o setting
  kValueDevNull = 6,  // only /dev/null
  kValueRsh = 7,      // rsync's remote shell
  kValueAction = 8,   // tar's checkpoint action
  kValueGitCfg = 9,   // a git key=value setting
  kValueLit = 10,     // written out
  kValueAwkInc = 11,  // an awk library
};

struct OptionGrammar {
  std::span<const OptSpec> specs;
  OptMode mode = OptMode::kPermute;
  // With kPosix, the operands after which no option is read: 1 for most;
  // ssh reads options again after its host, up to the command (2).
  int posix_operands = 1;
  // The first word, when it has no dash, is a group of option letters
  // whose values are the words after it, in order (tar xzf x.tgz).
  bool old_style_first = false;
};

// The grammar of the program `base` (a command name reduced to its last
// path element); null for a program the review reads no options of. The
// grammar lives as long as the process.
const OptionGrammar* FindGrammar(std::string_view base);

// Options written compactly, blank-separated NAME[:|?][@k][!][^]: ":" a
// required value, "?" a joined optional one, @k the value's kind (d w m s
// o n e a g l i, # digits only), "!" ending the options, "^" refused by the
// allow tables. The names are views into text, which must outlive them.
std::vector<OptSpec> ParseSpecs(std::string_view text);

}  // namespace korvanth::review
