// Costs of streaming a Messages API answer: how fast a recorded event stream
// decodes, and how long a delta takes from the socket to the reader of the
// provider response.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/providers/anthropics/client.h"
#include "core/providers/anthropics/stream.h"
#include "http/sse.h"
#include "tests/support/fake_model_server.h"
#include "util/channel.h"

namespace korvanth::core::providers::anthropics {
namespace {

namespace fake = ::korvanth::testing::anthropic;
using Clock = std::chrono::steady_clock;

// A long answer as the API streams it: reasoning, then text in small pieces,
// then a tool call whose input arrives in fragments.
std::string RecordedStream() {
  std::vector<fake::Event> events{fake::MessageStart(), fake::ThinkingBlockStart(0)};
  for (int i = 0; i < 500; ++i) events.push_back(fake::ThinkingDelta(0, "considering the data "));
  events.push_back(fake::SignatureDelta(0, std::string(344, 'S')));
  events.push_back(fake::BlockStop(0));
  events.push_back(fake::TextBlockStart(1));
  for (int i = 0; i < 4000; ++i) {
    events.push_back(fake::TextDelta(1, i % 7 == 0 ? "aligned reads \"ok\"\n" : "The sample "));
    if (i % 100 == 0) events.push_back(fake::Ping());
  }
  events.push_back(fake::BlockStop(1));
  events.push_back(fake::ToolUseBlockStart(2, "toolu_01", "bash"));
  for (int i = 0; i < 300; ++i) {
    events.push_back(fake::InputJSONDelta(2, i == 0 ? R"({"command": "echo )" : "x"));
  }
  events.push_back(fake::InputJSONDelta(2, R"("})"));
  events.push_back(fake::BlockStop(2));
  events.push_back(fake::MessageDelta("tool_use", 4321));
  events.push_back(fake::MessageStop());
  std::string bytes;
  for (const fake::Event& e : events) bytes += fake::FormatEvent(e);
  return bytes;
}

// SSE parsing plus event decoding, fed in the 16 KiB pieces a socket read
// typically returns, timed next to a bare simdjson DOM parse of the same
// events' data in the same iteration (the counters give both rates and
// their ratio).
void BM_DecodeRecordedStream(benchmark::State& state) {
  const std::string stream = RecordedStream();
  constexpr std::size_t kRead = 16 << 10;
  std::size_t deltas = 0;
  DeltaSink sink = [&](Delta) {
    ++deltas;
    return true;
  };
  std::vector<http::SSEEvent> events;
  std::vector<simdjson::padded_string> datas;
  {
    http::SSEParser parser;
    (void)parser.Feed(stream, events);
    for (const http::SSEEvent& e : events) datas.emplace_back(e.data);
  }
  simdjson::dom::parser reference;
  double decode_seconds = 0, reference_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const simdjson::padded_string& data : datas) {
      simdjson::dom::element root;
      if (reference.parse(data).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson");
      benchmark::DoNotOptimize(root);
    }
    const auto t1 = Clock::now();
    http::SSEParser parser;
    StreamDecoder decoder(nullptr);
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      events.clear();
      if (!parser.Feed(std::string_view(stream).substr(at, kRead), events)) {
        state.SkipWithError("parse");
        return;
      }
      for (const http::SSEEvent& e : events) {
        if (!decoder.HandleEvent(e.data, sink)) {
          state.SkipWithError("decode");
          return;
        }
      }
    }
    benchmark::DoNotOptimize(decoder.tokens());
    const auto t2 = Clock::now();
    reference_seconds += std::chrono::duration<double>(t1 - t0).count();
    decode_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double bytes = double(stream.size()) * double(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["decode_MBps"] = bytes / decode_seconds / 1e6;
  state.counters["simdjson_MBps"] = bytes / reference_seconds / 1e6;
  state.counters["decode_over_simdjson"] = decode_seconds / reference_seconds;
  state.counters["deltas_per_stream"] = static_cast<double>(deltas) / state.iterations();
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_DecodeRecordedStream)->UseManualTime()->Unit(benchmark::kMillisecond);

// A loopback listener the benchmark answers by hand, so that it knows the
// moment each event is written to the socket.
struct Listener {
  int fd = -1;
  int port = 0;

  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }

  // Accepts one connection and reads its request (headers and body).
  int AcceptRequest() const {
    int conn = ::accept(fd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t at = in.find("Content-Length: ");
        if (at == std::string::npos) at = in.find("content-length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        need = end + 4 + length;
      }
    }
    return conn;
  }
};

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// From writing one text delta event to the socket to receiving the delta
// from the provider response: the HTTP transfer, SSE parsing, decoding and
// the response queue together.
void BM_DeltaLatencySocketToResponse(benchmark::State& state) {
  Listener listener;
  ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  env.logger = util::logging::Dropping();
  auto client = NewClient("http://127.0.0.1:" + std::to_string(listener.port), "sk",
                          {.name = "m", .qpm = 60000}, env);
  std::shared_ptr<Response> response =
      client->Completion(Context::Background(), NewPromptRequest("hi"));
  int conn = listener.AcceptRequest();
  WriteAll(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
                     fake::FormatEvent(fake::MessageStart()) +
                     fake::FormatEvent(fake::TextBlockStart(0)));
  const std::string delta = fake::FormatEvent(fake::TextDelta(0, "The sample "));
  for (auto _ : state) {
    auto start = Clock::now();
    WriteAll(conn, delta);
    StreamItem item = response->Recv(Context::Background());
    auto end = Clock::now();
    if (item.kind != StreamItem::Kind::kDelta) {
      state.SkipWithError("stream ended");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  WriteAll(conn, fake::FormatEvent(fake::BlockStop(0)) + fake::FormatEvent(fake::MessageStop()));
  ::close(conn);
  while (response->Recv(Context::Background()).kind == StreamItem::Kind::kDelta) {
  }
}
BENCHMARK(BM_DeltaLatencySocketToResponse)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor under the figure above: the same write, read back by a thread
// blocked on the socket that hands the bytes over through a queue.
void BM_DeltaLatencyLoopbackFloor(benchmark::State& state) {
  Listener listener;
  int client_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener.port));
  ::connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int conn = ::accept(listener.fd, nullptr, nullptr);
  int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Channel<std::string> received(5);
  std::jthread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(client_fd, buf, sizeof buf);
      if (n <= 0) break;
      received.Send(Context::Background(), std::string(buf, static_cast<std::size_t>(n)));
    }
    received.Close();
  });
  const std::string delta = fake::FormatEvent(fake::TextDelta(0, "The sample "));
  for (auto _ : state) {
    auto start = Clock::now();
    WriteAll(conn, delta);
    auto got = received.Recv(Context::Background());
    auto end = Clock::now();
    benchmark::DoNotOptimize(got);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  ::shutdown(conn, SHUT_RDWR);
  ::close(conn);
  reader.join();
  ::close(client_fd);
}
BENCHMARK(BM_DeltaLatencyLoopbackFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvanth::core::providers::anthropics

BENCHMARK_MAIN();
