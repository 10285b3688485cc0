/*
 * Exercises the client against a scripted HTTP server, checking what it sends, what it yields and
 * what it logs. The fixture starts a server and builds a ClientEnvironment whose variables, waits
 * and logger belong to the test, so backoffs are recorded instead of slept. A typical test pushes
 * replies in the order they will be consumed, makes a call, drains the response to its end and
 * then compares deltas, error, tokens, recorded requests and waits. Replies have to be pushed
 * before the call that needs them. Table-driven tests call SetUp again for each case that needs an
 * empty request list.
 */
#include "core/providers/anthropics/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/providers/anthropics/test_util.h"
#include "core/providers/estimate.h"
#include "core/providers/raw_body.h"
#include "tests/support/fake_model_server.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::anthropics {
namespace {

namespace fake = ::korvanth::testing::anthropic;
using ::korvanth::testing::FakeModelServer;
using ::korvanth::testing::JSONReply;
using ::korvanth::testing::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Assistant;
using ::testing::ElementsAre;
using testing::FileTool;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ToolMessage;
using testing::User;

// What a drained response held.
struct Drained {
  // Kept apart instead of joined, so that tests can check how the answer was divided into deltas
  // as well as its text.
  std::vector<Delta> deltas;
  std::optional<Error> error;
  Tokens tokens;

  std::string Text() const {
    std::string text;
    for (const Delta& d : deltas) text += d.content;
    return text;
  }
};

// Blocks without a deadline until the response ends, so a stream that stalls must be ended before
// it is drained. Items that are not deltas finish the loop, and the tokens are read only then,
// because the client sets them at the end of a successful call.
Drained Drain(Response& response) {
  Drained out;
  for (;;) {
    StreamItem item = response.Recv(Context::Background());
    if (item.kind == StreamItem::Kind::kDelta) {
      out.deltas.push_back(std::move(item.delta));
      continue;
    }
    if (item.kind == StreamItem::Kind::kError) out.error = item.error;
    out.tokens = response.Tokens();
    return out;
  }
}

// The waits a client asked for, recorded instead of slept.
struct Waits {
  // Held by shared pointer so that the function given to a client and the fixture's own copy work
  // on one list, even after the Waits object itself is replaced.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Duration>> list = std::make_shared<std::vector<Duration>>();

