/*
 * Tests the platform model client over real gRPC calls against a scripted fake platform. A test
 * queues a script of frames and perhaps a final status, starts a completion, drains the response
 * and compares the deltas and error with what the script should produce. Others look at the
 * request the fake received, or at how calls and their threads end on cancellation, deadline and
 * destruction. Scripts have to be queued before the completion that consumes them.
 */
#include "worker/llm/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/daemons.h"
#include "tests/support/fake_platform.h"
#include "util/json.h"

namespace korvanth::worker::llm {
namespace {

using core::providers::Delta;
using core::providers::NewRequest;
using core::providers::Request;
using core::providers::StreamItem;
using korvanth::testing::FakePlatform;
using korvanth::testing::Frames;
using korvanth::testing::GatewayScript;

// A tool with fixed answers, for checking how definitions are written into the request. Its
// parameters may be a null JSON value, which has to arrive as "parameters":null.
class Tool final : public core::providers::ToolDefine {
 public:
  Tool(std::string name, std::string description, nlohmann::json parameters)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)) {}
  std::string GetName() const override { return name_; }
  std::string GetDescription() const override { return description_; }
  nlohmann::json GetParameters() const override { return parameters_; }

 private:
  std::string name_, description_;
  nlohmann::json parameters_;
};

// The smallest useful request: one user message, with an empty string as NewRequest's first
// argument.
Request UserRequest(std::string text) {
  core::types::Message m;
  m.role = core::types::MessageRole("user");
  m.content = std::move(text);
  return NewRequest("", {m});
}

// Everything a consumer sees of one completion.
struct Seen {
  std::vector<Delta> deltas;
  std::optional<Error> error;
};

// Reads until the first item that is not a delta, so an error ends the reading and a plain end
// leaves `error` empty. Recv gets a background context, so that even in tests that cancel the
// call's own context, what comes back is the response's outcome and not a failure of the reading
// itself.
Seen Drain(core::providers::Response& response) {
  Seen seen;
  for (;;) {
    StreamItem item = response.Recv(Context::Background());
    if (item.kind == StreamItem::Kind::kDelta) {
      seen.deltas.push_back(item.delta);
      continue;
    }
    if (item.kind == StreamItem::Kind::kError) seen.error = item.error;
    return seen;
  }
}

// Reduces the deltas to their text, one entry per delta, so a test also notices deltas that were
// merged, split or reordered.
std::vector<std::string> Contents(const Seen& seen) {
  std::vector<std::string> out;
  for (const Delta& d : seen.deltas) out.push_back(d.content);
  return out;
}

// Waits until the client has no streaming thread left; false after 5 s.
bool NoThreadLeft(PlatformLLMClient& client) {
  // Polling is needed because the streaming thread closes the response before it finishes: a
  // drained response does not yet mean that the count is back to zero.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (client.RunningStreams() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The platform is declared before the client, so it is destroyed after it: the client's destructor
// can cancel and join its calls while the fake still exists. The client sits in a shared_ptr so
// that a test can destroy it early.
class PlatformLLMClientTest : public ::testing::Test {
 protected:
  FakePlatform platform_;
  std::shared_ptr<PlatformLLMClient> client_ =
      std::make_shared<PlatformLLMClient>(platform_.NewStub());
};

TEST_F(PlatformLLMClientTest, DeltasArriveAndTheStartFrameNamesTheModel) {
  EXPECT_EQ(client_->ContextWindow(), 0);
  EXPECT_EQ(client_->ModelUsed(), "");
  // Packs several rules into one stream: an empty frame is skipped, "Content" and "content" both
  // fill the field, an unknown key is ignored, and a delta after done is not delivered. It is a
  // function because the script is queued twice.
  auto hello = [] {
    return GatewayScript{.frames = {Frames::Start("model-m", 200000),
                                    Frames::Delta(R"({"Content":"Hel"})"), Frames::Empty(),
                                    Frames::Delta(R"({"content":"lo","Unknown":1})"),
                                    Frames::Done(), Frames::Delta(R"({"Content":"after done"})")}};
  };
  platform_.Script(hello());
  Seen seen = Drain(*client_->Completion(Context::Background(), UserRequest("hi")));
  // The streamed message is evaluated only when the expectation fails, which is when an error
  // exists to read.
  EXPECT_FALSE(seen.error) << seen.error->message();
  EXPECT_EQ(Contents(seen), (std::vector<std::string>{"Hel", "lo"}));
  // Needs no waiting: the start frame is applied before the deltas behind it are sent, so a
  // drained response means that both values are set.
  EXPECT_EQ(client_->ContextWindow(), 200000);
  EXPECT_EQ(client_->ModelUsed(), "model-m");

  platform_.Script(hello());
  auto text = client_->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_TRUE(text) << text.error().message();
  // The same frames through the blocking method: "Hel" and "lo" joined, with nothing from the
  // frame after done.
  EXPECT_EQ(*text, "Hello");

  // A call that ends cleanly without a done frame is a whole answer too.
  platform_.Script(
      {.frames = {Frames::Delta(R"({"Content":"no "})"), Frames::Delta(R"({"Content":"done"})")}});
  text = client_->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "no done");

  // A tool call and reasoning travel in the delta object too.
  platform_.Script(
      {.frames = {
           Frames::Delta(
               R"({"Reasoning":"r","ToolUse":[{"ID":"c1","Name":"bash","Arguments":"{}","Error":""}]})"),
           Frames::Done()}});
  seen = Drain(*client_->Completion(Context::Background(), UserRequest("hi")));
  // One frame gives one delta, even when it carries reasoning and a tool call and no content.
  ASSERT_EQ(seen.deltas.size(), 1u);
  EXPECT_EQ(seen.deltas[0].reasoning, "r");
  ASSERT_EQ(seen.deltas[0].tool_use.size(), 1u);
  EXPECT_EQ(seen.deltas[0].tool_use[0].name, "bash");
  EXPECT_TRUE(NoThreadLeft(*client_));
}

