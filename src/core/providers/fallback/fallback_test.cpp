/*
 * Runs the fallback client against scripted models and checks which model is asked, in what order,
 * after what waits, and what the caller gets at the end. Fakes built by the fixture's Model write
 * their names to one shared log, and clients built by New get a backoff function that records each
 * wait instead of sleeping. A test usually scripts the models, builds a client, drains the stream
 * or makes a one-shot call, then compares the log, the waits, the error and the token counts.
 * Streaming calls run on a thread of the client, so the log and the wait list are guarded by
 * mutexes.
 */
#include "core/providers/fallback/fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_client.h"

namespace korvanth::core::providers::fallback {
namespace {

using ::korvanth::testing::FakeClient;
using ::korvanth::testing::FakeTurn;
using std::chrono::seconds;
using ::testing::Each;
using ::testing::ElementsAre;
using types::ImageContent;
using types::Message;

// The order in which the fakes were called, by name, shared by all of them.
class CallLog {
 public:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }
  // Returns a copy made under the lock, so the caller can compare it while a streaming thread may
  // still be adding names.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    names_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Takes the place of the real backoff: it notes the requested duration and returns at once, so a
// schedule of 1 to 5 seconds is checked without 15 seconds of sleep.
class Waits {
 public:
  BackoffWait Fn() {
    // The function keeps a pointer to this object, so the object has to outlive every client that
    // was given the function.
    return [this](const Context& ctx, Duration d) -> Status {
      {
        // The lock covers only the push. It is released before the hook runs, so a hook may call
        // Get() without deadlocking on the same mutex.
        std::lock_guard lock(mu_);
        list_.push_back(d);
      }
      // The hook runs before the context is checked, so a hook that cancels the context makes this
      // very wait fail.
      if (hook_) hook_();
      if (auto err = ctx.Err()) return Fail(*err);
      return {};
    };
  }
  std::vector<Duration> Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  // Read without the lock on the thread that waits, so set it before the call starts.
  std::function<void()> hook_;

 private:
  mutable std::mutex mu_;
  std::vector<Duration> list_;
};

class FallbackTest : public ::testing::Test {
 protected:
  // A fake that answers every call with `turn` and notes its name.
  std::shared_ptr<FakeClient> Model(const std::string& name, FakeTurn turn) {
    auto client = std::make_shared<FakeClient>();
    // The name and the turn are copied into the responder, but the log is reached through the
    // fixture, which must still exist when the fake is called. Fakes and clients local to a test
    // body meet this.
    client->SetResponder([this, name, turn](const Request&) {
      calls_.Add(name);
      return turn;
    });
    return client;
  }
  std::shared_ptr<FallbackClient> New(std::vector<ModelEntry> models,
                                      std::vector<Option> options = {}) {
    // Every client gets the recording wait, whatever other options the test passes.
    options.push_back(WithBackoffWait(waits_.Fn()));
    return NewFallbackClient(std::move(models), options);
  }

