/*
 * Drives the chat-completions client against a scripted model server and checks both what goes out
 * on the wire and what the consumer receives. A typical test queues replies, builds a client
 * through the fixture, drains the answer, then looks at the text, tool calls, token counts, log
 * records, spans or recorded requests. The fixture gives its clients a private environment, a
 * recording logger and a recorder in place of the backoff waits, so results depend neither on the
 * machine's settings nor on real delays. Replies are consumed in the order they were queued, so
 * the pushes before a call describe its successive attempts.
 */
#include "core/providers/openai/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "core/providers/openai/test_util.h"
#include "core/providers/raw_body.h"
#include "core/tools/tool.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "util/json.h"

namespace korvanth::core::providers::openai {
namespace {

namespace fake = ::korvanth::testing::openai;
using ::korvanth::testing::FakeModelServer;
using ::korvanth::testing::Reply;
using std::chrono::seconds;
using testing::Drain;
using testing::Drained;
using ::testing::ElementsAre;
using testing::ExpectGoldenBody;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using ::testing::StartsWith;
using testing::Waits;
using types::Message;

Message ClientUser(std::string text) { return Message{.role = types::kRoleUser, .content = text}; }

// Even an empty text yields a history of one message, so UserRequest("") and a bare Request() are
// two different kinds of empty input; the structured tests use both.
Request UserRequest(std::string text, std::string system = "") {
  Request request;
  request.SetSystemPrompt(system);
  request.AppendHistory({ClientUser(std::move(text))});
  return request;
}

// State shared by the tests. GoogleTest builds a new fixture for each test, so request counts,
// recorded waits and log records start from nothing, but within one test they add up over its
// clients and calls. An assertion on a count therefore has to stand before the next call that
// could add to it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = FakeModelServer::Start().value(); }

