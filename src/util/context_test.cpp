#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"
#include "util/channel.h"

namespace korvanth::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitDone(SteadyClock::now() + 5ms));
  EXPECT_TRUE(bg.Sleep(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(sibling.Err());
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(parent.Err()->Is(kCanceled));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, unused] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineText) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(WithClock(Context(), clock), 20ms);
  clock.Advance(19ms);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1ms);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(IsContextError(*ctx.Err()));
  cancel();  // cancelling afterwards keeps the first error
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  testing::FakeClock clock;
  const Context base = WithClock(Context(), clock);
  auto [parent, c1] = WithTimeout(base, 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // A waiter on the child wakes when time reaches the parent's deadline.
  std::jthread advancer([&] {
    if (clock.AwaitSleepers(1)) clock.Advance(30ms);
  });
  EXPECT_TRUE(child.WaitDone());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  // An earlier deadline scheduled after a later one fires first.
  auto [late, c3] = WithTimeout(base, 1h);
  auto [early, c4] = WithTimeout(base, 10ms);
  clock.Advance(10ms);
  EXPECT_TRUE(early.Err());
  EXPECT_FALSE(late.Err());
}

// Sleep and WaitDone measure on the context's clock; a clock given below a
// context with a real deadline does not report that deadline but still ends
// with it.
TEST(Context, WithClockMeasuresOnTheGivenClock) {
  testing::FakeClock clock;
  const Context ctx = WithClock(Context(), clock);
  EXPECT_EQ(&ctx.clock(), &clock);
  EXPECT_EQ(&Context().clock(), &RealClock());
  {
    // Only a sleeper on the given clock is seen and woken by moving it; one
    // on the real clock is seen by no one and ends by the cancel instead.
    auto [real, stop] = WithCancel(Context());
    const Context sleeping = WithClock(real, clock);
    const SteadyClock::time_point before = clock.Now();
    std::atomic<bool> advanced{false};
    std::jthread advancer([&, stop = stop] {
      if (clock.AwaitSleepers(1)) {
        advanced = true;
        clock.Advance(1h);
      } else {
        stop();
      }
    });
    EXPECT_TRUE(sleeping.Sleep(1h));
    advancer.join();
    EXPECT_TRUE(advanced);
    EXPECT_EQ(clock.Now() - before, 1h);
  }
  EXPECT_FALSE(ctx.WaitDone(clock.Now()));  // a deadline already come

  auto [real, cancel] = WithTimeout(Context(), 1h);
  const Context below = WithClock(real, clock);
  EXPECT_FALSE(below.Deadline());
  cancel();
  ASSERT_TRUE(below.Err());
  EXPECT_TRUE(below.Err()->Is(kCanceled));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context(), SteadyClock::now() - 1s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  static const ContextKey<int> kNumber;
  static const ContextKey<std::string> kName;
  Context base = Context().WithValue(kNumber, 1);
  Context inner = base.WithValue(kName, std::string("x")).WithValue(kNumber, 2);
  auto [child, cancel] = WithCancel(inner);
  ASSERT_NE(child.Value(kNumber), nullptr);
  EXPECT_EQ(*child.Value(kNumber), 2);
  EXPECT_EQ(*child.Value(kName), "x");
  EXPECT_EQ(*base.Value(kNumber), 1);
  EXPECT_EQ(base.Value(kName), nullptr);

  Context detached = WithoutCancel(child);
  cancel();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_EQ(*detached.Value(kName), "x");
}

TEST(Context, AfterFuncRunsOnceOrNotAtAll) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> runs = 0, stopped_runs = 0;
  WatchToken keep = ctx.AfterFunc([&] { ++runs; });
  WatchToken stop = ctx.AfterFunc([&] { ++stopped_runs; });
  stop.Reset();
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  int late = 0;
  ctx.AfterFunc([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(Context, CancelFromAnotherThreadWakesChannelReceive) {
  auto ch = Channel<int>::Make(1);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> cancelled{false};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled = true;
    cancel();
  });
  // A receive the cancel did not wake would end a minute on, as a time-out.
  auto r = ch->RecvUntil(ctx, SteadyClock::now() + 1min);
  EXPECT_EQ(r.status, RecvStatus::kCanceled);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
}

TEST(Context, DeadlineWakesChannelReceive) {
  auto ch = Channel<int>::Make(1);
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  // A receive the deadline did not wake would end a minute on, as a time-out.
  auto r = ch->RecvUntil(ctx, SteadyClock::now() + 1min);
  EXPECT_EQ(r.status, RecvStatus::kCanceled);
  EXPECT_GE(SteadyClock::now(), *ctx.Deadline());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(Context, ManyShortLivedChildrenOfOneParent) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = WithTimeout(parent, 1h);
    if (i % 2 == 0) c();
  }
  cancel();
  EXPECT_TRUE(parent.Err());
}

}  // namespace
}  // namespace korvanth::util
