/*
 * Runs the telemetry forwarding functions against an in-memory sink and compares the protobuf
 * messages that arrive with the events and lines put in. The sink hands out a sender that appends
 * to a shared list under a mutex, or returns an error while its flag is set. Two of the event loop
 * tests fill the queue first and run the loop on the test thread; the failure test needs a second
 * thread, because it changes the flag between two events.
 */
#include "worker/taskrun/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskrun {
namespace {

// Replacement goes by byte, not by sequence: the two bytes E2 82 give two U+FFFD, and the three of
// a surrogate give three. The literals are split after \xFF because a hex escape would take the
// following "b" as another digit.
TEST(SanitizeUTF8, RepairsByteByByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\x80x", "\xEF\xBF\xBDx"},                                // stray continuation
      {"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // U+FFFD already there
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                          // a euro sign stays
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeUTF8(c.in), c.want) << c.in;
}

// The platform side of the outbound path: records what it takes, refuses
// while `fail` is set.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<::worker::v1::WorkerMessage> got;
  // The predicate is checked under the lock before waiting, so a message that arrived earlier
  // still counts. Returns false after ten seconds without `n` messages.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  // Atomic because a test sets it while the forwarding thread may be reading it in the sender.
  std::atomic<bool> fail{false};
  runs::OutboundSender Sender() {
    // The sender holds a pointer to this sink, so the sink must outlive it. A refused message
    // leaves `got` unchanged.
    return [this](::worker::v1::WorkerMessage m) -> Status {
      if (fail) return Fail("route down");
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      cv.notify_all();
      return {};
    };
  }
};

core::types::Event Ev(std::string type, std::map<std::string, std::string> data = {}) {
  core::types::Event e;
  e.type = std::move(type);
  // Differs from the platform session ids the tests pass, so a forward carrying the event's own id
  // would be noticed.
  e.session_id = "agent-session";
  e.seq = 7;
  e.data = std::move(data);
  e.time = Time::FromUnixMilli(1700000000123);
  return e;
}

// The keys a\xFE and a\xFF both become "a" plus U+FFFD, so three entries go in and two come out.
TEST(SendEventForward, FieldsAndRepairedData) {
  Sink sink;
  ASSERT_TRUE(SendEventForward(sink.Sender(), "t1", "platform-s",
                               Ev("tool.\xFF", {{"k",
                                                 "a\xFF"
                                                 "b"},
                                                {"a\xFE", "1"},
                                                {"a\xFF", "2"}})));
  ASSERT_EQ(sink.got.size(), 1u);
  const auto& f = sink.got[0].event_forward();
  EXPECT_EQ(f.task_id(), "t1");
  EXPECT_EQ(f.session_id(), "platform-s");
  EXPECT_EQ(f.timestamp_ms(), 1700000000123);
  EXPECT_EQ(f.data().at("k"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(f.data().size(), 2u) << "two keys equal after repair forward one";
  EXPECT_EQ(f.event_type(), "tool.\xFF") << "the event type is not repaired";
}

TEST(SendLogLine, EmptyAndRepairedLines) {
  Sink sink;
  SendLogLine(sink.Sender(), "t1", "r1", "");
  SendLogLine(sink.Sender(), "t1", "r1", "x\xFF");
  // SendLogLine returns nothing, so the refused third line shows only in the count staying at two.
  sink.fail = true;
  SendLogLine(sink.Sender(), "t1", "r1", "dropped");
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0].log_line().line(), "");
  EXPECT_EQ(sink.got[0].log_line().task_id(), "t1");
  EXPECT_GT(sink.got[0].log_line().timestamp_ms(), 0);
  EXPECT_EQ(sink.got[1].log_line().line(), "x\xEF\xBF\xBD");
}

TEST(ForwardEvents, DrainsQueuedEventsWhenTheContextEnds) {
  Sink sink;
  auto events = Channel<core::types::Event>::Make(8);
  for (int i = 0; i < 3; ++i) events->TrySend(Ev("e" + std::to_string(i)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the loop starts, so all three events are forwarded under a context that has
  // already ended.
  cancel();
  int unsubscribed = 0;
  ForwardEvents(ctx, sink.Sender(), "t1", "r1", "ps", events, [&] { ++unsubscribed; });
  ASSERT_EQ(sink.got.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sink.got[i].event_forward().event_type(), "e" + std::to_string(i));
  EXPECT_EQ(unsubscribed, 1);
}

TEST(ForwardEvents, GivesUpAtTheFirstFailedSend) {
  Sink sink;
  auto events = Channel<core::types::Event>::Make(8);
  int unsubscribed = 0;
  std::jthread forwarder([&] {
    ForwardEvents(Context::Background(), sink.Sender(), "t1", "r1", "ps", events,
                  [&] { ++unsubscribed; });
  });
  events->Send(Ev("first"));
  // Without this wait the flag could be set before "first" is sent, and that event would be
  // refused too.
  ASSERT_TRUE(sink.WaitFor(1));
  sink.fail = true;
  events->Send(Ev("lost"));
  // The queue is still open and the background context never ends, so the join can return only
  // because of the refused send.
  forwarder.join();  // ends on its own after the failure
  sink.fail = false;
  events->TrySend(Ev("later"));
  EXPECT_EQ(unsubscribed, 1);
  std::lock_guard lock(sink.mu);
  for (const auto& m : sink.got) EXPECT_EQ(m.event_forward().event_type(), "first");
}

TEST(ForwardEvents, EndsWhenTheQueueCloses) {
  Sink sink;
  auto events = Channel<core::types::Event>::Make(8);
  events->TrySend(Ev("only"));
  // Closing leaves the queued event readable; with a background context, the closed queue is what
  // ends the loop.
  events->Close();
  int unsubscribed = 0;
  ForwardEvents(Context::Background(), sink.Sender(), "t1", "r1", "ps", events,
                [&] { ++unsubscribed; });
  EXPECT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(unsubscribed, 1);
}

}  // namespace
}  // namespace korvanth::worker::taskrun