  // Records the wait before looking at the context, so a wait that was asked for under a cancelled
  // context is listed too. Success comes back at once, which lets waits of 10, 20 and 30 s pass in
  // no time.
  std::function<Status(const Context&, Duration)> Fn() const {
    return [mu = mu, list = list](const Context& ctx, Duration d) -> Status {
      std::lock_guard lock(*mu);
      list->push_back(d);
      if (auto err = ctx.Err()) return Fail(*err);
      return {};
    };
  }
  std::vector<Duration> Get() const {
    std::lock_guard lock(*mu);
    return *list;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // Also called directly inside loops over cases: replacing the server drops the replies and
  // requests of the case before. The waits and the logger are not replaced here.
  void SetUp() override { server_ = FakeModelServer::Start().value(); }

  // Takes a snapshot: the variables are copied into getenv, while the wait lists and the logger
  // are shared. Changes to env_vars_ reach only environments made afterwards, and a new logger or
  // Waits must be in place before this call.
  ClientEnvironment Env() {
    ClientEnvironment env;
    env.getenv = [vars = env_vars_](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Given explicitly and empty, so that requests go straight to the fake server.
    env.proxy_environment = http::ProxyEnvironment{};
    // The two retry levels record into separate lists: this one holds the waits inside a single
    // exchange, backoff_waits_ those between attempts.
    env.http_retry.wait = http_waits_.Fn();
    env.backoff_wait = backoff_waits_.Fn();
    env.logger = log_;
    return env;
  }
  std::shared_ptr<Client> New(Model model = {.name = "claude-test"}) {
    return NewClient(server_->BaseURL(), "sk-test", std::move(model), Env());
  }
  // The temporary response lives until the full expression ends, which is after Drain has read it
  // to its end.
  Drained Stream(Client& client, const Request& request) {
    return Drain(*client.Completion(Context::Background(), request));
  }

  std::unique_ptr<FakeModelServer> server_;
  std::map<std::string, std::string> env_vars_;
  Waits http_waits_;
  Waits backoff_waits_;
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
};

// --- Request bodies. ---

std::string GoldenPath(std::string_view name) {
  // KV_TEST_DATA_DIR has to be a string literal, since the slash is joined to it by literal
  // concatenation.
  return std::string(KV_TEST_DATA_DIR "/") + std::string(name) + ".json";
}

// The golden file holds the body indented for reading; the body sent must
// be its compact form byte for byte. KV_UPDATE_GOLDEN=1 rewrites the files.
void ExpectGoldenBody(std::string_view name, const std::string& body) {
  // The order-preserving parser is needed on both sides: the final comparison is of bytes, so a
  // body with the right fields in another order must fail. An ASSERT here leaves only this helper,
  // not the test that called it.
  auto parsed = ParseOrderedJSON(body);
  ASSERT_TRUE(parsed.has_value()) << body;
  // Being set is enough, whatever the value, even an empty one. The temporary stream is closed at
  // the end of the statement, so the file just written is read back below and compared like any
  // other.
  if (std::getenv("KV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name)) << EncodeJSON(*parsed, {.indent = 2}) << "\n";
  }
  std::ifstream in(GoldenPath(name));
  ASSERT_TRUE(in.good()) << GoldenPath(name);
  std::stringstream golden;
  golden << in.rdbuf();
  auto want = ParseOrderedJSON(golden.str());
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(body, EncodeJSON(*want)) << "golden file " << name;
}

TEST_F(ClientTest, RequestsMatchGoldenBodies) {
  types::Message with_images = User("what is in these?");
  with_images.image =
      types::ImageContent{.type = "base64", .media_type = "image/png", .data = "iVBORw0KGgo="};
  with_images.images = {types::ImageContent{.type = "url", .url = "https://example.com/a.jpg"},
                        types::ImageContent{.type = "file", .filename = "skipped.png"}};
  // Covers a full exchange in one body: system prompt, a tool call with its result, a later
  // question, two tools and a cache key.
  Request cached =
      NewRequest("You are a careful assistant.",
                 {User("list the files"),
                  Assistant("", {{.id = "toolu_1", .name = "ls", .arguments = R"({"dir":"."})"}}),
                  ToolMessage("toolu_1", "a.txt\nb.txt"), Assistant("There are two files."),
                  User("read a.txt")},
                 {FileTool("read_file", "Read a file"), FileTool("ls", "List a directory")});
  cached.SetPromptCacheKey("session-1");
  struct Case {
    const char* golden;
    Model model;
    Request request;
  };
  const Case cases[] = {
      {"tools_sorted",
       {.name = "claude-test"},
       NewRequest("", {User("hello")},
                  {FileTool("read_file", "Read a file"), FileTool("Bash", "Run a command"),
                   FileTool("grep")})},
      {"cache_marks", {.name = "claude-test", .max_tokens = 8192}, cached},
      {"missing_tool_result",
       {.name = "claude-test"},
       NewRequest(
           "", {User("check both"),
                Assistant("Checking.",
                          {{.id = "toolu_1", .name = "read_file", .arguments = R"({"path":"a"})"},
                           {.id = "toolu_2", .name = "read_file", .arguments = R"({"path":"b"})"}}),
                ToolMessage("toolu_1", "contents of a"), User("go on")})},
      {"image", {.name = "claude-test"}, NewRequest("", {with_images})},
      {"effort_none",
       {.name = "claude-test", .temperature = 0.2, .max_tokens = 1024, .reasoning_effort = "none"},
       NewRequest("Be brief.", {User("hi")})},
  };
  // All cases share one server, whose request list keeps growing. The body to check is therefore
  // the last one, and each case gets its own client because the model is fixed at construction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
    auto client = New(c.model);
    Drained drained = Stream(*client, c.request);
    ASSERT_FALSE(drained.error.has_value()) << drained.error->message();
    auto requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    const auto& req = requests.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.Header("x-api-key"), "sk-test");
    EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.Header("content-type"), "application/json");
    // No token variable is set in the fixture, so the header must be absent, which the server
    // reports as an empty string.
    EXPECT_EQ(req.Header("authorization"), "");
    ExpectGoldenBody(c.golden, req.body);
  }
}

TEST_F(ClientTest, EnvironmentDefaults) {
  // Configured values win over the environment; empty ones fall back to it.
  env_vars_ = {{"ANTHROPIC_BASE_URL", server_->BaseURL() + "/"},
               {"ANTHROPIC_API_KEY", "sk-env"},
               {"ANTHROPIC_AUTH_TOKEN", "tok"}};
  // Empty arguments send the lookup to the variables. The base address there ends in a slash, and
  // the endpoint must still have a single one before v1.
  auto from_env = NewClient("", "", {.name = "m"}, Env());
  EXPECT_EQ(from_env->endpoint(), server_->BaseURL() + "/v1/messages");
  server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
  EXPECT_EQ(Stream(*from_env, NewPromptRequest("hi")).Text(), "ok");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-api-key"), "sk-env");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer tok");

