#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace korvanth::http {
namespace {

using namespace std::string_view_literals;

uint8_t Byte(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool IsWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool IsTagTerminatingByte(uint8_t b) { return b == 0x20 || b == 0x3E; }

bool IsBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(Byte(data, i))) ++i;
  return data.substr(i);
}

// A byte pattern under a mask, `offset` bytes into the data: data byte b
// matches pattern byte p when (b & m) == p. An empty mask stands for all 0xFF.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  size_t offset = 0;
};

bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const uint8_t m = mask.empty() ? 0xFF : Byte(mask, i);
    if ((Byte(data, i) & m) != Byte(pattern, i)) return false;
  }
  return true;
}

// HTML openings, upper case; matched after leading white space without
// regard to ASCII case and only when a tag-terminating byte follows, so that
// "<ab" or "<body-text" is not taken for markup.
constexpr std::array kHTMLOpenings = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

bool MatchesHTML(std::string_view data) {
  data = SkipWhitespace(data);
  for (std::string_view opening : kHTMLOpenings) {
    if (data.size() <= opening.size()) continue;
    bool same = true;
    for (size_t i = 0; i < opening.size() && same; ++i) {
      uint8_t b = Byte(data, i);
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
      same = b == Byte(opening, i);
    }
    if (same && IsTagTerminatingByte(Byte(data, opening.size()))) return true;
  }
  return false;
}

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// The signature rows in the order they are tried. The HTML and XML rows come
// before all of them and the mp4 box rule between the media and later rows.
constexpr std::array kTextSignatures = {
    Signature{"%PDF-"sv, {}, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
};

constexpr std::array kMediaSignatures = {
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Signature{"BM"sv, {}, "image/bmp"},
    Signature{"GIF87a"sv, {}, "image/gif"},
    Signature{"GIF89a"sv, {}, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              kRiffMask, "audio/aiff"},
    Signature{"ID3"sv, {}, "audio/mpeg"},
    Signature{"OggS\x00"sv, {}, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              kRiffMask, "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
};

constexpr std::array kLaterSignatures = {
    Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Signature{"LP"sv, {}, "application/vnd.ms-fontobject", 34},
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Signature{"OTTO"sv, {}, "font/otf"},
    Signature{"ttcf"sv, {}, "font/collection"},
    Signature{"wOFF"sv, {}, "font/woff"},
    Signature{"wOF2"sv, {}, "font/woff2"},
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Signature{"PK\x03\x04"sv, {}, "application/zip"},
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    Signature{"\x00"
              "asm"sv,
              {},
              "application/wasm"},
};

template <size_t N>
std::string_view MatchTable(std::string_view data, const std::array<Signature, N>& table) {
  for (const Signature& s : table) {
    if (data.size() >= s.offset && MatchesMasked(data.substr(s.offset), s.pattern, s.mask)) {
      return s.type;
    }
  }
  return {};
}

uint32_t BigEndian32(std::string_view data) {
  return (uint32_t{Byte(data, 0)} << 24) | (uint32_t{Byte(data, 1)} << 16) |
         (uint32_t{Byte(data, 2)} << 8) | uint32_t{Byte(data, 3)};
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand, as
// the major brand or as one of the compatible brands after the minor version.
bool MatchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = BigEndian32(data);
  if (box_size % 4 != 0 || data.size() < box_size) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // box_size and every step are multiples of 4, so each 3-byte look stays
  // inside the box and hence inside the data.
  for (size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool HasBinaryData(std::string_view data) {
  for (char c : SkipWhitespace(data)) {
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  if (MatchesHTML(data)) return "text/html; charset=utf-8";
  if (SkipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (auto t = MatchTable(data, kTextSignatures); !t.empty()) return std::string(t);
  if (auto t = MatchTable(data, kMediaSignatures); !t.empty()) return std::string(t);
  if (MatchesMP4(data)) return "video/mp4";
  if (auto t = MatchTable(data, kLaterSignatures); !t.empty()) return std::string(t);
  return HasBinaryData(data) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace korvanth::http
