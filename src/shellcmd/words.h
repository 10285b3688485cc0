// The value bash gives a word after quote removal, and whether that value is
// fixed by the text alone. Every table that judges a word (a program name,
// an option, a path, a variable name) compares this value, so that quoting
// and escapes (`l\s`, `'rm'`, `$'\x72m'`, `"-"rf`) cannot step around it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shellcmd/syntax.h"

namespace korvanth::shellcmd {

// What a part of a word that is not fixed in the text is written as in
// WordValue::text: "$NAME" for a plain parameter expansion (and for
// ${HOME:?} and the other forms that give HOME whenever it is set), this
// byte for anything else (command, arithmetic and process substitutions,
// other parameter expansions, extended patterns).
inline constexpr char kOpaqueByte = '\x03';

struct WordValue {
  // The value after quote removal: backslashes outside quotes removed,
  // '...' as written, $'...' decoded, "..." with its \$ \` \" \\ escapes
  // decoded; substituted parts written as described above.
  std::string text;
  // A part is substituted when the command runs (parameter expansion,
  // command, arithmetic or process substitution), or the word starts with
  // ~user, ~+ or ~-.
  bool dynamic = false;
  // An unquoted *, ? or [...] (pathname expansion) or {a,b} / {1..3}
  // (brace expansion): the word may become other words.
  bool pattern = false;
  // A fixed variable's value stands in text (see ValueOfWord).
  bool substituted = false;
  // The value is exactly text, whatever runs before: no substitution, no
  // expansion. A leading ~ or ~/ (the home directory) keeps a word
  // literal; callers that care about the home read the ~ in text.
  bool literal() const { return !dynamic && !pattern; }
};

// Variables whose values the caller knows the command starts with, by name.
using FixedValues = std::map<std::string, std::string, std::less<>>;

// With `fixed`, a plain "$NAME" or "${NAME}" of one of them inside double
// quotes is its value: no splitting and no pattern apply there, so the
// value is exactly what bash gives. Unquoted, the value would be split at
// whatever IFS holds then, and it stays a substituted part. A value holding
// a control character is never put in (the marks of the analysis are such
// characters).
WordValue ValueOfWord(const Word& word, const FixedValues* fixed = nullptr);

// What a loop variable holds in one round of a `for NAME in ITEMS` loop
// whose items are fixed in the text: the item as the loop wrote it (a
// pathname pattern stands for each name it matches).
struct LoopItem {
  std::string text;
  bool pattern = false;
};
using LoopValues = std::map<std::string, LoopItem, std::less<>>;

// As above, with the loop variables of `loops` read as their items: "$NAME"
// and "${NAME}" in double quotes (and outside them when the item is a
// literal that splitting and pathname expansion leave alone) give the item;
// "${NAME%...}" and "${NAME%%...}" of an item that names no directory give
// a pattern (*) for what is left of the name: the word is then a pattern.
WordValue ValueOfWord(const Word& word, const FixedValues* fixed, const LoopValues* loops);

// The text of $'...' with its escapes decoded as bash decodes them
// (\a \b \e \E \f \n \r \t \v \\ \' \" \? \nnn \xHH \uHHHH \UHHHHHHHH \cX).
std::string DecodeAnsiC(std::string_view text);

}  // namespace korvanth::shellcmd
