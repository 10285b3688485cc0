/*
 * Checks that random draws differ and fill the whole buffer, and that digest comparison covers
 * content, length and empty input.
 */
#include "util/crypto_api.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace korvanth::util {
namespace {

TEST(RandomBytes, DrawsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::array<unsigned char, 16> raw{};
    ASSERT_TRUE(RandomBytes(raw));
    // The explicit length keeps zero bytes in the key; emplace yields false if the set already
    // held these 16 bytes.
    EXPECT_TRUE(seen.emplace(reinterpret_cast<const char*>(raw.data()), raw.size()).second)
        << "draw " << i << " repeated an earlier one";
  }
  // Every byte of a larger draw is filled, not only a first block.
  std::string big(1 << 16, '\0');
  ASSERT_TRUE(RandomBytes({reinterpret_cast<unsigned char*>(big.data()), big.size()}));
  EXPECT_NE(big.substr(big.size() - 64), std::string(64, '\0'));
}

TEST(DigestsEqual, ComparesWholeStrings) {
  const std::string d(32, 'x');
  // Unequal pairs differ in the first byte, the last, the length, or past an embedded NUL where a
  // C-string comparison would stop.
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {d, d, true},
      {d, "y" + d.substr(1), false},
      {d, d.substr(1) + "y", false},
      {d, d.substr(1), false},
      {d.substr(1), d, false},
      {"", d, false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestsEqual(c.a, c.b), c.want) << c.a.size() << " vs " << c.b.size();
  }
}

}  // namespace
}  // namespace korvanth::util
