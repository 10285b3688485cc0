/*
 * Runs DetectContentType over a table of small inputs, at least one for each media type it can
 * name, plus near misses that must fall through to plain text or binary. Most inputs are written
 * as literals; FtypBox builds the mp4 ones, whose box size and brand positions have to be
 * controlled separately. The last rows probe the 512-byte window from both sides.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanth::http {
namespace {

using namespace std::string_literals;

// An ftyp box of `size` bytes (declared size `declared`) with the major
// brand `major` and the compatible brands `brands` after the minor version.
std::string FtypBox(uint32_t declared, std::string major, std::vector<std::string> brands) {
  // The declared size is written as given and never compared with the bytes that follow, so a case
  // can state a wrong one. With four-byte brands the real length is 16 plus 4 for each compatible
  // brand.
  std::string box;
  // High byte first, as the box format wants: 24 becomes 00 00 00 18, the cast keeping the low
  // eight bits of each shift.
  for (int shift = 24; shift >= 0; shift -= 8) box.push_back(static_cast<char>(declared >> shift));
  // The s suffix keeps the four NULs. A plain literal would end at the first one and add nothing,
  // moving the compatible brands from offset 16 to 12.
  box += "ftyp" + major + "\0\0\0\0"s;
  for (const std::string& b : brands) box += b;
  return box;
}

TEST(DetectContentType, Signatures) {
  struct Case {
    std::string name;
    // Inputs containing NUL need an s literal, since a plain one is cut at its first NUL when
    // converted.
    std::string data;
    std::string want;
  };
  const std::string kHTML = "text/html; charset=utf-8";
  const std::string kText = "text/plain; charset=utf-8";
  // Rejected binary formats end here because of their own control bytes: the WEBPXX row matches no
  // signature, and the zeros in its size field make it binary.
  const std::string kBinary = "application/octet-stream";
  // With brands avc1 and mp41, a declared size of 24 lets the search look at offsets 16 and 20 and
  // find mp41; a size of 20 stops it after 16. Size 18 is refused although the major brand is
  // mp42, as it is no multiple of 4. Among the text rows, ESC (0x1B) is the one byte between 0x0E
  // and 0x1F that does not count as binary.
  const std::vector<Case> cases = {
      {"empty", "", kText},
      {"html", "<html><body>x", kHTML},
      {"html after whitespace, any case", " \t\r\n\f<HtMl>", kHTML},
      {"doctype", "<!DOCTYPE html>", kHTML},
      {"one-letter tag", "<p class=x>", kHTML},
      {"comment", "<!-- c -->", kHTML},
      {"tag needs a terminating byte", "<pre>", kText},
      {"tag cut short", "<html", kText},
      {"vertical tab is not leading whitespace", "\v<html>", kBinary},
      {"xml", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\1\0"s, "image/gif"},
      {"gif89a", "GIF89a\1\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"webp needs VP", "RIFF\x24\0\0\0WEBPXX8 "s, kBinary},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"mp3", "ID3\3\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\2"s, "application/ogg"},
      {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", FtypBox(16, "mp42", {}), "video/mp4"},
      {"mp4 compatible brand", FtypBox(24, "isom", {"avc1", "mp41"}), "video/mp4"},
      {"brand beyond the box", FtypBox(20, "isom", {"avc1", "mp41"}), kBinary},
      {"box size not a multiple of 4", FtypBox(18, "mp42", {"xx"}), kBinary},
      {"box larger than the data", FtypBox(64, "mp42", {}), kBinary},
      {"minor version is not a brand", FtypBox(16, "isom", {}).replace(12, 3, "mp4"), kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"embedded opentype", std::string(34, '\1') + "LP", "application/vnd.ms-fontobject"},
      {"truetype", "\0\1\0\0\0\x0C"s, "font/ttf"},
      {"opentype", "OTTO\0\x0C"s, "font/otf"},
      {"font collection", "ttcf\0\1"s, "font/collection"},
      {"woff", "wOFF\0\1"s, "font/woff"},
      {"woff2", "wOF2\0\1"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\3\4\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"text", "hello, world\r\n\x1B[0m", kText},
      {"text with a binary byte", "hello\x01", kBinary},
      {"zero bytes after text", "hello"s + std::string(10, '\0'), kBinary},
      {"only the first 512 bytes count", std::string(512, 'a') + "\x01", kText},
      {"the 512th byte counts", std::string(511, 'a') + "\x01", kBinary},
      {"signature past 512 bytes", std::string(512, ' ') + "<html>", kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvanth::http
