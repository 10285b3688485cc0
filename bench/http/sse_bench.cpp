// Throughput of the server-sent events parser on a stream shaped like a long
// model answer, next to a plain memchr split of the same bytes into lines
// (the least any line-based parser must do). Both are timed in the same
// iteration; the counters give each rate and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse.h"

namespace {

using Clock = std::chrono::steady_clock;

void AddEvent(std::string& out, std::string_view type, std::string_view data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

// Small text deltas, a keep-alive comment now and then, long reasoning
// deltas and a few large events: what a streamed answer puts on the wire.
std::string RecordedStream() {
  std::string s;
  AddEvent(s, "message_start",
           R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":)"
           R"("assistant","model":"m","content":[],"usage":{"input_tokens":1200}}})");
  for (int i = 0; i < 6000; ++i) {
    if (i % 100 == 0) s += ": keep-alive\n";
    if (i % 500 == 0) AddEvent(s, "ping", R"({"type": "ping"})");
    std::string text = i % 7 == 0 ? R"(aligned reads \"ok\"\n)" : "The sample ";
    if (i % 50 == 0) text = std::string(2000, 'r');
    AddEvent(s, "content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":")" +
                 text + R"("}})");
  }
  AddEvent(s, "message_stop", R"({"type":"message_stop"})");
  return s;
}

// The reference: every line of `bytes` found with memchr and touched once.
std::size_t SplitLines(std::string_view bytes) {
  std::size_t lines = 0, total = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* stop = nl ? static_cast<const char*>(nl) : end;
    std::string_view line(p, static_cast<std::size_t>(stop - p));
    benchmark::DoNotOptimize(line.data());
    total += line.size();
    ++lines;
    p = stop + 1;
  }
  return lines + total;
}

// Arg: the size of each read handed to the parser (a socket read's worth,
// or a small packet's).
void BM_SSEParseVsLineSplit(benchmark::State& state) {
  const std::string stream = RecordedStream();
  const std::size_t read = static_cast<std::size_t>(state.range(0));
  std::vector<korvanth::http::SSEEvent> events;
  double parse_seconds = 0, split_seconds = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(SplitLines(stream));
    const auto t1 = Clock::now();
    korvanth::http::SSEParser parser;
    count = 0;
    for (std::size_t at = 0; at < stream.size(); at += read) {
      events.clear();
      if (!parser.Feed(std::string_view(stream).substr(at, read), events)) {
        state.SkipWithError("parse");
        return;
      }
      count += events.size();
      benchmark::DoNotOptimize(events.data());
    }
    const auto t2 = Clock::now();
    split_seconds += std::chrono::duration<double>(t1 - t0).count();
    parse_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double bytes = double(stream.size()) * double(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["parse_MBps"] = bytes / parse_seconds / 1e6;
  state.counters["split_MBps"] = bytes / split_seconds / 1e6;
  state.counters["parse_over_split"] = parse_seconds / split_seconds;
  state.counters["events"] = double(count);
  state.counters["stream_MB"] = double(stream.size()) / 1e6;
}
BENCHMARK(BM_SSEParseVsLineSplit)
    ->Arg(16 << 10)
    ->Arg(1400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