// Runs each kind of failure through a whole completion and checks two things: the deltas sent
// ahead of it still arrive, and the error has the expected text.
TEST_F(PlatformLLMClientTest, FailuresArriveAfterTheDeltasBeforeThem) {
  struct Case {
    const char* name;
    GatewayScript script;
    std::vector<std::string> want_contents;
    std::string want_error;
  };
  const std::string part = R"({"Content":"part"})";
  // A want_error ending in a space is only a prefix, for decoding failures whose cause is worded
  // by the JSON layer. The others have to match in full. Messages scripted as "ignored" must not
  // show up in the result.
  const Case cases[] = {
      {"no binding",
       {.frames = {Frames::Delta(part), Frames::Error("no_binding", "ignored")}},
       {"part"},
       "platform has no LLM model bound to this worker; ask the org admin to bind at least one "
       "model"},
      {"every bound model failed",
       {.frames = {Frames::Error("all_failed", "ignored",
                                 {{"a", "timeout"}, {"b", "overloaded"}})}},
       {},
       "platform LLM gateway: all bound models failed:\n  - a: timeout\n  - b: overloaded"},
      {"all failed without the list",
       {.frames = {Frames::Error("all_failed", "nothing answered")}},
       {},
       "platform LLM gateway: all bound models failed: nothing answered"},
      {"unauthorized",
       {.frames = {Frames::Error("unauthorized", "bad token")}},
       {},
       "platform rejected LLM gateway request (unauthorized): bad token"},
      {"another code",
       {.frames = {Frames::Error("quota", "limit reached")}},
       {},
       "platform LLM gateway error [quota]: limit reached"},
      {"codes compare exactly",
       {.frames = {Frames::Error("No_Binding", "x")}},
       {},
       "platform LLM gateway error [No_Binding]: x"},
      {"a delta that is not a delta",
       {.frames = {Frames::Delta(part), Frames::Delta(R"({"Content":5})")}},
       {"part"},
       "decode platform delta: "},
      {"a delta that is not JSON",
       {.frames = {Frames::Delta("{oops")}},
       {},
       "decode platform delta: "},
      {"the call's own status",
       {.frames = {Frames::Delta(part)},
        .status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down")},
       {"part"},
       "rpc error: code = ResourceExhausted desc = slow down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Script(c.script);
    Seen seen = Drain(*client_->Completion(Context::Background(), UserRequest("hi")));
    EXPECT_EQ(Contents(seen), c.want_contents);
    // Fatal, because the next lines dereference the error.
    ASSERT_TRUE(seen.error);
    EXPECT_TRUE(seen.error->message().starts_with(c.want_error)) << seen.error->message();
    // "decode platform delta: " ends in a space and stops at the prefix check, while "rpc error:
    // code = ResourceExhausted desc = slow down" is also compared whole. A new case needs a
    // non-empty want_error for back() to be valid.
    if (c.want_error.back() != ' ') {
      EXPECT_EQ(seen.error->message(), c.want_error);
    }
  }
}

// Checks the request as the platform receives it, down to key order and escaping, since the
// conversation and tools travel as JSON text inside string fields.
TEST_F(PlatformLLMClientTest, RequestCarriesTheConversationAndTools) {
  core::types::Message user;
  user.role = core::types::MessageRole("user");
  user.content = "a <b> & c";
  // The exact comparison of history_json below is what proves that this entry stays out.
  user.metadata["private"] = "never sent";
  struct Case {
    const char* name;
    std::vector<std::string> system_prompts;
    std::vector<core::providers::ToolDefinePtr> tools;
    std::string want_messages_prefix;
    std::string want_tools;
    std::string want_system;
  };
  const std::string user_json =
      R"({"role":"user","content":"a \u003cb\u003e \u0026 c","time":"0001-01-01T00:00:00Z"})";
  // Empty system prompts add nothing, and each other one is followed by a blank line: "be brief",
  // "" and "use tools" become "be brief\n\nuse tools\n\n". That text is sent both as a leading
  // system message and in its own field. The null between the two tools must vanish without
  // leaving a comma, and parameter keys come out sorted, whatever order they were given in.
  const Case cases[] = {
      {"no system prompt and no tools", {"", ""}, {}, "[" + user_json + "]", "[]", ""},
      {"system prompts and two tools",
       {"be brief", "", "use tools"},
       {std::make_shared<Tool>("bash", "Run <cmd>",
                               nlohmann::json{{"type", "object"},
                                              {"required", {"command"}},
                                              {"properties", {{"command", {{"type", "string"}}}}}}),
        nullptr, std::make_shared<Tool>("noop", "", nullptr)},
       R"([{"role":"system","content":"be brief\n\nuse tools\n\n")",
       R"([{"name":"bash","description":"Run \u003ccmd\u003e","parameters":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"}},{"name":"noop","description":"","parameters":null}])",
       "be brief\n\nuse tools\n\n"},
  };
  // The fake keeps requests across cases, so the expected total grows by one per case and back()
  // is the one just sent.
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.AppendSystemPrompt(c.system_prompts);
    request.AppendHistory({user});
    request.AppendToolDefines(c.tools);
    request.SetPromptCacheKey("cache-1");
    platform_.Script({.frames = {Frames::Done()}});
    auto text = client_->CompletionNonStreaming(Context::Background(), request);
    ASSERT_TRUE(text) << text.error().message();
    auto requests = platform_.Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(++calls));
    const auto& sent = requests.back();
    // Only a prefix, because with a system prompt the user message follows it in the same array.
    EXPECT_TRUE(sent.messages_json().starts_with(c.want_messages_prefix)) << sent.messages_json();
    EXPECT_EQ(sent.history_json(), "[" + user_json + "]");
    EXPECT_EQ(sent.tool_defines_json(), c.want_tools);
    EXPECT_EQ(sent.system_prompt(), c.want_system);
    EXPECT_EQ(sent.prompt_cache_key(), "cache-1");
    // The sampling fields are left unset, and an unset protobuf number reads as 0.
    EXPECT_EQ(sent.temperature(), 0);
    EXPECT_EQ(sent.max_tokens(), 0);
    EXPECT_EQ(sent.stop_size(), 0);
  }
  EXPECT_FALSE(BuildLLMCompletionRequest(nullptr));
  EXPECT_EQ(BuildLLMCompletionRequest(nullptr).error().message(), "nil providers request");
}

