#include "util/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvanth {
namespace {

using std::chrono::milliseconds;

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

TEST(RateLimiterTest, AQPMOfOneAllowsOneRequestAMinute) {
  RateLimiter limiter(RateLimitForQPM(1));
  SteadyClock::time_point start = SteadyClock::now();
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  EXPECT_LT(SteadyClock::now() - start, milliseconds(500));
  EXPECT_FALSE(limiter.Allow());
  // The next token is a minute away: a shorter deadline fails at once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  start = SteadyClock::now();
  Status st = limiter.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_LT(SteadyClock::now() - start, milliseconds(1000));
}

TEST(RateLimiterTest, ABurstBelowOneRefusesEveryRequest) {
  RateLimiter limiter(RateLimitForQPM(-4));
  Status st = limiter.Wait(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rate: Wait(n=1) exceeds limiter's burst -2");
  EXPECT_FALSE(limiter.Allow());
}

TEST(RateLimiterTest, BurstThenRefill) {
  RateLimiter slow(1, 3);  // a token a second: none comes back during the test
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(slow.Allow()) << i;
  EXPECT_FALSE(slow.Allow());

  SteadyClock::time_point start = SteadyClock::now();
  RateLimiter limiter(10, 3);  // a token every 100 ms
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Wait(Context::Background()));
  Duration waited = SteadyClock::now() - start;
  EXPECT_GE(waited, milliseconds(200));  // three at once, then two 100 ms apart
  EXPECT_LT(waited, milliseconds(2000));

  // Idle time refills up to the burst and no further.
  std::this_thread::sleep_for(milliseconds(500));
  int allowed = 0;
  while (allowed < 10 && limiter.Allow()) ++allowed;
  EXPECT_EQ(allowed, 3);
}

TEST(RateLimiterTest, AContextThatEndsFirst) {
  RateLimiter limiter(0.5, 1);  // the next token in 2 s
  ASSERT_TRUE(limiter.Allow());

  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  Status st = limiter.Wait(done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");

  auto [ctx, cancel] = WithCancel(Context::Background());
  SteadyClock::time_point start = SteadyClock::now();
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  st = limiter.Wait(ctx);
  Duration waited = SteadyClock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, milliseconds(1000));

  // The cancelled wait gave its token back: the next one is still due about
  // 2 s after the first, not 4 s.
  auto [bounded, cancel_bounded] = WithTimeout(Context::Background(), milliseconds(2500));
  std::jthread stopper([&, cancel_bounded = cancel_bounded] {
    // Ends the wait early once it has been admitted; a refused wait returns at once.
    std::this_thread::sleep_for(milliseconds(100));
    cancel_bounded();
  });
  st = limiter.Wait(bounded);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

TEST(RateLimiterTest, ABucketThatNeverRefillsWaitsForTheContext) {
  RateLimiter limiter(0, 1);
  ASSERT_TRUE(limiter.Allow());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Status st = limiter.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rate: Wait(n=1) would exceed context deadline");
  auto [open, cancel_open] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel_open = cancel_open] {
    std::this_thread::sleep_for(milliseconds(30));
    cancel_open();
  });
  st = limiter.Wait(open);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_FALSE(limiter.Allow());
}

}  // namespace
}  // namespace korvanth
