/*
 * Checks that generated identifiers have the version 4 text form and that the validator accepts
 * this form only, in either letter case.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanth::util {
namespace {

TEST(UUIDTest, NewUUIDIsCanonicalLowerCaseVersion4) {
  const std::string id = NewUUID();
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(IsUUID(id)) << id;
  for (const char c : id)
    EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  // The first two groups and their dashes take 8 + 1 + 4 + 1 = 14 characters, so index 14 opens
  // the third group.
  EXPECT_EQ(id[14], '4') << "version nibble of " << id;
  // Index 19 opens the fourth group. Its top two bits are fixed to 10, which leaves only 8, 9, a
  // and b.
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos)
      << "variant bits of " << id;
  EXPECT_NE(NewUUID(), NewUUID());
}

TEST(UUIDTest, IsUUIDAcceptsOnlyTheCanonicalForm) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // The rejected texts cover wrong lengths and also 36-character texts with a misplaced dash, an
  // underscore or a non-hexadecimal letter.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123E4567-e89b-12d3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567e-89b-12d3-a456-426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace korvanth::util
