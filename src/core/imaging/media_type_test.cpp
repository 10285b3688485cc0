/*
 * Checks how media types are sniffed, normalised and validated, mostly with tables of inputs and
 * expected texts. Samples that hold zero bytes are written with the s suffix, since a plain
 * literal would be cut at the first zero when turned into a string. One test chains detection into
 * validation to show that a misleading extension does not get an unsupported image accepted.
 */
#include "core/imaging/media_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanth::core::imaging {
namespace {

using namespace std::string_literals;

TEST(MediaType, Normalize) {
  struct Case {
    std::string in, want;
  };
  // The no-break space before image/gif is two bytes in UTF-8, so trimming has to know more than
  // ASCII white space. With ";x=1" nothing stands before the semicolon and the result is empty.
  const std::vector<Case> cases = {
      {"image/png", "image/png"},
      {" IMAGE/JPG ; charset=binary  ", "image/jpeg"},
      {"Image/JPEG", "image/jpeg"},
      {"image/webp;", "image/webp"},
      {"\u00a0image/gif\t", "image/gif"},
      {"", ""},
      {"   ", ""},
      {";x=1", ""},
      {"text/plain; charset=utf-8", "text/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMediaType(c.in), c.want) << c.in;
}

TEST(MediaType, SniffsBySignature) {
  struct Case {
    std::string data, want;
  };
  // All four bytes must be kept: WEBP and WAVE are looked for at offset 8, after "RIFF" and this
  // field.
  const std::string riff_size = "\x10\x00\x00\x00"s;
  // The MP4 samples split their literal after \x18 because the f of "ftyp" is a hex digit and
  // would be read into the escape. Their length field 0x18 is 24, the size of the whole sample: 4
  // + 8 + 4 + 8 bytes.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF" + riff_size + "WEBPVP8 ", "image/webp"},
      {"RIFF" + riff_size + "WEBPxx", "application/octet-stream"},
      {"BM\x36\0\0\0\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not one of the tags
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte yet
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"OggS\0\x02"s, "application/ogg"},
      {"RIFF" + riff_size + "WAVEfmt ", "audio/wave"},
      {"ID3\x04"s, "audio/mpeg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isommp41"s,
       "video/mp4"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(MediaType, SniffsOnlyTheFirst512Bytes) {
  // After 512 letters the control byte has index 512, just outside the window, and goes unseen.
  // After 511 it is the last byte looked at and makes the data binary.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

TEST(MediaType, DetectPrefersTheContentOverTheExtension) {
  const std::string bmp = "BM\x46\0\0\0\0\0\0\0\x36\0\0\0"s;
  struct Case {
    std::string data, ext, want;
  };
  // Text samples take the type of a listed extension, whatever its case or surrounding spaces. For
  // .txt and .tiff the sniffed type remains, without its charset parameter.
  const std::vector<Case> cases = {
      {bmp, ".png", "image/bmp"},
      {"\x89PNG\r\n\x1A\n"s, ".jpg", "image/png"},
      {"just text", ".JPEG", "image/jpeg"},
      {"just text", " .Jpg ", "image/jpeg"},
      {"just text", ".gif", "image/gif"},
      {"just text", ".webp", "image/webp"},
      {"just text", ".png", "image/png"},
      {"just text", ".txt", "text/plain"},
      {"\x01\x02"s, "", "application/octet-stream"},
      {"<html>", ".tiff", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectMediaType(c.data, c.ext), c.want) << c.ext;

  // The extension claims PNG, but the sniffed image/bmp is what reaches the validator.
  auto bmp_check = ValidateSupportedImageType(DetectMediaType(bmp, ".png"));
  // Has to stop the test on failure, since the next line reads an error that a success does not
  // have.
  ASSERT_FALSE(bmp_check);
  EXPECT_EQ(bmp_check.error().message(), "unsupported image type: image/bmp");
}

TEST(MediaType, ValidateAcceptsTheFourTypes) {
  for (const char* ok : {"image/gif", "image/jpeg", "image/jpg", " IMAGE/PNG ", "image/webp;q=1"}) {
    EXPECT_TRUE(ValidateSupportedImageType(ok)) << ok;
  }
  struct Case {
    std::string in, error;
  };
  // Blank inputs normalise to the empty text, which is none of the four types. The message still
  // carries their spaces: two given spaces plus the one after the colon make three.
  const std::vector<Case> cases = {
      {"image/bmp", "unsupported image type: image/bmp"},
      {" Image/TIFF", "unsupported image type:  Image/TIFF"},  // the type as given
      {"", "unsupported image type: "},
      {"  ", "unsupported image type:   "},
      {"text/plain", "unsupported image type: text/plain"},
  };
  for (const Case& c : cases) {
    auto status = ValidateSupportedImageType(c.in);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST(MediaType, FromFormat) {
  struct Case {
    std::string format, fallback, want;
  };
  // "bmp" is not a listed format name, so the fallback decides and loses its case, spaces and
  // parameter. The last case shows that the fallback also goes through the image/jpg alias.
  const std::vector<Case> cases = {
      {"png", "image/jpeg", "image/png"}, {" JPEG ", "", "image/jpeg"},
      {"jpg", "", "image/jpeg"},          {"gif", "", "image/gif"},
      {"webp", "", "image/webp"},         {"bmp", " Image/BMP; x", "image/bmp"},
      {"", "image/jpg", "image/jpeg"},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaTypeFromFormat(c.format, c.fallback), c.want);
}

}  // namespace
}  // namespace korvanth::core::imaging