  // This client only has its endpoint read; no call is made, so the host need not exist. The
  // variables are still set, which shows that the configured address wins.
  auto configured = NewClient("http://h:1/prefix", "sk-conf", {.name = "m"}, Env());
  EXPECT_EQ(configured->endpoint(), "http://h:1/prefix/v1/messages");
  // Cleared before the next Env(), which copies the map; with no variables left, the built-in base
  // address applies.
  env_vars_.clear();
  EXPECT_EQ(NewClient("", "", {.name = "m"}, Env())->endpoint(),
            "https://api.anthropic.com/v1/messages");
}

TEST_F(ClientTest, SettingsAndCapabilities) {
  // With max_tokens left out, MaxOutputTokens reports 0, and the unset qpm reads back as its
  // default of 20.
  auto plain = New({.name = "claude-x", .context_window = 200000});
  EXPECT_EQ(plain->ModelName(), "claude-x");
  EXPECT_EQ(plain->ContextWindow(), 200000);
  EXPECT_EQ(plain->MaxOutputTokens(), 0);
  EXPECT_EQ(plain->model().qpm, 20);
  EXPECT_EQ(New({.name = "m", .max_tokens = 900, .qpm = 120})->MaxOutputTokens(), 900);
}

// --- Streaming. ---

TEST_F(ClientTest, StreamYieldsReasoningSignatureTextThenToolCall) {
  // One answer with all kinds of block. The tool arguments come in three pieces, the first empty;
  // joined they read {"path": "notes.md"}, with the space that the second piece's successor
  // brings.
  server_->Push(fake::Stream(
      {fake::MessageStart({.input_tokens = 30, .output_tokens = 1}), fake::ThinkingBlockStart(0),
       fake::ThinkingDelta(0, "The user wants "), fake::ThinkingDelta(0, "a file."),
       fake::SignatureDelta(0, "EqQBCgIYAhIM"), fake::BlockStop(0), fake::TextBlockStart(1),
       fake::TextDelta(1, "Let me read it."), fake::BlockStop(1),
       fake::ToolUseBlockStart(2, "toolu_01", "read_file"), fake::InputJSONDelta(2, ""),
       fake::InputJSONDelta(2, R"({"path":)"), fake::InputJSONDelta(2, R"( "notes.md"})"),
       fake::BlockStop(2), fake::MessageDelta("tool_use", 55), fake::MessageStop()}));
  auto client = New();
  Drained drained = Stream(*client, NewPromptRequest("read notes.md"));
  ASSERT_FALSE(drained.error.has_value()) << drained.error->message();
  // Each thinking piece is a delta of its own, and so is the signature, but the tool call appears
  // once, whole, since its pieces are no use to a caller before the block ends.
  EXPECT_THAT(
      drained.deltas,
      ElementsAre(Delta{.reasoning = "The user wants "}, Delta{.reasoning = "a file."},
                  Delta{.reasoning_signature = "EqQBCgIYAhIM"}, Delta{.content = "Let me read it."},
                  Delta{.tool_use = {{.id = "toolu_01",
                                      .name = "read_file",
                                      .arguments = R"({"path": "notes.md"})"}}}));
  // The output count of 1 at the message's start is replaced by the final 55, not added to it: 30
  // + 55 = 85.
  EXPECT_EQ(drained.tokens,
            (Tokens{.completion_tokens = 55, .prompt_tokens = 30, .total_tokens = 85}));
  EXPECT_THAT(server_->Requests()[0].body, HasSubstr(R"("stream":true)"));
  EXPECT_THAT(log_->Lines(),
              ::testing::Contains(StartsWith("info completion-with-streaming finish elapsed=")));
}

