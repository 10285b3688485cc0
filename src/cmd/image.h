// The image a `chat --image` argument names: a URL passed on as it is, or a
// local file read as base64 after its size and content type are checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/types/message.h"
#include "util/error.h"

namespace korvanth::cmd {

// Placeholder until the loader lands: no argument gives no image.
inline Result<std::optional<core::types::ImageContent>> ProcessImage(std::string_view arg) {
  if (arg.empty()) return std::nullopt;
  return Fail("image loading is not available");
}

}  // namespace korvanth::cmd
