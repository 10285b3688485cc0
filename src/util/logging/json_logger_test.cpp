/*
 * Checks that loggers with different record shapes, used through the same interface, write exactly
 * the expected lines. Each case sets up the process log, fetches a logger from it and replays the
 * calls of LogThrough while standard output is captured. The lines are then scrubbed of their
 * changing parts and compared in order. The process log is shared by the cases, so each one runs
 * Init before fetching its logger and Close at the end.
 */
#include "util/logging/json_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "util/json.h"
#include "util/logging/process_log.h"
#include "util/logging/slog.h"
#include "util/logging/test_capture.h"

namespace korvanth::util::logging {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::Lines;
using testing::ScrubRecord;

// The same calls, made through the one interface whatever writes them.
void LogThrough(Logger& log) {
  // The duration separates the shapes: 1500ms is written as 1.5 by the named ones and as
  // 1500000000 by the default structured one. The ordered document must keep z before a.
  log.Infow("ready", "n", 1, "d", 1500ms, "j", nlohmann::ordered_json{{"z", 1}, {"a", 2}}, "l",
            nlohmann::ordered_json(std::vector<std::string>{"x", "y"}));
  // The wanted text is "a1 2": a space between the two numbers, none next to the text.
  log.Warn("a", 1, 2);
  log.Errorf("x {}", 3);
  // Neither debug call may leave a line, since one extra line makes the whole list differ.
  log.Debugw("below info", "k", 1);
  log.Debug("below info");
  // The name and the session belong to the derived logger only; the record "bad" that follows on
  // log must show neither.
  log.With("session", "s1")->Named("sub")->Infow("m", slog::Group("g", "k", "v"));
  // A number as key costs the named shapes an extra error record before this one, so they write
  // six lines for five enabled calls. The default structured logger writes five and keeps both
  // elements under !BADKEY.
  log.Infow("bad", 7, "x");
}

TEST(OneInterfaceTest, EachRecordShapeIsReachedThroughTheLoggerInterface) {
  struct Case {
    std::string name;
    // Held as a function so that Init runs when its case is reached; otherwise all the setups
    // would run while the table is built.
    std::function<std::shared_ptr<Logger>()> logger;
    std::vector<std::string> want;
  };
  // Adjacent literals without a comma between them form one record, so a comma added or lost there
  // changes the number of wanted lines.
  const std::vector<Case> cases = {
      {"named loggers of the process log",
       [] {
         Init();
         return ProcessLogger();
       },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"ready","n":1,"d":1.5,)"
        R"("j":{"z":1,"a":2},"l":["x","y"]})",
        R"({"level":"warn","timestamp":"T","caller":"C","msg":"a1 2"})",
        R"({"level":"error","timestamp":"T","caller":"C","msg":"x 3"})",
        R"({"level":"info","timestamp":"T","logger":"sub","caller":"C","msg":"m",)"
        R"("session":"s1","g":{"k":"v"}})",
        R"({"level":"error","timestamp":"T","caller":"C",)"
        R"("msg":"Ignored key-value pairs with non-string keys.",)"
        R"("invalid":[{"position":0,"key":7,"value":"x"}]})",
        R"({"level":"info","timestamp":"T","caller":"C","msg":"bad"})"}},
      {"named loggers of a process log of one shape",
       [] {
         Init(NamedShape::kStructured);
         return ProcessLogger();
       },
       {R"({"timestamp":"T","level":"INFO","message":"ready","caller":"C","n":1,"d":1.5,)"
        R"("j":{"z":1,"a":2},"l":["x","y"]})",
        R"({"timestamp":"T","level":"WARN","message":"a1 2","caller":"C"})",
        R"({"timestamp":"T","level":"ERROR","message":"x 3","caller":"C"})",
        R"({"timestamp":"T","level":"INFO","message":"m","logger":"sub","caller":"C",)"
        R"("session":"s1","g":{"k":"v"}})",
        R"({"timestamp":"T","level":"ERROR",)"
        R"("message":"Ignored key-value pairs with non-string keys.","caller":"C",)"
        R"("invalid":[{"position":0,"key":7,"value":"x"}]})",
        R"({"timestamp":"T","level":"INFO","message":"bad","caller":"C"})"}},
      {"the default structured logger",
       [] {
         Init();
         return slog::Default();
       },
       {R"({"timestamp":"T","level":"INFO","message":"ready","n":1,"d":1500000000,)"
        R"("j":{"z":1,"a":2},"l":["x","y"]})",
        R"({"timestamp":"T","level":"WARN","message":"a1 2"})",
        R"({"timestamp":"T","level":"ERROR","message":"x 3"})",
        R"({"timestamp":"T","level":"INFO","message":"m","logger":"sub","session":"s1",)"
        R"("g":{"k":"v"}})",
        R"({"timestamp":"T","level":"INFO","message":"bad","!BADKEY":7,"!BADKEY":"x"})"}},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<Logger> log = c.logger();
    // Capturing starts after the setup, so only what LogThrough causes is compared.
    FdCapture capture;
    LogThrough(*log);
    std::vector<std::string> got;
    for (const std::string& line : Lines(capture.Finish())) got.push_back(ScrubRecord(line));
    EXPECT_EQ(got, c.want) << c.name;
    Close();
  }
}

TEST(OneInterfaceTest, LevelsAreShared) {
  // The structured logger's callers spell the levels as slog::Level.
  static_assert(std::is_same_v<slog::Level, Level>);
  static_assert(std::is_same_v<slog::Logger, Logger>);
  // Enabled is asked without a logger object, so the answer holds for the loggers of each shape;
  // LogThrough relies on debug being off.
  EXPECT_FALSE(Logger::Enabled(Level::kDebug));
  for (Level level : {Level::kInfo, Level::kWarn, Level::kError}) {
    EXPECT_TRUE(Logger::Enabled(level)) << static_cast<int>(level);
  }
}

}  // namespace
}  // namespace korvanth::util::logging
