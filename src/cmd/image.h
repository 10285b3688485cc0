// The image a `chat --image` argument names: a URL passed on as it is, or a
// local file read as base64 after its size and content type are checked.
#pragma once

#include <optional>
#include <string>

#include "core/types/message.h"
#include "util/error.h"

namespace korvanth::cmd {

// The largest local image accepted, in bytes (5 MiB, itself allowed).
inline constexpr long long kMaxImageBytes = 5LL * 1024 * 1024;

// The image for an --image value: none for an empty value; type "url" with
// the value as url when it begins with "http://" or "https://" (in that case;
// nothing is fetched); otherwise LoadImageAsBase64 of the value as a path,
// whose error is returned unchanged.
Result<std::optional<core::types::ImageContent>> ProcessImage(const std::string& arg);

// The local file at `path` (links followed) as image content of type
// "base64" with its media type and its bytes in padded standard base64.
// Fails with "failed to stat file: stat <path>: ...", "file too large: <n>
// bytes (max 5MB)" past kMaxImageBytes, DetectImageMediaType's error
// unchanged, or "failed to read file: ...".
Result<core::types::ImageContent> LoadImageAsBase64(const std::string& path);

// The media type sniffed from the first 512 bytes of the file at `path`:
// "image/jpeg", "image/png", "image/gif" or "image/webp". The bytes past what
// one read returned count as zeros, so a short text file sniffs as binary.
// Fails with the open error ("open <path>: ..."), the read error ("read
// <path>: ...", or "EOF" for an empty file) or "unsupported image type:
// <sniffed type>".
Result<std::string> DetectImageMediaType(const std::string& path);

}  // namespace korvanth::cmd
