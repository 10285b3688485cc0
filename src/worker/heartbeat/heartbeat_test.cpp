/*
 * Tests the beat schedule, the log records and the building of statistics reports. The loop tests
 * run HeartbeatLoop on its own thread against a fake clock: the test waits until the loop sleeps,
 * advances the clock and then waits for the message to reach a recording sender. The daemon tests
 * serve a fixed snapshot over a real control socket in a temporary directory and check what comes
 * back through FetchDaemonStats. Report merging is tested directly, without a thread or a socket.
 */
#include "worker/heartbeat/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/fd_capture.h"
#include "tests/support/log_records.h"
#include "tests/support/temp_dir.h"
#include "worker/daemon/socket.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::heartbeat {
namespace {

using namespace std::chrono_literals;
using korvanth::testing::FakeClock;
using korvanth::testing::FdCapture;
using korvanth::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The Control route's end: every heartbeat handed to it, failing while told.
class Sent {
 public:
  // The returned function holds `this`, so the Sent must outlive the loop that calls it. A beat is
  // recorded before the failure is decided, so Await and Beats also count failed sends.
  OutboundSender Sender() {
    return [this](v1::WorkerMessage m) -> Status {
      std::lock_guard lock(mu_);
      beats_.push_back(m.heartbeat());
      changed_.notify_all();
      if (failing_) return Fail("control stream disconnected");
      return {};
    };
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  // The limit is real time, not the fake clock's: a loop that never sends makes this return false
  // instead of hanging the test.
  bool Await(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return beats_.size() >= n; });
  }
  std::vector<v1::Heartbeat> Beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool failing_ = false;
  std::vector<v1::Heartbeat> beats_;
};

const Time kStart = Time::FromCivilUTC(2026, 9, 2, 20, 0, 0);

// One task without and one with a cancellation, so both shapes of the details are covered. The
// durations are set by hand: 90s is expected as "1m30s" and 2500ms as "2.5s".
std::vector<platform::ActiveTask> LiveTasks() {
  return {{"t1", "r1", "u1", kStart, 90s, std::nullopt},
          {"t2", "r2", "u2", kStart, 2500ms, kStart.Add(2s)}};
}

// Runs a heartbeat loop on a fake clock and moves it beat by beat.
class LoopTest : public ::testing::Test {
 protected:
  void Start() {
    auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock_));
    cancel_ = cancel;
    // The lambda takes its own copy of the context, since the local one is gone once Start
    // returns.
    loop_ = std::jthread([this, ctx = ctx] { HeartbeatLoop(ctx, sources_); });
  }
  // Lets beat `n` (1-based) fall due and waits until it is handed on.
  void Beat(size_t n) {
    // The loop must be asleep before the clock moves. It sets its first tick to now plus 30 s, so
    // if the clock were advanced before that, the tick would fall due at 60 s and Await would time
    // out.
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    clock_.Advance(kHeartbeatInterval);
    ASSERT_TRUE(sent_.Await(n));
  }
  void Stop() {
    // Cancel comes before join, or the join would wait forever. Stop may run twice, from the test
    // and from the destructor; the second time there is no thread left to join. `cancel_` is empty
    // if Start never ran.
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }
  // Needed when a failed assertion leaves a test early: HeartbeatLoop does not watch the jthread's
  // stop token, so the thread's own destructor would join a loop that nobody has cancelled.
  ~LoopTest() override { Stop(); }

  TempDir dir_;
  FakeClock clock_;
  Sent sent_;
  // Declared after `dir_` and `sent_`, which its initialiser uses. The scheduler's 2 running tasks
  // match the two of LiveTasks, so by default no mismatch is logged.
  Sources sources_{.scheduler =
                       [] {
                         return SchedulerCounts{2, 3};
                       },
                   .active_tasks = LiveTasks,
                   .last_event_ack_ms = nullptr,
                   .daemon_socket_path = dir_ / "no-daemon.sock",
                   .send = sent_.Sender()};
  CancelFunc cancel_;
  std::jthread loop_;
};

