#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/session/compact.h"
#include "core/session/session.h"
#include "core/session/test_util.h"

namespace korvanth::core::session {
namespace {

using testing::AssistantCalls;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ToolResultFor;
using testing::UserMessage;

types::Event Numbered(int i) {
  return types::Event{.type = types::kEventToolStart, .data = {{"n", std::to_string(i)}}};
}

TEST(SessionEventsTest, FullSubscriberLosesEventsOthersGetAll) {
  LogCapture logs;
  auto s = New("root", nullptr);
  auto idle = s->SubscribeEvents();  // never read
  auto reader = s->SubscribeEvents();
  constexpr int kEvents = kEventQueueCapacity + 36;

  std::vector<types::Event> got;
  for (int i = 1; i <= kEvents; ++i) {
    s->PublishEvent(Numbered(i));
    auto e = reader.events->TryRecv();
    ASSERT_TRUE(e.ok()) << "event " << i;
    got.push_back(*e);
  }

  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i].seq, i + 1);
  EXPECT_EQ(got[0].session_id, "root");
  EXPECT_EQ(got[0].root_id, "root");
  EXPECT_FALSE(got[0].time.IsZero());
  // The idle subscriber holds the first 64; the 65th and later went nowhere.
  EXPECT_EQ(idle.events->size(), kEventQueueCapacity);
  EXPECT_EQ(idle.events->TryRecv()->data.at("n"), "1");

  auto warnings = logs.RecordsOf("session.events");
  ASSERT_EQ(warnings.size(), static_cast<size_t>(kEvents - kEventQueueCapacity));
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].level, logger::Level::kWarn);
    EXPECT_EQ(warnings[i].message, "failed to publish session event");
    EXPECT_EQ(warnings[i].pairs["type"], "tool.start");
    EXPECT_EQ(warnings[i].pairs["seq"], std::to_string(kEventQueueCapacity + 1 + i));
    EXPECT_EQ(warnings[i].pairs["session_id"], "root");
    EXPECT_EQ(warnings[i].pairs["root_id"], "root");
  }
}

TEST(SessionEventsTest, PublishingNeverBlocks) {
  LogCapture logs;  // keeps the drop warnings off the standard output
  auto s = New("root", nullptr);
  auto a = s->SubscribeEvents();
  auto b = s->SubscribeEvents();
  // Publishers on other threads keep going while nobody reads: the test
  // would hang here if a full queue made a publisher wait.
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 4; ++t) {
      publishers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) s->PublishEvent(Numbered(i));
      });
    }
  }
  EXPECT_EQ(a.events->size(), kEventQueueCapacity);
  EXPECT_EQ(b.events->size(), kEventQueueCapacity);
  EXPECT_EQ(logs.RecordsOf("session.events").size(), 2u * (2000 - kEventQueueCapacity));
}

TEST(SessionEventsTest, ChildEventsUseTheRootsBus) {
  auto root = New("root", nullptr);
  auto child = root->Fork();
  auto grandchild = child->Fork();
  auto from_child = child->SubscribeEvents();  // subscribing on a child reaches the root's bus

  root->PublishEvent(Numbered(1));
  grandchild->PublishEvent(Numbered(2));
  child->PublishEvent(types::Event{.type = types::kEventModelStart,
                                   .session_id = "given",
                                   .root_id = "given-root",
                                   .seq = 77,
                                   .time = Time::FromUnix(5)});

  auto e1 = from_child.events->TryRecv();
  auto e2 = from_child.events->TryRecv();
  auto e3 = from_child.events->TryRecv();
  ASSERT_TRUE(e1 && e2 && e3);
  EXPECT_EQ(e1->session_id, "root");
  EXPECT_EQ(e1->seq, 1);
  EXPECT_EQ(e2->session_id, grandchild->ID());
  EXPECT_EQ(e2->root_id, "root");
  EXPECT_EQ(e2->seq, 2);
  // Fields the publisher set are kept, and take no number from the counter.
  EXPECT_EQ(e3->session_id, "given");
  EXPECT_EQ(e3->root_id, "given-root");
  EXPECT_EQ(e3->seq, 77);
  EXPECT_EQ(e3->time, Time::FromUnix(5));
  root->PublishEvent(Numbered(4));
  EXPECT_EQ(from_child.events->TryRecv()->seq, 3);
}

