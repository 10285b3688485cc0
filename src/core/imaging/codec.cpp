/*
 * Tells PNG from JPEG by the leading bytes and hands the data to that format's decoder, pairing
 * the image with its format name. Data with neither signature fails with one shared message. The
 * size check for declared dimensions sits here too, so both limits word their refusal in one
 * place.
 */
#include "core/imaging/codec.h"

#include <fmt/format.h>

#include "core/imaging/codec_internal.h"

namespace korvanth::core::imaging {
namespace internal {

Status CheckDecodeSize(int64_t width, int64_t height, DecodeBudget budget) {
  if (!ExceedsDecodeLimit(width, height, budget)) return {};
  // The pixel cap is reported first. What reaches the second message is under it, such as
  // 8435x8455 = 71317925 pixels from a 181-byte JPEG: 71317925 / 1024 = 69646, far above 181.
  if (width * height > kMaxDecodePixels) {
    return Fail(Error(kErrImageTooLarge,
                      fmt::format("image too large to decode: {}x{} pixels exceeds the limit of "
                                  "{} pixels",
                                  width, height, kMaxDecodePixels)));
  }
  return Fail(Error(kErrImageTooLarge,
                    fmt::format("image too large to decode: {}x{} pixels cannot come from {} bytes",
                                width, height, budget.bytes)));
}

bool IsPNG(std::string_view data) { return data.starts_with("\x89PNG\r\n\x1A\n"); }

bool IsJPEG(std::string_view data) { return data.starts_with("\xFF\xD8"); }

}  // namespace internal

namespace {
constexpr char kUnknownFormat[] = "image: unknown format";
}  // namespace

Result<ImageConfig> DecodeConfig(std::string_view data) {
  if (internal::IsPNG(data)) return internal::DecodePNGConfig(data);
  if (internal::IsJPEG(data)) return internal::DecodeJPEGConfig(data);
  return Fail(kUnknownFormat);
}

Result<Decoded> Decode(std::string_view data) {
  if (internal::IsPNG(data)) {
    KV_ASSIGN_OR_RETURN(Image image, internal::DecodePNG(data));
    return Decoded{std::move(image), "png"};
  }
  if (internal::IsJPEG(data)) {
    KV_ASSIGN_OR_RETURN(Image image, internal::DecodeJPEG(data));
    return Decoded{std::move(image), "jpeg"};
  }
  return Fail(kUnknownFormat);
}

Result<Decoded> DecodeToMaxEdge(std::string_view data, int max_edge) {
  // JPEG is taken out before the general path because its decoder can scale row by row; the path
  // below decodes in full and then shrinks.
  if (internal::IsJPEG(data)) {
    KV_ASSIGN_OR_RETURN(Image image, internal::DecodeJPEG(data, max_edge));
    return Decoded{std::move(image), "jpeg"};
  }
  KV_ASSIGN_OR_RETURN(Decoded decoded, Decode(data));
  // The full-size raster goes as soon as the scaled copy exists.
  if (decoded.image.MaxEdge() > max_edge) {
    decoded.image = ResizeToMaxEdge(decoded.image, max_edge);
  }
  return decoded;
}

}  // namespace korvanth::core::imaging
