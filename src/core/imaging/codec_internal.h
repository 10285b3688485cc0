// The per-format halves of codec.h, shared between its sources only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/imaging/codec.h"
#include "core/imaging/image.h"
#include "util/error.h"

namespace korvanth::core::imaging::internal {

// True when width x height is above kMaxDecodePixels.
inline bool ExceedsDecodeLimit(int64_t width, int64_t height) {
  return width * height > kMaxDecodePixels;
}

// The refusal of an image whose declared size is above kMaxDecodePixels, or
// success.
Status CheckDecodeSize(int64_t width, int64_t height);

bool IsPNG(std::string_view data);
bool IsJPEG(std::string_view data);

Result<ImageConfig> DecodePNGConfig(std::string_view data);
Result<Image> DecodePNG(std::string_view data);

Result<ImageConfig> DecodeJPEGConfig(std::string_view data);
// With `max_edge` > 0 the image comes scaled as by ResizeToMaxEdge, its rows
// scaled as they are decoded.
Result<Image> DecodeJPEG(std::string_view data, int max_edge = 0);

}  // namespace korvanth::core::imaging::internal
