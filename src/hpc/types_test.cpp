/*
 * Pins edge cases of the scheduler helpers: how a type name is trimmed and lowered, which status
 * strings count as final, and how a typed error keeps its kind when wrapped in a general one.
 */
#include "hpc/types.h"

#include <gtest/gtest.h>

namespace korvanth::hpc {
namespace {

TEST(NormalizeSchedulerType, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Slurm\n", "slurm"},
      {"\tPBS ", "pbs"},
      {"\rlsf", "\rlsf"},  // only blank, tab and line feed are trimmed
      {"", ""},
      {" \t\n ", ""},
      {"ÄSGE", "Äsge"},  // letters outside ASCII are not folded
      {"slurm\r", "slurm\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSchedulerType(c.in), c.want) << c.in;
}

// The match is exact, without trimming or case folding, so "Completed" and " failed" are not
// terminal. A status has to be brought into its canonical form before it is passed in.
TEST(IsCanonicalTerminal, Cases) {
  struct Case {
    std::string status;
    bool want;
  } cases[] = {{"completed", true}, {"failed", true}, {"cancelled", true}, {"Completed", false},
               {" failed", false},  {"", false},      {"running", false},  {"queued", false}};
  for (const Case& c : cases) EXPECT_EQ(IsCanonicalTerminal(c.status), c.want) << c.status;
}

TEST(SchedulerError, TextAndTyping) {
  EXPECT_EQ(SchedulerErrorText(nullptr), "<nil>");
  SchedulerError bare{std::string(kJobNotFound), false, ""};
  EXPECT_EQ(SchedulerErrorText(&bare), "job_not_found");
  Error wrapped =
      Error::Wrap("build scheduler backend", NewSchedulerError(kQueueNotFound, true, "no q"));
  EXPECT_EQ(wrapped.message(), "build scheduler backend: no q");
  // The lookup reaches through the wrap to the scheduler error inside. A plain Error gives null,
  // so a caller has to check before reading the fields.
  const SchedulerError* typed = AsSchedulerError(wrapped);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->kind, kQueueNotFound);
  EXPECT_TRUE(typed->retryable);
  EXPECT_EQ(AsSchedulerError(Error("plain")), nullptr);
  EXPECT_EQ(Error(kErrJobIDNotFound).message(), "job id not found in submit stdout");
}

}  // namespace
}  // namespace korvanth::hpc
