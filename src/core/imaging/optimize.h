// Fitting an image into what a model request accepts: a byte limit and an
// edge limit, by bilinear down-scaling and re-encoding as PNG or JPEG at
// falling qualities, with the result as base64 image content.
//
//   KV_ASSIGN_OR_RETURN(types::ImageContent image,
//                       imaging::OptimizeForLLM(bytes, "image/png", max_bytes, 1000));
//
// Nothing is kept between calls; any number of calls may run at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging/image.h"
#include "core/types/message.h"
#include "util/error.h"

namespace korvanth::core::imaging {

// Used when the given byte limit is 0 or negative: 5 MiB.
inline constexpr int64_t kDefaultMaxBytes = 5'242'880;
// Used when the given edge limit is 0 or negative.
inline constexpr int kDefaultMaxEdge = 1000;
// The JPEG qualities of each round, in order of trial.
inline constexpr std::array<int, 4> kJPEGQualities = {85, 75, 65, 55};
// Each round shrinks the longer edge by this factor...
inline constexpr double kShrinkFactor = 0.85;
// ...until it would drop below this.
inline constexpr int kMinEdge = 512;
// What transparency becomes in a JPEG.
inline constexpr NRGBA kFlattenBackground{255, 255, 255, 255};

// One encoding OptimizeForLLM tried, for callers that want to see its way
// (tests, benchmarks, logs).
struct Attempt {
  int width = 0;
  int height = 0;
  std::string media_type{};  // "image/png" or "image/jpeg"
  int quality = 0;           // the JPEG quality; 0 for PNG
  size_t bytes = 0;          // the encoded size; 0 when encoding failed

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// The image, fitted to at most `max_bytes` bytes and a longer side of at
// most `max_edge` pixels (a limit <= 0 takes the default):
//  - a media type outside GIF, JPEG, PNG and WebP: "unsupported image type: <type>";
//  - WebP is never decoded: returned unchanged when within the byte limit,
//    else "webp image exceeds the image size limit and cannot be resized
//    without additional decoder support";
//  - an image within both limits is returned as it is, without decoding,
//    typed by its actual format (a PNG handed in as image/jpeg comes back as
//    image/png);
//  - otherwise it is decoded, scaled to the edge limit and encoded: as PNG
//    (PNG input only), then flattened onto white as JPEG at each of
//    kJPEGQualities; the first encoding within the byte limit is returned;
//    if none fits, the longer edge shrinks by kShrinkFactor and the next
//    round begins, until the edge would drop below kMinEdge: "image is still
//    too large after resizing and compression".
// Other failures: "failed to inspect image: <cause>" (header unreadable,
// also for every GIF), "failed to decode image: <cause>" (including an image
// above kMaxDecodePixels, refused before its pixels are read) and "failed to
// encode jpeg: <cause>". When `attempts` is not null each encoding tried is
// appended to it.
Result<types::ImageContent> OptimizeForLLM(std::string_view data, std::string_view media_type,
                                           int64_t max_bytes, int max_edge,
                                           std::vector<Attempt>* attempts = nullptr);

// {type "base64", media_type normalised, data = base64 of the bytes}, other
// fields empty.
types::ImageContent BytesToImageContent(std::string_view media_type, std::string_view data);

}  // namespace korvanth::core::imaging
