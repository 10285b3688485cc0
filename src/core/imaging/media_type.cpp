#include "core/imaging/media_type.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "util/text.h"

namespace korvanth::core::imaging {
namespace {

constexpr size_t kSniffLen = 512;

// A signature with a mask: a byte b of the data matches when
// (b & mask) == pattern. An empty mask means all 0xFF.
struct MaskedPattern {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    auto m = static_cast<uint8_t>(mask.empty() ? 0xFF : mask[i]);
    if ((static_cast<uint8_t>(data[i]) & m) != static_cast<uint8_t>(pattern[i])) return false;
  }
  return true;
}

bool IsWhitespaceByte(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool IsTagTerminatingByte(char c) { return c == ' ' || c == '>'; }

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(data[i])) ++i;
  return data.substr(i);
}

// An HTML opening (given in upper case) matched without regard to ASCII
// case, after leading white space, followed by a tag-terminating byte.
bool MatchHTML(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[i]) return false;
  }
  return IsTagTerminatingByte(data[tag.size()]);
}

constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

using namespace std::string_view_literals;

// Text-like types, checked before anything else.
constexpr std::array<MaskedPattern, 5> kTextPatterns = {{
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"},
}};

constexpr std::array<MaskedPattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
}};

constexpr std::array<MaskedPattern, 8> kAudioVideoPatterns = {{
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {".snd"sv, ""sv, "audio/basic"},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"},
}};

constexpr std::array<MaskedPattern, 4> kArchivePatterns = {{
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
}};

template <size_t N>
std::optional<std::string> MatchTable(std::string_view data,
                                      const std::array<MaskedPattern, N>& table) {
  for (const MaskedPattern& p : table) {
    if (MatchMasked(data, p.pattern, p.mask)) return std::string(p.type);
  }
  return std::nullopt;
}

uint32_t BigEndian32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = BigEndian32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at < box_size; at += 4) {
    if (at + 3 <= data.size() && data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHTMLTags) {
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  if (SkipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (auto t = MatchTable(data, kTextPatterns)) return *t;
  if (auto t = MatchTable(data, kImagePatterns)) return *t;
  if (auto t = MatchTable(data, kAudioVideoPatterns)) return *t;
  if (MatchMP4(data)) return "video/mp4";
  if (auto t = MatchTable(data, kArchivePatterns)) return *t;
  for (char c : data) {
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string NormalizeMediaType(std::string_view media_type) {
  std::string normalized = ToLower(TrimSpace(media_type));
  if (normalized.empty()) return "";
  if (size_t semi = normalized.find(';'); semi != std::string::npos) {
    normalized = TrimSpace(std::string_view(normalized).substr(0, semi));
  }
  if (normalized == "image/jpg") return kMediaTypeJPEG;
  return normalized;
}

std::string DetectMediaType(std::string_view data, std::string_view extension) {
  std::string sniffed = NormalizeMediaType(DetectContentType(data));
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
