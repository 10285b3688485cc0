/*
 * Runs accepted and refused names through ValidateIdentityText and checks that a refusal starts
 * with the field name and contains the expected reason.
 */
#include "worker/platform/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanth::worker::platform {
namespace {

TEST(IdentityText, OnlyPlainTextNamesSomeone) {
  struct Case {
    std::string value;
    std::string refusal;  // "" when accepted
  };
  // Two literals are split because a hexadecimal escape takes in all the hex digits that follow:
  // the e of exe and the b of bob would otherwise join the escape before them. The NUL row passes
  // its length, 5, or the string would end after bob.
  const std::vector<Case> cases = {
      {"alice", ""},
      {"", ""},
      {"jürgen.müller@example.org", ""},
      {"用户-7", ""},
      {"name with blanks", ""},
      {std::string("bob\0x", 5), "must not contain a NUL byte"},
      {"bob\x1b[31m", "control character (U+001B)"},
      {"bob\r\nlevel=INFO", "control character (U+000D)"},
      {"bob\t", "control character (U+0009)"},
      {"bob\x7f", "control character (U+007F)"},
      {"bob\xc2\x85", "control character (U+0085)"},
      {"bob\xe2\x80\xae"
       "exe",
       "text direction mark (U+202E)"},
      {"\xe2\x81\xa6"
       "bob",
       "text direction mark (U+2066)"},
      {"bob\xe2\x80\x8f", "text direction mark (U+200F)"},
      {"bob\xd8\x9c", "text direction mark (U+061C)"},
      {"bob\xff", "must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Status st = ValidateIdentityText("user_id", c.value);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      // An accepted value has no error to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("user_id ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace korvanth::worker::platform
