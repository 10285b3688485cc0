/*
 * Checks the statistics from single time windows up to a whole collector fed by log records, by
 * comparing snapshots with expected values. The collectors take a clock fixed at one instant, so
 * file names and times come out the same on every run. Log records go through a parser into a
 * collector, and the checks read the resulting snapshot, its encoded text or the decoded copy.
 * Snapshot files and log tailing use temporary folders, and only the tailing test waits on real
 * time because its reader runs in a thread of its own.
 */
#include "worker/daemon/stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"
#include "worker/daemon/log_parser.h"
#include "worker/daemon/socket.h"

namespace korvanth::worker::daemon {
namespace {

using namespace std::chrono_literals;

// Noon is on a whole ten minutes, so an offset from it maps straight to a period: 65 minutes later
// is in the period that begins at 13:00.
const Time kT0 = Time::FromCivilUTC(2026, 3, 1, 12, 0, 0);

TEST(ToolWindowTest, SummariesOverTheLastHour) {
  struct Call {
    Duration at;
    int64_t ms;
    bool error;
  };
  // Calls are listed in time order because all of them are replayed on one window. The values of
  // `want` are total, errors, average, minimum, maximum and success rate.
  struct Case {
    const char* name;
    std::vector<Call> calls;
    Duration summary_at;
    ToolSummary want;
  };
  // In the first case 100 + 300 + 200 over three calls gives the average 200, and two successes of
  // three give 2/3. An empty hour reports a minimum of 0, not the largest value a reset bucket
  // holds, and a success rate of 1. At 13:05 the six buckets reach back to 12:10, so the 500 ms
  // error from 12:00 is gone although the last case is only five minutes past the hour.
  const std::vector<Case> cases = {
      {"three calls, one error",
       {{0s, 100, false}, {1s, 300, true}, {2s, 200, false}},
       3s,
       {3, 1, 200, 100, 300, 2.0 / 3}},
      {"no calls in the last hour", {{0s, 50, false}}, 2h, {0, 0, 0, 0, 0, 1}},
      {"three hours of silence",
       {{0s, 999, true}, {3h, 10, false}, {3h + 1s, 30, false}},
       3h + 2s,
       {2, 0, 20, 10, 30, 1}},
      {"65 minutes apart", {{0s, 500, true}, {65min, 20, false}}, 65min, {1, 0, 20, 20, 20, 1}},
  };
  for (const Case& c : cases) {
    LocalToolMetrics m = LocalToolMetrics::Starting(kT0);
    for (const Call& call : c.calls) m.Record(call.ms, call.error, kT0.Add(call.at));
    ToolSummary s = m.Summary(kT0.Add(c.summary_at));
    EXPECT_EQ(s.total_calls, c.want.total_calls) << c.name;
    EXPECT_EQ(s.error_count, c.want.error_count) << c.name;
    EXPECT_DOUBLE_EQ(s.avg_ms, c.want.avg_ms) << c.name;
    EXPECT_EQ(s.min_ms, c.want.min_ms) << c.name;
    EXPECT_EQ(s.max_ms, c.want.max_ms) << c.name;
    EXPECT_DOUBLE_EQ(s.success_rate, c.want.success_rate) << c.name;
  }
}

// A start at 12:17:42 is cut down to 12:10:00, so the first period is already partly over when the
// window is made.
TEST(ToolWindowTest, PeriodsFallOnWholeTenMinutes) {
  LocalToolMetrics m = LocalToolMetrics::Starting(Time::FromCivilUTC(2026, 3, 1, 12, 17, 42));
  EXPECT_EQ(m.bucket_start, Time::FromCivilUTC(2026, 3, 1, 12, 10, 0));
}

// With the default capacity of 200, the 201st push takes the place of message 1. The list must
// then run from 2 to 201, which also shows that reading starts at the oldest event and not at slot
// 0.
TEST(EventRingTest, The201stEventReplacesTheFirst) {
  EventRing ring;
  for (int i = 1; i <= 201; ++i) ring.Push({kT0, "task_failure", std::to_string(i)});
  auto items = ring.Items();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front().message, "2");
  EXPECT_EQ(items.back().message, "201");
}

TEST(SnapshotTest, EmptyCollectorHasAnObjectOfToolsAndAListOfEvents) {
  StatsCollector stats("/nonexistent", [] { return kT0; });
  std::string text = EncodeSnapshot(stats.Snapshot());
  // The literal fixes the key order and the empty forms: an object for tools, a list for events,
  // and nothing after the events when there are no active tasks.
  EXPECT_NE(text.find("\"tools\": {},\n  \"events\": []\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("active_tasks_detail"), std::string::npos);
  EXPECT_EQ(text.find("exit_reason"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(SnapshotTest, RoundTripsThroughItsText) {
  StatsCollector stats("/nonexistent", [] { return kT0; });
  stats.RecordToolCall("bash", 120, true);
  stats.IncrementCounter("tasks_total", 3);
  stats.IncrementCounter("no_such_counter", 3);
  stats.SetActiveTaskDetails({{"t1", "r1", "u1", "2026-03-01T12:00:00Z", "5s", ""}});
  stats.RecordEvent(kEventTaskFailure, "t1: <boom> & more");
  StatsSnapshot s = stats.Snapshot();
  std::string text = EncodeSnapshot(s);
  EXPECT_NE(text.find("t1: \\u003cboom\\u003e \\u0026 more"), std::string::npos) << text;
  auto back = DecodeSnapshot(text);
  ASSERT_TRUE(back);
  // Comparing the two texts covers every key that is written, with no need for an equality
  // operator on the snapshot.
  EXPECT_EQ(EncodeSnapshot(*back), text);
  EXPECT_EQ(back->counters.tasks_total, 3);
  // No counter was incremented by name here: the single failed `RecordToolCall` raised both the
  // call total and the error total.
  EXPECT_EQ(back->counters.tool_calls_total, 1);
  EXPECT_EQ(back->counters.tool_call_errors, 1);
}

TEST(SnapshotTest, FilesAreWrittenPerRunAndTheNewest48Kept) {
  korvanth::testing::TempDir dir("kv_stats_");
  // With 49 files there is already one more than the 48 kept, so any cleanup before the start
  // would show as a missing run-000.json.
  for (int i = 0; i < 49; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "run-%03d.json", i);
    std::ofstream(dir / name) << "{}";
  }
  StatsCollector stats(dir.path(), [] { return kT0; });
  stats.FlushWithReason("ignored before start");
  EXPECT_NE(::access(dir.Sub("run-000.json").c_str(), F_OK), -1) << "nothing written yet";
  auto [ctx, cancel] = WithCancel(Context::Background());
  stats.Start(ctx);
  // The context has to end before the wait, since `StopFlushLoop` returns only once the loop has
  // finished.
  cancel();
  stats.StopFlushLoop();
  stats.FlushWithReason("daemon shutdown");
  // 50 entries after the write: the two smallest names go.
  EXPECT_EQ(::access(dir.Sub("run-000.json").c_str(), F_OK), -1);
  EXPECT_EQ(::access(dir.Sub("run-001.json").c_str(), F_OK), -1);
  EXPECT_EQ(::access(dir.Sub("run-002.json").c_str(), F_OK), 0);
  // The session is named after the clock's milliseconds, so the path can be computed. That name
  // begins with run-1 and sorts after every run-0 file, which keeps the run's own file among the
  // greatest names.
  std::string own = dir / ("run-" + std::to_string(kT0.UnixMilli()) + ".json");
  auto snapshot = DecodeSnapshot(ReadFile(own).value_or(""));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->exit_reason, "daemon shutdown");
}

// What one record does to the statistics.
TEST(LogParserTest, RecordsTable) {
  struct Case {
    const char* name;
    const char* record;
    std::function<void(const StatsSnapshot&)> check;
  };
  const std::vector<Case> cases = {
      {"heartbeat with active only", R"({"message":"worker heartbeat","component":"worker",
        "active_tasks":2,"active_task_details":[{"task_id":"t","duration":"3s"},{"user_id":"u"},7]})",
       [](const StatsSnapshot& s) {
         // Of the three details only the object with a task_id is kept; the one without it and the
         // bare 7 are skipped. The pending gauge was 1 beforehand and falls to 0, because a record
         // that has one gauge sets both.
         EXPECT_EQ(s.counters.heartbeats_sent, 1);
         EXPECT_EQ(s.counters.active_tasks, 2);
         EXPECT_EQ(s.counters.pending_tasks, 0);
         ASSERT_EQ(s.active_tasks_detail.size(), 1u);
         EXPECT_EQ(s.active_tasks_detail[0].duration, "3s");
       }},
      {"heartbeat without gauges keeps them and clears the list",
       R"({"message":"worker heartbeat","component":"worker"})",
       [](const StatsSnapshot& s) {
         EXPECT_EQ(s.counters.active_tasks, 5);
         EXPECT_TRUE(s.active_tasks_detail.empty());
       }},
      {"another component", R"({"message":"worker heartbeat","component":"daemon"})",
       [](const StatsSnapshot& s) { EXPECT_EQ(s.counters.heartbeats_sent, 0); }},
      {"task result without success is a failure",
       R"({"message":"sending task result","component":"worker","task_id":"t9","error_message":"oops"})",
       [](const StatsSnapshot& s) {
         // A missing success field counts as a failure, and the event joins the task id and the
         // error text with a colon.
         EXPECT_EQ(s.counters.task_failures, 1);
         ASSERT_EQ(s.events.size(), 1u);
         EXPECT_EQ(s.events[0].message, "t9: oops");
       }},
      {"successful task result",
       R"({"message":"sending task result","component":"worker","success":true})",
       [](const StatsSnapshot& s) { EXPECT_EQ(s.counters.task_failures, 0); }},
      {"audit-only tool record",
       R"({"message":"tool_audit","component":"worker","tool_name":"bash","audit_only":true})",
       [](const StatsSnapshot& s) { EXPECT_TRUE(s.tools.empty()); }},
      {"tool record with a fractional duration",
       R"({"message":"tool_audit","component":"worker","tool_name":"bash","duration_ms":12.9,"is_error":true})",
       [](const StatsSnapshot& s) {
         // The fraction is dropped, not rounded: 12.9 becomes 12.
         EXPECT_EQ(s.tools.at("bash").max_ms, 12);
         EXPECT_EQ(s.counters.tool_call_errors, 1);
       }},
      {"a duration out of range is no duration",
       R"({"message":"tool_audit","component":"worker","tool_name":"bash","duration_ms":1e20})",
       [](const StatsSnapshot& s) {
         // 1e20 is above the int64 maximum of about 9.2e18, so the duration reads as 0 while the
         // call itself still counts.
         EXPECT_EQ(s.tools.at("bash").max_ms, 0);
         EXPECT_EQ(s.tools.at("bash").total_calls, 1);
       }},
      {"gauges out of range are none",
       R"({"message":"worker heartbeat","component":"worker","active_tasks":-1E300,"pending_tasks":18446744073709551615})",
       [](const StatsSnapshot& s) {
         // Both numbers lie outside int64, so the record is treated like one without gauges and
         // the earlier 5 and 1 stay.
         EXPECT_EQ(s.counters.active_tasks, 5);
         EXPECT_EQ(s.counters.pending_tasks, 1);
       }},
      {"api metric",
       R"({"message":"api_metric","component":"worker","api_name":"llm","duration_ms":"7"})",
       [](const StatsSnapshot& s) { EXPECT_EQ(s.tools.at("llm").max_ms, 0); }},
      {"counters", R"({"message":"task dispatch admitted","component":"worker"})",
       [](const StatsSnapshot& s) { EXPECT_EQ(s.counters.tasks_total, 1); }},
  };
  for (const Case& c : cases) {
    StatsCollector stats("/nonexistent", [] { return kT0; });
    // Values other than zero are set first, so that a case can tell a gauge that was kept from one
    // that was reset, and a cleared task list from one never filled.
    stats.SetTaskGauges(5, 1);
    stats.SetActiveTaskDetails({{"x", "", "", "", "", ""}});
    LogParser parser(&stats);
    auto record = ParseJSON(c.record);
    ASSERT_TRUE(record) << c.name;
    parser.ParseEntry(*record);
    // The checks run inside lambdas, whose failures would otherwise not say which case they belong
    // to.
    SCOPED_TRACE(c.name);
    c.check(stats.Snapshot());
  }
}

TEST(LogParserTest, ALongErrorIsCutAt200BytesAndAHalfCharacterWritesTheReplacement) {
  StatsCollector stats("/nonexistent", [] { return kT0; });
  LogParser parser(&stats);
  // The three-byte character starts at byte 199, so a cut at 200 bytes keeps only its first byte.
  // The message in memory stays at 200 raw bytes, and the replacement appears only when the
  // snapshot is encoded.
  std::string error = std::string(199, 'a') + "\xE2\x82\xAC" + std::string(98, 'b');  // 300 bytes
  nlohmann::json record = {
      {"message", "worker run loop failed"}, {"component", "worker"}, {"error", error}};
  parser.ParseEntry(record);
  StatsSnapshot s = stats.Snapshot();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].type, "connection_drop");
  EXPECT_EQ(s.events[0].message.size(), 200u);
  EXPECT_EQ(s.counters.connection_failures, 1);
  std::string text = EncodeSnapshot(s);
  EXPECT_NE(text.find(std::string(199, 'a') + "\\ufffd\""), std::string::npos) << text;
}

