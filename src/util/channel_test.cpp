/*
 * Exercises the queue first on one thread, for its statuses and the order in which they take
 * precedence, and then with producers and consumers blocking on each other. The last tests cover
 * the waiting helpers that work over channels, contexts and plain flags. Short sleeps give another
 * thread time to block, while the expected results hold whichever thread gets there first.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace korvanth::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedOfferAndDrainAfterClose) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.TrySend("a"), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend("b"), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend("c"), SendStatus::kFull);
  EXPECT_EQ(ch.TryRecv().value, "a");
  ch.Close();
  ch.Close();
  EXPECT_EQ(ch.TrySend("d"), SendStatus::kClosed);
  // "b" was queued before the close, so it still comes out; the closed status appears only once
  // the queue is drained.
  auto r = ch.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "b");
  EXPECT_EQ(ch.Recv().status, RecvStatus::kClosed);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kClosed);
}

TEST(Channel, EmptyOpenQueue) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kEmpty);
  auto start = SteadyClock::now();
  EXPECT_EQ(ch.RecvUntil(Context(), SteadyClock::now() + 20ms).status, RecvStatus::kTimeout);
  EXPECT_GE(SteadyClock::now() - start, 19ms);
}

TEST(Channel, UnboundedNeverFull) {
  Channel<int> ch(Channel<int>::kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.TrySend(i), SendStatus::kOk);
  EXPECT_EQ(ch.size(), 10000u);
}

TEST(Channel, QueuedValueWinsOverEndedContext) {
  Channel<int> ch(1);
  ch.TrySend(7);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A receive looks in the queue before it looks at the context, so the first call gets 7 and only
  // the second reports the cancellation.
  auto r = ch.Recv(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(ch.Recv(ctx).status, RecvStatus::kCanceled);
}

TEST(Channel, BlockedProducerWakesWhenConsumerLeaves) {
  struct Case {
    const char* name;
    bool close;  // else cancel the producer's context
    SendStatus want;
  };
  for (const Case& c :
       {Case{"close", true, SendStatus::kClosed}, Case{"cancel", false, SendStatus::kCanceled}}) {
    auto ch = Channel<int>::Make(1);
    ASSERT_EQ(ch->TrySend(1), SendStatus::kOk);
    auto [ctx, cancel] = WithCancel(Context());
    // Starts as kOk, which neither case expects, so a result that was never stored fails the
    // check.
    std::atomic<SendStatus> got = SendStatus::kOk;
    std::jthread producer([&, ctx = ctx] { got = ch->Send(ctx, 2); });
    // Lets the producer reach its wait on the full queue. Were it later than that, Send would find
    // the channel closed or the context ended and return the same status.
    std::this_thread::sleep_for(20ms);
    if (c.close) {
      ch->Close();
    } else {
      cancel();
    }
    producer.join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Channel, ProducerBlocksUntilRoom) {
  auto ch = Channel<int>::Make(1);
  ch->TrySend(1);
  std::jthread producer([&] { EXPECT_EQ(ch->Send(2), SendStatus::kOk); });
  std::this_thread::sleep_for(10ms);
  // Taking 1 makes room and wakes the producer; the second receive then waits for its 2 if it is
  // not queued yet.
  EXPECT_EQ(*ch->Recv(), 1);
  EXPECT_EQ(*ch->Recv(), 2);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  auto ch = Channel<int>::Make(4);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        // The loop ends when the received result is not ok, here once the queue is closed and
        // drained.
        while (auto r = ch->Recv()) {
          sum += *r;
          ++count;
        }
      });
    }
    {
      // The inner scope joins the producers before the close below; closing earlier would make
      // their remaining sends fail and drop values.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ch->Send(p * kPerProducer + i);
        });
      }
    }
    ch->Close();
  }
  // The producers send 0 to 7999 once each, so the sum must be 8000 * 7999 / 2 = 31996000. Count
  // and sum together show a lost or repeated value.
  constexpr long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(WaitAny, FirstReadySourceInOrder) {
  Channel<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_EQ(WaitAny({&a, &b, &ctx.Done()}, SteadyClock::now() + 10ms), std::nullopt);
  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    b.TrySend(1);
  });
  EXPECT_EQ(WaitAny({&a, &b, &ctx.Done()}), 1u);
  cancel();
  // Index 1 is now the context, as b is not in this list.
  EXPECT_EQ(WaitAny({&a, &ctx.Done()}), 1u);
  a.TrySend(1);
  // All three sources are ready, b because its value was never received, and the lowest index is
  // returned.
  EXPECT_EQ(WaitAny({&a, &b, &ctx.Done()}), 0u);
}

TEST(SpinUntil, ReturnsWhatItSawWithinTheLimit) {
  std::atomic<bool> flag{false};
  auto is_set = [&flag] { return flag.load(); };
  // A limit of zero still looks at the condition once, as the same call with the flag set shows
  // below.
  EXPECT_FALSE(SpinUntil(0ns, is_set));
  EXPECT_FALSE(SpinUntil(200us, is_set));
  flag = true;
  EXPECT_TRUE(SpinUntil(0ns, is_set));
  flag = false;
  if (!SpinningHelps()) GTEST_SKIP() << "one CPU: spinning gives up at once";
  const auto start = SteadyClock::now();
  EXPECT_FALSE(SpinUntil(200us, is_set));
  EXPECT_GE(SteadyClock::now() - start, 200us);
  std::jthread setter([&flag] { flag = true; });
  EXPECT_TRUE(SpinUntil(10s, is_set));
}

}  // namespace
}  // namespace korvanth::util
