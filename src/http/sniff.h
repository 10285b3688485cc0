// Content-type sniffing: the media type of a resource judged from its first
// bytes.
#pragma once

#include <string>
#include <string_view>

namespace korvanth::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The media type of a resource of unknown type, judged from at most its first
// kSniffLen bytes by the signature rules of the MIME Sniffing Standard, the
// scriptable types (HTML, XML, PDF) included. HTML and XML give
// "text/html; charset=utf-8" and "text/xml; charset=utf-8"; byte-order marks
// give "text/plain; charset=utf-16be", "...utf-16le" or "...utf-8"; other
// signatures give their bare type ("image/png", "video/mp4", "font/woff2",
// "application/zip", ...). Without a signature: "text/plain; charset=utf-8"
// when no byte is binary data (also for empty data), else
// "application/octet-stream". Always a valid media type; never fails.
std::string DetectContentType(std::string_view data);

}  // namespace korvanth::http