TEST_F(ClientTest, ToolCallWithoutArgumentsGetsAnEmptyObject) {
  // The API's own shape for a call without arguments: "input":{} at the
  // block's start and one input_json_delta whose partial_json is empty.
  server_->Push(
      fake::Stream({fake::MessageStart(), fake::ToolUseBlockStart(0, "toolu_01", "list_jobs"),
                    fake::InputJSONDelta(0, ""), fake::BlockStop(0),
                    fake::MessageDelta("tool_use", 9), fake::MessageStop()}));
  auto client = New();
  Drained drained = Stream(*client, NewPromptRequest("what runs?"));
  ASSERT_FALSE(drained.error.has_value()) << drained.error->message();
  EXPECT_THAT(
      drained.deltas,
      ElementsAre(Delta{.tool_use = {{.id = "toolu_01", .name = "list_jobs", .arguments = "{}"}}}));
  // An empty piece is the normal shape of such a call, so filling in {} must not be logged as
  // malformed input.
  EXPECT_THAT(log_->Matching("warn non-object"), IsEmpty());
}

TEST_F(ClientTest, StreamWithoutUsageGetsTheEstimate) {
  server_->Push(fake::Stream(fake::TextAnswer({"Hello", " there"}, {})));
  auto client = New();
  Request request = NewRequest("sys prompt", {User("a question of some length")}, {FileTool("t")});
  Drained drained = Stream(*client, request);
  ASSERT_FALSE(drained.error.has_value());
  // Rebuilds the client's own estimate: the overhead of the request plus the fuzzy count of each
  // message. The request is kept in a variable because it is needed both for the call and for this
  // sum.
  int64_t prompt = EstimateRequestOverhead(&request);
  for (const types::Message& m : request.Messages()) prompt += m.FuzzyTokens();
  // Integer arithmetic: 66 / 10 is cut to 6.
  const int64_t completion = 11 * 6 / 10;  // "Hello there": 11 characters
  EXPECT_GT(prompt, 0);
  EXPECT_EQ(drained.tokens, (Tokens{.completion_tokens = completion,
                                    .prompt_tokens = prompt,
                                    .total_tokens = prompt + completion}));
}

// Two levels of retry are at work. With http_retries 2 one attempt makes up to three requests, so
// three 529 answers use up the first attempt, a single 10 s backoff follows, and the second
// attempt gets the fourth reply. With http_retries 0 each reply is an attempt, and four failures
// give waits of 10, 20 and 30 s. Once a delta is out, one request and no wait are expected.
TEST_F(ClientTest, RetriesOnlyBeforeAnythingReachedTheCaller) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int http_retries;  // tries of one exchange beneath an attempt
    std::string want_text;
    std::string want_error;  // empty: success
    std::size_t want_requests;
    std::vector<Duration> want_backoff;
    // One when a retriable failure came after partial output, where the client logs that it will
    // not try again.
    std::size_t want_partial_warnings;
  };
  auto overloaded = [](const char* message) {
    return fake::APIError(529, "overloaded_error", message);
  };
  const Case cases[] = {
      {"529 until the exchange gives up, then an answer",
       {overloaded("Overloaded"), overloaded("Overloaded"), overloaded("Overloaded"),
        fake::Stream(fake::TextAnswer({"fine"}))},
       2,
       "fine",
       "",
       4,
       {seconds(10)},
       0},
      {"an overload event before the first delta",
       {fake::Stream({fake::MessageStart(), fake::Ping(),
                      fake::StreamError("overloaded_error", "Overloaded")}),
        fake::Stream(fake::TextAnswer({"second"}))},
       2,
       "second",
       "",
       2,
       {seconds(10)},
       0},
      {"four failing attempts",
       {overloaded("attempt 1"), overloaded("attempt 2"), overloaded("attempt 3"),
        overloaded("attempt 4")},
       0,
       "",
       "attempt 4",
       4,
       {seconds(10), seconds(20), seconds(30)},
       0},
      {"a failure after the first text delta",
       {fake::Stream({fake::MessageStart(), fake::TextBlockStart(0), fake::TextDelta(0, "part"),
                      fake::StreamError("overloaded_error", "Overloaded")}),
        fake::Stream(fake::TextAnswer({"never"}))},
       2,
       "part",
       "overloaded_error",
       1,
       {},
       1},
      {"a cut after the first text delta",
       {fake::Stream({fake::MessageStart(), fake::TextBlockStart(0), fake::TextDelta(0, "part")})
            .Cut()},
       2,
       "part",
       "unexpected EOF",
       1,
       {},
       1},
      {"a 400",
       {fake::APIError(400, "invalid_request_error",
                       "messages: text content blocks must be "
                       "non-empty"),
        fake::Stream(fake::TextAnswer({"never"}))},
       2,
       "",
       "400 Bad Request",
       1,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Reply& reply : c.replies) server_->Push(reply);
    // Replaced before Env() is called, since the environment takes hold of the list and the logger
    // that are current at that moment.
    backoff_waits_ = Waits();
    log_ = std::make_shared<testing::RecordingLogger>();
    ClientEnvironment env = Env();
    env.http_retry.max_retries = c.http_retries;
    auto client = NewClient(server_->BaseURL(), "sk-test", {.name = "m"}, env);
    Drained drained = Drain(*client->Completion(Context::Background(), NewPromptRequest("q")));
    EXPECT_EQ(drained.Text(), c.want_text);
    if (c.want_error.empty()) {
      EXPECT_FALSE(drained.error.has_value()) << drained.error->message();
    } else {
      ASSERT_TRUE(drained.error.has_value());
      EXPECT_THAT(drained.error->message(), HasSubstr(c.want_error));
      // Holds for the cases with partial text too, because the client sets tokens only after
      // success.
      EXPECT_EQ(drained.tokens.total_tokens, 0);
    }
    EXPECT_EQ(server_->Requests().size(), c.want_requests);
    EXPECT_EQ(backoff_waits_.Get(), c.want_backoff);
    // Each backoff comes with one warning, so both counts must agree; the last failing attempt
    // adds neither.
    EXPECT_EQ(log_->Matching("warn retriable LLM error, retrying").size(), c.want_backoff.size());
    EXPECT_EQ(
        log_->Matching("warn retriable LLM stream error after partial output; not retrying").size(),
        c.want_partial_warnings);
  }
}

