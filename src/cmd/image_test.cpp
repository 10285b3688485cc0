/*
 * Tests how an image argument becomes content, using real files in temporary directories. One
 * table drives ProcessImage through URLs, the accepted formats, the size limit and the failures,
 * comparing whole error messages; a second test calls LoadImageAsBase64 on symbolic links. The
 * samples hold just enough leading bytes for their type to be recognised.
 */
#include "cmd/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

using namespace std::string_literals;
using core::types::ImageContent;

// The s suffix keeps the embedded zero bytes; a plain literal converted to std::string would stop
// at the first one. The text is 16 bytes long.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this function but not the
// test that called it.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// Each case writes `content` (when given) to a file named `file` in a fresh
// directory and hands ProcessImage `arg`, in which "{dir}" stands for that
// directory.
TEST(ProcessImage, UrlsAndLocalFiles) {
  // The default initializers let an error case stop after want_error. An absent content writes no
  // file, whereas "" writes an empty one, which is how "missing file" and "empty file" differ.
  struct Case {
    std::string name;
    std::string arg;
    std::optional<std::string> content;
    std::string want_error{};  // empty: success
    std::string want_type{};   // "" for no image at all
    std::string want_media_type{};
    std::string want_data{};  // checked when not empty
  };
  // Padding for the limit cases: the 16 sample bytes plus big from offset 16 make exactly 5242880
  // bytes, and one more "x" makes 5242881.
  const std::string big(kMaxImageBytes, 'x');
  const std::vector<Case> cases = {
      {"no value", "", {}, "", "", "", ""},
      {"https url", "https://example.test/a.png", {}, "", "url", "", ""},
      {"http url", "http://example.test/a.png", {}, "", "url", "", ""},
      {"url prefix is case-sensitive",
       "HTTP://example.test/a.png",
       {},
       "failed to stat file: stat HTTP://example.test/a.png: no such file or directory"},
      {"missing file",
       "{dir}/img",
       {},
       "failed to stat file: stat {dir}/img: no such file or directory"},
      {"png round trip", "{dir}/img", kPNG, "", "base64", "image/png", "iVBORw0KGgoAAAANSUhEUg=="},
      {"gif", "{dir}/img", "GIF89a\1\0"s, "", "base64", "image/gif", "R0lGODlhAQA="},
      {"jpeg", "{dir}/img", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "", "base64", "image/jpeg", ""},
      {"webp", "{dir}/img", "RIFF\x24\0\0\0WEBPVP8 "s, "", "base64", "image/webp", ""},
      {"exactly the limit", "{dir}/img", kPNG + big.substr(kPNG.size()), "", "base64", "image/png",
       ""},
      {"one byte over the limit", "{dir}/img", kPNG + big.substr(kPNG.size()) + "x",
       "file too large: 5242881 bytes (max 5MB)"},
      {"empty file", "{dir}/img", "", "EOF"},
      {"bmp", "{dir}/img", "BM\x36\0\0\0"s, "unsupported image type: image/bmp"},
      {"short text counts its zero fill", "{dir}/img", "just some text\n",
       "unsupported image type: application/octet-stream"},
      {"long text", "{dir}/img", std::string(600, 't'),
       "unsupported image type: text/plain; charset=utf-8"},
      {"directory", "{dir}", {}, "read {dir}: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto expand = [&](std::string s) {
      // Replaces until no marker is left, 5 being the length of "{dir}". This ends only because
      // the directory's own path does not contain the marker.
      for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir.path());
      return s;
    };
    if (c.content) WriteFile(dir / "img", *c.content);
    auto got = ProcessImage(expand(c.arg));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), expand(c.want_error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Success without an image: the Result holds a value, but the optional inside it is empty.
    if (c.want_type.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const ImageContent& image = **got;
    EXPECT_EQ(image.type, c.want_type);
    EXPECT_EQ(image.media_type, c.want_media_type);
    if (c.want_type == "url") {
      EXPECT_EQ(image.url, c.arg);
      EXPECT_EQ(image.data, "");
      continue;
    }
    EXPECT_EQ(image.url, "");
    // Padded base64 gives 4 characters for every 3 bytes begun: 16 bytes give 18 / 3 * 4 = 24.
    // This still checks the length where want_data is left blank. Every "base64" case must have
    // content, as it is dereferenced here.
    EXPECT_EQ(image.data.size(), (c.content->size() + 2) / 3 * 4);
    if (!c.want_data.empty()) {
      EXPECT_EQ(image.data, c.want_data);
    }
  }
}

TEST(ProcessImage, FollowsLinks) {
  testing::TempDir dir;
  WriteFile(dir / "real.png", kPNG);
  ASSERT_EQ(::symlink((dir / "real.png").c_str(), (dir / "link").c_str()), 0);
  auto got = LoadImageAsBase64(dir / "link");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->media_type, "image/png");
  EXPECT_EQ(got->data, "iVBORw0KGgoAAAANSUhEUg==");

  // A link to a missing target can be created without error, so the failure comes from the stat
  // that follows it.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  auto dangling = LoadImageAsBase64(dir / "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message(),
            "failed to stat file: stat " + dir / "dangling" + ": no such file or directory");
}

}  // namespace
}  // namespace korvanth::cmd
