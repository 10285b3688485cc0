#include "util/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace korvanth::util {
namespace {

using namespace std::chrono_literals;

// A body that runs until its context ends and says so.
auto UntilCanceled(std::atomic<int>& ended) {
  return [&ended](const Context& ctx) {
    ctx.WaitDone();
    ended.fetch_add(1);
  };
}

TEST(ThreadGroup, DestructionCancelsAndJoinsEveryThread) {
  std::atomic<int> ended{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.Start(UntilCanceled(ended)));
    EXPECT_EQ(group.Running(), 3u);
  }
  EXPECT_EQ(ended.load(), 3);
}

// A streaming thread can hold the last reference to the object that owns
// its group; letting go of it destroys the group on that very thread.
TEST(ThreadGroup, AThreadThatDestroysItsOwnGroupIsJoinedElsewhere) {
  struct Owner {
    std::atomic<int> ended{0};
    ThreadGroup group;  // last member
  };
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  {
    auto owner = std::make_shared<Owner>();
    ASSERT_TRUE(owner->group.Start(UntilCanceled(owner->ended)));  // a sibling to cancel
    Owner* raw = owner.get();
    ASSERT_TRUE(
        raw->group.Start([&released, &done, keep = std::move(owner)](const Context&) mutable {
          while (!released.load()) std::this_thread::sleep_for(1ms);
          keep.reset();  // the last reference: ~Owner runs here
          done.store(true);
        }));
  }
  released.store(true);
  for (int i = 0; i < 60000 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}

TEST(ThreadGroup, WaitJoinsWithoutCanceling) {
  ThreadGroup group;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> nested_ran{false};
  ASSERT_TRUE(group.Start([&](const Context& ctx) {
    std::this_thread::sleep_for(30ms);
    saw_cancel = ctx.IsDone();
    // A thread started while Wait runs is waited for too.
    ASSERT_TRUE(group.Start([&](const Context&) {
      std::this_thread::sleep_for(20ms);
      nested_ran = true;
    }));
  }));
  group.Wait();
  EXPECT_FALSE(saw_cancel.load());
  EXPECT_TRUE(nested_ran.load());
  EXPECT_EQ(group.Running(), 0u);
}

TEST(ThreadGroup, ReapFinishedJoinsOnlyFinishedThreads) {
  ThreadGroup group;
  std::atomic<int> ended{0};
  ASSERT_TRUE(group.Start([](const Context&) {}));
  ASSERT_TRUE(group.Start(UntilCanceled(ended)));
  const auto deadline = SteadyClock::now() + 1min;
  while (group.Running() != 1 && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.Running(), 1u);
  group.ReapFinished();  // must not wait for the running one
  EXPECT_EQ(ended.load(), 0);
  group.CancelAndJoin();
  EXPECT_EQ(ended.load(), 1);
  // The group stays usable after a cancel: new threads get fresh contexts.
  std::atomic<bool> fresh{false};
  ASSERT_TRUE(group.Start([&](const Context& ctx) { fresh = !ctx.IsDone(); }));
  group.Wait();
  EXPECT_TRUE(fresh.load());
}

TEST(ThreadGroup, ParentContextReachesThreads) {
  auto [parent, cancel] = WithCancel(Context::Background());
  ThreadGroup group(parent);
  std::atomic<int> ended{0};
  ASSERT_TRUE(group.Start(UntilCanceled(ended)));
  cancel();
  group.Wait();
  EXPECT_EQ(ended.load(), 1);
}

TEST(ThreadGroup, BodyWithItsOwnCancellation) {
  ThreadGroup group;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  ASSERT_TRUE(group.Start(
      [&ended, ctx = ctx] {
        ctx.WaitDone();
        ended = true;
      },
      cancel));
  group.CancelAndJoin();
  EXPECT_TRUE(ended.load());
}

TEST(ThreadGroup, AdoptedThreads) {
  ThreadGroup group;
  // With a finished flag: reaped once it is set.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  group.Adopt(std::jthread([finished] { finished->store(true); }), nullptr, finished);
  const auto deadline = SteadyClock::now() + 5s;
  while (!finished->load() && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  group.ReapFinished();
  EXPECT_EQ(group.Running(), 0u);

  // Without one: counted until joined; the cancel function reaches it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  group.Adopt(std::jthread([&ended, ctx = ctx] {
                ctx.WaitDone();
                ended = true;
              }),
              cancel);
  EXPECT_EQ(group.Running(), 1u);
  group.CancelAndJoin();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(group.Running(), 0u);
}

// A thread being joined by one caller's Wait must still be reachable by
// another caller's Cancel, or both would wait for ever.
TEST(ThreadGroup, CancelReachesThreadsAnotherCallerIsJoining) {
  ThreadGroup group;
  std::atomic<int> ended{0}, by_cancel{0};
  // The thread gives up by itself a minute on, so a cancel that misses it
  // shows as a thread that ended without being cancelled rather than a hang.
  ASSERT_TRUE(group.Start([&](const Context& ctx) {
    if (ctx.WaitDone(SteadyClock::now() + 1min)) by_cancel.fetch_add(1);
    ended.fetch_add(1);
  }));
  std::jthread waiter([&group] { group.Wait(); });
  std::this_thread::sleep_for(20ms);  // let the waiter claim the thread
  group.CancelAndJoin();
  waiter.join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(by_cancel.load(), 1);
}

}  // namespace
}  // namespace korvanth::util