TEST(SessionEventsTest, CancelAndCloseAreIdempotent) {
  LogCapture logs;
  auto root = New("root", nullptr);
  auto child = root->Fork();
  auto kept = root->SubscribeEvents();
  auto cancelled = root->SubscribeEvents();

  cancelled.cancel();
  cancelled.cancel();
  EXPECT_TRUE(cancelled.events->closed());
  root->PublishEvent(Numbered(1));
  EXPECT_EQ(kept.events->size(), 1u);
  EXPECT_EQ(cancelled.events->TryRecv().status, RecvStatus::kClosed);

  child->Close();  // closing on any session of the tree closes the tree's bus
  root->Close();
  child->Close();
  // What was queued before the close stays readable; then the queue ends.
  EXPECT_TRUE(kept.events->TryRecv().ok());
  EXPECT_EQ(kept.events->TryRecv().status, RecvStatus::kClosed);
  kept.cancel();  // after Close: nothing to do

  root->PublishEvent(Numbered(2));  // reaches nobody, warns nobody
  auto late = child->SubscribeEvents();
  EXPECT_TRUE(late.events->closed());
  EXPECT_EQ(late.events->TryRecv().status, RecvStatus::kClosed);
  late.cancel();
  EXPECT_THAT(logs.RecordsOf("session.events"), IsEmpty());
}

TEST(SessionEventsTest, CancelOutlivingTheTreeIsHarmless) {
  Subscription sub;
  {
    auto s = New("root", nullptr);
    sub = s->SubscribeEvents();
  }
  sub.cancel();
  EXPECT_FALSE(sub.events->closed());  // nobody closed it; the bus is gone
}

// Hooks that read the session while the hammer runs.
class ReadingHook : public BeforeModelHook {
 public:
  Status BeforeModel(const Context&, Session& session, providers::Request& request) override {
    request.SetHistory(session.GetHistory());
    session.PublishEvent(types::Event{.type = types::kEventModelStart});
    return {};
  }
};

TEST(SessionConcurrencyTest, EightThreadsHammerOneSession) {
  LogCapture logs;
  auto root = New("root", nullptr);
  root->RegisterHook(std::make_shared<ReadingHook>());
  constexpr int kRounds = 100;

  auto work = [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      switch (t) {
        case 0: {
          std::vector<types::Message> batch = {AssistantCalls({"c" + std::to_string(i)}),
                                               ToolResultFor("c" + std::to_string(i))};
          root->AppendMessage(batch);
          break;
        }
        case 1: {
          auto history = root->GetHistory();
          EXPECT_GE(root->HistoryLen(), 0u);
          EXPECT_GE(root->Tokens(), 0);
          break;
        }
        case 2: {
          auto child = root->Fork();
          auto m = UserMessage("child");
          child->AppendMessage(m);
          child->PublishEvent(Numbered(i));
          if (i % 50 == 0) child->Fork();
          break;
        }
        case 3: {
          auto sub = root->SubscribeEvents();
          while (sub.events->TryRecv().ok()) {
          }
          sub.cancel();
          break;
        }
        case 4:
          root->PublishEvent(Numbered(i));
          break;
        case 5: {
          // Keeps the history short, as compaction does in a long conversation.
          // (CompactHistory itself also writes the context state's plain
          // fields, which belong to the loop thread and are not for sharing.)
          if (i % 10 == 0) {
            EXPECT_TRUE(root->ReplaceHistory(FallbackCompactHistory(root->GetHistory())));
          }
          auto state = root->EnsureContextState();
          state->set_token_checkpoint({.index = i % 7, .prompt_tokens = i});
          break;
        }
        case 6: {
          providers::Request request;
          EXPECT_TRUE(root->RunBeforeModel(Context::Background(), request));
          if (i % 100 == 0) root->RegisterHook(std::make_shared<ReadingHook>());
          break;
        }
        case 7: {
          auto children = root->Children();
          for (const auto& child : children) (void)child->HistoryLen();
          break;
        }
      }
    }
  };

  auto drain = root->SubscribeEvents();
  std::vector<int64_t> seqs;  // owned by the drainer until it is joined
  std::jthread drainer([&] {
    for (auto e = drain.events->Recv(); e.ok(); e = drain.events->Recv()) seqs.push_back(e->seq);
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  }
  root->Close();  // ends the drainer's stream
  drainer.join();

  EXPECT_EQ(root->Children().size(), static_cast<size_t>(kRounds));
  EXPECT_FALSE(seqs.empty());
  // Numbers are unique per tree even with many publishers at once.
  EXPECT_EQ(std::set<int64_t>(seqs.begin(), seqs.end()).size(), seqs.size());
}

}  // namespace
}  // namespace korvanth::core::session
