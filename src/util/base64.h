// Standard base64 (RFC 4648, the "+/" alphabet, with "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::util {

// The base64 text of the bytes. Never fails.
std::string EncodeBase64(std::string_view data);

// The bytes of standard padded base64, strictly: a length that is a multiple
// of four, the alphabet only, and at most two "=" at the very end; anything
// else fails with "illegal base64 data".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::DecodeBase64;
using util::EncodeBase64;
}  // namespace korvanth
