/*
 * Drives Worker::Run with scripted connection cycles and a fake clock to test back-off times, log
 * records, the ways out of the loop and the start-up checks. The RunLoopTest fixture runs the
 * worker on its own thread; a test waits for a cycle with NextCycle and then lets the sleep run
 * out with ElapseBackoff, in that order. Outcomes are read from the log records kept by home_ and
 * from the status that Finish returns.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"
#include "util/context.h"
#include "worker/test_util.h"
#include "worker/worker.h"

namespace korvanth::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ScriptedCycle;
using testing::Step;
using testing::TestHome;

// Makes each wait equal to the logged delay.
Duration NoJitter(Duration) { return Duration::zero(); }
// Takes the whole permitted extra, which turns the longest possible wait into an exact number.
Duration FullJitter(Duration limit) { return limit; }

// A worker with the scripted cycle, certificates taken as present, run on a
// thread against the fake clock until the test cancels it or it returns.
class RunLoopTest : public ::testing::Test {
 protected:
  // Can be called again in the same test once Finish has joined the previous thread, as WaysOut
  // does for each of its cases.
  void Start(std::vector<Step> steps, std::function<Duration(Duration)> jitter = NoJitter,
             const config::Config* cfg = nullptr) {
    cycle_ = std::make_shared<ScriptedCycle>(std::move(steps), clock_);
    worker_ =
        New(cfg, "https://127.0.0.1:1",
            {WithConnectionCycle(cycle_), WithCertsCheck([](const std::string&) { return true; }),
             WithBackoffJitter(std::move(jitter)), testing::AsOrdinaryAccount()});
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // Nothing is sent on this channel; closing it is the signal that Run has returned. The result
    // is stored first, so it is complete by then.
    done_ = Channel<int>::Make(1);
    runner_ = std::jthread([this, ctx = WithClock(ctx, clock_), done = done_] {
      result_ = worker_->Run(ctx);
      done->Close();
    });
  }

  // A failed assertion leaves the loop running: stop it so the test ends.
  void TearDown() override {
    // After Finish the thread is no longer joinable, so a test that ended normally is not stopped
    // twice.
    if (runner_.joinable()) (void)Finish();
  }

  // Waits (in real time) for the next cycle; false when none came.
  bool NextCycle(Duration within = seconds(10)) {
    // The deadline uses the real clock because the fake one moves only when a test advances it.
    auto got = cycle_->calls->RecvUntil(
        Context::Background(),
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(within));
    return got.ok();
  }

  // Lets the back-off that follows a cycle run out.
  void ElapseBackoff(Duration d) {
    // The loop must be asleep before time moves. Advancing earlier would let it compute its
    // deadline from the later time and sleep on.
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    clock_.Advance(d);
  }

  Status Finish() {
    // Joining before the read is what makes result_ readable here without a lock.
    cancel_();
    runner_.join();
    return result_;
  }

  bool Returned(Duration within = seconds(10)) {
    // A timeout gives a different status, so only the closed channel counts as returned.
    return done_
               ->RecvUntil(
                   Context::Background(),
                   SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(within))
               .status == RecvStatus::kClosed;
  }

  // The logged delays, in order and without jitter.
  std::vector<std::string> RetryAfters() const {
    std::vector<std::string> out;
    for (const auto& r : home_.Records("worker run loop retry scheduled")) {
      out.push_back(r["retry_after"]);
    }
    return out;
  }

  TestHome home_;
  korvanth::testing::FakeClock clock_;
  std::shared_ptr<ScriptedCycle> cycle_;
  std::unique_ptr<Worker> worker_;
  CancelFunc cancel_;
  std::shared_ptr<Channel<int>> done_;
  Status result_;
  // Declared last and so destroyed first: the thread is joined before the members it uses go away.
  std::jthread runner_;
};

TEST_F(RunLoopTest, BackoffDoublesToFiveMinutesWithAQuarterOfJitter) {
  // One scripted step has to serve all the cycles here, so the script must go on answering after
  // its steps are used up.
  Start({Step{.error = "connect: dial: connection refused"}}, FullJitter);
  // Seconds, doubling from 1 to 256. The next value would be 512, which the cap turns into 300,
  // and it stays there.
  const int delays[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int d : delays) {
    ASSERT_TRUE(NextCycle());
    // The delay plus a full quarter: 1s waits 1.25s and 300s waits 375s.
    const Duration wait = Duration(seconds(d)) * 5 / 4;
    // One nanosecond short of the deadline the loop must still be asleep; the last nanosecond,
    // added below, wakes it. This pins the wait exactly instead of within a margin.
    ElapseBackoff(wait - nanoseconds(1));
    EXPECT_FALSE(NextCycle(milliseconds(20))) << "woke before " << FormatDuration(wait);
    clock_.Advance(nanoseconds(1));
  }
  ASSERT_TRUE(NextCycle());
  Status result = Finish();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kCanceled));
  auto afters = RetryAfters();
  afters.resize(
      std::min<size_t>(afters.size(), std::size(delays)));  // the last cycle races the cancel
  EXPECT_EQ(afters, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s",
                                              "4m16s", "5m0s", "5m0s"}));
}

TEST_F(RunLoopTest, RandomJitterStaysWithinItsLimit) {
  // Zero and negative limits must return before a distribution is built.
  EXPECT_EQ(RandomJitter(Duration::zero()), Duration::zero());
  EXPECT_EQ(RandomJitter(-seconds(1)), Duration::zero());
  bool saw_zero = false, saw_limit = false;
  for (int i = 0; i < 400; ++i) {
    // A limit of 1ns leaves just two possible values, so both ends can be observed. Missing one of
    // them in 400 even draws has a chance of 2 in 2^400.
    const Duration j = RandomJitter(nanoseconds(1));
    ASSERT_TRUE(j == nanoseconds(0) || j == nanoseconds(1)) << j.count();
    saw_zero |= j == nanoseconds(0);
    saw_limit |= j == nanoseconds(1);
  }
  EXPECT_TRUE(saw_zero && saw_limit);
  for (int i = 0; i < 100; ++i) {
    const Duration j = RandomJitter(milliseconds(250));
    ASSERT_GE(j, Duration::zero());
    ASSERT_LE(j, milliseconds(250));
  }
}

TEST_F(RunLoopTest, ConnectedCyclesRestartTheBackoffAndSetTheLogLevel) {
  Start({
      Step{.connected = false, .error = "connect: a"},
      Step{.connected = false, .error = "connect: b"},
      Step{.connected = true, .error = "rotation", .reason = DisconnectReason::kGraceful},
      Step{.connected = false, .error = "connect: c"},
      Step{.connected = true, .error = "stream reset", .reason = DisconnectReason::kTransient},
      Step{.connected = true, .error = "unauthenticated", .reason = DisconnectReason::kFatal},
      Step{.connected = false, .error = "connect: d"},
  });
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(NextCycle());
    // Longer than the longest wait, so a single advance ends the sleep whatever the current delay
    // is.
    ElapseBackoff(kMaxBackoff * 2);
  }
  ASSERT_TRUE(NextCycle());
  ASSERT_FALSE(Finish());

  struct Want {
    std::string level;
    bool connected;
    std::string reason;
  };
  // Connected cycles log INFO when graceful and WARN otherwise. The sixth only has its disconnect
  // classified as fatal; the error itself is not fatal, so the loop goes on to a seventh.
  const Want want[] = {
      {"ERROR", false, "transient"}, {"ERROR", false, "transient"}, {"INFO", true, "graceful"},
      {"ERROR", false, "transient"}, {"WARN", true, "transient"},   {"WARN", true, "fatal"},
      {"ERROR", false, "transient"},
  };
  auto failed = home_.Records("worker run loop failed");
  // At least, because the eighth cycle may log its failure before the cancellation takes effect.
  ASSERT_GE(failed.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(failed[i]["level"], want[i].level) << i;
    EXPECT_EQ(failed[i]["connected"], want[i].connected) << i;
    EXPECT_EQ(failed[i]["disconnect_reason"], want[i].reason) << i;
    EXPECT_EQ(failed[i]["attempt"], static_cast<int>(i) + 1) << i;
    EXPECT_EQ(failed[i]["component"], "worker");
  }
  const auto afters = RetryAfters();
  ASSERT_GE(afters.size(), 7u);
  // Each connected cycle waits 1s whatever came before, and the one after it waits 2s unless it
  // connected too: cycles 3, 5 and 6 are the connected ones.
  EXPECT_EQ(std::vector<std::string>(afters.begin(), afters.begin() + 7),
            (std::vector<std::string>{"1s", "2s", "1s", "2s", "1s", "1s", "2s"}));
}

TEST_F(RunLoopTest, ARepeatedErrorIsLoggedEveryTenthCycleAndWhenItChanges) {
  std::vector<Step> steps(25, Step{.error = "connect: refused"});
  // Index 12 is the thirteenth cycle. The single different text causes two records, one when it
  // appears and one when the old text returns.
  steps[12].error = "connect: timeout";  // attempt 13
  Start(steps);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(NextCycle());
    ElapseBackoff(kMaxBackoff * 2);
  }
  ASSERT_TRUE(NextCycle());
  ASSERT_FALSE(Finish());
  std::vector<int> attempts;
  for (const auto& r : home_.Records("worker run loop failed")) {
    // The loop may start further cycles before it is cancelled; their records are left out.
    if (r["attempt"].get<int>() <= 25) attempts.push_back(r["attempt"]);
  }
  // Attempts 1, 11 and 21 follow 0, 10 and 20 earlier failures, and 13 and 14 are the changes of
  // text. The count by tens is not restarted by a change.
  EXPECT_EQ(attempts, (std::vector<int>{1, 11, 13, 14, 21}));
  // The retry record is not thinned out, so each of the 25 cycles has one.
  EXPECT_GE(home_.Records("worker run loop retry scheduled").size(), 25u);
}

TEST_F(RunLoopTest, WaysOut) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool cancel_in_backoff;
    std::string want_error;  // empty: success
    std::string want_record;
    std::string want_level;
  };
  // Reads cancel_ when called, not when created, so it cancels the run of the current case. Start
  // sets that member before it launches the thread.
  std::function<void()> cancel_now = [this] { cancel_(); };
  const Case cases[] = {
      {"a cycle without error ends the run", {Step{.connected = true}}, false, "", "", ""},
      {"a fatal error ends the run at once",
       {Step{.connected = true, .error = "gRPC address not found", .fatal = true}},
       false,
       "register: gRPC address not found",
       "worker fatal error",
       "ERROR"},
      {"cancelled during the back-off",
       {Step{.error = "connect: refused"}},
       true,
       "context canceled",
       "worker shutting down during backoff",
       "WARN"},
      {"cancelled while a cycle runs",
       {Step{.connected = true, .error = "stream closed", .during = cancel_now}},
       false,
       "context canceled",
       "worker shutting down",
       "WARN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.steps);
    ASSERT_TRUE(NextCycle());
    if (c.cancel_in_backoff) {
      // Waiting for the sleep makes the cancellation arrive during the back-off. Earlier it could
      // be caught by the test after the cycle, which logs a different message.
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      cancel_();
    }
    ASSERT_TRUE(Returned());
    Status result = Finish();
    if (c.want_error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want_error);
      // A cancelled run returns an error too, but one that must not count as fatal.
      EXPECT_EQ(IsFatal(result.error()), c.want_record == "worker fatal error");
    }
    // None of these endings may lead to a second cycle.
    EXPECT_EQ(cycle_->count(), 1u);
    if (c.want_record.empty()) continue;
    auto records = home_.Records(c.want_record);
    ASSERT_FALSE(records.empty());
    // The cases share one set of records, so the latest one belongs to the current case.
    const auto& r = records.back();
    EXPECT_EQ(r["level"], c.want_level);
    EXPECT_EQ(r["component"], "worker");
    if (c.want_record != "worker fatal error") {
      EXPECT_EQ(r["reason"], "context canceled");
      EXPECT_EQ(r["active_tasks"], 0);
      EXPECT_EQ(r["pid"], ::getpid());
      EXPECT_EQ(r["worker_id"], worker_->id());
    } else {
      EXPECT_EQ(r["error"], c.want_error);
    }
  }
}

TEST_F(RunLoopTest, StartUpChecksStopBeforeAnyCycle) {
  // The directory exists but is empty, and the certificate check is not replaced here. Since that
  // check comes last, a case ending in its message has passed the scheduler and executor checks.
  const std::string certs = home_.path() + "/certs";
  ASSERT_TRUE(MkdirAll(certs, 0700));
  config::Config bad_scheduler = config::DefaultConfig();
  bad_scheduler.hpc.default_scheduler = "cobalt";
  // ssh_user without a host to reach has no executor back-end.
  config::Config ssh_user = config::DefaultConfig();
  ssh_user.workdir.mode = "ssh_user";
  auto in_mode = [](std::string_view mode, bool single_user = false) {
    config::Config c = config::DefaultConfig();
    c.workdir.mode = std::string(mode);
    c.worker.single_user_mode = single_user;
    return c;
  };
  const config::Config shared = in_mode(config::kModeLogicalMultiUser);
  const config::Config single = in_mode(config::kModeLogicalMultiUser, true);
  const config::Config current = in_mode(config::kModeCurrentUser);
  const config::Config linux_user = in_mode(config::kModeLinuxUser);
  auto as_root = [](std::string_view mode) {
    return fmt::format(
        "workdir mode \"{}\" runs every user's commands with the worker's own rights, and this "
        "worker runs as root: start the worker as an ordinary account, or use linux_user mode",
        mode);
  };
  const std::string no_certs =
      "no certificates found at " + certs + "; run 'ruvazadozod worker join' first";
  // A null cfg uses the defaults; as root it is refused under logical_multi_user, the default
  // mode.
  struct Case {
    const config::Config* cfg;
    uid_t euid;
    std::string want_prefix;
  };
  const Case cases[] = {
      {nullptr, 1000, no_certs},
      {&bad_scheduler, 1000, "invalid HPC scheduler configuration: hpc.default_scheduler"},
      {&ssh_user, 1000,
       "workdir mode \"ssh_user\" requires an executor backend, but it could not be "
       "initialised (see earlier log lines)"},
      // As root, the modes that run every user's commands as the worker's
      // own account refuse; linux_user gets as far as the certificates.
      {nullptr, 0, as_root("logical_multi_user")},
      {&shared, 0, as_root("logical_multi_user")},
      {&single, 0, as_root("logical_multi_user")},
      {&current, 0, as_root("current_user")},
      {&linux_user, 0, no_certs},
      {&current, 1000, no_certs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    // This step carries no error, so a run that reached it would succeed. The failed status and
    // the count of 0 together show that no cycle was started.
    auto cycle = std::make_shared<ScriptedCycle>(std::vector<Step>{Step{}}, clock_);
    const uid_t euid = c.euid;
    auto w = New(c.cfg, "",
                 {WithCertsDir(certs), WithConnectionCycle(cycle),
                  WithEffectiveUid([euid] { return euid; })});
    Status result = w->Run(Context::Background());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.want_prefix)) << result.error().message();
    // Start-up failures are fatal, which tells the caller that trying again unchanged won't help.
    EXPECT_TRUE(IsFatal(result.error()));
    EXPECT_EQ(cycle->count(), 0u);
  }
}

}  // namespace
}  // namespace korvanth::worker
