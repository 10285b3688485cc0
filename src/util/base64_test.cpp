/*
 * Runs a table of texts through the decoder, and encodes each accepted result again to check that
 * it gives back the same text.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvanth::util {
namespace {

TEST(Base64, DecodeTakesOnlyStrictPaddedText) {
  // "Y===" is refused because at most two "=" count as padding, which leaves one among the digits.
  // The explicit length in the "AP8=" case keeps the leading zero byte in the expected string.
  const struct {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AP8=", std::string("\0\xff", 2)},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YW*j", std::nullopt},
      {"=YWI", std::nullopt},
      {"YWJj\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::string> got = DecodeBase64(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "illegal base64 data");
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, *c.want) << c.in;
    EXPECT_EQ(EncodeBase64(*got), c.in);
  }
}

}  // namespace
}  // namespace korvanth::util