  // Has to be called after env_vars_ is filled, since the map is read here and not when the client
  // later asks for a name.
  ClientEnvironment Env() {
    ClientEnvironment env;
    // The lambda owns a copy of the map, so a later change to env_vars_ affects new clients and
    // leaves existing ones as they were. A name not in the map gives nullopt rather than an empty
    // string, and the process's real variables are never consulted: an OPENAI_API_KEY set in the
    // shell that runs the tests cannot change a result.
    env.getenv = [vars = env_vars_](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // A default-constructed proxy environment takes the place of the machine's, whose proxy
    // variables could otherwise send requests for the local server elsewhere.
    env.proxy_environment = http::ProxyEnvironment{};
    // Each attempt is one exchange, so a scripted reply answers one attempt.
    env.http_retry.max_retries = 0;
    // With real waits, a call that uses up its retries would spend 10 + 20 + 30 = 60 seconds here.
    env.backoff_wait = backoff_waits_.Fn();
    // The same logger goes to each client of a test, so With() also finds records of clients that
    // are already destroyed.
    env.logger = log_;
    return env;
  }
  // Reads the address of server_ at the time of the call. A test that replaces server_ must make a
  // new client afterwards; an older one keeps the previous address.
  std::shared_ptr<Client> New(Model model = {.name = "gpt-test"}) {
    return NewClient(server_->BaseURL() + "/v1", "sk-test", std::move(model), Env());
  }
  // Blocks until the stream has ended. This makes Stream(*New(), ...) work: the temporary client
  // lives to the end of the full expression, by which time the answer is drained. If Completion's
  // response were kept and drained in a later statement, the temporary's destructor would have
  // cancelled the stream first.
  Drained Stream(Client& client, const Request& request) {
    return Drain(*client.Completion(Context::Background(), request));
  }
  // The body of the latest attempt, which after a retry is not the first one sent. At least one
  // request must have arrived, since back() on an empty list is undefined.
  std::string LastBody() const { return server_->Requests().back().body; }

  std::unique_ptr<FakeModelServer> server_;
  std::map<std::string, std::string> env_vars_;
  Waits backoff_waits_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

// --- Request bodies. ---

std::shared_ptr<tools::Tool> NamedTool(std::string name) {
  // The tools differ in name alone, so their order in a body can be read off the names. The angle
  // brackets in the parameter's description are there for the golden body: some JSON encoders
  // write them as escapes, and the golden settles which form is sent.
  return std::make_shared<tools::Tool>(
      tools::NewTool(std::move(name), tools::kReadOnly, tools::WithDescription("d"),
                     tools::WithString("path", tools::Required(), tools::Description("a <file>"))));
}

// Sends one request per case and compares the body the server recorded with the golden of that
// name. A change to how requests are serialized shows up here first, and the goldens cover
// streamed and one-shot bodies separately because the two differ in their stream settings.
TEST_F(ClientTest, RequestsMatchGoldenBodies) {
  Request tools_request = UserRequest("list", "You help.");
  // Given out of order and with one capital, so the golden pins the order in which tools are
  // written: a byte-wise sort gives Beta, alpha, zeta, while a sort that ignores case gives alpha,
  // Beta, zeta.
  tools_request.SetToolDefines({NamedTool("zeta"), NamedTool("alpha"), NamedTool("Beta")});
  tools_request.SetPromptCacheKey("session-1");

  Request replay;
  // Covers both kinds of assistant turn: one of plain text, and one with reasoning and a tool call
  // but no text. The tool result repeats the id "call_1", since the API matches a result to its
  // call by that id, and the history ends on the result, as it does when an agent loop asks the
  // model to go on.
  replay.AppendHistory(
      {ClientUser("first"), Message{.role = types::kRoleAssistant, .content = "plain answer"},
       ClientUser("second"),
       Message{.role = types::kRoleAssistant,
               .reasoning = "I should read it",
               .tool_calls = {{.id = "call_1", .name = "read", .arguments = R"({"path":"a"})"}}},
       Message{.role = types::kRoleTool,
               .tool_result = types::ToolResult{.call_id = "call_1", .content = "contents"}}});

  Message pictured = ClientUser("what is this?");
  // One message fills both the single image field and the image list, and uses both source types,
  // inline base64 data and a URL, so one golden shows how they are combined.
  pictured.image =
      types::ImageContent{.type = "base64", .media_type = "image/png", .data = "iVBORw0KGgo="};
  pictured.images = {types::ImageContent{.type = "url", .url = "https://example.org/b.jpg"}};
  Request images;
  images.AppendHistory({pictured});

  struct Case {
    std::string golden;
    Model model;
    Request request;
    bool stream;
  };
  // The temperature of 0.0 is set explicitly in the first case and left out in the others, so the
  // goldens tell a chosen zero from an unset value. The effort "none" appears streamed and
  // one-shot, the streamed case with the reasoning split on as well.
  std::vector<Case> cases = {
      {"effort_high_tools_stream",
       {.name = "gpt-test", .temperature = 0.0, .reasoning_effort = "high", .strict_mode = true},
       tools_request,
       true},
      {"effort_default_sync",
       {.name = "gpt-test", .reasoning_effort = "default"},
       UserRequest("hi", "S"),
       false},
      {"effort_none_split_stream",
       {.name = "gpt-test", .reasoning_effort = "none", .reasoning_split = true},
       UserRequest("hi"),
       true},
      {"effort_none_sync",
       {.name = "gpt-test", .reasoning_effort = "none"},
       UserRequest("hi"),
       false},
      {"reasoning_replay_stream", {.name = "gpt-test"}, replay, true},
      {"image_parts_stream", {.name = "gpt-test"}, images, true},
  };
  // The model is fixed when a client is built, so each case needs its own. The server is shared,
  // which is why the body is read straight after the call and before the next case sends anything.
  for (const Case& c : cases) {
    auto client = New(c.model);
    if (c.stream) {
      server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
      Drained out = Stream(*client, c.request);
      // GoogleTest evaluates the streamed text only when the expectation fails, that is, when
      // there is an error to read; on success the empty optional is not touched.
      EXPECT_FALSE(out.error.has_value()) << c.golden << ": " << out.error->message();
    } else {
      server_->Push(fake::Completion("ok"));
      ASSERT_TRUE(client->CompletionNonStreaming(Context::Background(), c.request).has_value());
    }
    ExpectGoldenBody(c.golden, LastBody());
  }
}

TEST_F(ClientTest, HeadersAndEnvironmentDefaults) {
  // Set before New(), because the client's environment is copied from the map at that point. The
  // map names no key or base address, so the ones passed by New() are the only source for those.
  env_vars_ = {{"OPENAI_ORG_ID", "org-1"}, {"OPENAI_PROJECT_ID", "proj-1"}};
  server_->Push(fake::Completion("ok"));
  ASSERT_TRUE(New()->CompletionNonStreaming(Context::Background(), UserRequest("hi")).has_value());
  auto sent = server_->Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent.Header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(sent.Header("OpenAI-Project"), "proj-1");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  // Without configured values the environment's base address and key apply;
  // without the two ids there are no such headers.
  env_vars_ = {{"OPENAI_BASE_URL", server_->BaseURL() + "/env/"}, {"OPENAI_API_KEY", "sk-env"}};
  auto from_env = NewClient("", "", {.name = "m"}, Env());
  // The configured base ends in a slash, yet the endpoint has a single one before "chat": "/env/"
  // becomes "/env/chat/completions", not "/env//chat/completions".
  EXPECT_EQ(from_env->endpoint(), server_->BaseURL() + "/env/chat/completions");
  server_->Push(fake::Completion("ok"));
  ASSERT_TRUE(from_env->CompletionNonStreaming(Context::Background(), UserRequest("hi")));
  sent = server_->Requests().back();
  EXPECT_EQ(sent.path, "/env/chat/completions");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-env");
  EXPECT_FALSE(sent.Header("OpenAI-Organization").size());

  // With the map empty, the built-in base address is what remains. This client only reports its
  // endpoint and sends nothing, so the test does not contact the public service.
  env_vars_.clear();
  EXPECT_EQ(NewClient("", "", {}, Env())->endpoint(), "https://api.openai.com/v1/chat/completions");
}

// A qpm of 0 stands for "not set" and must read back as 20, not 0, since model() reports the
// settings in force.
TEST_F(ClientTest, SettingsAndCapabilities) {
  auto client = New({.name = "gpt-x", .qpm = 0, .context_window = 64000});
  EXPECT_EQ(client->ModelName(), "gpt-x");
  EXPECT_EQ(client->ContextWindow(), 64000);
  EXPECT_EQ(client->model().qpm, 20);
  // Looks for the optional interfaces from the base pointer, the way code that holds just a
  // provider client has to. The null result for the output limit is part of the contract: a caller
  // learns from it that this client has no such figure to offer.
  providers::Client* base = client.get();
  EXPECT_NE(dynamic_cast<ModelNameProvider*>(base), nullptr);
  EXPECT_NE(dynamic_cast<ContextWindowProvider*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<MaxOutputTokensProvider*>(base), nullptr);
}

// --- Streaming. ---

TEST_F(ClientTest, StreamDeliversContentBeforeReasoningAndReadsUsage) {
  // Fixes the order and precedence of a chunk's keys. A chunk with content and reasoning gives two
  // deltas, content first. When several reasoning keys are present one wins: reasoning_details
  // over reasoning_content, and reasoning_content over reasoning, so the texts starting "not this"
  // must not appear. A signature follows the reasoning of its chunk as a delta of its own. The
  // role, finish and usage chunks produce no delta, which leaves six.
  server_->Push(fake::Stream({
      fake::RoleChunk(),
      fake::DeltaChunk({{"content", "Hi"}, {"reasoning_content", "r"}}),
      fake::DeltaChunk({{"reasoning_details", {{{"text", "d"}, {"index", 0}}}},
                        {"reasoning_content", "not this"}}),
      fake::DeltaChunk({{"reasoning_content", "rc"}, {"reasoning", "not this either"}}),
      fake::DeltaChunk({{"reasoning", "plain"}, {"reasoning_content_signature", "sig"}}),
      fake::FinishChunk("stop"),
      fake::UsageChunk({.prompt_tokens = 100, .completion_tokens = 20, .cached_tokens = 50}),
  }));
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_FALSE(out.error.has_value()) << out.error->message();
  std::vector<std::string> shown;
  for (const Delta& d : out.deltas) {
    // Joining the three fields shows which of them a delta filled: "Hi||" is content, "|r|"
    // reasoning and "||sig" a signature.
    shown.push_back(d.content + "|" + d.reasoning + "|" + d.reasoning_signature);
  }
  EXPECT_THAT(shown, ElementsAre("Hi||", "|r|", "|d|", "|rc|", "|plain|", "||sig"));
  // The 50 cached tokens are part of the 100 prompt tokens and are not added again, so the total
  // is 100 + 20 = 120.
  EXPECT_EQ(out.tokens, (Tokens{.completion_tokens = 20,
                                .prompt_tokens = 100,
                                .cached_prompt_tokens = 50,
                                .cache_creation_tokens = 0,
                                .total_tokens = 120}));
}

// The first chunk ends in "<thi", which may begin a tag and is held; the next chunk completes
// "<thinking>", so "plan" becomes reasoning. After the close tag " there" is text again, which
// leaves two spaces in "Hello  there". The lone "<" at the end is held too, and has to be released
// as plain text once the stream ends without making it a tag.
TEST_F(ClientTest, StreamSplitsThinkingTagsAcrossChunks) {
  server_->Push(
      fake::Stream(fake::TextAnswer({"Hello <thi", "nking>plan", "</thinking> there", "<"})));
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_FALSE(out.error.has_value());
  EXPECT_EQ(out.Text(), "Hello  there<");
  EXPECT_EQ(out.Reasoning(), "plan");
}

TEST_F(ClientTest, StreamEndsAtDone) {
  // Nothing after the end marker is read: the stall would hold a reader
  // that went on, and the bad chunk would fail it.
  Reply reply = fake::Stream(fake::TextAnswer({"done"}));
  reply.Bytes("data: {not json\n\n").Stall();
  server_->Push(reply);
  Drained out = Stream(*New(), UserRequest("hi"));
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.Text(), "done");
}

TEST_F(ClientTest, InterleavedToolCallFragmentsGiveWholeCalls) {
  // Fragments belong together by index, not by position or id, and only the first of each call
  // carries an id and a name. Index 0 collects an empty piece, {"path" and :"x"}, giving
  // {"path":"x"}; index 1 collects {"dir" and :"/"}. The last chunk feeds both calls and completes
  // call_b first, yet call_a is still delivered first.
  server_->Push(fake::Stream({
      fake::RoleChunk(),
      fake::ToolCallChunk({{.index = 0, .id = "call_a", .name = "read", .arguments = ""}}),
      fake::ToolCallChunk({{.index = 1, .id = "call_b", .name = "list", .arguments = R"({"dir")"}}),
      fake::ToolCallChunk({{.index = 0, .arguments = R"({"path")"}}),
      fake::ToolCallChunk(
          {{.index = 1, .arguments = R"(:"/"})"}, {.index = 0, .arguments = R"(:"x"})"}}),
      fake::FinishChunk("tool_calls"),
      fake::UsageChunk({.prompt_tokens = 10, .completion_tokens = 5}),
  }));
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_FALSE(out.error.has_value());
  // Each call arrives whole and alone.
  ASSERT_EQ(out.deltas.size(), 2u);
  EXPECT_THAT(out.Calls(),
              ElementsAre(ToolCall{.id = "call_a", .name = "read", .arguments = R"({"path":"x"})"},
                          ToolCall{.id = "call_b", .name = "list", .arguments = R"({"dir":"/"})"}));
}

TEST_F(ClientTest, NonObjectToolArgumentsAreReplaced) {
  std::string long_args(100, 'x');
  // No finish chunk is sent, so the calls have to be handed over because the stream ended and not
  // because a finish reason was seen.
  server_->Push(fake::Stream({
      fake::ToolCallChunk({{.index = 0, .id = "c1", .name = "f", .arguments = "not json"}}),
      fake::ToolCallChunk({{.index = 1, .id = "c2", .name = "g", .arguments = long_args}}),
  }));
  Drained out = Stream(*New(), UserRequest("hi"));
  std::vector<ToolCall> calls = out.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // A call with unusable arguments is still delivered. Its arguments become an empty object, so
  // whoever parses them gets valid JSON, and its error text quotes the original so that the cause
  // can be reported.
  EXPECT_EQ(calls[0].arguments, "{}");
  EXPECT_THAT(calls[0].error, HasSubstr("must be a JSON object"));
  EXPECT_THAT(calls[0].error, HasSubstr("not json"));
  auto warnings = log_->With("non-object tool_use arguments emitted; replacing with empty object");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].pairs["tool"], "f");
  EXPECT_EQ(warnings[0].pairs["raw"], "not json");
  // The log keeps the first 80 bytes of the raw arguments and marks the cut: 100 characters become
  // 80 and three dots, while the 8 of "not json" are logged unchanged.
  EXPECT_EQ(warnings[1].pairs["raw"], std::string(80, 'x') + "...");
}