TEST_F(LoopTest, ConnectionOf29SecondsSendsNoHeartbeat) {
  Start();
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  // One second short of the first tick, so the loop is cancelled while still in its first wait.
  clock_.Advance(29s);
  Stop();
  EXPECT_THAT(sent_.Beats(), IsEmpty());
}

TEST_F(LoopTest, FirstAndEveryFifthBeatCarryStats) {
  Start();
  for (size_t n = 1; n <= 10; ++n) Beat(n);
  Stop();
  const auto beats = sent_.Beats();
  ASSERT_EQ(beats.size(), 10u);
  for (size_t i = 0; i < beats.size(); ++i) {
    // The beat numbers are written out rather than taken from BeatCarriesStats, so a wrong
    // schedule there cannot hide itself here.
    const bool want = i + 1 == 1 || i + 1 == 5 || i + 1 == 10;
    EXPECT_EQ(beats[i].has_stats(), want) << "beat " << i + 1;
    EXPECT_EQ(beats[i].active_tasks(), 2) << "beat " << i + 1;
    EXPECT_GT(beats[i].timestamp_ms(), 0);
  }
  // Without a daemon socket: zero counters, no tools or events, live tasks.
  const v1::WorkerStatsReport& stats = beats[0].stats();
  EXPECT_EQ(stats.uptime_seconds(), 0);
  EXPECT_EQ(stats.tasks_total(), 0);
  EXPECT_EQ(stats.restart_count(), 0);
  EXPECT_THAT(stats.tools(), IsEmpty());
  EXPECT_THAT(stats.recent_events(), IsEmpty());
  ASSERT_EQ(stats.active_tasks_size(), 2);
  EXPECT_EQ(stats.active_tasks(0).task_id(), "t1");
  EXPECT_EQ(stats.active_tasks(0).duration(), "1m30s");
  EXPECT_EQ(stats.active_tasks(0).cancel_requested_at(), "");
  EXPECT_EQ(stats.active_tasks(1).cancel_requested_at(), "2026-09-02T20:00:02Z");
}

TEST(BeatCarriesStatsTest, Schedule) {
  std::vector<int64_t> with;
  for (int64_t counter = 0; counter < 15; ++counter) {
    // Stores the beat's number, which is the counter plus one.
    if (BeatCarriesStats(counter)) with.push_back(counter + 1);
  }
  EXPECT_THAT(with, ElementsAre(1, 5, 10, 15));
}

std::vector<nlohmann::json> Records(const std::string& out, std::string_view message) {
  return korvanth::testing::LogRecordsNamed(out, message);
}

TEST_F(LoopTest, RecordsOfBeatsFailuresAndAccountingMismatch) {
  // Capturing starts before the loop does and is read after Stop has joined it, so no record is
  // missed.
  FdCapture out;
  Start();
  sent_.SetFailing(true);
  Beat(1);
  Beat(2);
  ASSERT_TRUE(clock_.AwaitSleepers(1));  // the second beat has been logged
  sent_.SetFailing(false);
  Beat(3);
  // Await returns from within the send, before the loop has logged the outcome. Once the loop
  // sleeps again, the record is written.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  Stop();
  const std::string log = out.Finish();

  auto failures = Records(log, "failed to send heartbeat");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["level"], "WARN");
  EXPECT_EQ(failures[0]["component"], "worker");
  EXPECT_EQ(failures[0]["error"], "control stream disconnected");
  EXPECT_EQ(failures[0]["consecutive_failures"], 1);
  // The streak grows from 1 to 2 because no beat succeeded in between.
  EXPECT_EQ(failures[1]["consecutive_failures"], 2);

  auto beats = Records(log, "worker heartbeat");
  // Only beat 3 succeeded, and a failed beat writes the warning in place of this record.
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["level"], "INFO");
  EXPECT_EQ(beats[0]["component"], "worker");
  EXPECT_EQ(beats[0]["active_tasks"], 2);
  EXPECT_EQ(beats[0]["available_slots"], 3);
  EXPECT_EQ(beats[0]["active_task_details"], nlohmann::json::parse(R"([
              {"task_id":"t1","run_id":"r1","user_id":"u1","started_at":"2026-09-02T20:00:00Z",
               "duration":"1m30s"},
              {"task_id":"t2","run_id":"r2","user_id":"u2","started_at":"2026-09-02T20:00:00Z",
               "duration":"2.5s","cancel_requested_at":"2026-09-02T20:00:02Z"}])"));

  // Two running per the scheduler, two in the table: no mismatch.
  EXPECT_THAT(Records(log, "worker task accounting mismatch"), IsEmpty());
}

