// Image media types: recognising them from content and file names,
// normalising their texts, and the set a model request accepts.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::core::imaging {

inline constexpr char kMediaTypeGIF[] = "image/gif";
inline constexpr char kMediaTypeJPEG[] = "image/jpeg";
inline constexpr char kMediaTypePNG[] = "image/png";
inline constexpr char kMediaTypeWebP[] = "image/webp";

// The content type of `data` by the signatures of the MIME Sniffing
// Standard, looking at no more than the first 512 bytes: "image/png",
// "text/html; charset=utf-8", "text/plain; charset=utf-8" (also for empty
// data), "application/octet-stream" when nothing matches and the bytes look
// binary. Never fails.
std::string DetectContentType(std::string_view data);

// Lower-cased and trimmed of white space; everything from the first ";" on
// removed and the rest trimmed again; "image/jpg" becomes "image/jpeg". Empty
// when nothing is left.
std::string NormalizeMediaType(std::string_view media_type);

// The media type of image bytes: the sniffed type when it is an image type
// (any, such as "image/bmp"); otherwise the type the extension names
// (".gif", ".jpg", ".jpeg", ".png", ".webp", in any case, with the dot);
// otherwise the sniffed type, normalised ("text/plain",
// "application/octet-stream", ...).
std::string DetectMediaType(std::string_view data, std::string_view extension);

// Success when the normalised type is GIF, JPEG, PNG or WebP; otherwise the
// error "unsupported image type: <type as given>".
Status ValidateSupportedImageType(std::string_view media_type);

// The media type of a decoder's format name ("gif", "jpg", "jpeg", "png",
// "webp", trimmed and in any case); for any other name the normalised
// fallback.
std::string MediaTypeFromFormat(std::string_view format, std::string_view fallback);

}  // namespace korvanth::core::imaging
