// SHA-256 digests as lower-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace korvanth::util {

// The lower-case hex SHA-256 of the bytes (64 characters).
std::string Sha256Hex(std::string_view data);

}  // namespace korvanth::util