TEST_F(LoopTest, AccountingMismatchIsReportedAndTheSchedulerCountSent) {
  // Replaced before Start, because the loop thread reads `sources_` without a lock.
  sources_.active_tasks = [] { return std::vector<platform::ActiveTask>{LiveTasks()[0]}; };
  FdCapture out;
  Start();
  Beat(1);
  Beat(2);
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  Stop();
  auto mismatches = Records(out.Finish(), "worker task accounting mismatch");
  ASSERT_EQ(mismatches.size(), 2u);
  EXPECT_EQ(mismatches[0]["level"], "ERROR");
  EXPECT_EQ(mismatches[0]["scheduler_active_tasks"], 2);
  EXPECT_EQ(mismatches[0]["tracked_active_tasks"], 1);
  EXPECT_EQ(mismatches[0]["active_task_details"].size(), 1u);
  // The second beat still carries the scheduler's 2, not the 1 task tracked in the table.
  EXPECT_EQ(sent_.Beats()[1].active_tasks(), 2);
}

// A daemon control socket served by the daemon's own server.
class FixedStats final : public daemon::ControlApi {
 public:
  explicit FixedStats(daemon::StatsSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  // The other calls do nothing, since a fetch asks only for statistics.
  daemon::StatusResponse GetStatus() override { return {}; }
  Status RestartWorker() override { return {}; }
  void Stop() override {}
  daemon::StatsSnapshot Stats() override { return snapshot_; }

 private:
  daemon::StatsSnapshot snapshot_;
};

constexpr int64_t kFirstEventMs = 1'780'000'000'000;

daemon::StatsSnapshot SnapshotWith25Events() {
  daemon::StatsSnapshot s;
  // The counters and the restart count all differ, so a value copied into the wrong field of the
  // report shows up.
  s.uptime_seconds = 3600;
  s.daemon.restart_count = 2;
  s.counters.tasks_total = 7;
  s.counters.task_failures = 1;
  s.counters.heartbeat_failures = 3;
  s.counters.connections_total = 4;
  s.counters.connection_failures = 5;
  s.tools["bash"] = {.total_calls = 10,
                     .error_count = 2,
                     .avg_ms = 12.5,
                     .min_ms = 3,
                     .max_ms = 40,
                     .success_rate = 0.8};
  // Event i lies i seconds after kFirstEventMs, and its number is in its text, so the tests can
  // tell which events were kept.
  for (int i = 1; i <= 25; ++i) {
    s.events.push_back({Time::FromUnixMilli(kFirstEventMs + i * 1000), "task_failure",
                        "event " + std::to_string(i)});
  }
  return s;
}

std::vector<std::string> EventMessages(const v1::WorkerStatsReport& report) {
  std::vector<std::string> out;
  for (const auto& e : report.recent_events()) out.push_back(e.message());
  return out;
}

TEST(FetchDaemonStatsTest, ReadsTheDaemonsSocket) {
  TempDir dir;
  const std::string socket = dir / "d.sock";
  FixedStats api(SnapshotWith25Events());
  // Opened before the server thread starts, so the fetch does not depend on how soon that thread
  // runs.
  auto listener = daemon::ListenSocket(socket);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The lambda is mutable because it moves the listener on to the server. `api` and `socket` are
  // held by reference; both are declared earlier, so they outlive the thread.
  std::jthread server([&, ctx = ctx, fd = std::move(*listener)]() mutable {
    (void)daemon::ServeSocket(ctx, std::move(fd), api, socket);
  });

  auto all = FetchDaemonStats(socket, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->uptime_seconds(), 3600);
  EXPECT_EQ(all->restart_count(), 2);
  EXPECT_EQ(all->tasks_total(), 7);
  EXPECT_EQ(all->task_failures(), 1);
  EXPECT_EQ(all->heartbeat_failures(), 3);
  EXPECT_EQ(all->connections_total(), 4);
  EXPECT_EQ(all->connection_failures(), 5);
  ASSERT_EQ(all->tools_size(), 1);
  EXPECT_EQ(all->tools(0).tool_name(), "bash");
  EXPECT_EQ(all->tools(0).call_count_1h(), 10);
  EXPECT_EQ(all->tools(0).error_count_1h(), 2);
  EXPECT_DOUBLE_EQ(all->tools(0).avg_duration_ms(), 12.5);
  EXPECT_EQ(all->tools(0).min_duration_ms(), 3);
  EXPECT_EQ(all->tools(0).max_duration_ms(), 40);
  // Of 25 events the last 20, in the daemon's order.
  const auto messages = EventMessages(*all);
  ASSERT_EQ(messages.size(), 20u);
  // With 25 fresh events the first 5 are skipped, which leaves events 6 to 25.
  EXPECT_EQ(messages.front(), "event 6");
  EXPECT_EQ(messages.back(), "event 25");
  EXPECT_EQ(all->recent_events(0).timestamp_ms(), kFirstEventMs + 6000);
  EXPECT_EQ(all->recent_events(0).type(), "task_failure");
  EXPECT_THAT(all->active_tasks(), IsEmpty());

  // An event at exactly the acknowledged instant is left out.
  auto after = FetchDaemonStats(socket, kFirstEventMs + 20 * 1000);
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(EventMessages(*after),
              ElementsAre("event 21", "event 22", "event 23", "event 24", "event 25"));

  // Ends the server's context before the jthread's destructor joins the thread.
  cancel();
}

TEST(FetchDaemonStatsTest, NoSocketOrNoServerGivesNone) {
  TempDir dir;
  // Here the check for the file already gives none, and the client is never tried.
  EXPECT_FALSE(FetchDaemonStats(dir / "absent.sock", 0).has_value());
  // A file in its place that nobody serves.
  std::ofstream(dir / "dead.sock") << "";
  // This path exists, so the check passes and it is the client's failed request that gives none.
  EXPECT_FALSE(FetchDaemonStats(dir / "dead.sock", 0).has_value());
}

TEST(WithLiveActiveTaskStatsTest, ReplacesActiveTasksAndSkipsAnonymousOnes) {
  v1::WorkerStatsReport report;
  report.set_tasks_total(9);
  // Must be gone from the result, while the total of 9 set above must survive.
  report.add_active_tasks()->set_task_id("stale");
  std::vector<platform::ActiveTask> tasks = LiveTasks();
  // Put between the two named tasks to show that skipping it keeps the order of the rest. The task
  // added last has a run id only, which is enough to be kept.
  tasks.insert(tasks.begin() + 1, platform::ActiveTask{"", "", "u", kStart, 1s, std::nullopt});
  tasks.push_back({"", "r3", "u3", kStart, 0s, std::nullopt});
  auto out = WithLiveActiveTaskStats(report, tasks);
  EXPECT_EQ(out.tasks_total(), 9);
  std::vector<std::string> ids;
  for (const auto& t : out.active_tasks()) ids.push_back(t.task_id() + "/" + t.run_id());
  EXPECT_THAT(ids, ElementsAre("t1/r1", "t2/r2", "/r3"));
  EXPECT_THAT(WithLiveActiveTaskStats(std::nullopt, {}).active_tasks(), IsEmpty());
}

}  // namespace
}  // namespace korvanth::worker::heartbeat
