/*
 * Makes random identifiers with libuuid and checks identifier text by length, dash positions and
 * character class alone.
 */
#include "util/uuid.h"

#include <uuid/uuid.h>

namespace korvanth::util {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters plus the NUL that uuid_unparse_lower writes; the returned string leaves
  // the NUL out.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace korvanth::util
