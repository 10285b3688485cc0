// One reader of command-line options for every table of the review rules,
// reading them as the programs do: GNU long options cut to any unique
// prefix, with =value or the next word; short options grouped, a value
// joined or in the next word; "--" ending the options; and, for programs
// that stop at their first operand, nothing read as an option after it.
// Words are marked as the hazard analysis marks them (hidden_commands.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::review {

enum class OptArg : uint8_t {
  kNone,      // a flag
  kRequired,  // a value joined (-xVAL, --opt=VAL) or in the next word
  kOptional,  // a value only when joined
};

struct OptSpec {
  // "-x" for a short option letter, "--name" for a long option, or (in
  // kWhole mode) the whole word, "-name".
  std::string_view name;
  OptArg arg = OptArg::kNone;
  // What the value is, for the caller's checks (program_rules.h); with
  // kOptStops set, no option is read after this one.
  int kind = 0;
};

inline constexpr int kOptStops = 0x100;
// A joined optional value of digits only (perl -l, -0): letters after the
// digits are further options.
inline constexpr int kOptDigits = 0x200;
// The program takes the option, but it is not known to be harmless:
// ReadOptions refuses it as one it does not know, ScanOptions reads it.
inline constexpr int kOptRefused = 0x400;

enum class OptMode : uint8_t {
  kPermute,  // GNU getopt: options anywhere before "--"
  kPosix,    // options end at the first operand
  kWhole,    // whole words (-name, --name, -name=value), no groups, no prefixes, anywhere
};

struct OptHit {
  const OptSpec* spec = nullptr;
  std::string_view value;  // unmarked
  bool has_value = false;
  bool value_dynamic = false;  // the value is produced at run time
  char value_mark = 0;         // the mark of the word the value is in (kWordDynamic, kWordPattern)
  size_t word = 0;             // index of the option's word
};

struct OptRead {
  std::vector<OptHit> options;
  std::vector<size_t> operands;  // indices of the operand words, in order
  // Set when the words cannot be read as harmless options: the word and
  // why ("is not known to be harmless", "is ambiguous", ...).
  std::string bad;
  bool dashdash = false;
  size_t dashdash_at = 0;  // index of "--" when dashdash
  bool ok() const { return bad.empty(); }
};

// Reads args (the words after the program's name, marked). A word in an
// option's place whose value is produced at run time and could begin
// with "-" makes the read bad, as does an option not in specs, an
// ambiguous prefix, a missing value or a value given to a flag.
OptRead ReadOptions(std::span<const std::string> args, std::span<const OptSpec> specs,
                    OptMode mode);

// Reads args as the program does, for a reader that looks for what
// the words do rather than whether they are harmless: an option not in
// specs is read as a flag, a refused one as itself, a word produced at run
// time by its text, a missing value as none; nothing makes the read bad.
OptRead ScanOptions(std::span<const std::string> args, std::span<const OptSpec> specs,
                    OptMode mode);

// The OptSpec an option name ("-x", "--name") resolves to in specs, long
// names by unique prefix; null when none or ambiguous.
const OptSpec* FindOption(std::span<const OptSpec> specs, std::string_view name);

// A marked word whose value is produced at run time.
bool WordIsDynamic(std::string_view marked);
// A marked word that bash changes before it runs (dynamic or a pattern).
bool WordIsProduced(std::string_view marked);
std::string_view WordText(std::string_view marked);
// A produced word that may begin with "-": its first part is substituted,
// or it is a pattern that begins with "-" or a brace list. A pathname
// pattern that begins with a wildcard names files: operands.
bool WordMayBeOption(std::string_view marked);

}  // namespace korvanth::review