// An assembled tool call is held to the reply's bounds like streamed text:
// one whose id or name passes them ends the call
// with kErrReplyTooLarge and is not delivered, nor any call after it; one at
// the bounds arrives.
TEST_F(ClientTest, AssembledToolCallsAreHeldToTheReplyBounds) {
  const std::string at_id(kMaxToolCallIDBytes, 'i');
  const std::string at_name(kMaxToolCallNameBytes, 'n');
  struct Case {
    std::string label;
    std::vector<fake::ToolCallPiece> pieces;
    std::size_t delivered;  // calls that arrive
    bool too_large;
  };
  // In the last case c1 is delivered, c2 exceeds the name limit and ends the call, and c3 is
  // withheld although nothing is wrong with it: one call arrives together with an error.
  const std::vector<Case> cases = {
      {"at the bounds", {{.index = 0, .id = at_id, .name = at_name, .arguments = "{}"}}, 1, false},
      {"id past", {{.index = 0, .id = at_id + "i", .name = "f", .arguments = "{}"}}, 0, true},
      {"name past", {{.index = 0, .id = "c1", .name = at_name + "n", .arguments = "{}"}}, 0, true},
      {"second past",
       {{.index = 0, .id = "c1", .name = "f", .arguments = "{}"},
        {.index = 1, .id = "c2", .name = at_name + "n", .arguments = "{}"},
        {.index = 2, .id = "c3", .name = "g", .arguments = "{}"}},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<nlohmann::ordered_json> chunks = {fake::RoleChunk()};
    for (const fake::ToolCallPiece& piece : c.pieces)
      chunks.push_back(fake::ToolCallChunk({piece}));
    chunks.push_back(fake::FinishChunk("tool_calls"));
    server_->Push(fake::Stream(chunks));
    Drained out = Stream(*New(), UserRequest("hi"));
    EXPECT_EQ(out.Calls().size(), c.delivered);
    // An assertion rather than an expectation, because the lines below read the error and need it
    // to be there.
    ASSERT_EQ(out.error.has_value(), c.too_large);
    if (c.too_large) {
      EXPECT_TRUE(out.error->Is(kErrReplyTooLarge)) << out.error->message();
    }
  }
}

TEST_F(ClientTest, StreamWithoutUsageGetsEstimatedCounts) {
  Reply reply = fake::Stream({fake::RoleChunk(), fake::ContentChunk("0123456789")});
  server_->Push(reply);
  Drained out = Stream(*New(), UserRequest("a question of some length"));
  ASSERT_FALSE(out.error.has_value());
  // Without a usage chunk the count comes from the text: ten characters times 0.6 makes 6. The
  // prompt is estimated as well, and the total must be the sum of the two estimates.
  EXPECT_EQ(out.tokens.completion_tokens, 6);  // 0.6 per character
  EXPECT_GT(out.tokens.prompt_tokens, 0);
  EXPECT_EQ(out.tokens.total_tokens, out.tokens.prompt_tokens + 6);
}

// When the stream breaks, two things are still pending: the "<" after "a", which might have begun
// a tag, and a tool call that waits for the end of the stream. Both have to reach the consumer
// ahead of the error, or output the server did send would be lost.
TEST_F(ClientTest, HeldTextAndCallsStillArriveBeforeAFinalError) {
  Reply reply = fake::Stream(
      {fake::ContentChunk("a<"),
       fake::ToolCallChunk({{.index = 0, .id = "c1", .name = "f", .arguments = "{}"}})},
      /*done=*/false);
  // The stream stops with no end marker, so it has to count as failed and not as a short but
  // complete answer.
  reply.Cut();
  server_->Push(reply);
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.Text(), "a<");
  EXPECT_EQ(out.Calls().size(), 1u);
}

