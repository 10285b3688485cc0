/*
 * Runs a real HTTP server on loopback whose connection threads put requests into shared state and
 * take scripted answers out of it. OnRequest gathers a request, stores it through Record, takes an
 * answer with NextReply and sends it whole or step by step through OnContent. Test threads and
 * connection threads meet at mu_ and cv_, which cover the script, the recorded requests, the
 * release count and the stopping flag. A reply must be pushed before its request has fully
 * arrived, or the request gets the 500 answer. The anthropic functions touch no server state and
 * just build events and replies.
 */
#include "tests/support/fake_model_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <utility>

namespace korvanth::testing {
namespace {

// A request whose body is still arriving.
struct Pending {
  RecordedRequest request;
};

// The state of one answer being sent.
struct Stream {
  // Not owned. The destructor stops the daemon before the server's members go away, so the pointer
  // holds while a body is being sent.
  FakeModelServer* server;
  Reply reply;
  // The step being sent and, in offset, how many of its bytes have gone out; OnContent resets the
  // offset when it moves on.
  std::size_t step = 0;
  std::size_t offset = 0;
};

// Copies a header into the RecordedRequest passed as cls, so the record outlives the connection's
// own memory. Returning MHD_YES keeps the iteration going.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<RecordedRequest*>(cls)->headers.emplace_back(key, value == nullptr ? "" : value);
  return MHD_YES;
}

// Whether the reply is one whole body, sent with a Content-Length as the
// API sends its JSON answers.
bool IsWhole(const Reply& reply) {
  // No steps means an empty body, which is whole too. Two Bytes steps, or a lone stall, pause or
  // cut, must go through OnContent, as a fixed buffer can express neither separate writes nor a
  // wait.
  return reply.steps.size() <= 1 &&
         (reply.steps.empty() || reply.steps[0].kind == Reply::Step::kBytes);
}

// Ties an OpenSSL object to its free function so that early returns release it; for a null pointer
// unique_ptr skips the call.
template <class T, class F>
std::unique_ptr<T, F> Own(T* p, F free) {
  return std::unique_ptr<T, F>(p, free);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length while
  // it is alive.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A P-256 key and a certificate for 127.0.0.1 signed by that key.
Status MakeSelfSigned(std::string& key_pem, std::string& cert_pem) {
  auto key = Own(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto cert = Own(X509_new(), X509_free);
  if (!key || !cert) return Fail("fake model server: cannot make a key");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity starts an hour back, so a slightly slow clock still accepts the certificate, and ends
  // a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match an IP address against the subject alternative name, and CA:TRUE lets a test use
  // the certificate as its own trust root. X509_add_ext stores a copy, so ext is still freed here.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    auto ext = Own(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return Fail("fake model server: cannot make a certificate");
    }
  }
  // Signing follows the last change to the certificate because the signature covers its contents.
  // The call returns the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Fail("fake model server: cannot sign the certificate");
  }
  auto key_bio = Own(BIO_new(BIO_s_mem()), BIO_free);
  auto cert_bio = Own(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Fail("fake model server: cannot write the certificate");
  }
  key_pem = BioText(key_bio.get());
  cert_pem = BioText(cert_bio.get());
  return {};
}

}  // namespace

