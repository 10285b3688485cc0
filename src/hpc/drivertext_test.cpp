/*
 * Runs ParseMemorySizeMB over a table of sizes and compares either the megabytes or the exact
 * error message, covering units, rounding, blanks and the int64 limits.
 */
#include "hpc/drivertext.h"

#include <gtest/gtest.h>

namespace korvanth::hpc {
namespace {

TEST(ParseMemorySizeMB, Units) {
  const std::string unit_error =
      " must be a positive integer with a K, KB, M, MB, G, GB, T, TB, P, or PB suffix";
  struct Case {
    std::string text;
    int64_t want;  // 0: refused with `error`
    std::string error{};
  } cases[] = {
      {"512", 512},
      {"512K", 1},  // below a megabyte rounds up, never to 0
      {"1k", 1},
      {"1024K", 1},
      {"1025KB", 2},
      {"123456K", 121},
      {"4000M", 4000},
      {"4000mb", 4000},
      {"4G", 4096},
      {"16gb", 16384},
      {"1T", 1048576},
      {"2TB", 2097152},
      {"1P", 1073741824},
      {"3pb", 3221225472},
      {" 8G\n", 8192},
      {"9223372036854775807K", 9007199254740992},
      {"9223372036854775807", 9223372036854775807},
      {"8X", 0, "memory \"8X\"" + unit_error},
      {"8B", 0, "memory \"8B\"" + unit_error},
      {"8 GB", 0, "memory \"8 GB\"" + unit_error},
      {"1.5G", 0, "memory \"1.5G\"" + unit_error},
      {"-4G", 0, "memory \"-4G\"" + unit_error},
      {"8KiB", 0, "memory \"8KiB\"" + unit_error},
      {"", 0, "memory must not be empty"},
      {" \t", 0, "memory must not be empty"},
      {"kb", 0, "memory \"kb\" has no numeric value"},
      {"0K", 0, "memory \"0K\" must be a positive int64 value"},
      {"9223372036854775808K", 0, "memory \"9223372036854775808K\" must be a positive int64 value"},
      {"8796093022208T", 0, "memory \"8796093022208T\" overflows MB"},
      {"8589934592P", 0, "memory \"8589934592P\" overflows MB"},
  };
  // The last two overflow rows sit exactly on the limit: 8796093022208 is 2^43 and T multiplies by
  // 2^20, 8589934592 is 2^33 and P multiplies by 2^30, so both reach 2^63, one past the maximum.
  for (const Case& c : cases) {
    auto mb = ParseMemorySizeMB(c.text);
    // 0 can mark a refusal because a successful parse is at least 1.
    if (c.want == 0) {
      // The streamed *mb is evaluated only when the assertion fails, which is when a value exists.
      ASSERT_FALSE(mb) << c.text << " gave " << *mb;
      EXPECT_EQ(mb.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(mb) << c.text << ": " << mb.error().message();
    EXPECT_EQ(*mb, c.want) << c.text;
  }
}

}  // namespace
}  // namespace korvanth::hpc