  CallLog calls_;
  Waits waits_;
};

// What was read from a stream up to its end. The error stays empty unless the last item was an
// error item.
struct Drained {
  std::string text;
  std::optional<Error> error;
  Tokens tokens;
};

// Blocks until the first item that is not a delta. A normal end and a cancelled item both leave
// the error empty, so tests that expect an error check has_value() first.
Drained Drain(Response& response) {
  Drained out;
  for (;;) {
    StreamItem item = response.Recv(Context::Background());
    if (item.kind == StreamItem::Kind::kDelta) {
      out.text += item.delta.content;
      continue;
    }
    if (item.kind == StreamItem::Kind::kError) out.error = item.error;
    // Read only after the last item: the client sets the summed counts just before it closes the
    // stream, so an earlier read could miss them.
    out.tokens = response.Tokens();
    return out;
  }
}

Request UserRequest(std::string text) {
  Request request;
  request.AppendHistory({Message{.role = types::kRoleUser, .content = std::move(text)}});
  return request;
}

// The image sits in the second message, behind a plain one, so a test can tell whether only the
// message with the image was changed.
Request ImageRequest() {
  Message m{.role = types::kRoleUser, .content = "what is it?"};
  m.image = ImageContent{.type = "url", .url = "https://example.org/a.png"};
  Request request = UserRequest("before");
  request.AppendHistory({m});
  return request;
}

// Two models give a default budget of 6 attempts. The position moves on by one modulo 2 after each
// failure, so attempts 0 to 5 go A, B, A, B, A, B and the last error is B's.
TEST_F(FallbackTest, TwoFailingModelsAlternateUntilTheBudgetIsSpent) {
  auto a = Model("A", FakeTurn().Fail("A failed"));
  auto b = Model("B", FakeTurn().Fail("B failed"));
  auto client = New({{.client = a, .name = "A"}, {.client = b, .name = "B"}});
  EXPECT_EQ(client->max_total_retries(), 6);

  // The pointer returned by Completion is a temporary that lives to the end of the full
  // expression, so the response stays valid while Drain reads it.
  Drained out = Drain(*client->Completion(Context::Background(), UserRequest("hi")));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "fallback exhausted after 6 attempts, last error: B failed");
  // Only the last error is kept as a cause; the earlier failures of A and B are not collected.
  ASSERT_EQ(out.error->causes().size(), 1u);
  EXPECT_EQ(out.error->causes()[0].message(), "B failed");
  EXPECT_THAT(calls_.Get(), ElementsAre("A", "B", "A", "B", "A", "B"));
  // One second more after each failure, and none after the last attempt.
  EXPECT_THAT(waits_.Get(),
              ElementsAre(seconds(1), seconds(2), seconds(3), seconds(4), seconds(5)));
  // Counts are set on the response only when an attempt succeeds, so a call that exhausts its
  // budget leaves them at zero.
  EXPECT_EQ(out.tokens, Tokens{});
}

// With a budget of 3 the attempts go A, B, A. The waits are 1 and 2 seconds, with none after the
// third attempt, and the reported error is A's.
TEST_F(FallbackTest, OneShotCallsFollowTheSameSchedule) {
  auto a = Model("A", FakeTurn().Fail("A failed"));
  auto b = Model("B", FakeTurn().Fail("B failed"));
  auto client =
      New({{.client = a, .name = "A"}, {.client = b, .name = "B"}}, {WithMaxTotalRetries(3)});
  auto text = client->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "fallback exhausted after 3 attempts, last error: A failed");
  EXPECT_THAT(calls_.Get(), ElementsAre("A", "B", "A"));
  EXPECT_THAT(waits_.Get(), ElementsAre(seconds(1), seconds(2)));

  JsonObjectTarget target;
  Status predicted = client->StructuredPredict(Context::Background(), UserRequest("hi"), &target);
  ASSERT_FALSE(predicted.has_value());
  EXPECT_EQ(predicted.error().message(),
            "fallback exhausted after 3 attempts, last error: A failed");
}

// A model whose one stream the test drives by hand.
class HeldModel final : public providers::Client {
 public:
  // Hands out an open stream with nothing in it and keeps a reference, so the test decides when
  // activity, text and the end arrive.
  std::shared_ptr<Response> Completion(const Context&, const Request&) override {
    std::lock_guard lock(mu_);
    stream_ = NewCommonResponse();
    opened_.notify_all();
    return stream_;
  }
  Result<std::string> CompletionNonStreaming(const Context&, const Request&) override {
    return Fail("not scripted");
  }
  Status StructuredPredict(const Context&, const Request&, StructuredTarget*) override {
    return Fail("not scripted");
  }
  // The client calls the model from its own thread, so the stream may not exist yet. The predicate
  // also covers a stream opened before this wait began, whose notification has already passed.
  std::shared_ptr<Response> AwaitStream() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [&] { return stream_ != nullptr; });
    return stream_;
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  std::shared_ptr<Response> stream_;
};