// The start is fixed before anything is written and the tailer's thread
// runs only after the first record: that record is read all the same, as a
// worker's first records are however late its daemon's tailer comes to run.
TEST(TailTest, RecordsAfterTheStartAreReadOnceAndAFileThatAppearsLaterIsReadWhole) {
  // When the file exists first, "old" lies before the start and must not be reported. Otherwise
  // the file appears after the start and is read from its beginning. Both runs must see the same
  // two records.
  for (bool exists_first : {true, false}) {
    korvanth::testing::TempDir dir("kv_tail_");
    std::string path = dir / "worker.log";
    if (exists_first)
      std::ofstream(path) << R"({"message":"old","component":"worker"})"
                             "\n";
    TailStart start = TailFromNow(path);
    std::ofstream(path, std::ios::app) << R"({"message":"early","component":"worker"})"
                                          "\n";
    std::mutex mu;
    std::vector<std::string> seen;
    // The thread is declared after the mutex and the list it uses, so on any early exit it is
    // stopped and joined before they are destroyed.
    std::jthread tailer([&, start = std::move(start)](std::stop_token stop) mutable {
      TailLogFile(stop, std::move(start),
                  [&](const nlohmann::json& r) {
                    std::lock_guard lock(mu);
                    seen.push_back(r.value("message", ""));
                  },
                  {.wait_for_file = 10ms, .idle = 10ms});
    });
    {
      // A record whose line is written in two parts is read once, whole.
      std::ofstream out(path, std::ios::app);
      // The pause is four times the 10 ms idle wait, which gives the tailer time to meet the
      // unfinished line.
      out << R"({"message":"first",)" << std::flush;
      std::this_thread::sleep_for(40ms);
      // The text that is not JSON, the blank line and the array must not reach the callback, whose
      // `value` call throws on anything but an object.
      out << R"("component":"worker"})"
             "\n"
             "not json\n\n[1]\n"
          << std::flush;
    }
    // The deadline only bounds a failing run; the loop leaves as soon as two records have arrived.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);  // room for a record read twice
    tailer.request_stop();
    tailer.join();
    // The list is read without the lock because the join has ended the only other thread that
    // touches it.
    EXPECT_EQ(seen, (std::vector<std::string>{"early", "first"}))
        << "exists first: " << exists_first;
  }
}