// The server library's callbacks, with the library's own signatures.
struct FakeModelServerCallbacks {
  // The library calls this repeatedly for one request: first with *state null and the headers
  // read, then for each piece of body, then with *upload_size at 0 once the body is complete. A
  // body arriving as 6 and 4 bytes takes four calls, and the last one queues the answer.
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload_data,
                              std::size_t* upload_size, void** state) {
    auto* server = static_cast<FakeModelServer*>(cls);
    auto* pending = static_cast<Pending*>(*state);
    if (pending == nullptr) {
      pending =
          new Pending{RecordedRequest{.method = method, .path = url, .headers = {}, .body = {}}};
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &pending->request);
      *state = pending;
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // Zeroing *upload_size tells the library that the whole piece was consumed; otherwise it
      // would offer the bytes again.
      pending->request.body.append(upload_data, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    // Recording comes before any stall, so WaitForRequests can see a request whose answer is still
    // held back.
    server->Record(std::move(pending->request));
    Reply reply = server->NextReply();
    if (reply.stall_before_headers && !server->AwaitRelease()) return MHD_NO;

    MHD_Response* response = nullptr;
    if (IsWhole(reply)) {
      std::string body = reply.steps.empty() ? "" : reply.steps[0].bytes;
      response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    } else {
      // With its size unknown, the body goes out chunked to HTTP/1.1 clients. The Stream takes a
      // copy of the reply because the headers are still read from it below.
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &OnContent,
                                                   new Stream{server, reply}, &OnContentFree);
    }
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : reply.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    // Queuing took a reference of its own, so this drops just the one held here.
    MHD_destroy_response(response);
    return queued;
  }

  // Runs however the request ended, so one broken off midway frees its Pending too.
  static void OnCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }

  // Fills buf with the next bytes of the body and waits inside the call for stalls and pauses. The
  // library's position argument is ignored, since step and offset keep the place.
  static ssize_t OnContent(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* stream = static_cast<Stream*>(cls);
    std::vector<Reply::Step>& steps = stream->reply.steps;
    while (stream->step < steps.size()) {
      Reply::Step& step = steps[stream->step];
      switch (step.kind) {
        case Reply::Step::kBytes:
          // Returning after one piece keeps the bytes of two steps apart. With max at 16000, a
          // 40000-byte step leaves as 16000, 16000 and 8000; the next call finds it used up and
          // moves on. An empty step is passed over the same way.
          if (stream->offset < step.bytes.size()) {
            std::size_t n = std::min(max, step.bytes.size() - stream->offset);
            std::memcpy(buf, step.bytes.data() + stream->offset, n);
            stream->offset += n;
            return static_cast<ssize_t>(n);
          }
          break;
        case Reply::Step::kStall:
          if (!stream->server->AwaitRelease()) return MHD_CONTENT_READER_END_WITH_ERROR;
          break;
        case Reply::Step::kPause:
          if (!stream->server->AwaitPause(step.pause)) return MHD_CONTENT_READER_END_WITH_ERROR;
          break;
        // Ending with an error closes the connection without the final chunk, so the client can
        // tell the body is incomplete.
        case Reply::Step::kCut:
          return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      ++stream->step;
      stream->offset = 0;
    }
    return MHD_CONTENT_READER_END_OF_STREAM;
  }

  static void OnContentFree(void* cls) { delete static_cast<Stream*>(cls); }
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because a string_view need not end in a zero, and strncasecmp alone
    // would accept a longer key with the same beginning.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

Reply JSONReply(int status, const nlohmann::ordered_json& body) {
  Reply reply;
  reply.status = status;
  reply.Header("Content-Type", "application/json").Header("request-id", "req_fake");
  reply.Bytes(body.dump());
  return reply;
}

bool FakeModelServer::TLSAvailable() {
  return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

Result<std::unique_ptr<FakeModelServer>> FakeModelServer::Start(FakeModelServerOptions options) {
  // The private constructor rules out make_unique. If Listen fails, the destructor runs and copes
  // with a daemon that was not started.
  std::unique_ptr<FakeModelServer> server(new FakeModelServer());
  KV_RETURN_IF_ERROR(server->Listen(options));
  return server;
}

Status FakeModelServer::Listen(const FakeModelServerOptions& options) {
  tls_ = options.tls;
  // A thread per connection lets a callback block in a stall or pause while other connections go
  // on.
  unsigned int flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  if (tls_) {
    if (!TLSAvailable()) return Fail("fake model server: the HTTP server library has no TLS");
    KV_RETURN_IF_ERROR(MakeSelfSigned(key_pem_, cert_pem_));
    flags |= MHD_USE_TLS;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The library gets pointers into key_pem_ and cert_pem_, so both must be filled before this
  // point.
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_pem_.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert_pem_.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  // The address option overrides the port argument of 0. Without TLS the array pointer skips two
  // items and lands on MHD_OPTION_END, an empty list.
  daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &FakeModelServerCallbacks::OnRequest, this,
                       MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                       MHD_OPTION_NOTIFY_COMPLETED, &FakeModelServerCallbacks::OnCompleted, nullptr,
                       MHD_OPTION_ARRAY, tls_ ? tls_options : tls_options + 2, MHD_OPTION_END);
  if (daemon_ == nullptr) return Fail("fake model server: cannot start listening");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info == nullptr ? 0 : info->port;
  if (port_ == 0) return Fail("fake model server: no port");
  return {};
}

// The order matters: MHD_stop_daemon waits for the connection threads, so a thread blocked in
// AwaitRelease must first see stopping_ and wake, or the stop would hang.
FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

std::string FakeModelServer::BaseURL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

void FakeModelServer::Push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

// Releases are counted, not tied to a particular stall: with three connections stalled, Release(2)
// frees two; with none, the next two stalls pass at once.
void FakeModelServer::Release(int count) {
  {
    std::lock_guard lock(mu_);
    releases_ += count;
  }
  // Threads with different conditions share cv_, so notify_one could wake one that is not waiting
  // for a release.
  cv_.notify_all();
}

void FakeModelServer::Record(RecordedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeModelServer::WaitForRequests(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

Reply FakeModelServer::NextReply() {
  std::lock_guard lock(mu_);
  if (script_.empty()) {
    Reply reply;
    reply.status = 500;
    reply.Header("Content-Type", "text/plain").Bytes("fake model server: no reply scripted");
    return reply;
  }
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

bool FakeModelServer::AwaitRelease() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || releases_ > 0; });
  // Stopping wins even when a release is available, and that release is not used up.
  if (stopping_) return false;
  --releases_;
  return true;
}

bool FakeModelServer::AwaitPause(Duration d) {
  std::unique_lock lock(mu_);
  // wait_for returns the condition's value, so true means stopping and is negated. A release or
  // new request also wakes cv_, but the wait then goes on for the rest of d.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

namespace anthropic {
namespace {

using nlohmann::ordered_json;

ordered_json UsageJSON(const Usage& u) {
  return ordered_json{{"input_tokens", u.input_tokens},
                      {"cache_creation_input_tokens", u.cache_creation_input_tokens},
                      {"cache_read_input_tokens", u.cache_read_input_tokens},
                      {"output_tokens", u.output_tokens}};
}

Event BlockStart(int index, ordered_json block) {
  ordered_json e{{"type", "content_block_start"}, {"index", index}, {"content_block", block}};
  return {"content_block_start", e.dump()};
}

Event BlockDelta(int index, ordered_json delta) {
  ordered_json e{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}};
  return {"content_block_delta", e.dump()};
}

}  // namespace

std::string FormatEvent(const Event& event) {
  // The empty line ends the event. dump() escapes line breaks inside strings, so JSON built here
  // stays on one data line.
  return fmt::format("event: {}\ndata: {}\n\n", event.name, event.data);
}

Reply Stream(const std::vector<Event>& events) {
  Reply reply;
  reply.Header("Content-Type", "text/event-stream; charset=utf-8")
      .Header("Cache-Control", "no-cache")
      .Header("request-id", "req_fake");
  // A list of one event makes a single step, which IsWhole sends with a Content-Length instead of
  // chunked.
  for (const Event& e : events) reply.Bytes(FormatEvent(e));
  return reply;
}

// The message opens with empty content and a null stop_reason; block events supply the content and
// MessageDelta the reason.
Event MessageStart(const Usage& usage, std::string_view model, std::string_view id) {
  ordered_json message{{"id", id},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"content", ordered_json::array()},
                       {"model", model},
                       {"stop_reason", nullptr},
                       {"stop_sequence", nullptr},
                       {"usage", UsageJSON(usage)}};
  return {"message_start", ordered_json{{"type", "message_start"}, {"message", message}}.dump()};
}

Event TextBlockStart(int index) { return BlockStart(index, {{"type", "text"}, {"text", ""}}); }

Event ThinkingBlockStart(int index, std::string_view signature) {
  return BlockStart(index, {{"type", "thinking"}, {"thinking", ""}, {"signature", signature}});
}

Event RedactedThinkingBlockStart(int index, std::string_view data) {
  return BlockStart(index, {{"type", "redacted_thinking"}, {"data", data}});
}

Event ToolUseBlockStart(int index, std::string_view id, std::string_view name,
                        const ordered_json& input) {
  return BlockStart(index, {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
}

Event TextDelta(int index, std::string_view text) {
  return BlockDelta(index, {{"type", "text_delta"}, {"text", text}});
}

Event ThinkingDelta(int index, std::string_view thinking) {
  return BlockDelta(index, {{"type", "thinking_delta"}, {"thinking", thinking}});
}

Event SignatureDelta(int index, std::string_view signature) {
  return BlockDelta(index, {{"type", "signature_delta"}, {"signature", signature}});
}

// A fragment need not be valid JSON by itself, as it travels inside a string; the client joins the
// fragments of a block before parsing.
Event InputJSONDelta(int index, std::string_view partial_json) {
  return BlockDelta(index, {{"type", "input_json_delta"}, {"partial_json", partial_json}});
}

Event BlockStop(int index) {
  return {"content_block_stop",
          ordered_json{{"type", "content_block_stop"}, {"index", index}}.dump()};
}

Event MessageDelta(std::string_view stop_reason, int output_tokens) {
  ordered_json e{{"type", "message_delta"},
                 {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                 {"usage", {{"output_tokens", output_tokens}}}};
  return {"message_delta", e.dump()};
}

Event MessageStop() { return {"message_stop", R"({"type":"message_stop"})"}; }

Event Ping() { return {"ping", R"({"type": "ping"})"}; }

// Reports a failure inside a stream that has already begun with its status sent; APIError covers
// one that replaces the whole answer.
Event StreamError(std::string_view type, std::string_view message) {
  ordered_json e{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return {"error", e.dump()};
}

// Two pieces give eight events: message start, block start, ping, two deltas, block stop, message
// delta and message stop. The output token count appears in both the message start and the message
// delta.
std::vector<Event> TextAnswer(const std::vector<std::string>& pieces, const Usage& usage) {
  std::vector<Event> events{MessageStart(usage), TextBlockStart(0), Ping()};
  for (const std::string& piece : pieces) events.push_back(TextDelta(0, piece));
  events.push_back(BlockStop(0));
  events.push_back(MessageDelta("end_turn", usage.output_tokens));
  events.push_back(MessageStop());
  return events;
}

Reply Message(std::string_view text, const Usage& usage, std::string_view model) {
  ordered_json body{{"id", "msg_01test"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", ordered_json::array({{{"type", "text"}, {"text", text}}})},
                    {"stop_reason", "end_turn"},
                    {"stop_sequence", nullptr},
                    {"usage", UsageJSON(usage)}};
  return JSONReply(200, body);
}

Reply APIError(int status, std::string_view type, std::string_view message) {
  return JSONReply(
      status, ordered_json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

}  // namespace anthropic
}  // namespace korvanth::testing
