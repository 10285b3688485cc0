/*
 * Checks the text logger's exact output, what the calling forms hand to an implementation, the
 * lifetime of the root logger, and FirstLine. Output tests run a call while the standard output is
 * captured and compare the bytes; the forms are checked through a recording logger instead, which
 * shows level, message, values and line separately. The root is process-wide, so its test sets the
 * state it needs before looking at it.
 */
#include "util/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fd_capture.h"
#include "tests/support/recording_logger.h"

namespace korvanth::util::logging {
namespace {

using namespace std::chrono_literals;
using korvanth::testing::RecordingLogger;

// What the body writes to the standard output.
std::string Capture(const std::function<void()>& body) {
  // The capture has to begin before the body runs, because the logger writes during the call
  // itself.
  korvanth::testing::FdCapture capture(STDOUT_FILENO);
  body();
  return capture.Finish();
}

TEST(DefaultLoggerTest, Lines) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;
  };
  // Each call is stored as a function, so nothing is logged until the loop below runs it inside
  // Capture.
  const std::vector<Case> cases = {
      {"key-value without pairs and without a name", [] { NewDefault("")->Infow("ready"); },
       "INFO: ready\n"},
      {"a lone key still shows the brackets", [] { NewDefault("a")->Infow("x", "k"); },
       "INFO: [a] x []\n"},
      {"a lone last key is dropped", [] { NewDefault("")->Errorw("m", "a", 1, "b", "two", "c"); },
       "ERROR: m [a=1, b=two]\n"},
      {"warn with a name",
       [] {
         NewDefault("signal")->Warnw("terminal signal received", "signal", "interrupt", "pid",
                                     4242);
       },
       "WARN: [signal] terminal signal received [signal=interrupt, pid=4242]\n"},
      {"value kinds print as %v",
       [] {
         const Error err("boom");
         const Error* none = nullptr;
         // Covers a null Error pointer and nullptr, which both print <nil>, and a duration of 90
         // seconds, which prints as 1m30s.
         NewDefault("")->Infow("v", "err", err, "none", none, "d", 90s, "f", 0.5, "big", 1e6, "nil",
                               nullptr, "ok", true, "u", 7u, "neg", -3);
       },
       "INFO: v [err=boom, none=<nil>, d=1m30s, f=0.5, big=1e+06, nil=<nil>, ok=true, u=7, "
       "neg=-3]\n"},
      {"keys print as %v too", [] { NewDefault("")->Infow("m", 1, 2); }, "INFO: m [1=2]\n"},
      {"plain operands: a space only between two non-texts",
       [] { NewDefault("n")->Info("a", 1, 2, "b", Error("e"), Error("f")); }, "a1 2be f\n"},
      {"plain without operands", [] { NewDefault("n")->Warn(); }, "\n"},
      {"formatted", [] { NewDefault("n")->Errorf("x {} y {}", 3, "z"); }, "x 3 y z\n"},
      {"a message alone is taken as it is",
       [] { NewDefault("n")->Infof(std::string("{not a format}")); }, "{not a format}\n"},
      {"a run-time format", [] { NewDefault("n")->Warnf(fmt::runtime("{}-{}"), 1, 2); }, "1-2\n"},
      {"Named replaces the name", [] { NewDefault("a")->Named("b")->Infow("m"); }, "INFO: [b] m\n"},
      {"With keeps the name and prints none of the pairs",
       [] { NewDefault("a")->With("k", "v")->Warnw("m", "x", 1); }, "WARN: [a] m [x=1]\n"},
  };
  for (const Case& c : cases) {
    // The name is printed on failure, since the loop would otherwise not tell which row differed.
    EXPECT_EQ(Capture(c.call), c.want) << c.name;
  }
}

TEST(LoggerFormsTest, HandDownLevelMessageAndCallSite) {
  const auto recorder = RecordingLogger::New();
  Logger& log = *recorder;
  // The five calls must follow on consecutive lines: call i is expected at line + 1 + i, so a
  // blank line or a wrapped call among them breaks the check.
  const unsigned line = __LINE__;
  log.Info("n=", 3);
  log.Warnf("{}+{}", 1, 2);
  log.Errorw("failed", "error", Error("x"));
  log.Infof("plain");
  log.Error();

  const std::vector<RecordingLogger::Record> calls = recorder->Records();
  // Stops the test here on a wrong count, because the lines below index the records directly.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].level, Level::kInfo);
  EXPECT_EQ(calls[0].message, "n=3");
  EXPECT_EQ(calls[1].level, Level::kWarn);
  // Formatted expands the braces before calling Logf, so the implementation sees finished text.
  EXPECT_EQ(calls[1].message, "1+2");
  EXPECT_EQ(calls[2].level, Level::kError);
  // Key and value arrive as two neighbouring entries, in the order given.
  EXPECT_EQ(calls[2].values, (std::vector<std::string>{"error", "x"}));
  EXPECT_EQ(calls[3].message, "plain");
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].line, line + 1 + i) << "call " << i;
  }
}

TEST(RootTest, DefaultUntilSetAndBoundAtCreation) {
  // Clears whatever root was left in the process, so that the next Root() makes a default one.
  SetRoot(nullptr);
  const std::shared_ptr<Logger> first = Root();
  EXPECT_EQ(Root(), first);

  // Taken while the default is the root; Named returns an independent logger, which the later
  // SetRoot cannot redirect.
  const std::shared_ptr<Logger> tools = New("tools");
  auto installed = RecordingLogger::New();
  SetRoot(installed);
  EXPECT_EQ(Root(), installed);

  // Made before the new root: still the plain text logger on standard output.
  EXPECT_EQ(Capture([&] { tools->Infow("truncated", "bytes", 10); }),
            "INFO: [tools] truncated [bytes=10]\n");
  EXPECT_TRUE(installed->Records().empty());

  SetRoot(nullptr);
  const std::shared_ptr<Logger> fresh = Root();
  // The variable first still owns the old logger, so its address cannot be reused and unequal
  // pointers really mean a new object.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(Capture([&] { fresh->Infow("m"); }), "INFO: [default] m\n");
}

TEST(FirstLineTest, Cases) {
  EXPECT_EQ(FirstLine("first\nsecond\n"), "first");
  EXPECT_EQ(FirstLine("only"), "only");
  EXPECT_EQ(FirstLine(""), "");
  // A line feed at position 0 gives an empty first line, not the text after it.
  EXPECT_EQ(FirstLine("\nafter"), "");
}

}  // namespace
}  // namespace korvanth::util::logging