// Durations at the edge of the range sum without overflow, and the numbers of
// a snapshot or status another process wrote are read with their range
// checked: a count out of range reads as the bound, not as a bare cast.
TEST(LogParserTest, NumbersAtTheEdgeOfTheRangeStayInIt) {
  StatsCollector stats("/nonexistent", [] { return kT0; });
  LogParser parser(&stats);
  for (int i = 0; i < 3; ++i) {
    // Three such durations add up to about 2.8e19, three times what an int64 can hold.
    parser.ParseEntry(nlohmann::json::parse(
        R"({"message":"api_metric","component":"worker","api_name":"llm","duration_ms":9223372036854775807})"));
  }
  const StatsSnapshot s = stats.Snapshot();
  EXPECT_EQ(s.tools.at("llm").total_calls, 3);
  EXPECT_EQ(s.tools.at("llm").max_ms, std::numeric_limits<int64_t>::max());
  EXPECT_GT(s.tools.at("llm").avg_ms, 0);

  // Unlike a log record, where a number out of range counts as absent, a decoded count is moved to
  // the nearer bound: 1e20 to the maximum and -1e20 to the minimum. A fraction within range is
  // cut, so 2.5 reads as 2.
  auto snapshot = DecodeSnapshot(
      R"({"counters":{"heartbeats_sent":1e20,"tool_calls_total":-1e20},"daemon":{"pid":2.5}})");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->counters.heartbeats_sent, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(snapshot->counters.tool_calls_total, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(snapshot->daemon.pid, 2);
  // The bound applies to a floating-point number and to an unsigned integer above the int64
  // maximum alike.
  auto status = DecodeStatus(R"({"daemon_pid":1E20,"restart_count":18446744073709551615})");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->daemon_pid, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(status->restart_count, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace korvanth::worker::daemon
