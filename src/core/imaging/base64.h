// Standard base64 (RFC 4648, the "+/" alphabet, with "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace korvanth::core::imaging {

// The base64 text of the bytes. Never fails.
std::string EncodeBase64(std::string_view data);

}  // namespace korvanth::core::imaging