TEST_F(FallbackTest, TheModelsActivityIsTheCallsActivity) {
  auto model = std::make_shared<HeldModel>();
  auto client = New({{.client = model, .name = "A"}});
  std::shared_ptr<Response> outer =
      client->Completion(Context::Background(), NewPromptRequest("q"));
  std::shared_ptr<Response> inner = model->AwaitStream();
  // Opening the model's stream is not activity by itself: nothing has been noted on either stream
  // so far.
  EXPECT_FALSE(outer->LastActivity().has_value());
  // The client links the two streams once the model's Completion has
  // returned, which may be just after the model made its stream.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  // Activity is noted again on each pass because a single note could come before the link exists.
  // The deadline turns a missing link into a failed check instead of an endless loop.
  while (!outer->LastActivity().has_value() && SteadyClock::now() < deadline) {
    inner->NoteActivity();  // bytes that gave no delta yet
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(outer->LastActivity().has_value());

  // The delta is needed before the close. A stream that ends without one counts as an empty
  // answer, and the client would ask the model again.
  ASSERT_TRUE(inner->Send(Context::Background(), Delta{.content = "done"}));
  inner->Close();
  Drained drained = Drain(*outer);
  EXPECT_EQ(drained.text, "done");
}

// A fails before any output, so its error stays hidden from the caller and B's answer is passed on
// whole, for all three kinds of call.
TEST_F(FallbackTest, TheNextModelAnswers) {
  auto a = Model("A", FakeTurn().Fail("overloaded"));
  auto b = Model("B", FakeTurn().Text("from ").Text("B").Usage(10, 2));
  auto client = New({{.client = a, .name = "A"}, {.client = b, .name = "B"}});
  Drained out = Drain(*client->Completion(Context::Background(), UserRequest("hi")));
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.text, "from B");
  EXPECT_EQ(out.tokens.prompt_tokens, 10);
  EXPECT_EQ(out.tokens.completion_tokens, 2);
  // The client works out the total itself from the summed parts: 10 + 2 = 12.
  EXPECT_EQ(out.tokens.total_tokens, 12);

  // An error would become an empty string here and show up as a plain mismatch.
  EXPECT_EQ(client->CompletionNonStreaming(Context::Background(), UserRequest("hi")).value_or(""),
            "from B");
  JsonObjectTarget target;
  auto c = Model("C", FakeTurn().Text(R"({"k":"v"})"));
  auto predicting = New({{.client = a, .name = "A"}, {.client = c, .name = "C"}});
  ASSERT_TRUE(predicting->StructuredPredict(Context::Background(), UserRequest("hi"), &target));
  EXPECT_EQ(target.value()["k"], "v");
}

// A model that ends without text and without an error is skipped with no wait, but the attempt
// still counts against the budget and its tokens are still added.
TEST_F(FallbackTest, AnEmptyAnswerMovesOnAtOnce) {
  auto a = Model("A", FakeTurn().Usage(5, 0));
  auto b = Model("B", FakeTurn().Text("ok").Usage(10, 2));
  auto client = New({{.client = a, .name = "A"}, {.client = b, .name = "B"}});
  Drained out = Drain(*client->Completion(Context::Background(), UserRequest("hi")));
  EXPECT_EQ(out.text, "ok");
  EXPECT_TRUE(waits_.Get().empty());
  EXPECT_EQ(out.tokens.prompt_tokens, 15);  // summed over the attempts
  // Prompt 5 + 10 = 15 and completion 0 + 2 = 2, which gives 17.
  EXPECT_EQ(out.tokens.total_tokens, 17);

  // Only empty answers: the exhausted error has no last error.
  auto empty = New({{.client = a, .name = "A"}}, {WithMaxTotalRetries(2)});
  // With one model the next position is (0 + 1) % 1 = 0, so the same model is asked twice. Each
  // empty answer clears the last error, which leaves the message without that part.
  out = Drain(*empty->Completion(Context::Background(), UserRequest("hi")));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "fallback exhausted after 2 attempts");
}

// In each case A's error goes to the caller as it is and B is never asked. Text already sent
// cannot be taken back, so an error after output is final; context errors are final even before
// output, also when wrapped in another error.
TEST_F(FallbackTest, ErrorsThatEndTheCall) {
  struct Case {
    std::string name;
    FakeTurn first;
    std::string want_error;
    std::string want_text;
  };
  std::vector<Case> cases = {
      {"an error after output", FakeTurn().Text("partial").Fail("cut"), "cut", "partial"},
      {"a cancellation", FakeTurn().Fail(Error(kCanceled)), "context canceled", ""},
      {"an exceeded deadline wrapped in another error",
       FakeTurn().Fail(Error::Wrap("Post \"x\"", Error(kDeadlineExceeded))),
       "Post \"x\": context deadline exceeded", ""},
  };
  for (const Case& c : cases) {
    // The log is shared by all cases and starts afresh for each. The waits are not cleared, since
    // no case may add one.
    calls_.Clear();
    auto a = Model("A", c.first);
    auto b = Model("B", FakeTurn().Text("never"));
    auto client = New({{.client = a, .name = "A"}, {.client = b, .name = "B"}});
    Drained out = Drain(*client->Completion(Context::Background(), UserRequest("hi")));
    ASSERT_TRUE(out.error.has_value()) << c.name;
    EXPECT_EQ(out.error->message(), c.want_error) << c.name;
    EXPECT_EQ(out.text, c.want_text) << c.name;
    EXPECT_THAT(calls_.Get(), ElementsAre("A")) << c.name;
    EXPECT_TRUE(waits_.Get().empty()) << c.name;
  }
}

