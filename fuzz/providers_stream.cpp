// libFuzzer target for the model streams of both API dialects: the bytes are
// what the model's server answers, and the real clients read them.
//
// The first byte picks the dialect (bit 0: Anthropic), the call (bit 6: the
// answer without streaming), a small event limit for the decoder check (bit
// 7) and the size of the pieces the bytes come in. The rest is the answers
// of one exchange after another, separated by kExchangeSeparator: an answer
// that begins with "HTTP/" is sent as it is (status line, headers, body),
// any other is the body of a 200 event stream. A server of this target on
// loopback hands them out in that order, one a connection, in pieces; once
// they are used up it answers 400. So the client's own exchange, status
// handling, error-body reading, retries, event framing, chunk loop and reply
// bounds take the bytes. The call must end with an error that says
// something or a reply within the bounds, after a bounded number of
// exchanges, holding no more text than the bytes could carry.
//
// Beside the call, the first answer's body is checked two ways: the event
// parser must give the same events and the same end whether the body comes
// in one read or in many, and each event must decode alike through the
// simdjson path and through the nlohmann reference it is held to.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/providers/anthropics/client.h"
#include "core/providers/anthropics/stream.h"
#include "core/providers/common/arguments.h"
#include "core/providers/openai/chunk.h"
#include "core/providers/openai/client.h"
#include "core/providers/openai/thinking.h"
#include "core/providers/openai/tool_calls.h"
#include "http/sse.h"
#include "util/logging/logger.h"

namespace {

using korvanth::Context;
using korvanth::Status;
using korvanth::core::providers::Delta;
using korvanth::core::providers::StreamItem;
using korvanth::core::providers::ToolCall;
namespace openai = korvanth::core::providers::openai;
namespace anthropics = korvanth::core::providers::anthropics;
namespace providers = korvanth::core::providers;
namespace common = korvanth::core::providers::common;
namespace http = korvanth::http;
namespace logging = korvanth::util::logging;

constexpr std::string_view kExchangeSeparator = "\x1e\x1e";
constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";
constexpr std::string_view kUsedUp =
    "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
    "connection: close\r\n\r\n{}";
// Attempts of a call (the first and common::RetryRule's three more), each of
// the first try and the HTTP client's two retries.
constexpr int kMaxExchanges = 4 * 3;

[[noreturn]] void Die(const char* what, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "%s\n--- one:\n%s\n--- other:\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// The model's server: on 127.0.0.1 at a port the kernel picks, answering
// one connection after another with the answers of the current input.
class ScriptServer {
 public:
  ScriptServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      Die("cannot listen on loopback", "");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~ScriptServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

  // The answers of the next call, `piece` bytes a write.
  void Load(std::vector<std::string> answers, std::size_t piece) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
    piece_ = piece;
    served_ = 0;
  }
  // The connections answered since Load.
  int served() {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      std::size_t piece;
      {
        std::lock_guard lock(mu_);
        answer = next_ < answers_.size() ? answers_[next_++] : std::string(kUsedUp);
        piece = piece_;
        ++served_;
      }
      Answer(fd, answer, piece);
      ::close(fd);
    }
  }

  // Reads the whole request (a close with unread bytes would reset the
  // connection under the answer), then writes the answer and closes.
  static void Answer(int fd, std::string_view answer, std::size_t piece) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
      if (want != std::string::npos) continue;
      const std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      for (std::string_view key : {"content-length:", "Content-Length:"}) {
        if (std::size_t at = request.find(key); at != std::string::npos && at < end) {
          length = std::strtoull(request.c_str() + at + key.size(), nullptr, 10);
        }
      }
      want = end + 4 + length;
    }
    for (std::size_t at = 0; at < answer.size(); at += piece) {
      const std::string_view part = answer.substr(at, piece);
      if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) {
        return;  // the client stopped reading
      }
    }
  }

  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
  std::size_t next_ = 0;              // guarded by mu_
  std::size_t piece_ = 1;             // guarded by mu_
  int served_ = 0;                    // guarded by mu_
  std::jthread thread_;
};

ScriptServer& Server() {
  static ScriptServer server;
  return server;
}

common::ClientEnvironment QuietEnvironment() {
  common::ClientEnvironment env;
  env.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  env.proxy_environment = http::ProxyEnvironment{};
  env.http_retry.wait = [](const Context& ctx, korvanth::Duration) -> Status {
    if (auto err = ctx.Err()) return korvanth::Fail(*err);
    return {};
  };
  env.backoff_wait = env.http_retry.wait;
  env.logger = korvanth::util::logging::Dropping();
  return env;
}

