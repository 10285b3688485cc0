// Text helpers with the semantics of Go's strconv, strings, unicode and
// unicode/utf8 packages, so that texts read by the model, by people's scripts
// and by other programs come out byte for byte as they expect.
//
// All functions take UTF-8 text that may be invalid: an invalid byte is a
// rune of its own (kRuneError, width 1) and never makes a function fail.
// Unicode properties follow Unicode 15.0.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::util {

// The replacement character U+FFFD, which stands for an invalid byte.
inline constexpr char32_t kRuneError = 0xFFFD;

// "..." with \" \\ \a \b \f \n \r \t \v, \x01-style escapes for other control
// bytes and for each invalid UTF-8 byte, \u00ad / \U000e0001 for runes that are
// not printable, and printable Unicode kept as it is (Go's %q).
std::string Quote(std::string_view text);

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
// Decodes the first code point of `text`. Returns {kRuneError, 0} for empty
// text and {kRuneError, 1} for an invalid, overlong, surrogate or cut-off
// sequence, so callers always make progress by skipping `width` (or 1).
DecodedRune DecodeRune(std::string_view text);

// True when `text` is entirely valid UTF-8.
bool ValidUTF8(std::string_view text);
// A copy of `text` where each run of invalid bytes is replaced by one copy of
// `replacement`.
std::string ToValidUTF8(std::string_view text, std::string_view replacement = "\uFFFD");
// The number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view text);

// The first `max_runes` code points of `text` (all of it when shorter).
std::string TruncateRunes(std::string_view text, size_t max_runes);
// The longest prefix of at most `max_bytes` bytes that does not end inside a
// valid multi-byte character. The view points into `text`.
std::string_view TruncateBytesUTF8(std::string_view text, size_t max_bytes);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
// `text` without leading and trailing white space (IsSpace).
std::string TrimSpace(std::string_view text);
// The text without `suffix` when it ends so.
std::string TrimSuffix(std::string text, std::string_view suffix);
// The white-space separated words of `text`; empty when it has none.
std::vector<std::string> Fields(std::string_view text);

// Simple (one code point to one code point) case mapping of every rune. Each
// invalid byte becomes U+FFFD, as Go's strings.ToLower/ToUpper do.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
// True when both texts are equal under simple Unicode case folding
// ("Straße" vs "STRAßE", "σ" vs "ς" vs "Σ", "K" vs the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);

// `c` with A-Z mapped to a-z and every other byte kept: for names that are
// ASCII by definition (schemes, header names, option words), where Unicode
// case mapping (ToLower) would let a look-alike rune pass for a letter.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// The items with `sep` between each two (empty items included).
std::string Join(std::span<const std::string> items, std::string_view sep);

// Whether `text` is one of the texts of `set`.
inline bool In(std::span<const std::string_view> set, std::string_view text) {
  for (std::string_view s : set) {
    if (s == text) return true;
  }
  return false;
}
inline bool In(std::initializer_list<std::string_view> set, std::string_view text) {
  return In(std::span<const std::string_view>(set.begin(), set.size()), text);
}

// A visitor made of lambdas, one per alternative:
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The two-character C escape of a control character: "\\a", "\\b", "\\f",
// "\\n", "\\r", "\\t" or "\\v"; null for any other rune. Every quoting
// writer (Go-style quoting, JSON, bash $'...') starts from this one table.
inline const char* ControlEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::ControlEscape;
using util::DecodedRune;
using util::DecodeRune;
using util::EqualFold;
using util::Fields;
using util::In;
using util::IsSpace;
using util::Join;
using util::kRuneError;
using util::LowerASCII;
using util::Overload;
using util::Quote;
using util::RuneCount;
using util::ToLower;
using util::ToUpper;
using util::ToValidUTF8;
using util::TrimSpace;
using util::TrimSuffix;
using util::TruncateBytesUTF8;
using util::TruncateRunes;
using util::ValidUTF8;
}  // namespace korvanth