TEST_F(FallbackTest, ContextEndingDuringAWaitEndsTheCall) {
  auto a = Model("A", FakeTurn().Fail("A failed"));
  auto client = New({{.client = a, .name = "A"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels the context inside the first wait. The wait then returns the context's error, which
  // ends the call in place of "A failed", and A is not asked a second time.
  waits_.hook_ = cancel;
  Drained out = Drain(*client->Completion(ctx, UserRequest("hi")));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "context canceled");
  EXPECT_THAT(calls_.Get(), ElementsAre("A"));

  // The context is already cancelled when this call starts, and the one-shot path has to report
  // that as a context error too.
  auto sync = client->CompletionNonStreaming(ctx, UserRequest("hi"));
  ASSERT_FALSE(sync.has_value());
  EXPECT_TRUE(IsContextError(sync.error()));
}

// Only B takes images, so it is the sole candidate and gets every attempt. The budget stays 6, as
// it is set by the two configured models and not by the candidates.
TEST_F(FallbackTest, ImageRequestsGoOnlyToImageModels) {
  auto a = Model("A", FakeTurn().Fail("A failed"));
  auto b = Model("B", FakeTurn().Fail("B failed"));
  auto client = New({{.client = a, .capabilities = {}, .name = "A"},
                     {.client = b, .capabilities = {.supports_image = true}, .name = "B"}});
  EXPECT_TRUE(client->SupportsImage());
  Drained out = Drain(*client->Completion(Context::Background(), ImageRequest()));
  EXPECT_EQ(out.error->message(), "fallback exhausted after 6 attempts, last error: B failed");
  EXPECT_THAT(calls_.Get(), ElementsAre("B", "B", "B", "B", "B", "B"));
  // The image reaches the model unchanged.
  EXPECT_TRUE(b->Requests().front().History().back().image.has_value());

  // A primary position past the image models starts at the first of them.
  client->Fallback();
  calls_.Clear();
  // The primary is now at index 1, but the image candidates are a list of one, so the start
  // position has to fall back to index 0.
  auto one = client->CompletionNonStreaming(Context::Background(), ImageRequest());
  EXPECT_FALSE(one.has_value());
  EXPECT_THAT(calls_.Get(), Each("B"));
  // Without an image the rotation starts at the primary model.
  calls_.Clear();
  // Both models are candidates again, so index 1 is B and the next position wraps to A.
  Drain(*client->Completion(Context::Background(), UserRequest("hi")));
  EXPECT_EQ(calls_.Get().front(), "B");
  EXPECT_EQ(calls_.Get()[1], "A");
}

TEST_F(FallbackTest, WithoutImageModelsImagesBecomeText) {
  auto a = Model("A", FakeTurn().Text("I see text"));
  auto client = New({{.client = a, .name = "A"}});
  Request request = ImageRequest();
  request.SetSystemPrompt("S");
  Drained out = Drain(*client->Completion(Context::Background(), request));
  EXPECT_EQ(out.text, "I see text");
  Request sent = a->Requests().front();
  const Message& m = sent.History().back();
  EXPECT_EQ(m.content, "[image: https://example.org/a.png]\nwhat is it?");
  EXPECT_FALSE(m.image.has_value());
  // Only the message that held the image is rewritten.
  EXPECT_EQ(sent.History().front().content, "before");
  EXPECT_EQ(sent.SystemPrompt(), "S\n\n");
}

TEST(StripImagesTest, PlaceholdersAndKeptFields) {
  Message many{.role = types::kRoleUser};
  many.image = ImageContent{.type = "base64", .data = "AAAA"};
  many.images = {ImageContent{.type = "base64", .data = "AAAA", .filename = "plot.png"},
                 ImageContent{.type = "file"}, ImageContent{.type = "url", .url = "u"}};
  Request request;
  request.AppendSystemPrompt({"one", "two"});
  request.SetPromptCacheKey("key");
  request.AppendHistory({many});
  EXPECT_TRUE(RequestHasImage(request));
  Request stripped = StripImagesFromRequest(request);
  EXPECT_FALSE(RequestHasImage(stripped));
  // The message has no text, so the result is the placeholders alone, one per line, with the
  // single image before the list. A filename is preferred to the base64 wording, a URL is shown as
  // it is, and an image with none of these gets the bare form.
  EXPECT_EQ(stripped.History()[0].content,
            "[image attached (base64)]\n[image: plot.png]\n[image attached]\n[image: u]");
  EXPECT_TRUE(stripped.History()[0].images.empty());
  EXPECT_EQ(stripped.SystemPrompt(), request.SystemPrompt());
  EXPECT_EQ(stripped.PromptCacheKey(), "key");

  Request plain = UserRequest("no images");
  EXPECT_FALSE(RequestHasImage(plain));
  EXPECT_EQ(StripImagesFromRequest(plain).History(), plain.History());
}

// A client that reports a context window and does nothing else.
class WindowClient final : public providers::Client, public ContextWindowProvider {
 public:
  explicit WindowClient(int64_t window) : window_(window) {}
  std::shared_ptr<Response> Completion(const Context&, const Request&) override {
    auto r = NewCommonResponse();
    r->Close();
    return r;
  }
  Result<std::string> CompletionNonStreaming(const Context&, const Request&) override {
    return std::string();
  }
  Status StructuredPredict(const Context&, const Request&, StructuredTarget*) override {
    return {};
  }
  int64_t ContextWindow() const override { return window_; }

 private:
  int64_t window_;
};

TEST_F(FallbackTest, CapabilitiesAndPrimaryModel) {
  auto w1 = std::make_shared<WindowClient>(200000);
  auto w0 = std::make_shared<WindowClient>(0);
  auto w2 = std::make_shared<WindowClient>(300000);
  // The smallest reported window counts, since a request may go to any of the models. A window of
  // 0 means unknown and is left out, so 200000 and 0 give 200000.
  EXPECT_EQ(New({{.client = w1, .name = "a"}, {.client = w0, .name = "b"}})->ContextWindow(),
            200000);
  EXPECT_EQ(New({{.client = w2, .name = "a"}, {.client = w1, .name = "b"}})->ContextWindow(),
            200000);
  auto fake = std::make_shared<FakeClient>();
  EXPECT_EQ(New({{.client = fake, .name = "a"}})->ContextWindow(), 128000);

  auto single = New({{.client = fake, .name = "only"}});
  EXPECT_FALSE(single->HasFallback());
  // With a single model the step has nowhere to go and the primary stays the same.
  single->Fallback();
  EXPECT_EQ(single->ModelName(), "only");

  auto three = New({{.client = fake, .name = "a"},
                    {.client = fake, .name = "b"},
                    {.client = fake, .name = "c"}});
  EXPECT_TRUE(three->HasFallback());
  std::vector<std::string> names{three->ModelName()};
  // Three steps over three models go a, b, c and back to a.
  for (int i = 0; i < 3; ++i) {
    three->Fallback();
    names.push_back(three->ModelName());
  }
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "a"));
  EXPECT_EQ(three->Entries().size(), 3u);
  EXPECT_FALSE(AnySupportsImage(three->Entries()));
}

