// The per-format halves of codec.h, shared between its sources only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/imaging/codec.h"
#include "core/imaging/image.h"
#include "util/error.h"

namespace korvanth::core::imaging::internal {

// The decode limits of one file: its size in bytes and its format's
// kMax*PixelsPerByte.
struct DecodeBudget {
  size_t bytes = 0;
  int64_t pixels_per_byte = 0;
};

// True when width x height is above kMaxDecodePixels or above what the
// file's bytes can hold.
inline bool ExceedsDecodeLimit(int64_t width, int64_t height, DecodeBudget budget) {
  const int64_t pixels = width * height;
  return pixels > kMaxDecodePixels ||
         pixels / budget.pixels_per_byte > static_cast<int64_t>(budget.bytes);
}

// The refusal of an image whose declared size passes ExceedsDecodeLimit, or
// success.
Status CheckDecodeSize(int64_t width, int64_t height, DecodeBudget budget);

bool IsPNG(std::string_view data);
bool IsJPEG(std::string_view data);

Result<ImageConfig> DecodePNGConfig(std::string_view data);
Result<Image> DecodePNG(std::string_view data);

Result<ImageConfig> DecodeJPEGConfig(std::string_view data);
// With `max_edge` > 0 the image comes scaled as by ResizeToMaxEdge, its rows
// scaled as they are decoded.
Result<Image> DecodeJPEG(std::string_view data, int max_edge = 0);

}  // namespace korvanth::core::imaging::internal
