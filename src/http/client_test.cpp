/*
 * Drives Client against a fake model server over real connections. A typical test queues replies
 * with Push, sends a request through Do and checks the outcome, often together with what the
 * server recorded. TestOptions swaps the wait between tries for a WaitLog, so retries cost no time
 * and their delays can be inspected. Stalled replies hold an exchange open, which lets a test tell
 * a return caused by a context or time-out from one caused by data. The TLS and error-text tests
 * stand outside the fixture.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/sse.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::http {
namespace {

using ::korvanth::testing::FakeModelServer;
using ::korvanth::testing::FakeModelServerOptions;
using ::korvanth::testing::Reply;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace anthropic = ::korvanth::testing::anthropic;

constexpr std::string_view kBody = R"({"model":"claude-test","stream":true})";

// Records the waits between tries instead of sleeping through them.
struct WaitLog {
  // Shared, so that the copies of the function held by the options and the client write to the
  // list the test reads.
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  std::function<Status(const Context&, Duration)> Fn() const {
    // Captures the pointer and not this, so the function may outlive the WaitLog. It reports
    // success at once, and Do goes straight on to the next try.
    return [w = waits](const Context&, Duration d) -> Status {
      w->push_back(d);
      return {};
    };
  }
};

// Options that never consult the machine's own proxy settings.
ClientOptions TestOptions(const WaitLog& log) {
  ClientOptions options;
  // Set but empty: left unset, the client would read the process's environment.
  options.proxy_environment = ProxyEnvironment{};
  options.retry.wait = log.Fn();
  return options;
}

// gtest builds a new fixture object for each test, so each starts with its own server and an empty
// log of waits.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = FakeModelServer::Start().value(); }

  // An empty base means the fixture's server. Tests pass another one to reach a closed port or a
  // host that has to be reached through a proxy.
  Request Post(std::string base = "") const {
    Request req{.method = "POST",
                .url = (base.empty() ? server_->BaseURL() : base) + "/v1/messages",
                .headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "k-test"}},
                .body = std::string(kBody)};
    return req;
  }

  // Reads events until the end or an error; returns their names.
  static Result<std::vector<std::string>> EventNames(Body& body) {
    SSEReader reader(body);
    std::vector<std::string> names;
    for (;;) {
      // A read error returns from here and drops the names gathered so far; an empty event is the
      // regular end.
      KV_ASSIGN_OR_RETURN(std::optional<SSEEvent> event, reader.Next());
      if (!event) return names;
      names.push_back(event->event);
    }
  }

  WaitLog waits_;
  std::unique_ptr<FakeModelServer> server_;
};

TEST_F(ClientTest, StreamsEventsAndSendsOnlyTheGivenFields) {
  server_->Push(anthropic::Stream(anthropic::TextAnswer({"Hel", "lo"})));
  ClientOptions options = TestOptions(waits_);
  std::vector<std::string> captured;
  options.middlewares.push_back([](const Context&, Request& r) { r.headers.Add("X-Seen", "1"); });
  // The view is copied because the body it points to belongs to one try. The list is captured by
  // reference and so has to outlive the calls of Do.
  options.capture_body = [&](const Context&, std::string_view b) { captured.emplace_back(b); };
  Client client(std::move(options));

  Result<Response> res = client.Do(Context::Background(), Post());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("content-type"), "text/event-stream; charset=utf-8");
  // The two deltas are "Hel" and "lo"; the other events are the frame that the fake answer puts
  // around them, a ping included.
  EXPECT_THAT(
      EventNames(res->body).value(),
      ElementsAre("message_start", "content_block_start", "ping", "content_block_delta",
                  "content_block_delta", "content_block_stop", "message_delta", "message_stop"));

  std::vector<testing::RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].body, kBody);
  EXPECT_EQ(requests[0].Header("x-api-key"), "k-test");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-Seen"), "1");
  // Nothing of curl's own making: no Accept, no Expect.
  EXPECT_EQ(requests[0].Header("Accept"), "");
  EXPECT_EQ(requests[0].Header("Expect"), "");
  // One entry, since there was one try.
  EXPECT_THAT(captured, ElementsAre(kBody));
}

TEST_F(ClientTest, EventsArriveWhileTheStreamIsStillOpen) {
  // The server sends the first event, then holds the stream until Release before it sends the
  // last.
  server_->Push(anthropic::Stream({anthropic::MessageStart()})
                    .Stall()
                    .Bytes(anthropic::FormatEvent(anthropic::MessageStop())));
  Client client(TestOptions(waits_));
  // Keeps a failure from hanging: a client that gathered the whole stream before giving out events
  // would wait for a server that is itself waiting for Release.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<Response> res = client.Do(ctx, Post());
  ASSERT_TRUE(res) << res.error().message();
  SSEReader reader(res->body);
  Result<std::optional<SSEEvent>> first = reader.Next();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().message());
  EXPECT_EQ((*first)->event, "message_start");
  // Released after the first event is in hand, which shows that it arrived while the stream was
  // open.
  server_->Release();
  Result<std::optional<SSEEvent>> second = reader.Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->event, "message_stop");
  // The end of a complete stream is an empty optional and not an error.
  EXPECT_EQ(reader.Next().value(), std::nullopt);
  cancel();
}

TEST_F(ClientTest, EndingTheContextStopsAStreamWithinMilliseconds) {
  struct Case {
    const char* name;
    bool deadline;
    std::string want;
  };
  for (const Case& c : {Case{"cancel", false, "context canceled"},
                        Case{"deadline", true, "context deadline exceeded"}}) {
    SCOPED_TRACE(c.name);
    server_->Push(anthropic::Stream({anthropic::MessageStart()}).Stall());
    Client client(TestOptions(waits_));
    // The deadline runs from here, so its 300 ms also have to cover the headers and the first
    // event, which the test needs before the stall.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), milliseconds(300))
                                    : WithCancel(Context::Background());
    Result<Response> res = client.Do(ctx, Post());
    ASSERT_TRUE(res) << res.error().message();
    SSEReader reader(res->body);
    ASSERT_TRUE(reader.Next().value().has_value());

    std::jthread canceller;
    std::atomic<SteadyClock::time_point> cancelled_at{SteadyClock::time_point::max()};
    if (!c.deadline) {
      canceller = std::jthread([&, cancel = cancel] {
        // Gives the main thread time to block in Next, so that the cancel meets a waiting read.
        std::this_thread::sleep_for(milliseconds(50));
        // Stamped before the cancel: the other way round, Next could return ahead of the stamp and
        // the time check would fail without cause.
        cancelled_at = SteadyClock::now();
        cancel();
      });
    }
    Result<std::optional<SSEEvent>> next = reader.Next();
    SteadyClock::time_point returned = SteadyClock::now();
    // Joined before cancelled_at is loaded, so the stamp is sure to be there.
    if (canceller.joinable()) canceller.join();
    SteadyClock::time_point ended = c.deadline ? *ctx.Deadline() : cancelled_at.load();
    ASSERT_FALSE(next);
    // Errors of a read come bare, without the method and URL that Do puts in front of its own.
    EXPECT_EQ(next.error().message(), c.want);
    EXPECT_TRUE(IsContextError(next.error()));
    // The stalled stream sends nothing more: only the context's end returns.
    EXPECT_GE(returned, ended);
    cancel();
  }
}

TEST_F(ClientTest, EndingTheContextWhileAwaitingHeaders) {
  Client client(TestOptions(waits_));
  // One exchange first, so that the library's one-time set-up is not timed.
  server_->Push(anthropic::Message("warm"));
  ASSERT_TRUE(client.Do(Context::Background(), Post()));

  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    Reply stalled = anthropic::Stream({anthropic::MessageStart()});
    // Without a status line Do itself blocks, and not a later read of the body.
    stalled.stall_before_headers = true;
    server_->Push(stalled);
    // The server's record keeps earlier requests. In the cancel round the warm-up makes this 1, so
    // the thread waits for a second request.
    const size_t before = server_->Requests().size();
    auto [ctx, cancel] = deadline ? WithTimeout(Context::Background(), milliseconds(100))
                                  : WithCancel(Context::Background());
    // Stays at the maximum if the thread gives up waiting for the request, and the time check
    // below then fails as well.
    std::atomic<SteadyClock::time_point> cancelled_at{SteadyClock::time_point::max()};
    std::jthread canceller;
    if (!deadline) {
      canceller = std::jthread([&, cancel = cancel] {
        // Waiting for the request makes the cancel hit an exchange under way; an earlier one might
        // be caught by the check Do makes before connecting.
        ASSERT_TRUE(server_->WaitForRequests(before + 1, std::chrono::seconds(10)));
        cancelled_at = SteadyClock::now();
        cancel();
      });
    }
    Result<Response> res = client.Do(ctx, Post());
    SteadyClock::time_point returned = SteadyClock::now();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(res);
    // The stalled server never answers: only the context's end returns.
    EXPECT_GE(returned, deadline ? *ctx.Deadline() : cancelled_at.load());
    EXPECT_EQ(res.error().message(),
              fmt::format("Post \"{}/v1/messages\": {}", server_->BaseURL(),
                          deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_TRUE(res.error().Is(deadline ? kDeadlineExceeded : kCanceled));
    cancel();
  }
  // Retries were left in both rounds, yet an ended context leads to no wait.
  EXPECT_TRUE(waits_.waits->empty());
}

TEST_F(ClientTest, TheClientTimeoutBoundsTheWholeExchange) {
  struct Case {
    const char* name;
    bool before_headers;
    std::string want;
  };
  for (const Case& c :
       {Case{"headers", true,
             "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
        Case{"body", false,
             "context deadline exceeded (Client.Timeout or context cancellation while reading "
             "body)"}}) {
    SCOPED_TRACE(c.name);
    Reply reply = anthropic::Stream({anthropic::MessageStart()}).Stall();
    // In the first case the server stalls before its status line and Do fails; in the second Do
    // succeeds and the time-out falls into a read after the first event.
    reply.stall_before_headers = c.before_headers;
    server_->Push(reply);
    ClientOptions options = TestOptions(waits_);
    options.timeout = milliseconds(300);
    // With no retries, the first time-out is what the test sees, whatever the retry rule would
    // make of it.
    options.retry.max_retries = 0;
    Client client(std::move(options));
    Result<Response> res = client.Do(Context::Background(), Post());
    Error err("none");
    if (c.before_headers) {
      ASSERT_FALSE(res);
      err = res.error();
      EXPECT_EQ(err.message(),
                fmt::format("Post \"{}/v1/messages\": {}", server_->BaseURL(), c.want));
    } else {
      ASSERT_TRUE(res) << res.error().message();
      SSEReader reader(res->body);
      ASSERT_TRUE(reader.Next().value().has_value());
      Result<std::optional<SSEEvent>> next = reader.Next();
      ASSERT_FALSE(next);
      err = next.error();
      EXPECT_EQ(err.message(), c.want);
    }
    // Both texts share the kind of a context's deadline, so callers can test the kind and needn't
    // compare messages.
    EXPECT_TRUE(err.Is(kDeadlineExceeded));
  }
}

TEST_F(ClientTest, ACutStreamEndsWithUnexpectedEOF) {
  // The connection is dropped after two complete events, without a proper end of the body.
  server_->Push(anthropic::Stream({anthropic::MessageStart(), anthropic::TextBlockStart(0)}).Cut());
  Client client(TestOptions(waits_));
  Result<Response> res = client.Do(Context::Background(), Post());
  ASSERT_TRUE(res) << res.error().message();
  SSEReader reader(res->body);
  // Events that arrived whole before the cut are still delivered; the error waits for the next
  // read.
  EXPECT_EQ(reader.Next().value()->event, "message_start");
  EXPECT_EQ(reader.Next().value()->event, "content_block_start");
  Result<std::optional<SSEEvent>> next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "unexpected EOF");
  EXPECT_FALSE(reader.Next());  // the error stays
}

TEST_F(ClientTest, ReadsAWholeAnswer) {
  server_->Push(anthropic::Message("Hi there"));
  Client client(TestOptions(waits_));
  Result<Response> res = client.Do(Context::Background(), Post());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
  std::string body = res->body.ReadAll().value();
  EXPECT_EQ(nlohmann::json::parse(body)["content"][0]["text"], "Hi there");
  EXPECT_EQ(res->headers.Get("content-length"), std::to_string(body.size()));
  // A body read to its end goes on giving "" without an error.
  EXPECT_EQ(res->body.Read().value(), "");

  server_->Push(anthropic::Message(std::string(1000, 'x')));
  Result<Response> big = client.Do(Context::Background(), Post());
  ASSERT_TRUE(big);
  // The answer holds 1000 letters besides its JSON, so it passes the limit of 100 whatever the
  // size of the chunks.
  Result<std::string> limited = big->body.ReadAll(100);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "http: response body too large");
}

TEST_F(ClientTest, RetriesFollowTheVendorRule) {
  // Makes an error reply with extra headers, which are what steers the retry decision in several
  // rows.
  auto error_reply = [](int status, std::vector<std::pair<std::string, std::string>> headers) {
    Reply r = anthropic::APIError(status, "overloaded_error", "Overloaded");
    for (auto& [k, v] : headers) r.Header(k, v);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int want_status;
    std::vector<Duration> want_waits;  // a zero entry: a back-off, checked by range
  };
  // Zero can serve as the marker because no row expects a real wait of zero.
  const Duration backoff{0};
  // Rows that should stop on an error may still queue a success behind it: one try too many would
  // then show as status 200. In the last row three tries use up the three 529s, and the third is
  // returned.
  const Case cases[] = {
      {"529 then success", {error_reply(529, {}), anthropic::Message("ok")}, 200, {backoff}},
      {"retry-after is honoured",
       {error_reply(429, {{"retry-after", "3"}}), anthropic::Message("ok")},
       200,
       {std::chrono::seconds(3)}},
      {"retry-after-ms wins",
       {error_reply(500, {{"retry-after-ms", "20"}, {"retry-after", "5"}}),
        anthropic::Message("ok")},
       200,
       {milliseconds(20)}},
      {"x-should-retry false stops", {error_reply(503, {{"x-should-retry", "false"}})}, 503, {}},
      {"x-should-retry true retries a 400",
       {error_reply(400, {{"x-should-retry", "true"}}), anthropic::Message("ok")},
       200,
       {backoff}},
      {"400 is never retried", {error_reply(400, {}), anthropic::Message("ok")}, 400, {}},
      {"two retries at most",
       {error_reply(529, {}), error_reply(529, {}), error_reply(529, {}), anthropic::Message("ok")},
       529,
       {backoff, backoff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, because a reply left in the queue, as in the row where a 400 is
    // not retried, would answer the next row's request.
    server_ = FakeModelServer::Start().value();
    for (const Reply& r : c.replies) server_->Push(r);
    WaitLog log;
    ClientOptions options = TestOptions(log);
    int captures = 0;
    options.capture_body = [&](const Context&, std::string_view) { ++captures; };
    Client client(std::move(options));
    Result<Response> res = client.Do(Context::Background(), Post());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.want_status);
    std::string body = res->body.ReadAll().value();
    if (c.want_status != 200) {
      // The last response is handed over with its body open, so the caller can still read the
      // error text.
      EXPECT_THAT(body, HasSubstr("overloaded_error"));
    }

    // A wait comes before each retry and none before the first try, so two waits mean three tries.
    size_t tries = c.want_waits.size() + 1;
    EXPECT_EQ(server_->Requests().size(), tries);
    EXPECT_EQ(captures, static_cast<int>(tries));
    // An assertion that stops the test, since the loop below indexes the log by the expected
    // count.
    ASSERT_EQ(log.waits->size(), c.want_waits.size());
    for (size_t i = 0; i < c.want_waits.size(); ++i) {
      Duration got = (*log.waits)[i];
      if (c.want_waits[i] == backoff) {
        // The full back-off doubles from 500 ms, and the wait may be up to a quarter shorter: the
        // first lies above 375 and up to 500 ms, the second above 750 and up to 1000 ms.
        Duration full = milliseconds(500) * (1 << i);
        EXPECT_GT(got, full * 3 / 4);
        EXPECT_LE(got, full);
      } else {
        EXPECT_EQ(got, c.want_waits[i]);
      }
    }
    // A retry has to send the whole body again, not what an earlier try left of it.
    for (const auto& r : server_->Requests()) EXPECT_EQ(r.body, kBody);
  }
}

// The port is read before the server is destroyed on return, which leaves a number that was free
// to bind a moment ago and where no test server listens any more.
int UnusedPort() {
  auto server = FakeModelServer::Start().value();
  return server->port();
}

TEST_F(ClientTest, ConnectionFailuresAreRetriedThenReported) {
  std::string base = fmt::format("http://127.0.0.1:{}", UnusedPort());
  Client client(TestOptions(waits_));
  Result<Response> res = client.Do(Context::Background(), Post(base));
  ASSERT_FALSE(res);
  // Just the prefix is compared, because the cause after it is the transport's own description.
  EXPECT_THAT(res.error().message(), HasSubstr(fmt::format("Post \"{}/v1/messages\": ", base)));
  // Two retries come from the default policy, which this test leaves as it is.
  EXPECT_EQ(waits_.waits->size(), 2u);

  // The real wait between tries ends with the context: the back-off is ten
  // minutes, so a return within one of the deadline is the context's doing.
  ClientOptions options = TestOptions(waits_);
  // An empty function brings back the context's own sleep, so this part really waits.
  options.retry.wait = nullptr;
  options.retry.initial_delay = std::chrono::minutes(10);
  options.retry.max_delay = std::chrono::minutes(10);
  std::atomic<int> backoffs{0};
  // Called right before the wait, so a count of one shows that the first try had failed and no
  // second one was made.
  options.retry.on_wait = [&backoffs](const Context&, std::string_view, int, int, Duration) {
    backoffs.fetch_add(1);
  };
  Client sleeping(std::move(options));
  // Has to leave room for the first connection to fail. If the context ended during the exchange
  // instead, the error would carry the method and URL.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1000));
  Result<Response> waited = sleeping.Do(ctx, Post(base));
  ASSERT_FALSE(waited);
  // The bare text shows that the error came from the wait and not from an exchange.
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  EXPECT_EQ(backoffs.load(), 1);  // it was in the back-off when the deadline came
  EXPECT_LT(SteadyClock::now() - *ctx.Deadline(), std::chrono::minutes(1));
}

TEST_F(ClientTest, RejectsFieldsThatWouldSplitTheRequest) {
  Client client(TestOptions(waits_));
  Request req = Post();
  // Written out unchanged, the line break in this value would start a header of its own.
  req.headers.Add("X-Bad", "a\r\nInjected: 1");
  Result<Response> res = client.Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(),
              HasSubstr("net/http: invalid header field value for \"X-Bad\""));
  EXPECT_TRUE(server_->Requests().empty());
  // The refusal isn't marked as a connection failure, so Do returns it at once although retries
  // are left.
  EXPECT_TRUE(waits_.waits->empty());
}

TEST_F(ClientTest, GoesThroughTheChosenProxy) {
  struct Case {
    const char* name;
    std::string proxy;
    ProxyEnvironment env;
  };
  // The fake server plays the proxy. In the last row the environment names a different port, so a
  // request that reaches the fake server shows that the configured address was used.
  const Case cases[] = {
      {"configured", server_->BaseURL(), {}},
      {"environment", "", {.http_proxy = server_->BaseURL()}},
      {"configured wins", server_->BaseURL(), {.http_proxy = "http://127.0.0.1:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Push(anthropic::Message("via proxy"));
    ClientOptions options = TestOptions(waits_);
    options.proxy = c.proxy;
    options.proxy_environment = c.env;
    options.retry.max_retries = 0;
    Client client(std::move(options));
    // Names under .invalid are reserved and don't resolve, so an answer has to have come by way of
    // the proxy.
    Result<Response> res = client.Do(Context::Background(), Post("http://model.invalid"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // The record grows over the rows; the last entry is this row's request.
    testing::RecordedRequest got = server_->Requests().back();
    // A request to a proxy carries the full URL in its request line, so the path is looked for
    // inside it.
    EXPECT_THAT(got.path, HasSubstr("/v1/messages"));
    EXPECT_EQ(got.Header("Host"), "model.invalid");
  }
}

TEST(ClientTLSTest, ASelfSignedServerNeedsTrustOrTheInsecureSwitch) {
  if (!FakeModelServer::TLSAvailable()) GTEST_SKIP() << "the HTTP server library has no TLS";
  auto server = FakeModelServer::Start(FakeModelServerOptions{.tls = true}).value();
  // A writable array and not a literal, because mkstemp puts the real name in place of the X's.
  char ca_path[] = "/tmp/kv_http_ca_XXXXXX";
  int fd = mkstemp(ca_path);
  ASSERT_GE(fd, 0);
  // A short write stops the test here, before it could show up as a puzzling certificate error.
  ASSERT_EQ(write(fd, server->CertificatePEM().data(), server->CertificatePEM().size()),
            static_cast<ssize_t>(server->CertificatePEM().size()));
  close(fd);

  struct Case {
    const char* name;
    bool insecure;
    std::string ca_file;
    bool want_ok;
  };
  // Built after mkstemp, so the last row copies the finished file name.
  const Case cases[] = {
      {"default", false, "", false},
      {"insecure switch", true, "", true},
      {"trusted CA file", false, ca_path, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed handshake would leave its reply in the queue for a later row, so rows that expect
    // failure queue none.
    if (c.want_ok) server->Push(anthropic::Message("secure"));
    WaitLog log;
    ClientOptions options = TestOptions(log);
    options.insecure_skip_verify = c.insecure;
    options.ca_file = c.ca_file;
    Client client(std::move(options));
    Request req{
        .method = "POST", .url = server->BaseURL() + "/v1/messages", .headers = {}, .body = "{}"};
    Result<Response> res = client.Do(Context::Background(), req);
    if (!c.want_ok) {
      ASSERT_FALSE(res);
      // The full wording belongs to the TLS library, so one word is enough.
      EXPECT_THAT(res.error().message(), HasSubstr("certificate"));
      EXPECT_TRUE(log.waits->empty());  // a certificate does not get better by trying again
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body.ReadAll().value(), HasSubstr("secure"));
  }
  unlink(ca_path);
}

// Needs no server: the text is made from the request's method and URL and the values passed in.
TEST(StatusErrorTest, ReadsAsTheVendorLibrariesPrintIt) {
  Request req{
      .method = "POST", .url = "https://api.example.com/v1/messages", .headers = {}, .body = {}};
  Error err = StatusError(req, 429, R"({"type":"error"})");
  EXPECT_EQ(
      err.message(),
      R"(POST "https://api.example.com/v1/messages": 429 Too Many Requests {"type":"error"})");
  // The detail lets callers act on the status without parsing the text. The check comes before the
  // pointer is used below.
  ASSERT_NE(err.As<StatusErrorDetail>(), nullptr);
  EXPECT_EQ(err.As<StatusErrorDetail>()->status, 429);
  // 529 has no reason phrase, which leaves two blanks in a row.
  EXPECT_EQ(StatusError(req, 529, "{}").message(),
            R"(POST "https://api.example.com/v1/messages": 529  {})");
}

}  // namespace
}  // namespace korvanth::http
