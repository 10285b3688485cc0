/*
 * Checks the default logger by making real calls and examining their captured output. The first
 * test walks a table of calls with the full expected line for each, between one Init and one
 * Close; the second parses a record to check the form and offset of its timestamp. The current
 * time cannot be predicted, so the table is compared after Scrub has put T in its place.
 */
#include "util/logging/slog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/logging/process_log.h"
#include "util/logging/test_capture.h"

namespace korvanth::util::logging::slog {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::Lines;
using testing::Scrub;

TEST(SlogTest, RecordBytes) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;  // "" when nothing is written
  };
  // The case with a Time under "time" starts 1.5 s after the epoch at an offset of 7200 s, so the
  // clock shows 02:00:01 and the half second is dropped.
  const std::vector<Case> cases = {
      {"keys and values",
       [] { Info("worker heartbeat", "component", "worker", "active_tasks", 3); },
       R"({"timestamp":"T","level":"INFO","message":"worker heartbeat","component":"worker","active_tasks":3})"},
      {"warn", [] { Warn("w"); }, R"({"timestamp":"T","level":"WARN","message":"w"})"},
      {"error", [] { slog::Error("e"); }, R"({"timestamp":"T","level":"ERROR","message":"e"})"},
      {"debug is dropped", [] { Debug("d", "k", 1); }, ""},
      {"a time under the key time becomes timestamp with whole seconds",
       [] { Info("m", "time", korvanth::Time::FromUnix(1, 500000000).In(7200)); },
       R"({"timestamp":"T","level":"INFO","message":"m","timestamp":"1970-01-01T02:00:01+02:00"})"},
      {"another value under the key time keeps its value", [] { Info("m", "time", "later"); },
       R"({"timestamp":"T","level":"INFO","message":"m","timestamp":"later"})"},
      {"msg inside a group becomes message", [] { Info("m", Group("g", "msg", "inner", "n", 1)); },
       R"({"timestamp":"T","level":"INFO","message":"m","g":{"message":"inner","n":1}})"},
      {"value kinds",
       [] {
         // 1500ms comes out as 1500000000 nanoseconds. The time sits under "at", not "time", so it
         // keeps its .5 fraction, and "<&>" must pass without HTML escaping.
         Info("m", "d", 1500ms, "at", korvanth::Time::FromUnix(1, 500000000), "error",
              korvanth::Error("boom"), "f", 1e21, "ok", false, "j", nlohmann::json::array({1, 2}),
              "html", "<&>");
       },
       R"({"timestamp":"T","level":"INFO","message":"m","d":1500000000,"at":"1970-01-01T00:00:01.5Z",)"
       R"("error":"boom","f":1e+21,"ok":false,"j":[1,2],"html":"<&>"})"},
      {"typed attributes mixed with pairs",
       [] {
         // Ready attributes take one argument and plain pairs two, so "k", 1 must still pair up
         // between them. The nil under "a" is written as null because its key is not empty.
         Info("m", String("s", "x"), "k", 1, Int("n", -2), Uint64("u", 3), Float64("f", 0.25),
              Bool("b", true), Duration("d", 2s), Any("a", nullptr));
       },
       R"({"timestamp":"T","level":"INFO","message":"m","s":"x","k":1,"n":-2,"u":3,"f":0.25,)"
       R"("b":true,"d":2000000000,"a":null})"},
      {"bad keys", [] { Info("m", 42, "k", "lone"); },
       R"({"timestamp":"T","level":"INFO","message":"m","!BADKEY":42,"k":"lone"})"},
      {"a lone last text", [] { Info("m", "lone"); },
       R"({"timestamp":"T","level":"INFO","message":"m","!BADKEY":"lone"})"},
      {"groups: empty left out, empty key inlined, nested",
       [] { Info("m", Group("empty"), Group("", "a", 1), Group("g", Group("h", "b", 2)), Attr()); },
       R"({"timestamp":"T","level":"INFO","message":"m","a":1,"g":{"h":{"b":2}}})"},
      {"With attributes come first",
       [] { With("component", "daemon")->With("pid", 7)->Warnw("restart", "status", 1); },
       R"({"timestamp":"T","level":"WARN","message":"restart","component":"daemon","pid":7,"status":1})"},
  };
  Init();
  for (const Case& c : cases) {
    FdCapture capture;
    c.call();
    const std::string out = capture.Finish();
    if (c.want.empty()) {
      // EXPECT rather than ASSERT, so that a failing case does not skip the later ones or the
      // Close after the loop.
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    // Some cases expect a second timestamp key with its real value, so the comparison relies on
    // Scrub replacing just the first. The added newline checks that the record ends its line.
    EXPECT_EQ(Scrub(out, "timestamp", "T"), c.want + "\n") << c.name;
  }
  Close();
}

TEST(SlogTest, RecordTimestampIsLocalWithWholeSeconds) {
  // A zone three hours west of UTC, so that local time shows in the offset.
  ::setenv("TZ", "KVT3", 1);
  ::tzset();
  FdCapture capture;
  Info("m");
  const nlohmann::json record = nlohmann::json::parse(capture.Finish());
  const std::string stamp = record["timestamp"];
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  Result<korvanth::Time> parsed = korvanth::Time::ParseRFC3339(stamp);
  ASSERT_TRUE(parsed) << stamp;
  // A POSIX TZ offset counts hours west of UTC, so the 3 in KVT3 gives -10800 seconds here.
  EXPECT_EQ(parsed->OffsetSeconds(), -3 * 3600) << stamp;
}

}  // namespace
}  // namespace korvanth::util::logging::slog