TEST_F(ClientTest, RetryLogRecords) {
  // The x-should-retry header set to false keeps the HTTP layer from repeating the 529 itself. The
  // failure goes straight up to the attempt loop, which repeats it regardless, so two replies are
  // enough for two attempts.
  server_->Push(
      fake::APIError(529, "overloaded_error", "Overloaded").Header("x-should-retry", "false"));
  server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
  auto client = New();
  ASSERT_FALSE(Stream(*client, NewPromptRequest("q")).error.has_value());
  EXPECT_THAT(
      log_->Matching("warn retriable"),
      ElementsAre(StartsWith("warn retriable LLM error, retrying attempt=1 backoff=10s err=POST " +
                             Quote(server_->BaseURL() + "/v1/messages") +
                             ": 529: overloaded_error: Overloaded")));
  // Two records for one call, because the request is logged for each attempt. The figure 4096 is
  // the default used when the model sets no max_tokens.
  EXPECT_THAT(log_->Matching("info [DEBUG]"),
              ElementsAre("info [DEBUG] anthropic request model=claude-test max_tokens=4096 "
                          "has_thinking=false system_count=0 msg_count=1 tool_count=0",
                          StartsWith("info [DEBUG] anthropic request")));
}

TEST_F(ClientTest, RateLimiterRefusalFailsAtOnce) {
  // A negative qpm leaves the limiter without room for even one token, so it refuses the wait
  // outright instead of delaying it, and nothing reaches the server.
  auto client = New({.name = "m", .qpm = -1});
  Drained drained = Stream(*client, NewPromptRequest("q"));
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_THAT(drained.error->message(), HasSubstr("rate: Wait(n=1) exceeds limiter's burst"));
  EXPECT_THAT(server_->Requests(), IsEmpty());
  // Checked before the second call, so the one record belongs to the streaming path. The plain
  // path must then fail for the same reason.
  EXPECT_THAT(log_->Matching("error new completion stream error"), ::testing::SizeIs(1));
  EXPECT_THAT(client->CompletionNonStreaming(Context::Background(), NewPromptRequest("q"))
                  .error()
                  .message(),
              HasSubstr("exceeds limiter's burst"));
}