// An empty list gives a budget of 0. The check for candidates comes before the budget check, so
// the caller is told that no models are configured and not that 0 attempts were used up.
TEST_F(FallbackTest, NoModels) {
  auto client = New({});
  EXPECT_EQ(client->max_total_retries(), 0);
  EXPECT_EQ(client->ModelName(), "");
  Drained out = Drain(*client->Completion(Context::Background(), UserRequest("hi")));
  EXPECT_EQ(out.error->message(), "fallback has no models configured");
  EXPECT_EQ(
      client->CompletionNonStreaming(Context::Background(), UserRequest("hi")).error().message(),
      "fallback has no models configured");
}

TEST_F(FallbackTest, DestroyingTheClientEndsItsStreams) {
  auto a = Model("A", FakeTurn().Stall());
  auto client = New({{.client = a, .name = "A"}});
  std::shared_ptr<Response> response = client->Completion(Context::Background(), UserRequest("hi"));
  // Makes sure the model has been called before the client goes away, so the destruction hits a
  // stream in progress and not one that has yet to start.
  ASSERT_TRUE(a->WaitForCalls(1, seconds(10)));
  client.reset();
  // The test holds its own reference to the response, so it can still be read once the client is
  // gone. It has to end with a context error and not block.
  Drained out = Drain(*response);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(IsContextError(*out.error));
}

}  // namespace
}  // namespace korvanth::core::providers::fallback
