/*
 * Exercises the stream between one producer and one consumer: the order of deltas, error and end,
 * the release of a producer whose reader has left, waiting with a context or deadline, and joining
 * the text. Some tests fill the stream before reading it on the same thread, which works only
 * while the deltas fit the queue. The others run a producer or a canceller on a std::jthread,
 * which is joined when the test's scope ends.
 */
#include "core/providers/response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvanth::core::providers {
namespace {

using namespace std::chrono_literals;
using Kind = StreamItem::Kind;

Delta Text(std::string s) { return Delta{.content = std::move(s)}; }

// Everything Recv hands out until the stream ends, as "d:<text>", "e:<error>"
// and "end".
std::vector<std::string> Drain(Response& r) {
  std::vector<std::string> seen;
  for (;;) {
    // The default context and the missing deadline leave delta, error and end as the outcomes
    // here, so the last branch stands for the end. The loop relies on the producer having closed
    // the stream or sent an error.
    StreamItem item = r.Recv(Context());
    if (item.kind == Kind::kDelta) {
      seen.push_back("d:" + item.delta.content);
    } else if (item.kind == Kind::kError) {
      seen.push_back("e:" + item.error->message());
    } else {
      seen.push_back("end");
      return seen;
    }
  }
}

TEST(Response, ReadingOrder) {
  struct Case {
    const char* name;
    std::function<void(Response&)> produce;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"deltas then end",
       [](Response& r) {
         r.Send(Context(), Text("a"));
         r.Send(Context(), Text("b"));
         r.Close();
       },
       {"d:a", "d:b", "end"}},
      {"error before the end of deltas, held-back delta after it is not seen",
       [](Response& r) {
         r.Send(Context(), Text("a"));
         r.Send(Context(), Text("b"));
         r.SendError(Error("boom"));
         // The error's position is 2, so after "a" and "b" the reader takes the error next. Taking
         // it stops the stream, and this third delta is never handed out.
         r.Send(Context(), Text("held back"));
         r.Close();
       },
       {"d:a", "d:b", "e:boom", "end"}},
      {"only the first error counts",
       [](Response& r) {
         // With nothing sent before it, the error's position is 0 and it is the first item read.
         // The second call returns early because an error was already recorded.
         r.SendError(Error("first"));
         r.SendError(Error("second"));
         r.Close();
       },
       {"e:first", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Produced in full before the consumer starts, so nothing depends on timing.
    Response r;
    // No one reads yet, so a case may queue at most kDeltaCapacity (5) deltas; a sixth Send would
    // wait forever.
    c.produce(r);
    EXPECT_EQ(Drain(r), c.want);
  }
}

TEST(Response, ConcurrentStreamKeepsOrderAndTokensAfterClose) {
  auto r = NewCommonResponse();
  std::jthread producer([r] {
    // 200 deltas against a queue of 5 make the producer wait for the reader again and again, so
    // this covers handover under back pressure.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(r->Send(Context(), Text(std::to_string(i))));
    // Set before Close, so that a reader who has seen the end finds the final counts.
    r->SetTokens({.completion_tokens = 7, .prompt_tokens = 11, .total_tokens = 18});
    r->Close();
  });
  std::vector<std::string> seen = Drain(*r);
  ASSERT_EQ(seen.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], "d:" + std::to_string(i));
  EXPECT_EQ(seen.back(), "end");
  EXPECT_EQ(r->Tokens(), (Tokens{.completion_tokens = 7, .prompt_tokens = 11, .total_tokens = 18}));
}

TEST(Response, ProducerDoesNotOutliveAGoneConsumer) {
  struct Case {
    const char* name;
    // Reads what the consumer reads, then leaves.
    std::function<void(Response&, const CancelFunc&)> consume;
  };
  // Three ways to leave, each releasing the producer differently: taking the error stops the
  // stream from inside Recv, Stop closes the queues directly, and cancelling ends the context that
  // Send waits with.
  const Case cases[] = {
      {"consumer stops at the error",
       [](Response& r, const CancelFunc&) {
         while (r.Recv(Context()).kind == Kind::kDelta) {
         }
       }},
      {"consumer calls Stop", [](Response& r, const CancelFunc&) { r.Stop(); }},
      {"consumer cancels the producer's context",
       [](Response&, const CancelFunc& cancel) { cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewCommonResponse();
    auto [ctx, cancel] = WithCancel(Context());
    Channel<bool> finished(1);
    // The thread uses `finished` by reference. It is declared after the channel, so it is joined
    // before the channel is destroyed.
    std::jthread producer([&, r, ctx = ctx] {
      r->SendError(Error("rate limited"));
      // Held-back deltas, more than the queue holds.
      for (int i = 0; i < 3 * static_cast<int>(Response::kDeltaCapacity); ++i) {
        // The result is ignored on purpose: 15 sends go to a queue of 5, and once the consumer has
        // left they must return instead of waiting for room.
        r->Send(ctx, Text("late"));
      }
      r->Close();
      finished.TrySend(true);
    });
    c.consume(*r, cancel);
    // The limit turns a blocked producer into a failed expectation instead of a hanging test.
    bool ended = finished.RecvUntil(Context(), SteadyClock::now() + 10s).ok();
    EXPECT_TRUE(ended) << "producer still blocked";
    // Closing the queue wakes a waiting Send; without it the join at the end of the scope would
    // never return.
    if (!ended) r->Close();  // release it so the test can end
  }
}

TEST(Response, RecvWaitsForContextAndDeadline) {
  Response r;
  auto start = SteadyClock::now();
  EXPECT_EQ(r.Recv(Context(), SteadyClock::now() + 20ms).kind, Kind::kTimeout);
  // Leaves one millisecond of slack below the 20 ms deadline.
  EXPECT_GE(SteadyClock::now() - start, 19ms);

  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // No deadline is given and nothing is queued, so only the cancellation from the other thread can
  // end this wait.
  StreamItem item = r.Recv(ctx);
  EXPECT_EQ(item.kind, Kind::kCanceled);
  ASSERT_TRUE(item.error.has_value());
  EXPECT_EQ(item.error->message(), "context canceled");

  // An ended context wins over a queued delta, which stays for a later read.
  r.Send(Context(), Text("x"));
  EXPECT_EQ(r.Recv(ctx).kind, Kind::kCanceled);
  EXPECT_EQ(r.Recv(Context()).delta.content, "x");
}

TEST(CollectStreamingText, Cases) {
  EXPECT_EQ(CollectStreamingText(nullptr).text, "");
  EXPECT_FALSE(CollectStreamingText(nullptr).error.has_value());

  Response ok;
  ok.Send(Context(), Text("Hello, "));
  // Only `content` is joined, so a delta that carries just reasoning adds nothing to the text.
  ok.Send(Context(), Delta{.reasoning = "ignored"});
  ok.Send(Context(), Text("world"));
  ok.Close();
  CollectedText got = CollectStreamingText(&ok);
  EXPECT_EQ(got.text, "Hello, world");
  EXPECT_FALSE(got.error.has_value());

  Response failed;
  failed.Send(Context(), Text("a"));
  failed.Send(Context(), Text("b"));
  failed.SendError(Error("overloaded"));
  failed.Close();
  got = CollectStreamingText(&failed);
  EXPECT_EQ(got.text, "ab");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "overloaded");
}

}  // namespace
}  // namespace korvanth::core::providers
