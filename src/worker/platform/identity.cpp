/*
 * Decides whether a name is plain text by walking it rune by rune and refusing the first control
 * character or direction mark, with the field and the code point in the error.
 */
#include "worker/platform/identity.h"

#include <fmt/format.h>

#include "util/text.h"

namespace korvanth::worker::platform {
namespace {

// Marks that reorder what a reader sees: a name could show as another.
bool IsDirectionMark(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

Status ValidateIdentityText(std::string_view field, std::string_view value) {
  // Tested ahead of the loop, which would otherwise report NUL as an ordinary control character,
  // U+0000.
  if (value.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("{} must not contain a NUL byte", field));
  }
  // The loop below decodes only text that has passed this check.
  if (!ValidUTF8(value)) return Fail(fmt::format("{} must be valid UTF-8", field));
  std::string_view rest = value;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    const char32_t r = d.rune;
    // The test is on runes, not bytes: the bytes 0xC2 0x85 decode to U+0085, a C1 control.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      return Fail(fmt::format("{} must not contain a control character (U+{:04X})", field,
                              static_cast<uint32_t>(r)));
    }
    if (IsDirectionMark(r)) {
      return Fail(fmt::format("{} must not contain a text direction mark (U+{:04X})", field,
                              static_cast<uint32_t>(r)));
    }
    // Moves on by at least one byte, so the loop ends even if a width of 0 came back.
    rest.remove_prefix(d.width > 0 ? d.width : 1);
  }
  return {};
}

}  // namespace korvanth::worker::platform