std::shared_ptr<providers::Client> NewClient(bool anthropic) {
  const std::string base = Server().BaseURL();
  if (anthropic) {
    return anthropics::NewClient(base, "sk-fuzz", anthropics::Model{.name = "m"},
                                 QuietEnvironment());
  }
  return openai::NewClient(base, "sk-fuzz", openai::Model{.name = "m"}, QuietEnvironment());
}

providers::Request NewRequest() {
  providers::Request request;
  request.SetSystemPrompt("fuzz");
  request.AppendHistory({korvanth::core::types::Message{.role = korvanth::core::types::kRoleUser,
                                                        .content = "hello"}});
  return request;
}

// The streamed call, read to its end: an error that says something, or
// deltas within the reply bounds and token counts that are no negative.
// Returns the bytes of text the deltas carried.
std::size_t StreamedCall(bool anthropic) {
  auto client = NewClient(anthropic);
  std::shared_ptr<providers::Response> response =
      client->Completion(Context::Background(), NewRequest());
  std::size_t text = 0;
  for (;;) {
    StreamItem item = response->Recv(Context::Background());
    if (item.kind == StreamItem::Kind::kDelta) {
      const Delta& d = item.delta;
      text += d.content.size() + d.reasoning.size() + d.reasoning_signature.size() +
              d.redacted_thinking.size();
      for (const ToolCall& c : d.tool_use) {
        if (c.id.size() > providers::kMaxToolCallIDBytes ||
            c.name.size() > providers::kMaxToolCallNameBytes) {
          Die("a tool call past the reply bounds", c.id, c.name);
        }
        text += c.arguments.size();
      }
      if (text > providers::kMaxReplyTextBytes) Die("a reply past its bound", "");
      continue;
    }
    if (item.kind == StreamItem::Kind::kError) {
      if (!item.error || item.error->message().empty()) Die("an error that says nothing", "");
      break;
    }
    if (item.kind != StreamItem::Kind::kEnd) Die("the stream gave up waiting", "");
    const providers::Tokens t = response->Tokens();
    if (t.completion_tokens < 0 || t.prompt_tokens < 0 || t.cached_prompt_tokens < 0 ||
        t.cache_creation_tokens < 0 || t.total_tokens < 0) {
      Die("negative token counts",
          fmt::format("{} {} {} {} {}", t.completion_tokens, t.prompt_tokens,
                      t.cached_prompt_tokens, t.cache_creation_tokens, t.total_tokens));
    }
    break;
  }
  return text;
}

// The call without streaming: its text or an error that says something.
std::size_t WholeCall(bool anthropic) {
  auto client = NewClient(anthropic);
  korvanth::Result<std::string> text =
      client->CompletionNonStreaming(Context::Background(), NewRequest());
  if (!text) {
    if (text.error().message().empty()) Die("an error that says nothing", "");
    return 0;
  }
  return text->size();
}

// --- The decoder check of the first answer's body. ---

std::string Field(std::string_view s) { return fmt::format("{}:{}|", s.size(), s); }

std::string PrintDelta(const Delta& d) {
  std::string out = "delta " + Field(d.content) + Field(d.reasoning) +
                    Field(d.reasoning_signature) + Field(d.redacted_thinking);
  for (const ToolCall& c : d.tool_use) {
    out += "call " + Field(c.id) + Field(c.name) + Field(c.arguments) + Field(c.error);
  }
  return out;
}

// The events of `body` read `step` bytes at a time (everything at once for 0),
// with the parser's end.
std::string ReadEvents(std::string_view body, std::size_t step, std::size_t limit,
                       std::vector<http::SSEEvent>& events) {
  http::SSEParser parser(limit);
  std::string end = "ok";
  if (step == 0) step = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    Status st = parser.Feed(body.substr(at, step), events);
    if (!st) {
      end = st.error().message();
      break;
    }
  }
  if (auto retry = parser.retry()) end += fmt::format(" retry {}", retry->count());
  return end;
}

std::string PrintEvents(const std::vector<http::SSEEvent>& events, const std::string& end) {
  std::string out;
  for (const http::SSEEvent& e : events) out += Field(e.event) + Field(e.data) + Field(e.id);
  return out + end;
}