// --- Retries. ---

Reply TooManyRequests() {
  return fake::APIError(429, "requests", "Rate limit reached for requests", "rate_limit_exceeded");
}

TEST_F(ClientTest, TooManyRequestsIsRetriedThenDelivered) {
  // Four refusals are one first attempt and three repeats, with a wait between each two, hence
  // four requests but three waits.
  for (int i = 0; i < 4; ++i) server_->Push(TooManyRequests());
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), HasSubstr("429 Too Many Requests"));
  EXPECT_EQ(server_->Requests().size(), 4u);
  EXPECT_THAT(backoff_waits_.Get(), ElementsAre(seconds(10), seconds(20), seconds(30)));
  std::vector<std::string> attempts;
  for (auto& r : log_->With("retriable LLM error, retrying"))
    attempts.push_back(r.pairs["attempt"]);
  // One record is written per attempt that will be repeated, numbered from 1. The fourth failure
  // is final and is logged under a different message, once.
  EXPECT_THAT(attempts, ElementsAre("1", "2", "3"));
  EXPECT_EQ(log_->With("completion stream error").size(), 1u);

  // A rate limit that clears delivers the answer of the later attempt.
  server_->Push(TooManyRequests());
  server_->Push(fake::Stream(fake::TextAnswer({"finally"})));
  out = Stream(*New(), UserRequest("hi"));
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.Text(), "finally");
}

