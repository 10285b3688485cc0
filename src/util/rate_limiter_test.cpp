#include "util/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"

namespace korvanth::util {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;

TEST(RateLimiterTest, QPMSettings) {
  struct Case {
    int qpm;
    int effective;
    double per_second;
    int burst;
  };
  const Case cases[] = {
      {0, 20, 20 / 60.0, 10}, {60, 60, 1, 30}, {61, 61, 61 / 60.0, 30},
      {1, 1, 1 / 60.0, 1},    {3, 3, 0.05, 1}, {-4, -4, -4 / 60.0, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qpm);
    EXPECT_EQ(EffectiveQPM(c.qpm), c.effective);
    RateLimit limit = RateLimitForQPM(c.qpm);
    EXPECT_DOUBLE_EQ(limit.per_second, c.per_second);
    EXPECT_EQ(limit.burst, c.burst);
  }
}

// Runs limiter.Wait(ctx) while another thread watches the fake clock for a
// sleeper: one seen is recorded in *slept and woken by moving the clock on an
// hour, so a wait that should not have slept fails instead of hanging.
Status WaitNoticingSleep(RateLimiter& limiter, const Context& ctx, FakeClock& clock, bool* slept) {
  std::atomic<bool> returned{false}, seen{false};
  std::jthread watcher([&] {
    while (!returned) {
      if (clock.AwaitSleepers(1, milliseconds(20))) {
        seen = true;
        clock.Advance(std::chrono::hours(1));
      }
    }
  });
  Status st = limiter.Wait(ctx);
  returned = true;
  watcher.join();
  *slept = seen;
  return st;
}

TEST(RateLimiterTest, AQPMOfOneAllowsOneRequestAMinute) {
  FakeClock clock;
  const Context base = WithClock(Context::Background(), clock);
  RateLimiter limiter(RateLimitForQPM(1), clock);
  const SteadyClock::time_point start = clock.Now();
  bool slept = true;
  ASSERT_TRUE(WaitNoticingSleep(limiter, base, clock, &slept));
  EXPECT_FALSE(slept) << "the first request waited";
  EXPECT_FALSE(limiter.Allow());
  // The next token is a minute away: a shorter deadline fails at once.
  auto [ctx, cancel] = WithTimeout(base, std::chrono::seconds(5));
  slept = true;
  Status st = WaitNoticingSleep(limiter, ctx, clock, &slept);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_FALSE(slept) << "the refused request waited";
  EXPECT_EQ(clock.Now(), start);
  // A minute on, the next one is there.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(limiter.Allow());
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
}

TEST(RateLimiterTest, ABurstBelowOneRefusesEveryRequest) {
  RateLimiter limiter(RateLimitForQPM(-4));
  Status st = limiter.Wait(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rate: Wait(n=1) exceeds limiter's burst -2");
  EXPECT_FALSE(limiter.Allow());
}

// Runs limiter.Wait(ctx) while another thread moves the fake clock on by
// `step` each time the waiter sleeps, `steps` times.
Status WaitWhileAdvancing(RateLimiter& limiter, const Context& ctx, FakeClock& clock, Duration step,
                          int steps = 1) {
  std::jthread advancer([&] {
    for (int i = 0; i < steps && clock.AwaitSleepers(1); ++i) clock.Advance(step);
  });
  return limiter.Wait(ctx);
}

TEST(RateLimiterTest, BurstThenRefill) {
  FakeClock clock;
  const Context ctx = WithClock(Context::Background(), clock);
  RateLimiter slow(1, 3, clock);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(slow.Allow()) << i;
  EXPECT_FALSE(slow.Allow());

  RateLimiter limiter(10, 3, clock);                                // a token every 100 ms
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Wait(ctx)) << i;  // the burst, at once
  const SteadyClock::time_point start = clock.Now();
  // The fourth is due 100 ms on: a wait that has seen only 99 ms still sleeps.
  ASSERT_TRUE(WaitWhileAdvancing(limiter, ctx, clock, milliseconds(1), 100));
  EXPECT_EQ(clock.Now() - start, milliseconds(100));
  EXPECT_FALSE(limiter.Allow());

  // Idle time refills up to the burst and no further.
  clock.Advance(std::chrono::seconds(10));
  int allowed = 0;
  while (allowed < 10 && limiter.Allow()) ++allowed;
  EXPECT_EQ(allowed, 3);
}

TEST(RateLimiterTest, AContextThatEndsFirst) {
  FakeClock clock;
  const Context base = WithClock(Context::Background(), clock);
  RateLimiter limiter(0.5, 1, clock);  // the next token in 2 s
  ASSERT_TRUE(limiter.Allow());

  auto [done, cancel_done] = WithCancel(base);
  cancel_done();
  Status st = limiter.Wait(done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");

  auto [ctx, cancel] = WithCancel(base);
  std::jthread canceller([&, cancel = cancel] {
    if (clock.AwaitSleepers(1)) cancel();
  });
  st = limiter.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  canceller.join();

  // The cancelled wait gave its token back: the next one is still due 2 s
  // after the first, not 4 s, so a 2.5 s deadline admits the wait.
  auto [bounded, cancel_bounded] = WithTimeout(base, milliseconds(2500));
  ASSERT_TRUE(WaitWhileAdvancing(limiter, bounded, clock, std::chrono::seconds(2)));
}

TEST(RateLimiterTest, ABucketThatNeverRefillsWaitsForTheContext) {
  FakeClock clock;
  const Context base = WithClock(Context::Background(), clock);
  RateLimiter limiter(0, 1, clock);
  ASSERT_TRUE(limiter.Allow());
  auto [ctx, cancel] = WithTimeout(base, std::chrono::seconds(10));
  Status st = limiter.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rate: Wait(n=1) would exceed context deadline");
  auto [open, cancel_open] = WithCancel(base);
  std::jthread canceller([&, cancel_open = cancel_open] {
    if (clock.AwaitSleepers(1)) cancel_open();
  });
  st = limiter.Wait(open);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_FALSE(limiter.Allow());
}

}  // namespace
}  // namespace korvanth::util