// Ends open calls from the caller's side, first by cancelling and then by a deadline, and checks
// that the error, the platform's view of the call and the thread all agree.
TEST_F(PlatformLLMClientTest, CancellingMidStreamEndsTheCallAndItsThread) {
  platform_.Script({.frames = {Frames::Start("m", 10), Frames::Delta(R"({"Content":"first"})")},
                    .hold_open = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto response = client_->Completion(ctx, UserRequest("hi"));
  // Waiting for the first delta makes sure that the call is really streaming when cancel() runs,
  // and leaves no delta behind for the second drain.
  StreamItem first = response->Recv(Context::Background());
  ASSERT_EQ(first.kind, StreamItem::Kind::kDelta);
  EXPECT_EQ(first.delta.content, "first");
  EXPECT_EQ(client_->RunningStreams(), 1u);
  cancel();
  Seen rest = Drain(*response);
  EXPECT_TRUE(rest.deltas.empty());
  ASSERT_TRUE(rest.error);
  // The text is the context's own reason placed in a gRPC status, not the message gRPC gave for
  // the cancelled call.
  EXPECT_EQ(rest.error->message(), "rpc error: code = Canceled desc = context canceled");
  // Holds because the context's error is attached as a cause, not just quoted in the text.
  EXPECT_TRUE(rest.error->Is(kCanceled));
  EXPECT_TRUE(platform_.AwaitEndedCalls(1));
  EXPECT_EQ(platform_.CancelledCalls(), 1);
  EXPECT_TRUE(NoThreadLeft(*client_));

  // A deadline ends it the same way, as a deadline.
  platform_.Script({.frames = {}, .hold_open = true});
  auto [timed, stop] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Seen late = Drain(*client_->Completion(timed, UserRequest("hi")));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->message(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(late.error->Is(kDeadlineExceeded));
  stop();
  EXPECT_TRUE(NoThreadLeft(*client_));
}

// The caller's context is a background one that never ends, so the cancellation can only come from
// the client's destructor.
TEST_F(PlatformLLMClientTest, DestroyingTheClientCancelsItsCalls) {
  platform_.Script({.frames = {}, .hold_open = true});
  auto response = client_->Completion(Context::Background(), UserRequest("hi"));
  // The call must have reached the platform before the client goes; otherwise there might be no
  // call there to count as cancelled.
  ASSERT_TRUE(platform_.AwaitRequests(1));
  client_.reset();  // cancels and joins
  // The response is shared, not owned by the client, so it can still be read after the client is
  // gone.
  Seen seen = Drain(*response);
  ASSERT_TRUE(seen.error);
  EXPECT_TRUE(seen.error->Is(kCanceled)) << seen.error->message();
  EXPECT_TRUE(platform_.AwaitEndedCalls(1));
  EXPECT_EQ(platform_.CancelledCalls(), 1);
}

// Points a client at a port on which this test starts no server. No frame is received and the
// status is Unavailable, the pair that earns the "gateway unavailable" prefix. The rest of the
// message is gRPC's own wording, so only the beginning is compared.
TEST_F(PlatformLLMClientTest, AGatewayThatIsNotThereIsUnavailable) {
  auto port = korvanth::testing::FreePort();
  ASSERT_TRUE(port);
  auto stub = ::worker::v1::WorkerService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials()));
  PlatformLLMClient offline(std::move(stub));
  Seen seen = Drain(*offline.Completion(Context::Background(), UserRequest("hi")));
  ASSERT_TRUE(seen.error);
  EXPECT_TRUE(seen.error->message().starts_with(
      "platform LLM gateway unavailable: rpc error: code = Unavailable desc = "))
      << seen.error->message();
}

TEST_F(PlatformLLMClientTest, StructuredPredictDecodesTheWholeAnswer) {
  // The JSON is cut in two, {"verdict": and "allow"}, and neither half parses alone, so this
  // passes only if the deltas are joined before parsing.
  platform_.Script({.frames = {Frames::Delta(R"({"Content":"{\"verdict\":"})"),
                               Frames::Delta(R"({"Content":"\"allow\"}"})"), Frames::Done()}});
  core::providers::JsonObjectTarget target;
  Status ok = client_->StructuredPredict(Context::Background(), UserRequest("judge"), &target);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(target.value(), nlohmann::json({{"verdict", "allow"}}));

  // Valid JSON with "Sure: " before it is still a failure: the object is not picked out of the
  // surrounding prose.
  platform_.Script({.frames = {Frames::Delta(R"({"Content":"Sure: {\"verdict\":\"allow\"}"})"),
                               Frames::Done()}});
  Status prose = client_->StructuredPredict(Context::Background(), UserRequest("judge"), &target);
  ASSERT_FALSE(prose);
  EXPECT_TRUE(prose.error().message().starts_with("unmarshal structured predict response: "))
      << prose.error().message();

  platform_.Script({.frames = {Frames::Error("quota", "limit reached")}});
  Status failed = client_->StructuredPredict(Context::Background(), UserRequest("judge"), &target);
  ASSERT_FALSE(failed);
  // A failed completion keeps its own message, without the "unmarshal" prefix that marks decoding
  // failures.
  EXPECT_EQ(failed.error().message(), "platform LLM gateway error [quota]: limit reached");
  // No script is queued for this one, as the null target is rejected before a call is made.
  EXPECT_EQ(client_->StructuredPredict(Context::Background(), UserRequest("x"), nullptr)
                .error()
                .message(),
            "model must be a non-nil pointer");
}

// Starts six completions before reading any of them, so that they can overlap, and checks that
// each response gets its own single delta.
TEST_F(PlatformLLMClientTest, CompletionsRunSideBySide) {
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    platform_.Script({.frames = {Frames::Start("m" + std::to_string(i), 100 + i),
                                 Frames::Delta(R"({"Content":"x"})"), Frames::Done()}});
  }
  std::vector<std::shared_ptr<core::providers::Response>> responses;
  for (int i = 0; i < kCalls; ++i) {
    responses.push_back(client_->Completion(Context::Background(), UserRequest("hi")));
  }
  for (auto& r : responses) {
    Seen seen = Drain(*r);
    EXPECT_FALSE(seen.error);
    EXPECT_EQ(Contents(seen), std::vector<std::string>{"x"});
  }
  // Which start frame is applied last depends on timing, so any of the scripted windows, 100 to
  // 105, is accepted.
  EXPECT_GE(client_->ContextWindow(), 100);
  EXPECT_LT(client_->ContextWindow(), 100 + kCalls);
  EXPECT_TRUE(NoThreadLeft(*client_));
}

}  // namespace
}  // namespace korvanth::worker::llm
