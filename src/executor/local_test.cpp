/*
 * Exercises the in-process backend through fake handlers: which handler a factory picks, and how
 * calls, Close, Wait and the end of the start context act on one another. Calls run on the
 * caller's thread, so a test that needs one pending puts it on a jthread. It then polls a flag or
 * counter that the handler sets on entry, and acts only once the call is known to be inside.
 */
#include "executor/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace korvanth::executor {
namespace {

// Answers with its own name; a call whose payload is "block" waits for its
// context to end and reports that it did.
class FakeHandler final : public Handler {
 public:
  explicit FakeHandler(std::string name) : name_(std::move(name)) {}
  Result<Reply> Handle(const Context& ctx, const Call& call) override {
    // Raised before the wait, so a test that sees the count knows the call has passed the
    // executor's closed check.
    ++running;
    if (call.payload == "block") {
      ctx.WaitDone();
      --running;
      // Err() is dereferenced only after WaitDone, when the context has ended and has an error to
      // give.
      return Reply{name_ + ":" + call.id, ctx.Err()->message()};
    }
    --running;
    return Reply{name_ + ":" + call.id, ""};
  }
  std::atomic<int> running{0};

 private:
  std::string name_;
};

LocalFactory Make(std::shared_ptr<Handler> handler, LocalFactory::Builder builder) {
  LocalFactory f;
  f.handler = std::move(handler);
  f.builder = std::move(builder);
  return f;
}

// Counts only calls that stay blocked reliably: one with another payload can enter and leave
// between two polls.
void WaitRunning(const FakeHandler& h, int n) {
  while (h.running.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(LocalFactoryTest, HandlerChoice) {
  auto fixed = std::make_shared<FakeHandler>("fixed");
  LocalFactory both = Make(fixed, [](const Spec&) -> Result<std::shared_ptr<Handler>> {
    return std::make_shared<FakeHandler>("built");
  });
  auto exec = both.Start(Context::Background(), {});
  ASSERT_TRUE(exec);
  EXPECT_EQ((*exec)->Operations()->Call(Context::Background(), {"a", "k", ""})->payload, "built:a");

  // A builder that yields null does not fall back to the fixed handler, because its result has
  // already replaced it.
  LocalFactory empty_builder = Make(fixed, [](const Spec&) -> Result<std::shared_ptr<Handler>> {
    return std::shared_ptr<Handler>();
  });
  EXPECT_EQ(empty_builder.Start(Context::Background(), {}).error().message(),
            "local factory requires a Handler");
  EXPECT_EQ(LocalFactory{}.Start(Context::Background(), {}).error().message(),
            "local factory requires a Handler");
  LocalFactory failing = Make(
      nullptr, [](const Spec&) -> Result<std::shared_ptr<Handler>> { return Fail("no config"); });
  EXPECT_EQ(failing.Start(Context::Background(), {}).error().message(), "no config");
  EXPECT_EQ(NewLocalConfigFactory().Start(Context::Background(), {}).error().message(),
            "executor handler config is required");
}

TEST(LocalExecutorTest, CallsInFlightCloseAndWait) {
  auto handler = std::make_shared<FakeHandler>("h");
  auto exec = Make(handler, nullptr).Start(Context::Background(), {}).value();
  auto ops = exec->Operations();

  // Two calls with one ID run side by side and each gets its own reply.
  Result<Reply> first, second;
  {
    // The inner scope joins both threads at its end, so the replies are complete before they are
    // read below.
    std::jthread a([&] { first = ops->Call(Context::Background(), {"same", "k", "block"}); });
    std::jthread b([&] { second = ops->Call(Context::Background(), {"same", "k", "block"}); });
    // Without this wait Close could come first, and a late call would be refused with "executor
    // closed" instead of being cancelled.
    WaitRunning(*handler, 2);
    auto [wait_ctx, wait_cancel] =
        WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    EXPECT_EQ(exec->Wait(wait_ctx).error().message(), "context deadline exceeded");
    EXPECT_TRUE(exec->Close(Context::Background()));  // cancels both, waits for them
  }
  // A cancelled call still counts as answered: the handler returned a Reply, and the cancellation
  // shows in its err.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->err, "context canceled");
  EXPECT_EQ(second->payload, "h:same");
  EXPECT_TRUE(exec->Wait(Context::Background()));
  EXPECT_TRUE(exec->Close(Context::Background()));
  // The operations taken before Close share the executor's state, so they still answer, with a
  // refusal.
  EXPECT_EQ(ops->Call(Context::Background(), {"x", "k", ""}).error().message(), "executor closed");
}

TEST(LocalExecutorTest, EndingTheStartContextCancelsCallsButKeepsItOpen) {
  auto handler = std::make_shared<FakeHandler>("h");
  auto [start_ctx, start_cancel] = WithCancel(Context::Background());
  auto exec = Make(handler, nullptr).Start(start_ctx, {}).value();
  Result<Reply> blocked;
  {
    std::jthread t([&] {
      blocked = exec->Operations()->Call(Context::Background(), {"a", "k", "block"});
    });
    WaitRunning(*handler, 1);
    // The call itself was made with a background context, so only the executor's own context,
    // derived from start_ctx, can end it.
    start_cancel();
  }
  EXPECT_EQ(blocked->err, "context canceled");
  // The handler is still reached, as the executor is not closed; this payload makes it answer
  // without looking at its cancelled context.
  EXPECT_EQ(exec->Operations()->Call(Context::Background(), {"b", "k", ""})->payload, "h:b");
  EXPECT_TRUE(exec->Close(Context::Background()));
}

TEST(LocalExecutorTest, CloseGivesUpWhenItsContextEnds) {
  // A handler that ignores cancellation until the test lets it go, which is
  // only after Close has returned: Close returning at all is its giving up.
  // It lets itself go a minute on, so a Close that waited for it shows as a
  // handler that had finished rather than a hang.
  class Stubborn final : public Handler {
   public:
    explicit Stubborn(Context release) : release_(std::move(release)) {}
    Result<Reply> Handle(const Context&, const Call&) override {
      started = true;
      (void)release_.WaitDone(std::chrono::steady_clock::now() + std::chrono::minutes(1));
      finished = true;
      return Reply{};
    }
    std::atomic<bool> started{false}, finished{false};

   private:
    const Context release_;
  };
  auto [release, let_go] = WithCancel(Context::Background());
  auto handler = std::make_shared<Stubborn>(release);
  auto exec = Make(handler, nullptr).Start(Context::Background(), {}).value();
  std::jthread t([&] { (void)exec->Operations()->Call(Context::Background(), {"a", "k", ""}); });
  while (!handler->started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  // One call is still in flight, so the drained context cannot end and the 30 ms limit is what
  // releases Close, which reports success even so.
  EXPECT_TRUE(exec->Close(ctx));
  EXPECT_TRUE(ctx.Err());
  EXPECT_FALSE(handler->finished);
  // Must come before the end of the test, where t is joined: the call returns only once released
  // or after its minute.
  let_go();
  // Close marks the executor as done even when it gives up waiting, so Wait returns without an
  // error.
  EXPECT_TRUE(exec->Wait(Context::Background()));
}

}  // namespace
}  // namespace korvanth::executor