// A good answer is queued behind each error, so a retry shows as two requests and no error, and a
// refusal to retry as one request and an error.
TEST_F(ClientTest, WhichErrorsAreRetried) {
  struct Case {
    std::string name;
    Reply first;
    int requests;  // made in all, with a good answer queued after the first
  };
  // The number 135029 contains 502 and 4290 contains 429, so a plain substring search for the
  // status codes would wrongly repeat these two requests. In the last case the error comes after a
  // role chunk, which gives the caller nothing, so the attempt may still be repeated.
  std::vector<Case> cases = {
      {"400 is never retried", fake::APIError(400, "invalid_request_error", "bad"), 1},
      {"401 is never retried", fake::APIError(401, "invalid_request_error", "no key"), 1},
      // Numbers in the body that merely hold a status code's digits.
      {"a 400 naming 135029 tokens is not retried",
       fake::APIError(400, "invalid_request_error",
                      "This model's maximum context length is 128000 tokens. However, your "
                      "messages resulted in 135029 tokens. Please reduce the length of the "
                      "messages.",
                      "context_length_exceeded"),
       1},
      {"a 400 naming messages[4290] is not retried",
       fake::APIError(400, "invalid_request_error",
                      "Invalid 'messages[4290].content': string too long.",
                      "string_above_max_length"),
       1},
      {"503 is retried", fake::APIError(503, "server_error", "Service Unavailable"), 2},
      {"an overload reported inside the stream is retried",
       fake::Stream({fake::RoleChunk(),
                     nlohmann::ordered_json{
                         {"error", {{"message", "Overloaded"}, {"type", "overloaded_error"}}}}}),
       2},
  };
  for (const Case& c : cases) {
    // A case that is not retried leaves its good answer in the queue, where it would answer the
    // next case's first request. A new server empties the queue and also restarts the request
    // count at zero.
    server_ = FakeModelServer::Start().value();
    server_->Push(c.first);
    server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
    Drained out = Stream(*New(), UserRequest("hi"));
    EXPECT_EQ(server_->Requests().size(), static_cast<std::size_t>(c.requests)) << c.name;
    EXPECT_EQ(out.error.has_value(), c.requests == 1) << c.name;
  }
}

TEST_F(ClientTest, NoRetryOnceOutputWasSent) {
  // The error text "rate limit" would be worth a retry on its own. What forbids it is the text
  // already delivered: a second attempt would start the answer again and the consumer would see
  // "partial" followed by a whole new answer.
  server_->Push(fake::Stream({fake::ContentChunk("partial"),
                              nlohmann::ordered_json{{"error", {{"message", "rate limit"}}}}}));
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), StartsWith("received error while streaming: "));
  EXPECT_EQ(out.Text(), "partial");
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(log_->With("retriable LLM stream error after partial output; not retrying").size(), 1u);
}

