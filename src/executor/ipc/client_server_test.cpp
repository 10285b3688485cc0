/*
 * Runs both ends of the executor protocol over Unix socket pairs, in three setups: client against
 * server, client against a hand-driven peer, and server against a hand-driven peer. A scripted
 * handler parks calls and reports their start and end through channels, so tests order events by
 * waiting on those channels, not by sleeping. The hand-driven peer sends single frames, valid or
 * not, and the test compares the resulting error text or reply sequence. In the fixture, closing
 * the client is what lets the server's run return, and teardown asserts that it ended without
 * error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "executor/ipc/client.h"
#include "executor/ipc/server.h"
#include "util/channel.h"

namespace korvanth::executor {
namespace {

using ::testing::HasSubstr;

// A handler whose calls wait for the test: "echo" answers its payload at
// once, "hold" waits until released by ID (or cancelled) and reports what
// ended it, "fail" returns an error, "huge" a payload over the frame limit.
class ScriptedHandler final : public Handler {
 public:
  // The first three kinds answer without waiting. Any other kind, not just "hold", reaches the
  // gate and parks there until a release or the end of its context.
  Result<Reply> Handle(const Context& ctx, const Call& call) override {
    if (call.kind == "echo") return Reply{.payload = call.payload, .err = ""};
    if (call.kind == "fail") return Fail("handler broke: " + call.payload);
    if (call.kind == "huge")
      return Reply{.payload = std::string(kMaxFrameBytes + 1, 'x'), .err = ""};
    auto gate = Gate(call.id);
    // Announced before the wait, so once a test has taken the ID from NextStarted, the call is
    // inside the handler and its ID is in flight on both ends.
    started_->TrySend(call.id);
    auto got = gate->Recv(ctx);
    // A released call reports an empty string and a cancelled one its ID. The entries queue up, so
    // a test that releases one call and cancels another has to take both off in turn.
    cancelled_->TrySend(got ? "" : call.id);
    return Reply{.payload = got ? "released " + call.id : "cancelled", .err = ""};
  }
  void Release(const std::string& id) { Gate(id)->TrySend(1); }
  std::string NextStarted() { return *started_->Recv(); }
  std::string NextEnded() { return *cancelled_->Recv(); }

 private:
  // Handler and test may ask for a gate in either order: whoever comes first creates it under the
  // lock and the other finds the same channel. The gate stays in the map after its call, so a
  // later call under that ID waits on it too.
  std::shared_ptr<Channel<int>> Gate(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& g = gates_[id];
    // Room for one value lets a release be stored when it comes before the handler has begun to
    // receive.
    if (!g) g = Channel<int>::Make(1);
    return g;
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel<int>>> gates_;
  std::shared_ptr<Channel<std::string>> started_ = Channel<std::string>::Make(16);
  std::shared_ptr<Channel<std::string>> cancelled_ = Channel<std::string>::Make(16);
};

std::pair<UniqueFd, UniqueFd> Pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A client and a running server over one socket pair.
class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = Pair();
    server_ = std::make_unique<Server>(std::move(b), handler_);
    // Run blocks until the connection ends, so it gets a thread of its own, and its status is kept
    // for TearDown.
    run_ = std::async(std::launch::async, [this] { return server_->Run(Context::Background()); });
    client_ = NewClient(std::move(a));
  }
  // Close has to come before the wait on run_: the server keeps reading until it gets a Shutdown
  // frame or the stream ends, so the other order would hang.
  void TearDown() override {
    (void)client_->Close(Context::Background());
    EXPECT_TRUE(run_.get());
  }
  std::future<Result<Reply>> CallAsync(std::string id, std::string kind, const Context& ctx = {}) {
    // The ID, kind and context are captured by value because the task can outlive the arguments of
    // CallAsync.
    return std::async(std::launch::async, [this, id, kind, ctx] {
      return client_->Call(ctx, Call{.id = id, .kind = kind, .payload = "p"});
    });
  }

  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::unique_ptr<Server> server_;
  std::future<Status> run_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientServerTest, RepliesFindTheirCallersInAnyOrder) {
  auto first = CallAsync("a", "hold");
  auto second = CallAsync("b", "hold");
  // Two threads send the calls, so either can start first; the set makes the check independent of
  // that order. Waiting for both also proves that the server runs them side by side.
  std::set<std::string> started = {handler_->NextStarted(), handler_->NextStarted()};
  EXPECT_EQ(started, (std::set<std::string>{"a", "b"}));
  // The second call is released and collected while the first is still held, so a client that
  // matched replies by arrival order would wait here for ever or return the wrong payload.
  handler_->Release("b");
  EXPECT_EQ(second.get()->payload, "released b");
  handler_->Release("a");
  EXPECT_EQ(first.get()->payload, "released a");
}

TEST_F(ClientServerTest, CallOutcomes) {
  // Success and failure share one table: an empty want_error selects the payload check, otherwise
  // the error text must begin with want_error. A prefix is enough because the "huge" text goes on
  // with the computed frame size.
  struct Case {
    Call call;
    std::string want_payload;  // on success
    std::string want_error;    // empty: success
  } cases[] = {
      {{.id = "e", .kind = "echo", .payload = "hello"}, "hello", ""},
      {{.id = "", .kind = "echo", .payload = ""}, "", "call ID is required"},
      {{.id = "f", .kind = "fail", .payload = "why"}, "", "handler broke: why"},
      {{.id = "h", .kind = "huge", .payload = ""}, "", "reply too large: frame body "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.id + "/" + c.call.kind);
    auto reply = client_->Call(Context::Background(), c.call);
    if (c.want_error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->payload, c.want_payload);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().message(), ::testing::StartsWith(c.want_error));
    }
  }
  // The error reply also carries the reply itself.
  auto failed = client_->Call(Context::Background(), {.id = "f", .kind = "fail", .payload = "x"});
  ASSERT_FALSE(failed);
  ASSERT_NE(ReplyOf(failed.error()), nullptr);
  // The ID "f" was already used in the table above. It can be used again because that call has
  // returned.
  EXPECT_EQ(ReplyOf(failed.error())->err, "handler broke: x");
}

TEST_F(ClientServerTest, DuplicateInFlightIDIsRefusedUntilTheFirstReturns) {
  auto first = CallAsync("same", "hold");
  EXPECT_EQ(handler_->NextStarted(), "same");
  auto dup = client_->Call(Context::Background(), {.id = "same", .kind = "echo", .payload = ""});
  ASSERT_FALSE(dup);
  // This is the client's own text. The server would have answered "duplicate request id", so the
  // match shows that the second call was stopped before it reached the connection.
  EXPECT_EQ(dup.error().message(), "duplicate call ID \"same\"");
  handler_->Release("same");
  EXPECT_EQ(first.get()->payload, "released same");
  // The first call has returned by now, which frees the ID, so no retry loop is needed here,
  // unlike after a cancelled call.
  auto again =
      client_->Call(Context::Background(), {.id = "same", .kind = "echo", .payload = "ok"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, "ok");
}

TEST_F(ClientServerTest, CancelEndsTheCallAndTheLateReplyIsDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = CallAsync("c", "hold", ctx);
  EXPECT_EQ(handler_->NextStarted(), "c");
  cancel();
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  // The Cancel frame reached the handler. Its late reply finds no caller;
  // until it has come the ID is still in flight, so it cannot be taken for
  // the reply of a new call under that ID.
  EXPECT_EQ(handler_->NextEnded(), "c");
  // NextEnded only tells that the handler has stopped waiting; its reply may still be on the way.
  // Until the client has read it, the ID is refused as a duplicate, so the test tries again and
  // accepts no other error.
  for (;;) {
    auto after =
        client_->Call(Context::Background(), {.id = "c", .kind = "echo", .payload = "new"});
    if (!after) {
      ASSERT_EQ(after.error().message(), "duplicate call ID \"c\"");
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(after->payload, "new");
    break;
  }
}

TEST_F(ClientServerTest, CloseFailsPendingCallsAndLaterOnes) {
  auto pending = CallAsync("p", "hold");
  EXPECT_EQ(handler_->NextStarted(), "p");
  EXPECT_TRUE(client_->Close(Context::Background()));
  EXPECT_EQ(pending.get().error().message(), "client closed");
  // The empty ID would normally give "call ID is required". Getting the closed error for it too
  // shows that the closed state is checked before the ID.
  for (std::string id : {"x", ""}) {
    auto late = client_->Call(Context::Background(), {.id = id, .kind = "echo", .payload = ""});
    EXPECT_EQ(late.error().message(), "executor client closed");
  }
}

// The peer's end of the connection, driven frame by frame.
struct RawPeer {
  UniqueFd fd;
  // Stamps the version on its own copy of the frame, overwriting what was there, so a test sets a
  // wrong version through the argument and not on the frame.
  void Send(v1::Frame f, uint32_t version = kProtocolVersion) {
    f.set_protocol_version(version);
    ASSERT_TRUE(WriteFrame(fd.get(), &f));
  }
  static v1::Frame CallFrame(const std::string& id, const std::string& op) {
    v1::Frame f;
    f.set_request_id(id);
    f.mutable_call()->set_operation(op);
    return f;
  }
};

TEST(ClientTerminationTest, PeerEndsTheConnection) {
  // Each case ends the connection in another way, and want is the text the pending call must fail
  // with. The "version" case sends a Call, which a client does not expect either, so its text
  // shows that the version is checked before the body type.
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> peer;
    std::string want;
  } cases[] = {
      {"gone", [](RawPeer& p) { p.fd.Reset(); }, "EOF"},
      {"exit",
       [](RawPeer& p) {
         v1::Frame f;
         f.mutable_exit()->set_code(2);
         f.mutable_exit()->set_error("bad");
         p.Send(f);
       },
       "child exited: code=2 err=\"bad\""},
      {"version", [](RawPeer& p) { p.Send(RawPeer::CallFrame("q", "x"), 2); },
       "protocol version mismatch: got 2 want 1"},
      {"ready",
       [](RawPeer& p) {
         v1::Frame f;
         f.mutable_ready();
         p.Send(f);
       },
       "unexpected frame from child: executor.v1.Ready"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    RawPeer peer{std::move(b)};
    auto client = NewClient(std::move(a));
    auto call = std::async(std::launch::async, [&] {
      return client->Call(Context::Background(), {.id = "q", .kind = "x", .payload = ""});
    });
    // Reading the Call first guarantees that it is pending when the peer acts. Otherwise the
    // client could end before the call began, and the call would fail with "executor client
    // closed" instead of the cause.
    ASSERT_TRUE(ReadFrame(peer.fd.get()));  // the call went out
    // A reply for an ID nobody waits for changes nothing.
    if (peer.fd.valid()) {
      v1::Frame stray;
      stray.set_request_id("nobody");
      stray.mutable_reply()->set_payload("?");
      peer.Send(stray);
    }
    c.peer(peer);
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The cause goes to the call that was pending; a call made afterwards gets the general closed
    // error.
    EXPECT_EQ(client->Call(Context::Background(), {.id = "r", .kind = "x", .payload = ""})
                  .error()
                  .message(),
              "executor client closed");
  }
}

TEST(ServerTest, ShutdownWithTwoCallsInFlightRepliesToBothThenExits) {
  auto handler = std::make_shared<ScriptedHandler>();
  auto [a, b] = Pair();
  Server server(std::move(b), handler);
  auto run = std::async(std::launch::async, [&] { return server.Run(Context::Background()); });
  RawPeer peer{std::move(a)};
  peer.Send(RawPeer::CallFrame("one", "hold"));
  peer.Send(RawPeer::CallFrame("two", "hold"));
  // Both calls must be inside the handler before the next frames go out, or the repeated "one"
  // might not meet a running call and Shutdown might not find two to cancel.
  handler->NextStarted();
  handler->NextStarted();
  // Ignored: a second call under a running ID, a call without an ID, a
  // Cancel of nothing, a Hello.
  peer.Send(RawPeer::CallFrame("one", "echo"));
  peer.Send(RawPeer::CallFrame("", "echo"));
  v1::Frame noise;
  noise.mutable_cancel()->set_target_request_id("none");
  peer.Send(noise);
  // Setting hello replaces the cancel body, since a frame holds one body at a time, so the same
  // object serves for both frames.
  noise.mutable_hello();
  peer.Send(noise);
  v1::Frame down;
  down.mutable_shutdown();
  peer.Send(down);

  // Collects the texts per request ID in arrival order, taking the error text when there is one
  // and the payload otherwise.
  std::map<std::string, std::vector<std::string>> replies;
  for (;;) {
    auto f = ReadFrame(peer.fd.get());
    // The server shuts the socket down after its Exit, so the loop has to end with a clean end of
    // stream and not inside a frame.
    if (!f) {
      EXPECT_TRUE(f.error().Is(kErrEndOfStream)) << f.error().message();
      break;
    }
    if (f->has_reply()) {
      replies[f->request_id()].push_back(f->reply().error().empty() ? f->reply().payload()
                                                                    : f->reply().error());
    } else {
      ASSERT_TRUE(f->has_exit());
      EXPECT_EQ(f->exit().code(), 0);
      // Checked at the moment Exit arrives: the reply to "two" must already be here, which shows
      // that the server finishes its replies before it says goodbye.
      EXPECT_EQ(replies["two"], std::vector<std::string>{"cancelled"});
    }
  }
  // The refusal comes first because the server writes it while still reading frames, before it
  // gets to the Shutdown that cancels the held call.
  EXPECT_EQ(replies["one"], (std::vector<std::string>{"duplicate request id", "cancelled"}));
  EXPECT_EQ(replies["two"], std::vector<std::string>{"cancelled"});
  EXPECT_EQ(replies.count(""), 0u);
  EXPECT_TRUE(run.get());
}

TEST(ServerTest, RunEnds) {
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> peer;
    std::string want;  // empty: no error
  } cases[] = {
      {"end of stream", [](RawPeer& p) { p.fd.Reset(); }, ""},
      {"cut frame",
       [](RawPeer& p) {
         // The prefix announces 9 bytes but only 2 follow before the close, so the stream ends
         // inside the body and counts as an error, unlike the end between frames in the case
         // above.
         ASSERT_EQ(::write(p.fd.get(), "\0\0\0\x09xx", 6), 6);
         p.fd.Reset();
       },
       "read frame: read body: unexpected EOF"},
      {"version", [](RawPeer& p) { p.Send(RawPeer::CallFrame("a", "echo"), 0); },
       "protocol version mismatch: got 0 want 1"},
      {"reply",
       [](RawPeer& p) {
         v1::Frame f;
         f.mutable_reply();
         p.Send(f);
       },
       "unexpected frame from controller: executor.v1.Reply"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    Server server(std::move(b), std::make_shared<ScriptedHandler>());
    RawPeer peer{std::move(a)};
    // The peer acts before Run is called. Its bytes, or its close, wait in the socket, so Run can
    // be called on the test's own thread and returns by itself.
    c.peer(peer);
    Status st = server.Run(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace korvanth::executor
