/*
 * Exercises reading a response, tearing it down while a producer is still running, the idle
 * time-out error and the assembly of the system prompt. The reading tests use one thread: they
 * fill the queues first and read afterwards, which works only while the deltas fit the queue's
 * capacity. The two teardown tests run a real producer that blocks on a full queue, destroy the
 * response by leaving an inner scope, and check afterwards what the producer had recorded.
 */
#include "core/agents/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/prompts.h"

namespace korvanth::core::agents {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ReadAllContentTest, ReadsUntilTheEndOrTheFirstError) {
  struct Case {
    const char* name;
    std::vector<types::Delta> deltas;
    std::optional<std::string> error;
    bool close;
    std::string text;
  };
  // Each row needs an error or a close: ReadAllContent is called with a background context and no
  // deadline, so a row with neither would never return.
  const Case cases[] = {
      {"two pieces then an error",
       {{.content = "ab"}, {.content = "cd"}},
       "provider down",
       true,
       "abcd"},
      {"reasoning is left out", {{.content = "a"}, {.reasoning = "hmm"}}, std::nullopt, true, "a"},
      {"error with the queues left open", {}, "hook failed", false, ""},
      {"nothing at all", {}, std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    Response response;
    // No row sends more than two deltas. With a capacity of five and no reader yet, a sixth send
    // would wait forever on the background context.
    for (const auto& d : c.deltas) ASSERT_TRUE(response.SendDelta(Context::Background(), d));
    if (c.error) response.Fail(Error(*c.error));
    if (c.close) response.Close();
    ContentResult all = ReadAllContent(Context::Background(), response);
    EXPECT_EQ(all.text, c.text) << c.name;
    EXPECT_EQ(all.error ? all.error->message() : "", c.error.value_or("")) << c.name;
  }
}

TEST(ReadAllContentTest, StopsWhenTheContextEnds) {
  Response response;
  ASSERT_TRUE(response.SendDelta(Context::Background(), {.content = "so far"}));
  // The queues stay open and no error is sent, so the 50 ms limit is the only thing that can end
  // this read.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ContentResult all = ReadAllContent(ctx, response);
  EXPECT_EQ(all.text, "so far");
  ASSERT_TRUE(all.error.has_value());
  EXPECT_EQ(all.error->message(), "context deadline exceeded");
}

TEST(ResponseTest, RecvHandsOutDeltasThenTheEnd) {
  using Kind = StreamItem::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> error;
    bool close;
    std::vector<Kind> kinds;  // after the one delta
  };
  // The second kind in each row checks what sticks. After "hook failed" the queues are still open,
  // yet the next call gives kEnd, because Recv remembers that the answer ended. A time-out is not
  // remembered, so the open row reports kTimeout twice.
  const Case cases[] = {
      {"error then close", "provider down", true, {Kind::kError, Kind::kEnd}},
      {"error, queues left open", "hook failed", false, {Kind::kError, Kind::kEnd}},
      {"closed without error", std::nullopt, true, {Kind::kEnd, Kind::kEnd}},
      {"still open, nothing more", std::nullopt, false, {Kind::kTimeout, Kind::kTimeout}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    ASSERT_TRUE(response.SendDelta(Context::Background(), {.content = "a"}));
    if (c.error) response.Fail(Error(*c.error));
    if (c.close) response.Close();
    StreamItem first = response.Recv(Context::Background());
    ASSERT_EQ(first.kind, Kind::kDelta);
    EXPECT_EQ(first.delta.content, "a");
    for (Kind want : c.kinds) {
      // The deadline is what lets the row with open queues return at all; the other rows answer
      // without reaching it.
      StreamItem item = response.Recv(Context::Background(), SteadyClock::now() + 20ms);
      EXPECT_EQ(item.kind, want);
      if (want == Kind::kError) {
        EXPECT_EQ(item.error->message(), *c.error);
      }
    }
  }
  // An ended context is reported, with its error, once nothing is queued.
  Response open;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  StreamItem item = open.Recv(ctx);
  EXPECT_EQ(item.kind, Kind::kCanceled);
  EXPECT_EQ(item.error->message(), "context canceled");
}

TEST(ResponseTest, DestroyingItCancelsAndJoinsTheProducer) {
  // Declared outside the inner scope because the producer writes it while the response is being
  // destroyed.
  std::atomic<bool> ended{false};
  {
    Response response;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto queues = response.queues();
    // Holds its own reference to the queues. Nobody reads, so five sends succeed and the sixth
    // waits until the context is cancelled and SendDelta returns false.
    std::jthread producer([ctx, queues, &ended] {
      // Fills the queue and then waits for a reader that never comes.
      while (queues->SendDelta(ctx, {.content = "x"})) {
      }
      ended = true;
    });
    response.Adopt(std::move(producer), cancel);
  }
  // Reliable without further waiting, since the destructor joined the thread that sets it.
  EXPECT_TRUE(ended);
}

// A producer on a thread the response does not own (a loop thread an agent
// reuses): destroying the response cancels it, waits until it is done and
// only then lets go of what it kept alive for it; the thread itself goes on.
TEST(ResponseTest, DestroyingItWaitsForAProducerOnAThreadItDoesNotOwn) {
  std::atomic<bool> ended{false};
  std::atomic<bool> kept_until_done{false};
  auto kept = std::make_shared<int>(7);
  // Watches the object without owning it, so it can tell when the response lets go.
  const std::weak_ptr<int> watch = kept;
  // Holds the thread open after Finish, so the response must return on the ProducerDone signal and
  // not on the thread's end.
  std::binary_semaphore leave(0);
  // Declared after the flags and the semaphore it uses, so it is destroyed, and thereby joined,
  // before them.
  std::jthread reused;
  {
    Response response;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = std::make_shared<ProducerDone>();
    reused = std::jthread(
        [ctx, queues = response.queues(), done, watch, &ended, &kept_until_done, &leave] {
          while (queues->SendDelta(ctx, {.content = "x"})) {
          }
          ended = true;
          // Sampled before Finish, while the response must still be waiting; an early release of
          // the kept object would show here as false.
          kept_until_done = !watch.expired();
          done->Finish();
          (void)leave.try_acquire_for(5s);
        });
    // Moving kept in leaves the response as sole owner, which is what makes the expired check
    // after the scope meaningful.
    response.Adopt(done, cancel, std::move(kept));
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(kept_until_done);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(reused.joinable());
  // Lets the thread leave now, so the join at the end of the test does not sit out the five-second
  // limit.
  leave.release();
}

TEST(StreamIdleTimeoutErrorTest, MessageAndDetectionThroughWrapping) {
  Error err = NewStreamIdleTimeoutError(100ms, 3);
  EXPECT_EQ(err.message(),
            "stream idle timeout: no data for 100ms (3 messages received before timeout)");
  EXPECT_EQ(NewStreamIdleTimeoutError(std::chrono::seconds(180), 0).message(),
            "stream idle timeout: no data for 3m0s (0 messages received before timeout)");
  EXPECT_TRUE(IsStreamIdleTimeout(Error::Wrap("turn", err)));
  // Similar text alone is not enough: detection looks for the typed detail, which this plain error
  // lacks.
  EXPECT_FALSE(IsStreamIdleTimeout(Error("stream idle timeout: no data")));
}

TEST(BuildSystemPromptTest, AssemblesTheBuiltInTexts) {
  EXPECT_EQ(BuildSystemPrompt(""),
            std::string(DomainBoundaryText()) + "\n\n" + std::string(IdentityText()));
  // A custom prompt takes the place of the identity text, and the capability text is added after
  // it. The default needs no such addition because the identity text already ends with it, as
  // checked next.
  EXPECT_EQ(BuildSystemPrompt("Review commands."), std::string(DomainBoundaryText()) +
                                                       "\n\nReview commands.\n\n" +
                                                       std::string(ExecutiveCapabilityText()));
  EXPECT_TRUE(IdentityText().ends_with(ExecutiveCapabilityText()));

  // The tags and headings, each in its place.
  const std::string text = BuildSystemPrompt("");
  const std::vector<std::string> in_order = {
      "<domain_boundary>",
      "Quorvel",
      "## 1. Clearly In Scope — Full Service",
      "## 2. Adjacent Domain — Concept or Interface Guidance Only",
      "## 3. Clearly Out of Scope — Refuse Directly",
      "## 4. Safety and Permissions — Unconditional Priority Override",
      "## Refusal Style Principles",
      "</domain_boundary>",
      "<identity>",
      "</identity>",
      "<pipeline_concept>",
      "流水线",
      "pipeline_stage_complete",
      "state.json",
      "</pipeline_concept>",
      "<executive_capability>",
      "</executive_capability>",
      "<execution_principles>",
      "Autonomy",
      "Proactivity",
      "Rigor",
      "Transparency",
      "Clarity",
      "</execution_principles>",
      "<execution_guidelines>",
      "Analyze",
      "Plan",
      "Act",
      "Observe & Iterate",
      "Deliver",
      "</execution_guidelines>",
  };
  // The search position only moves forward, so a piece found solely before its predecessor fails.
  // If "<identity>", ten characters long, is found at 100, the next search starts at 110.
  size_t at = 0;
  for (const std::string& piece : in_order) {
    const size_t found = text.find(piece, at);
    // Must stop the test here, as adding a length to npos would wrap round and restart the search
    // near the beginning.
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }
  EXPECT_THAT(std::string(ExecutiveCapabilityText()), HasSubstr("XML format"));
}

}  // namespace
}  // namespace korvanth::core::agents