TEST_F(ClientTest, CancellationMidStreamEndsTheCallQuickly) {
  server_->Push(
      fake::Stream({fake::MessageStart(), fake::TextBlockStart(0), fake::TextDelta(0, "first")})
          .Stall());
  auto client = New();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::shared_ptr<Response> response = client->Completion(ctx, NewPromptRequest("q"));
  // Receiving the first delta proves that the call is past its headers and reading the body when
  // the cancellation comes.
  StreamItem first = response->Recv(Context::Background());
  ASSERT_EQ(first.kind, StreamItem::Kind::kDelta);
  EXPECT_EQ(first.delta.content, "first");

  // The server holds the stream until it stops, so only the cancellation
  // can end the call. A minute is far beyond what any load makes of that: a
  // stream still open then was not ended by it.
  cancel();
  const auto deadline = SteadyClock::now() + std::chrono::minutes(1);
  // If the deadline passes, Recv yields a timeout item, which ends the loop and fails the kind
  // check below instead of hanging the test.
  StreamItem rest = response->Recv(Context::Background(), deadline);
  while (rest.kind == StreamItem::Kind::kDelta) {
    rest = response->Recv(Context::Background(), deadline);
  }
  ASSERT_EQ(rest.kind, StreamItem::Kind::kError) << "the stream did not end on cancellation";
  ASSERT_TRUE(rest.error.has_value());
  // Compared as a whole: the context's error must arrive bare, without being wrapped as a broken
  // stream.
  EXPECT_EQ(rest.error->message(), "context canceled");
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Waits up to 5 s for the response to record activity while no delta comes.
bool ActivityWithoutDelta(Response& response) {
  const auto until = SteadyClock::now() + std::chrono::seconds(5);
  while (SteadyClock::now() < until && !response.LastActivity().has_value()) {
    // Short slices of 20 ms let the loop look at LastActivity between them. An item other than a
    // timeout means a delta or the stream's end, and then the response was not silent as required.
    StreamItem item =
        response.Recv(Context::Background(), SteadyClock::now() + std::chrono::milliseconds(20));
    if (item.kind != StreamItem::Kind::kTimeout) return false;
  }
  return response.LastActivity().has_value();
}
TEST_F(ClientTest, EventsWithoutDeltasCountAsActivity) {
  // None of these three events produces a delta, yet each passes through NoteActivity before it is
  // decoded. The stall keeps the stream open, so its end cannot be mistaken for activity.
  server_->Push(
      fake::Stream({fake::MessageStart(), fake::Ping(), fake::TextBlockStart(0)}).Stall());
  auto client = New();
  std::shared_ptr<Response> response =
      client->Completion(Context::Background(), NewPromptRequest("q"));
  EXPECT_TRUE(ActivityWithoutDelta(*response));
  response->Stop();
}

TEST_F(ClientTest, DestroyingTheClientEndsItsStreams) {
  server_->Push(fake::Stream({fake::MessageStart()}).Stall());
  auto client = New();
  std::shared_ptr<Response> response =
      client->Completion(Context::Background(), NewPromptRequest("q"));
  // Waits until the server has the request, so that the client is destroyed during a running
  // exchange and not before it began.
  ASSERT_TRUE(server_->WaitForRequests(1, seconds(5)));
  // This is the last reference, so the destructor runs here. The response is shared separately and
  // can still be drained afterwards.
  client.reset();  // joins the streaming thread
  Drained drained = Drain(*response);
  ASSERT_TRUE(drained.error.has_value());
  // Cancelled while waiting for the answer's headers or reading its body.
  EXPECT_THAT(drained.error->message(), ::testing::EndsWith("context canceled"));
}

TEST_F(ClientTest, ConcurrentCallsShareOneClient) {
  constexpr int kCalls = 6;
  // The replies are identical because the calls race, and which of them gets which reply is not
  // fixed.
  for (int i = 0; i < kCalls; ++i) server_->Push(fake::Stream(fake::TextAnswer({"a", "b"})));
  // At 600 a minute the burst is 600 / 2 = 300, so six calls start without waiting for the
  // limiter.
  auto client = New({.name = "m", .qpm = 600});
  std::vector<std::shared_ptr<Response>> responses;
  for (int i = 0; i < kCalls; ++i) {
    responses.push_back(client->Completion(Context::Background(), NewPromptRequest("q")));
  }
  for (auto& response : responses) EXPECT_EQ(Drain(*response).Text(), "ab");
  EXPECT_EQ(server_->Requests().size(), static_cast<std::size_t>(kCalls));
}

TEST_F(ClientTest, CapturesTheRequestBody) {
  server_->Push(fake::APIError(529, "overloaded_error", "x").Header("x-should-retry", "false"));
  server_->Push(fake::Stream(fake::TextAnswer({"ok"})));
  auto holder = std::make_shared<RawRequestBody>();
  auto client = New();
  Drained drained = Drain(*client->Completion(WithRawRequestBody(Context::Background(), holder),
                                              NewPromptRequest("q")));
  ASSERT_FALSE(drained.error.has_value());
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The holder below cannot tell the attempts apart, which is fine only because the bodies are
  // equal, as checked here first.
  EXPECT_EQ(requests[0].body, requests[1].body);  // one body for every attempt
  EXPECT_EQ(holder->Bytes(), requests[1].body);
}

TEST_F(ClientTest, HTTPSWithASelfSignedCertificate) {
  if (!FakeModelServer::TLSAvailable()) GTEST_SKIP() << "no TLS in the HTTP server library";
  // A server of its own; the fixture's plain one stays unused. One reply is enough, because the
  // strict client fails in the handshake and never consumes it.
  auto tls = FakeModelServer::Start({.tls = true}).value();
  tls->Push(fake::Stream(fake::TextAnswer({"secure"})));
  auto strict = NewClient(tls->BaseURL(), "sk", {.name = "m"}, Env());
  Drained refused = Stream(*strict, NewPromptRequest("q"));
  ASSERT_TRUE(refused.error.has_value());
  // Lower-cased first, as the wording of the error comes from the TLS library and its capitals may
  // vary.
  EXPECT_THAT(ToLower(refused.error->message()), HasSubstr("certificate"));

  auto insecure =
      NewClient(tls->BaseURL(), "sk", {.name = "m", .insecure_skip_verify = true}, Env());
  Drained accepted = Stream(*insecure, NewPromptRequest("q"));
  EXPECT_FALSE(accepted.error.has_value()) << accepted.error->message();
  EXPECT_EQ(accepted.Text(), "secure");
}

TEST_F(ClientTest, Proxies) {
  // The model's proxy, and else the environment's, carry requests to hosts
  // this machine could not even resolve.
  server_->Push(fake::Stream(fake::TextAnswer({"via model proxy"})));
  server_->Push(fake::Stream(fake::TextAnswer({"via environment proxy"})));
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy. The model's proxy is tried with an empty proxy environment, the environment's with
  // no proxy in the model.
  auto fixed =
      NewClient("http://model.invalid", "sk", {.name = "m", .proxy = server_->BaseURL()}, Env());
  EXPECT_EQ(Stream(*fixed, NewPromptRequest("q")).Text(), "via model proxy");
  ClientEnvironment env = Env();
  env.proxy_environment = http::ProxyEnvironment{.http_proxy = server_->BaseURL()};
  auto from_env = NewClient("http://model.invalid", "sk", {.name = "m"}, env);
  EXPECT_EQ(Stream(*from_env, NewPromptRequest("q")).Text(), "via environment proxy");
  for (const auto& req : server_->Requests()) {
    // A client sends a proxy the whole URL in the request line, so the recorded path includes the
    // host it was meant for.
    EXPECT_THAT(req.path, HasSubstr("model.invalid/v1/messages"));
  }
}

// --- Without streaming, and structured answers. ---

TEST_F(ClientTest, CompletionNonStreaming) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string want_text;
    std::string want_error;
    std::size_t want_requests;
  };
  // A well-formed answer that holds only a tool call, so there is content but no text.
  const nlohmann::ordered_json tool_only = {
      {"type", "message"},
      {"content", {{{"type", "tool_use"}, {"id", "t"}, {"name", "x"}, {"input", {}}}}}};
  const Case cases[] = {
      {"text", {fake::Message("the answer")}, "the answer", "", 1},
      {"the first text block",
       {JSONReply(200, {{"content",
                         {{{"type", "thinking"}, {"thinking", "t"}},
                          {{"type", "text"}, {"text", "one"}},
                          {{"type", "text"}, {"text", "two"}}}}})},
       "one",
       "",
       1},
      {"no content",
       {JSONReply(200, {{"content", nlohmann::ordered_json::array()}})},
       "",
       "no completion content returned",
       1},
      {"no text block",
       {JSONReply(200, tool_only), fake::Message("never")},
       "",
       "no text content returned",
       1},
      {"an overload, then the answer",
       {fake::APIError(529, "overloaded_error", "x").Header("x-should-retry", "false"),
        fake::Message("later")},
       "later",
       "",
       2},
      {"a 400",
       {fake::APIError(400, "invalid_request_error", "bad"), fake::Message("never")},
       "",
       "400 Bad Request",
       1},
  };
  // Where a reply named "never" is queued, a request count of 1 shows that it was not fetched,
  // which proves there was no retry. The overload case expects 2, as its header stops only the
  // HTTP layer's own repeats.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Reply& reply : c.replies) server_->Push(reply);
    auto client = New();
    auto text = client->CompletionNonStreaming(Context::Background(), NewPromptRequest("q"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, c.want_text);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_THAT(text.error().message(), HasSubstr(c.want_error));
    }
    auto requests = server_->Requests();
    EXPECT_EQ(requests.size(), c.want_requests);
    // The key must be missing altogether; a body with stream set to false would fail here too.
    EXPECT_THAT(requests[0].body, ::testing::Not(HasSubstr("stream")));
  }
}

