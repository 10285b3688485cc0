#include "env/quote.h"

#include <fmt/format.h>

#include <array>

#include "util/text.h"

namespace korvanth::env {
namespace {

// Words bash reads as syntax where a command name may stand.
bool IsReservedWord(std::string_view word) {
  static constexpr std::array<std::string_view, 21> kWords = {
      "!",    "case",  "do",    "done", "elif", "else", "esac", "fi",       "for",    "if",    "in",
      "then", "until", "while", "{",    "}",    "[[",   "]]",   "function", "select", "coproc"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// Printable as Go's unicode.IsPrint has it: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. The text layer keeps exactly these
// runes unescaped in its %q form, so that form is the test.
bool IsPrintable(const DecodedRune& r, std::string_view bytes) {
  if (r.rune == kRuneError && r.width <= 1) return false;
  if (r.rune < 0x80) return r.rune >= 0x20 && r.rune < 0x7F;
  const std::string quoted = korvanth::Quote(bytes.substr(0, r.width));
  return quoted.size() == r.width + 2;
}

// Characters that bash would split at, expand or read as syntax.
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
    case '\t':
    case '\r':
    case '\n':
    case '\\':
    case '{':
    case '*':
    case '?':
    case '[':
    case '=':
      return true;
    case '#':
    case '~':
      return offset == 0;  // a comment or a tilde expansion only at the start
    default:
      return false;
  }
}

// Every byte outside printable ASCII as \xHH: under a legacy multi-byte
// locale (GBK, Big5, Shift JIS) a raw high byte can join the backslash of the
// next escape into one character and change what bash reads.
std::string DollarQuoted(std::string_view word) {
  std::string out = "$'";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
      continue;
    }
    if (const char* escape = util::ControlEscape(byte)) {
      out += escape;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  out += '\'';
  return out;
}

// Single quotes, each single quote inside written as '\''. Nothing is special
// inside single quotes, and no multi-byte encoding bash supports uses the
// quote byte inside a character, so no locale changes the meaning.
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
  if (word.empty()) return std::string("''");
  bool special = false;
  bool non_printable = false;
  for (size_t i = 0; i < word.size();) {
    const DecodedRune r = DecodeRune(word.substr(i));
    const size_t width = r.width == 0 ? 1 : r.width;
    if (word[i] == '\0') {
      return Fail(
          Errorf("cannot quote character at byte {}: shell strings cannot contain null bytes", i));
    }
    if (width == 1 && IsShellSpecial(word[i], i)) {
      special = true;
    } else if (!IsPrintable(r, word.substr(i))) {
      non_printable = true;
    }
    i += width;
  }
  if (non_printable) return DollarQuoted(word);
  if (!special && !IsReservedWord(word)) return std::string(word);
  return SingleQuoted(word);
}

std::string QuoteArg(std::string_view word) {
  if (Result<std::string> quoted = Quote(word)) return *std::move(quoted);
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

}  // namespace korvanth::env
