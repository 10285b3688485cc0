// A model API server on a loopback port, scripted by each test.
//
// The server listens on 127.0.0.1 on a port the kernel picks, optionally
// over TLS with a self-signed certificate made at start. Every request it
// receives is recorded, and is answered with the next scripted Reply (in
// the order they were queued); with none left it answers 500 with the body
// "fake model server: no reply scripted". A Reply is a status, headers and
// a body sent as a sequence of steps: bytes (each step flushed on its own,
// so a client sees them arrive separately), a stall (the connection is held
// open until the test calls Release, or the server stops), a pause (the
// connection is held for a given time) and a cut (the connection is closed
// mid-body). Builders below produce the replies of the
// Anthropic Messages API byte for byte as that API streams them; other wire
// formats are further sets of builders over the same Reply.
//
//   auto server = FakeModelServer::Start().value();
//   server->Push(anthropic::Stream({anthropic::MessageStart(), ...}));
//   ... point the client at server->BaseURL() ...
//   EXPECT_EQ(server->Requests()[0].path, "/v1/messages");
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/time.h"

struct MHD_Daemon;

namespace korvanth::testing {

struct Reply {
  struct Step {
    enum Kind { kBytes, kStall, kCut, kPause } kind = kBytes;
    std::string bytes = {};
    Duration pause{0};  // kPause only
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the answer, headers included, until Release (or the server stops,
  // when the connection is closed without an answer).
  bool stall_before_headers = false;
  std::vector<Step> steps;

  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& Bytes(std::string bytes) {
    steps.push_back({Step::kBytes, std::move(bytes)});
    return *this;
  }
  Reply& Stall() {
    steps.push_back({Step::kStall, {}});
    return *this;
  }
  // Holds the connection for `d` before the next step (less when the server
  // stops).
  Reply& Pause(Duration d) {
    steps.push_back({Step::kPause, {}, d});
    return *this;
  }
  Reply& Cut() {
    steps.push_back({Step::kCut, {}});
    return *this;
  }
};

// A whole JSON answer.
Reply JSONReply(int status, const nlohmann::ordered_json& body);

struct RecordedRequest {
  std::string method = {};
  std::string path = {};  // the request target without its query, as received
  std::vector<std::pair<std::string, std::string>> headers = {};  // in arrival order
  std::string body = {};

  // The first value of a header, by case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

struct FakeModelServerOptions {
  bool tls = false;  // serve HTTPS with a fresh self-signed certificate for 127.0.0.1
};

class FakeModelServer {
 public:
  // Starts listening. Fails when the port cannot be opened, or when TLS is
  // asked for and cannot be served (see TLSAvailable).
  static Result<std::unique_ptr<FakeModelServer>> Start(FakeModelServerOptions options = {});
  // Whether this build of the HTTP server library can serve TLS.
  static bool TLSAvailable();

  // Releases every stall and stops; open connections are closed.
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  std::string BaseURL() const;
  int port() const { return port_; }
  // The certificate in PEM form (TLS only), for tests that trust it.
  const std::string& CertificatePEM() const { return cert_pem_; }

  // Queues the answer to a later request.
  void Push(Reply reply);
  // Lets `count` stalls (present or future) go on.
  void Release(int count = 1);

  // The requests received so far, in order.
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t count, Duration timeout) const;

 private:
  friend struct FakeModelServerCallbacks;

  FakeModelServer() = default;
  Status Listen(const FakeModelServerOptions& options);
  void Record(RecordedRequest request);
  Reply NextReply();
  // Blocks until a release is available or the server stops; false when it stops.
  bool AwaitRelease();
  // Waits `d` unless the server stops first; false when it stops.
  bool AwaitPause(Duration d);

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  bool tls_ = false;
  std::string key_pem_;
  std::string cert_pem_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<RecordedRequest> requests_;
  int releases_ = 0;
  bool stopping_ = false;
};

// The Anthropic Messages API: events of a streamed answer and whole answers.
namespace anthropic {

struct Event {
  std::string name;
  std::string data;  // JSON text
};

struct Usage {
  int input_tokens = 0;
  int output_tokens = 0;
  int cache_creation_input_tokens = 0;
  int cache_read_input_tokens = 0;
};

// `event: <name>\ndata: <data>\n\n`.
std::string FormatEvent(const Event& event);
// A 200 event stream, each event flushed on its own.
Reply Stream(const std::vector<Event>& events);

Event MessageStart(const Usage& usage = {.input_tokens = 25, .output_tokens = 1},
                   std::string_view model = "claude-test", std::string_view id = "msg_01test");
Event TextBlockStart(int index);
Event ThinkingBlockStart(int index, std::string_view signature = "");
Event RedactedThinkingBlockStart(int index, std::string_view data);
// A tool_use block; the API sends `"input":{}` and streams the arguments as
// input_json_delta events.
Event ToolUseBlockStart(int index, std::string_view id, std::string_view name,
                        const nlohmann::ordered_json& input = nlohmann::ordered_json::object());
Event TextDelta(int index, std::string_view text);
Event ThinkingDelta(int index, std::string_view thinking);
Event SignatureDelta(int index, std::string_view signature);
Event InputJSONDelta(int index, std::string_view partial_json);
Event BlockStop(int index);
Event MessageDelta(std::string_view stop_reason, int output_tokens);
Event MessageStop();
Event Ping();
Event StreamError(std::string_view type, std::string_view message);

// A whole streamed text answer: start, one text block of the pieces, stop.
std::vector<Event> TextAnswer(const std::vector<std::string>& pieces,
                              const Usage& usage = {.input_tokens = 25, .output_tokens = 1});

// The non-streaming answer with one text block.
Reply Message(std::string_view text, const Usage& usage = {.input_tokens = 25, .output_tokens = 1},
              std::string_view model = "claude-test");
// An API error answer: {"type":"error","error":{"type":<type>,"message":<message>}}.
Reply APIError(int status, std::string_view type, std::string_view message);

}  // namespace anthropic
}  // namespace korvanth::testing