TEST_F(ClientTest, RetryStartsFromACleanState) {
  // The failed attempt leaves usage, a tool call in pieces and held text;
  // none of it may reach the consumer.
  server_->Push(fake::Stream(
      {fake::ToolCallChunk({{.index = 0, .id = "stale", .name = "f", .arguments = "{"}}),
       fake::UsageChunk({.prompt_tokens = 1000, .completion_tokens = 1000}),
       fake::ContentChunk("<thin"),
       nlohmann::ordered_json{{"error", {{"message", "Too Many Requests"}}}}}));
  server_->Push(
      fake::Stream(fake::TextAnswer({"fresh"}, {.prompt_tokens = 7, .completion_tokens = 3})));
  Drained out = Stream(*New(), UserRequest("hi"));
  ASSERT_FALSE(out.error.has_value());
  EXPECT_EQ(out.Text(), "fresh");
  EXPECT_TRUE(out.Calls().empty());
  EXPECT_EQ(out.tokens.prompt_tokens, 7);
  EXPECT_EQ(out.tokens.total_tokens, 10);
}

// Matching ignores case, and a status code counts when it stands alone or in brackets. The check
// after the loop quotes an address whose port, 8502, ends in 502; if that counted, a plain 400
// would be repeated.
TEST(IsRetriableErrorTest, Words) {
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"429 Too Many Requests", true}, {"rate_limit_exceeded", true},
      {"Rate Limit reached", true},    {"Overloaded", true},
      {"insufficient capacity", true}, {"Service Unavailable (503)", true},
      {"502 Bad Gateway", true},       {"529", true},
      {"400 Bad Request", false},      {"context canceled", false},
      {"unexpected EOF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRetriableError(Error(c.text)), c.want) << c.text;
  // The address an error quotes is not part of the test.
  EXPECT_FALSE(IsRetriableError(
      Error(R"(POST "http://127.0.0.1:8502/v1/chat/completions": 400 Bad Request {})")));
}

// --- Rate limiter, cancellation, threads. ---

TEST_F(ClientTest, RateLimiterRefusalFailsAtOnce) {
  // A negative qpm gives a limiter whose burst, half the qpm, is below the single token a call
  // needs, so waiting could never succeed and the limiter refuses at once. Zero would not do for
  // this test, because it is replaced by the default of 20.
  Drained out = Stream(*New({.name = "m", .qpm = -5}), UserRequest("hi"));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), StartsWith("rate: Wait(n=1)"));
  EXPECT_TRUE(server_->Requests().empty());
  // This failure comes before any request is made and has its own log text, distinct from the one
  // for a stream that fails once under way.
  EXPECT_EQ(log_->With("new completion stream error").size(), 1u);

  auto sync = New({.name = "m", .qpm = -5})
                  ->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(log_->With("new completion error").size(), 1u);
}

TEST_F(ClientTest, CancellationMidStreamEndsTheCall) {
  // No end marker is sent and the server then stalls, so the stream cannot finish by itself and
  // the error seen below has to come from the cancellation.
  Reply reply = fake::Stream({fake::ContentChunk("start")}, false);
  reply.Stall();
  server_->Push(reply);
  auto client = New();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::shared_ptr<Response> response = client->Completion(ctx, UserRequest("hi"));
  // Receiving the first delta before cancelling makes sure the call is in the middle of its
  // stream. The receive uses a background context of its own, so cancel() reaches the consumer
  // through the stream and not by interrupting the receive.
  StreamItem first = response->Recv(Context::Background());
  ASSERT_EQ(first.kind, StreamItem::Kind::kDelta);
  EXPECT_EQ(first.delta.content, "start");
  cancel();
  Drained rest = Drain(*response);
  ASSERT_TRUE(rest.error.has_value());
  EXPECT_TRUE(IsContextError(*rest.error)) << rest.error->message();
}

// Waits up to 5 s for the response to record activity while no delta comes.
bool ActivityWithoutDelta(Response& response) {
  const auto until = SteadyClock::now() + std::chrono::seconds(5);
  while (SteadyClock::now() < until && !response.LastActivity().has_value()) {
    // The receive does double duty: its 20 ms limit paces the loop, and its result shows whether
    // anything was delivered.
    StreamItem item =
        response.Recv(Context::Background(), SteadyClock::now() + std::chrono::milliseconds(20));
    // A delta, an end or an error all mean that the response did more than stay silently active,
    // so the answer is no.
    if (item.kind != StreamItem::Kind::kTimeout) return false;
  }
  return response.LastActivity().has_value();
}
TEST_F(ClientTest, HeldThinkingTextCountsAsActivity) {
  // Reasoning inside thinking tags is held until the close tag; the chunks
  // still show that the server is alive.
  Reply reply = fake::Stream(
      {fake::RoleChunk(), fake::ContentChunk("<think>weighing"), fake::ContentChunk(" it")}, false);
  // The stall keeps the stream open. An end of the stream would release the held text as a delta,
  // and the check below needs there to be none.
  reply.Stall();
  server_->Push(reply);
  auto client = New();
  std::shared_ptr<Response> response = client->Completion(Context::Background(), UserRequest("hi"));
  EXPECT_TRUE(ActivityWithoutDelta(*response));
  response->Stop();
}

TEST_F(ClientTest, DestroyingTheClientEndsItsStreams) {
  Reply reply = fake::Stream({}, false);
  reply.Stall();
  server_->Push(reply);
  auto client = New();
  std::shared_ptr<Response> response = client->Completion(Context::Background(), UserRequest("hi"));
  // Makes sure the exchange is under way. Without it the client could be destroyed before its
  // thread had sent anything, and the stalled read would not be tested.
  ASSERT_TRUE(server_->WaitForRequests(1, seconds(10)));
  client.reset();  // joins the streaming thread after cancelling it
  // The response is held by a shared pointer and is read here after its client is gone, so the
  // error must have been stored in the response itself by the time the destructor returned.
  Drained out = Drain(*response);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(IsContextError(*out.error));
}

TEST_F(ClientTest, CertificateCheckCanBeSwitchedOff) {
  if (!FakeModelServer::TLSAvailable()) GTEST_SKIP() << "no TLS in the HTTP server library";
  auto tls = FakeModelServer::Start({.tls = true}).value();
  // One reply is enough for both clients: the first gives up during the TLS handshake, before a
  // request is sent, so the reply is still queued for the second.
  tls->Push(fake::Stream(fake::TextAnswer({"secure"})));
  Drained refused =
      Stream(*NewClient(tls->BaseURL(), "sk", {.name = "m"}, Env()), UserRequest("q"));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_THAT(refused.error->message(), HasSubstr("certificate"));
  EXPECT_TRUE(tls->Requests().empty());

  auto insecure =
      NewClient(tls->BaseURL(), "sk", {.name = "m", .insecure_skip_verify = true}, Env());
  Drained accepted = Stream(*insecure, UserRequest("q"));
  EXPECT_FALSE(accepted.error.has_value()) << accepted.error->message();
  EXPECT_EQ(accepted.Text(), "secure");
}

TEST_F(ClientTest, CapturesTheRequestBody) {
  server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
  auto holder = std::make_shared<RawRequestBody>();
  // The request goes out on the client's own thread, so the holder may be read only after the
  // stream has been drained. The context and the test share the holder, which therefore outlives
  // the call.
  Drain(*New()->Completion(WithRawRequestBody(Context::Background(), holder), UserRequest("hi")));
  EXPECT_EQ(holder->Bytes(), LastBody());
}

TEST_F(ClientTest, SpansAndFinishLogs) {
  auto tracer = std::make_shared<testing::RecordingTracer>();
  Context ctx = tracing::ContextWithTracer(Context::Background(), tracer);
  auto client = New();
  server_->Push(
      fake::Stream(fake::TextAnswer({"ok"}, {.prompt_tokens = 9, .completion_tokens = 4})));
  Drain(*client->Completion(ctx, UserRequest("hi")));
  // The client is still alive here, so nothing has joined its thread. The span and the finish
  // record must be complete before the consumer sees the end of the stream, or these checks would
  // race with the thread.
  auto streamed = tracer->Find("llm.openai.completion");
  EXPECT_TRUE(streamed.ended);
  EXPECT_EQ(std::get<std::string>(streamed.attributes["model"]), "gpt-test");
  EXPECT_EQ(std::get<int64_t>(streamed.attributes["prompt_tokens"]), 9);
  EXPECT_EQ(std::get<int64_t>(streamed.attributes["completion_tokens"]), 4);
  EXPECT_EQ(streamed.status, tracing::kStatusOK);
  auto finish = log_->With("completion-with-streaming finish");
  ASSERT_EQ(finish.size(), 1u);
  // Completion tokens per second with two decimals; under a second counts
  // as one, so 4 tokens never make more than 4.00.
  std::string tps = finish[0].pairs["tps"];
  // Guards the index below. The shortest valid form, such as "4.00", has four characters and its
  // point at 4 - 3 = 1.
  ASSERT_GE(tps.size(), 4u);
  EXPECT_EQ(tps[tps.size() - 3], '.') << tps;
  EXPECT_LE(std::stod(tps), 4.0);
  EXPECT_GT(std::stod(tps), 0.0);

  server_->Push(fake::APIError(400, "invalid_request_error", "bad"));
  EXPECT_FALSE(client->CompletionNonStreaming(ctx, UserRequest("hi")).has_value());
  auto sync = tracer->Find("llm.openai.completion_sync");
  EXPECT_TRUE(sync.ended);
  EXPECT_EQ(sync.status, tracing::kStatusError);
  EXPECT_THAT(sync.description, HasSubstr("400 Bad Request"));
  // The one call without streaming in this test failed, so the finish record is written for
  // failures as well as for answers.
  EXPECT_EQ(log_->With("completion-non-streaming finish").size(), 1u);

  JsonObjectTarget target;
  // An empty request is refused before anything is sent, but it still leaves a span with an error
  // status.
  EXPECT_FALSE(client->StructuredPredict(ctx, Request(), &target).has_value());
  EXPECT_EQ(tracer->Find("llm.openai.structured_predict").status, tracing::kStatusError);
}

// --- Calls without streaming. ---

TEST_F(ClientTest, CompletionNonStreaming) {
  auto client = New();
  // Thinking tags stay in the text here, unlike in a stream, where they are taken out and their
  // content becomes reasoning.
  server_->Push(fake::Completion("<think>kept</think>answer"));
  auto text = client->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "<think>kept</think>answer");
  auto body = ParseJSON(LastBody()).value();
  // The flag is sent as an explicit false, and the options that go with streaming are left out
  // altogether.
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("stream_options"));

  server_->Push(fake::EmptyCompletion());
  auto empty = client->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no completion choices returned");

  server_->Push(fake::APIError(503, "server_error", "busy"));
  server_->Push(fake::Completion("second try"));
  auto retried = client->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  EXPECT_EQ(retried.value_or(""), "second try");

  server_->Push(fake::APIError(400, "invalid_request_error", "bad"));
  auto bad = client->CompletionNonStreaming(Context::Background(), UserRequest("hi"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr(": 400 Bad Request: invalid_request_error: bad"));
  // Counted over the four calls of this test. Two of them fail, this one and the answer without
  // choices, yet one record with this text is expected.
  EXPECT_EQ(log_->With("completion error").size(), 1u);
}

