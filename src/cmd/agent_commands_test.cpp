/*
 * Checks the helpers that the chat and sunrise commands rely on, without building an agent or
 * opening a session store. Message composition, flag conflicts and the day cutoff are plain
 * functions of their arguments, so each runs through a table of inputs and expected results.
 * Reading piped input depends on the kind of descriptor, so that test opens a real device, pipe
 * and directory. The tests share no state and can run in any order.
 */
#include "cmd/agent_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace korvanth::cmd {
namespace {

TEST(ChatMessage, ArgumentsAndPipedInputCombine) {
  struct Case {
    std::vector<std::string> args;
    std::string piped;
    std::string want;
  } cases[] = {
      {{"hello", "world"}, "", "hello\nworld"},
      {{"why"}, "data", "why\n\ndata"},
      {{}, "only piped", "only piped"},
      {{" padded "}, "", "padded"},
      {{}, "", ""},
      {{"", ""}, "", ""},  // two empty arguments leave just the line feed, trimmed away
  };
  for (const Case& c : cases) EXPECT_EQ(ComposeChatMessage(c.args, c.piped), c.want);
}

// The order shows where a row breaks several rules: with all four flags set the session text wins,
// and without a session the isolate and temporary pair is reported before the project.
TEST(ChatMessage, FlagConflictsInOrder) {
  struct Case {
    std::string session;
    bool isolate, temporary;
    std::string project;
    std::optional<std::string> want;
  } cases[] = {
      {"", false, false, "", std::nullopt},
      {"id", false, false, "", std::nullopt},
      {"id", true, true, "p",
       "Error: --session cannot be used with --isolate, --temporary, or --project"},
      {"id", false, true, "",
       "Error: --session cannot be used with --isolate, --temporary, or --project"},
      {"", true, true, "p", "Error: --isolate and --temporary cannot be used together"},
      {"", true, false, "p", "Error: --project cannot be used with --isolate"},
      {"", false, true, "p", "Error: --project cannot be used with --temporary"},
      {"", false, false, "p", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatFlagConflict(c.session, c.isolate, c.temporary, c.project), c.want);
  }
}

TEST(ChatMessage, PipedInputIsReadToItsEnd) {
  int devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  // A character device yields an empty string before any read, so a chat started at a terminal
  // does not wait for input.
  EXPECT_EQ(ReadPipedInput(devnull).value(), "");
  ::close(devnull);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer finishes only after a pause: the read waits for the end.
  std::jthread writer([w = fds[1]] {
    std::string first = "  part one, ";
    ASSERT_EQ(::write(w, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Larger than the reader's 64 KiB buffer, so the result has to be assembled from several
    // reads.
    std::string second(100000, 'x');
    second += "\n\n";
    size_t off = 0;
    while (off < second.size()) {
      // A pipe may accept only part of a large write, so the offset advances by what was taken.
      ssize_t n = ::write(w, second.data() + off, second.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    ::close(w);
  });
  auto got = ReadPipedInput(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "part one, " + std::string(100000, 'x'));

  // A directory opens and passes fstat, but read fails on it with EISDIR, which reaches the error
  // branch.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto failed = ReadPipedInput(dir);
  ::close(dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read /dev/stdin: is a directory");
}

TEST(Sunrise, CutoffIsMidnightUTCWhateverTheZone) {
  // 00:30 UTC on the 16th is 16:30 on the 15th at eight hours behind, yet the cutoff stays at the
  // 16th.
  const Time midnight = Time::FromCivilUTC(2026, 12, 16);
  struct Case {
    Time now;
    Time want;
  } cases[] = {
      {Time::FromCivilUTC(2026, 12, 16, 0, 30).In(5 * 3600), midnight},
      {Time::FromCivilUTC(2026, 12, 16, 0, 30).In(-8 * 3600), midnight},
      {midnight, midnight},
      {Time::FromCivilUTC(2026, 12, 16, 23, 59, 59, 999999999), midnight},
      {Time::FromCivilUTC(2026, 12, 15, 23, 59, 59), Time::FromCivilUTC(2026, 12, 15)},
  };
  for (const Case& c : cases) EXPECT_EQ(SunriseCutoff(c.now), c.want) << c.now.FormatRFC3339();
  // A session made at midnight exactly is not old.
  EXPECT_FALSE(midnight.Before(SunriseCutoff(Time::FromCivilUTC(2026, 12, 16, 0, 30))));
}

}  // namespace
}  // namespace korvanth::cmd
