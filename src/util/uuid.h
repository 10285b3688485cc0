// Random identifiers in the canonical UUID text form.
#pragma once

#include <string>
#include <string_view>

namespace korvanth::util {

// A new random (version 4, RFC 4122 variant) UUID as 36 characters of
// lower-case hexadecimal in groups of 8-4-4-4-12 joined by "-". Never fails.
std::string NewUUID();

// True when `text` is a UUID of any version in the canonical 36-character
// form: hexadecimal digits of either case in groups of 8-4-4-4-12 joined by
// "-". Braces, a "urn:uuid:" prefix, surrounding blanks or 32 bare digits are
// not accepted.
bool IsUUID(std::string_view text);

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::IsUUID;
using util::NewUUID;
}  // namespace korvanth
