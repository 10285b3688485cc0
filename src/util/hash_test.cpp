/*
 * Pins the hash to fixed values, checks that cutting the input into pieces leaves the sum
 * unchanged, and covers hex output.
 */
#include "util/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanth::util {
namespace {

TEST(HashTest, Fnv1a64KnownVectors) {
  struct Case {
    std::string_view data;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(Fnv1a64(c.data), c.want) << '"' << c.data << '"';
  // Bytes above 0x7f are hashed as unsigned values: 0xff ^ basis, times prime.
  EXPECT_EQ(Fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 1099511628211ULL);
}

TEST(HashTest, HasherOverPiecesEqualsOneShot) {
  Fnv1a64Hasher hasher;
  EXPECT_EQ(hasher.Sum(), Fnv1a64(""));
  hasher.Write("fo");
  // An empty piece must leave the state as it was.
  hasher.Write("");
  hasher.Write("o");
  EXPECT_EQ(hasher.Sum(), Fnv1a64("foo"));
  hasher.Write("bar");
  EXPECT_EQ(hasher.Sum(), 0x85944171f73967e8ULL);
}

TEST(HashTest, HexLower) {
  EXPECT_EQ(HexLower(""), "");
  // The explicit length is needed: a string_view made from the bare literal would stop at the
  // leading zero byte and be empty.
  EXPECT_EQ(HexLower(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(HexLower("Hi"), "4869");
}

}  // namespace
}  // namespace korvanth::util
