/*
 * Reduces media types to one canonical spelling and works out the type of image bytes.
 * NormalizeMediaType is the base: sniffed types, types to validate and fallbacks all pass through
 * it, so comparisons with the kMediaType constants need no handling of case or parameters.
 * Detection and format mapping always yield some text; turning a type down is left to
 * ValidateSupportedImageType.
 */
#include "core/imaging/media_type.h"

#include <fmt/format.h>

#include "http/sniff.h"
#include "util/text.h"

namespace korvanth::core::imaging {

std::string DetectContentType(std::string_view data) { return http::DetectContentType(data); }

std::string NormalizeMediaType(std::string_view media_type) {
  std::string normalized = ToLower(TrimSpace(media_type));
  if (normalized.empty()) return "";
  if (size_t semi = normalized.find(';'); semi != std::string::npos) {
    // Trimmed a second time because "image/png ; q=1" leaves a space before the semicolon, and
    // with it the text would equal none of the constants.
    normalized = TrimSpace(std::string_view(normalized).substr(0, semi));
  }
  if (normalized == "image/jpg") return kMediaTypeJPEG;
  return normalized;
}

std::string DetectMediaType(std::string_view data, std::string_view extension) {
  std::string sniffed = NormalizeMediaType(DetectContentType(data));
  // Any image type ends the search here, even an unsupported one, so a BMP named .png is not
  // passed off as a PNG.
  if (sniffed.starts_with("image/")) return sniffed;
  const std::string ext = ToLower(TrimSpace(extension));
  if (ext == ".gif") return kMediaTypeGIF;
  if (ext == ".jpg" || ext == ".jpeg") return kMediaTypeJPEG;
  if (ext == ".png") return kMediaTypePNG;
  if (ext == ".webp") return kMediaTypeWebP;
  return sniffed;
}

Status ValidateSupportedImageType(std::string_view media_type) {
  const std::string normalized = NormalizeMediaType(media_type);
  if (normalized == kMediaTypeGIF || normalized == kMediaTypeJPEG || normalized == kMediaTypePNG ||
      normalized == kMediaTypeWebP) {
    return {};
  }
  return Fail(fmt::format("unsupported image type: {}", media_type));
}

std::string MediaTypeFromFormat(std::string_view format, std::string_view fallback) {
  const std::string name = ToLower(TrimSpace(format));
  if (name == "gif") return kMediaTypeGIF;
  if (name == "jpg" || name == "jpeg") return kMediaTypeJPEG;
  if (name == "png") return kMediaTypePNG;
  if (name == "webp") return kMediaTypeWebP;
  return NormalizeMediaType(fallback);
}

}  // namespace korvanth::core::imaging