struct Verdict {
  std::string decision;
  int64_t score = 0;
};
// Reads decision first and stops at its error. A missing score is accepted and leaves the 0 from
// the struct, as the streaming fallback test relies on.
Status DecodeVerdict(const nlohmann::json& object, Verdict& out) {
  KV_RETURN_IF_ERROR(ReadField(object, "decision", out.decision));
  return ReadField(object, "score", out.score);
}
const nlohmann::json kVerdictSchema = {
    {"type", "object"},
    {"properties", {{"decision", {{"type", "string"}}}, {"score", {{"type", "integer"}}}}}};

TEST_F(ClientTest, StructuredPredictSendsTheWholeRequest) {
  // The object sits in a fenced block after a sentence of prose, so the test also covers finding
  // the JSON inside a chatty answer.
  server_->Push(fake::Message("Here it is:\n```json\n{\"decision\":\"allow\",\"score\":3}\n```"));
  auto client = New();
  Verdict verdict;
  RecordTarget<Verdict> target(&verdict, DecodeVerdict, kVerdictSchema);
  Request request = NewRequest("You review commands.",
                               {User("earlier turn"), Assistant("noted"), User("review: ls -la")});
  ASSERT_TRUE(client->StructuredPredict(Context::Background(), request, &target).has_value());
  EXPECT_EQ(verdict.decision, "allow");
  EXPECT_EQ(verdict.score, 3);

  auto body = ParseJSON(server_->Requests()[0].body).value();
  EXPECT_EQ(body["system"][0]["text"], "You review commands.\n\n");
  // The history goes out unchanged, and only the last user message is wrapped: index 0 still reads
  // "earlier turn", while index 2 carries the schema in compact form and the original question.
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "earlier turn");
  std::string last = body["messages"][2]["content"][0]["text"];
  EXPECT_THAT(last, HasSubstr("Schema:\n" + EncodeJSON(kVerdictSchema) + "\n"));
  EXPECT_THAT(last, HasSubstr("User request:\nreview: ls -la\n"));
}

TEST_F(ClientTest, StructuredPredictFallsBackToStreaming) {
  // The 400 answers the request without streaming; the same question is then asked again as a
  // stream, whose two deltas join to {"decision":"deny"}.
  server_->Push(fake::APIError(400, "invalid_request_error", "no sync here"));
  server_->Push(fake::Stream(fake::TextAnswer({R"({"decision":)", R"("deny"})"})));
  auto client = New();
  Verdict verdict;
  RecordTarget<Verdict> target(&verdict, DecodeVerdict, kVerdictSchema);
  ASSERT_TRUE(
      client->StructuredPredict(Context::Background(), NewPromptRequest("rm -rf /"), &target)
          .has_value());
  EXPECT_EQ(verdict.decision, "deny");
  EXPECT_EQ(server_->Requests().size(), 2u);

  // An empty request has no text to wrap and fails before either path is tried, so the count of
  // requests stays at 2.
  Status empty = client->StructuredPredict(Context::Background(), Request(), &target);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "user request is empty");
  EXPECT_EQ(server_->Requests().size(), 2u);
}

}  // namespace
}  // namespace korvanth::core::providers::anthropics