// One chunk through both readers: the choices' text, reasoning keys and
// tool-call fragments, and the usage.
std::string PrintChunk(const korvanth::Result<openai::Chunk>& chunk) {
  if (!chunk) return "error " + Field(chunk.error().message());
  std::string out;
  for (const openai::ChunkChoice& c : chunk->choices) {
    const openai::ChunkDelta& d = c.delta;
    out += "choice " + Field(c.finish_reason) + Field(d.content);
    for (const openai::ToolCallFragment& f : d.tool_calls) {
      out += fmt::format("fragment {}|", f.index ? std::to_string(*f.index) : "-") + Field(f.id) +
             Field(f.name) + Field(f.arguments);
    }
    for (const Delta& r : openai::ReasoningDeltas(d)) out += PrintDelta(r);
  }
  if (chunk->usage) {
    const openai::Usage& u = *chunk->usage;
    out += fmt::format("usage {} {} {} {}", u.prompt_tokens, u.completion_tokens, u.total_tokens,
                       u.cached_tokens);
  }
  return out;
}

std::string OpenAIChunks(const std::vector<http::SSEEvent>& events, bool reference) {
  std::string out;
  for (const http::SSEEvent& e : events) {
    if (e.data.empty() || e.data.starts_with("[DONE]")) continue;
    out +=
        PrintChunk(reference ? openai::ParseChunkReference(e.data) : openai::ParseChunk(e.data)) +
        "\n";
  }
  return out;
}

std::string AnthropicEvents(const std::vector<http::SSEEvent>& events, bool reference) {
  anthropics::StreamDecoder decoder(nullptr);
  if (reference) decoder.UseReferenceDecoding();
  std::string out;
  anthropics::DeltaSink sink = [&](Delta d) {
    out += PrintDelta(d);
    return true;
  };
  for (const http::SSEEvent& e : events) {
    Status st = decoder.HandleEvent(e.data, sink);
    out += st ? "ok\n" : Field(st.error().message()) + "\n";
    if (!st) break;
  }
  out += decoder.FlushPending(sink) ? "flushed|" : "refused|";
  const auto& t = decoder.tokens();
  out += fmt::format("tokens {} {} {} {} {}|", t.completion_tokens, t.prompt_tokens,
                     t.cached_prompt_tokens, t.cache_creation_tokens, t.total_tokens);
  return out + Field(decoder.accumulated_content()) + (decoder.emitted() ? "emitted" : "silent");
}

void CheckDecoders(std::string_view body, uint8_t mode, std::size_t step) {
  // A small event limit now and then, so the overflow path is taken too.
  const std::size_t limit = (mode & 0x80) ? 64 : http::SSEParser::kDefaultMaxEventBytes;
  std::vector<http::SSEEvent> whole, pieces;
  std::string whole_end = ReadEvents(body, 0, limit, whole);
  std::string pieces_end = ReadEvents(body, step, limit, pieces);
  if (whole != pieces || whole_end != pieces_end) {
    Die("events differ with the size of the reads", PrintEvents(whole, whole_end),
        PrintEvents(pieces, pieces_end));
  }
  if (mode & 1) {
    std::string fast = AnthropicEvents(whole, false);
    std::string reference = AnthropicEvents(whole, true);
    if (fast != reference) Die("anthropic decoders differ", fast, reference);
  } else {
    std::string fast = OpenAIChunks(whole, false);
    std::string reference = OpenAIChunks(whole, true);
    if (fast != reference) Die("openai chunk readers differ", fast, reference);
  }
}

std::vector<std::string> Answers(std::string_view rest) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = rest.find(kExchangeSeparator);
    const std::string_view one = rest.substr(0, at);
    out.push_back(one.starts_with("HTTP/") ? std::string(one)
                                           : std::string(kEventStreamHead) + std::string(one));
    if (at == std::string_view::npos) return out;
    rest.remove_prefix(at + kExchangeSeparator.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t step = 1 + ((mode >> 1) & 0x3f) % 17;
  std::vector<std::string> answers = Answers(rest);

  const std::string& first = answers.front();
  const std::size_t head_end = first.find("\r\n\r\n");
  CheckDecoders(head_end == std::string::npos ? std::string_view()
                                              : std::string_view(first).substr(head_end + 4),
                mode, step);

  const bool anthropic = (mode & 1) != 0;
  Server().Load(std::move(answers), step * 97);
  const std::size_t text = (mode & 0x40) ? WholeCall(anthropic) : StreamedCall(anthropic);
  const int served = Server().served();
  if (served > kMaxExchanges) Die("too many exchanges", std::to_string(served));
  // A JSON escape is never shorter than what it stands for; a byte that is
  // no UTF-8 becomes at most the three of U+FFFD.
  if (text > 3 * size + 64) Die("a reply longer than its bytes could carry", std::to_string(text));
  return 0;
}
