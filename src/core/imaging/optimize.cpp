/*
 * Fits an image into a byte limit and an edge limit and wraps it as base64 content. OptimizeForLLM
 * hands on data that already fits; otherwise it decodes to the edge limit and alternates
 * EncodeRound with a shrink until an encoding fits or the next edge would fall below kMinEdge.
 * Input declared as WebP is never decoded: it passes within the byte limit or fails. The byte
 * limit applies before base64, which makes the text about a third longer.
 */
#include "core/imaging/optimize.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/imaging/codec.h"
#include "core/imaging/media_type.h"
#include "util/base64.h"

namespace korvanth::core::imaging {
namespace {

constexpr char kStillTooLarge[] = "image is still too large after resizing and compression";
constexpr char kWebPTooLarge[] =
    "webp image exceeds the image size limit and cannot be resized without additional decoder "
    "support";

// Called before the size check, so encodings that turn out too large are listed as well. A failed
// PNG is entered with 0 bytes; a failed JPEG returns before it gets here.
void Record(std::vector<Attempt>* attempts, const Image& image, const char* type, int quality,
            const Result<std::string>& encoded) {
  if (attempts == nullptr) return;
  attempts->push_back({.width = image.width,
                       .height = image.height,
                       .media_type = type,
                       .quality = quality,
                       .bytes = encoded ? encoded->size() : 0});
}

// The encodings of one round, largest edge first: the first that fits, or
// none. Only a JPEG encoder failure is an error; a PNG one moves on to JPEG.
Result<std::optional<types::ImageContent>> EncodeRound(const Image& image, bool try_png,
                                                       size_t max_bytes,
                                                       std::vector<Attempt>* attempts) {
  if (try_png) {
    Result<std::string> png = EncodePNG(image);
    Record(attempts, image, kMediaTypePNG, 0, png);
    if (png && png->size() <= max_bytes) return BytesToImageContent(kMediaTypePNG, *png);
  }
  // Flattening leaves an opaque image's pixels as they are; skip the copy.
  std::optional<Image> flattened;
  // The JPEG encoder ignores alpha, so without this a fully transparent premultiplied pixel would
  // come out black instead of in the background colour.
  if (!image.Opaque()) flattened = FlattenToOpaque(image, kFlattenBackground);
  // Refers to the copy or to the caller's image without copying either, so `flattened` must live
  // as long as the loop below.
  const Image& flat = flattened ? *flattened : image;
  for (int quality : kJPEGQualities) {
    Result<std::string> jpeg = EncodeJPEG(flat, quality);
    if (!jpeg) return Fail(Errorf("failed to encode jpeg: {}", jpeg.error()));
    Record(attempts, flat, kMediaTypeJPEG, quality, jpeg);
    if (jpeg->size() <= max_bytes) return BytesToImageContent(kMediaTypeJPEG, *jpeg);
  }
  return std::nullopt;
}

}  // namespace

types::ImageContent BytesToImageContent(std::string_view media_type, std::string_view data) {
  types::ImageContent content;
  content.type = types::kImageTypeBase64;
  content.media_type = NormalizeMediaType(media_type);
  content.data = util::EncodeBase64(data);
  return content;
}

Result<types::ImageContent> OptimizeForLLM(std::string_view data, std::string_view media_type,
                                           int64_t max_bytes, int max_edge,
                                           std::vector<Attempt>* attempts) {
  const std::string type = NormalizeMediaType(media_type);
  KV_RETURN_IF_ERROR(ValidateSupportedImageType(type));
  // The sign is tested before the cast, as a negative limit would become a huge size_t. Zero also
  // selects the default.
  const size_t byte_limit = static_cast<size_t>(max_bytes > 0 ? max_bytes : kDefaultMaxBytes);

  if (type == kMediaTypeWebP) {
    if (data.size() <= byte_limit) return BytesToImageContent(kMediaTypeWebP, data);
    return Fail(kWebPTooLarge);
  }

  Result<ImageConfig> config = DecodeConfig(data);
  if (!config) return Fail(Errorf("failed to inspect image: {}", config.error()));
  const int edge_limit = max_edge > 0 ? max_edge : kDefaultMaxEdge;
  // The format found in the data outranks the declared type: a PNG declared as image/jpeg is
  // labelled image/png and gets the PNG attempt.
  const std::string output_type = MediaTypeFromFormat(config->format, type);
  if (data.size() <= byte_limit && std::max(config->width, config->height) <= edge_limit) {
    return BytesToImageContent(output_type, data);
  }

  Result<Decoded> decoded = DecodeToMaxEdge(data, edge_limit);
  if (!decoded) return Fail(Errorf("failed to decode image: {}", decoded.error()));
  Image current = std::move(decoded->image);
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::optional<types::ImageContent> fitted,
                        EncodeRound(current, output_type == kMediaTypePNG, byte_limit, attempts));
    if (fitted) return std::move(*fitted);
    // Each round shrinks the previous result, not the first image. With a factor of 0.75, for
    // example, an edge of 1000 becomes 750 and then 563 (562.5 rounded). The loop ends only if the
    // edge keeps falling, so kShrinkFactor must stay below 1 and kMinEdge high enough that
    // rounding cannot give the same edge again, as 1 * 0.75 would.
    const int next_edge = static_cast<int>(std::round(current.MaxEdge() * kShrinkFactor));
    if (next_edge < kMinEdge) return Fail(kStillTooLarge);
    current = ResizeToMaxEdge(current, next_edge);
  }
}

}  // namespace korvanth::core::imaging