// --- Structured answers. ---

TEST_F(ClientTest, StructuredPredictSendsTheWholeRequest) {
  auto client = New();
  JsonObjectTarget target;
  EXPECT_EQ(client->StructuredPredict(Context::Background(), Request(), &target).error().message(),
            "user request is empty");
  EXPECT_EQ(
      client->StructuredPredict(Context::Background(), UserRequest(""), &target).error().message(),
      "user request is empty");
  EXPECT_TRUE(server_->Requests().empty());

  // The object is surrounded by prose on purpose: the client has to find the JSON inside the
  // answer instead of parsing the whole text.
  server_->Push(fake::Completion(R"(Here: {"answer": 42})"));
  Request request = UserRequest("what is the answer?", "Be exact.");
  request.AppendHistory(
      {Message{.role = types::kRoleAssistant, .content = "thinking..."}, ClientUser("well?")});
  ASSERT_TRUE(client->StructuredPredict(Context::Background(), request, &target).has_value());
  EXPECT_EQ(target.value()["answer"], 42);
  auto messages = ParseJSON(LastBody()).value()["messages"];
  // The instructions plus the three history messages. The caller's system prompt is not a message
  // of its own; it is embedded in the instructions, as the checks below show.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  std::string instructions = messages[0]["content"];
  EXPECT_THAT(instructions, HasSubstr("<caller_system_instructions>\nBe exact.\n\n\n"));
  EXPECT_THAT(instructions, HasSubstr("<response_schema>\n{\"type\":\"object\"}\n"));
  // User text is sent as a list of content parts, whereas the assistant's turn is a plain string,
  // hence the different ways of reading them.
  EXPECT_EQ(messages[1]["content"][0]["text"], "what is the answer?");
  EXPECT_EQ(messages[2]["content"], "thinking...");
  EXPECT_EQ(messages[3]["content"][0]["text"], "well?");

  // A target that describes its shape has that schema in the instructions.
  JsonObjectTarget described(
      {{"type", "object"}, {"properties", {{"answer", {{"type", "integer"}}}}}});
  server_->Push(fake::Completion(R"({"answer": 7})"));
  ASSERT_TRUE(client->StructuredPredict(Context::Background(), request, &described).has_value());
  std::string described_instructions = ParseJSON(LastBody()).value()["messages"][0]["content"];
  // The schema's keys are written in alphabetical order, "properties" before "type", although the
  // target was given them the other way round.
  EXPECT_THAT(described_instructions,
              HasSubstr(R"({"properties":{"answer":{"type":"integer"}},"type":"object"})"));

  // A request of a system prompt alone sends the instructions as the user's.
  server_->Push(fake::Completion(R"({"answer": 1})"));
  // A system prompt alone is enough to pass the empty-request check. With no history to follow,
  // the instructions take the user role, so the request still contains a user message.
  Request only_system;
  only_system.SetSystemPrompt("Extract.");
  ASSERT_TRUE(client->StructuredPredict(Context::Background(), only_system, &target).has_value());
  messages = ParseJSON(LastBody()).value()["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_THAT(std::string(messages[0]["content"][0]["text"]), HasSubstr("Extract.\n\n"));
}

TEST_F(ClientTest, StructuredPredictFallsBackToStreaming) {
  // A blank one-shot answer is asked again, streamed; one that holds no
  // JSON is an answer and is not.
  server_->Push(fake::Completion(""));
  // The JSON is split in the middle of the object, {"ok": and true}, so the pieces have to be
  // joined before parsing.
  server_->Push(fake::Stream(fake::TextAnswer({R"({"ok":)", "true}"})));
  JsonObjectTarget target;
  ASSERT_TRUE(New()->StructuredPredict(Context::Background(), UserRequest("q"), &target));
  EXPECT_EQ(target.value()["ok"], true);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

}  // namespace
}  // namespace korvanth::core::providers::openai
