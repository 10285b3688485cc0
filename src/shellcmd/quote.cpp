#include "shellcmd/quote.h"

#include <array>

#include "util/text.h"

namespace korvanth::shellcmd {
namespace {

// Words the shell reads as syntax where a command name may stand.
bool IsReservedWord(std::string_view word) {
  static constexpr std::array<std::string_view, 22> kWords = {
      "!",   "case", "do",   "done",   "elif",   "else",    "esac", "fi",
      "for", "if",   "in",   "then",   "until",  "while",   "{",    "}",
      "[[",  "]]",   "time", "coproc", "select", "function"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool NameByte(char c, bool first) {
  if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && c >= '0' && c <= '9';
}

// NAME=... or NAME+=...: an assignment where a command name would stand,
// and a word whose "~" after the "=" or a ":" bash expands anywhere.
bool IsAssignmentShaped(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && NameByte(word[i], i == 0)) ++i;
  if (i == 0 || i == word.size()) return false;
  if (word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

// Printable as Go's unicode.IsPrint has it: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. The text layer keeps exactly
// these runes unescaped in its %q form, so that form is the test.
bool IsPrintable(const DecodedRune& r, std::string_view bytes) {
  if (r.rune == kRuneError && r.width <= 1) return false;
  if (r.rune < 0x80) return r.rune >= 0x20 && r.rune < 0x7F;
  const std::string quoted = korvanth::Quote(bytes.substr(0, r.width));
  return quoted.size() == r.width + 2;
}

// Characters the shell would split at, expand or read as syntax. A leading
// "=" is expanded to a program's path by some login shells.
bool IsShellSpecial(char c, size_t offset) {
  switch (c) {
    case ';':
    case '"':
    case '\'':
    case '(':
    case ')':
    case '$':
    case '|':
    case '&':
    case '>':
    case '<':
    case '`':
    case ' ':
    case '\\':
    case '{':
    case '*':
    case '?':
    case '[':
      return true;
    case '#':
    case '~':
    case '=':
      return offset == 0;
    default:
      return false;
  }
}

bool NeedsQuotes(std::string_view word) {
  if (word.empty() || IsReservedWord(word) || IsAssignmentShaped(word)) return true;
  for (size_t i = 0; i < word.size();) {
    const DecodedRune r = DecodeRune(word.substr(i));
    const size_t width = r.width == 0 ? 1 : r.width;
    if (width == 1 && IsShellSpecial(word[i], i)) return true;
    if (!IsPrintable(r, word.substr(i))) return true;
    i += width;
  }
  return false;
}

std::string SingleQuoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<std::string> Quote(std::string_view word) {
  if (const size_t nul = word.find('\0'); nul != std::string_view::npos) {
    return Fail(
        Errorf("cannot quote character at byte {}: shell strings cannot contain null bytes", nul));
  }
  return QuoteArg(word);
}

std::string QuoteArg(std::string_view word) {
  if (!NeedsQuotes(word)) return std::string(word);
  return SingleQuoted(word);
}

std::string Join(std::string_view command, const std::vector<std::string>& args) {
  std::string line = QuoteArg(command);
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteArg(arg);
  }
  return line;
}

std::string JoinWords(std::span<const std::string> words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += QuoteArg(w);
  }
  return line;
}

}  // namespace korvanth::shellcmd
