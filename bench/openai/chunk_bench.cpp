// Throughput of decoding a streamed chat-completions answer: SSE parsing,
// chunk decoding, the thinking-tag reader and the reasoning keys, as the
// streaming call does them, timed next to a bare simdjson DOM parse of the
// same chunks in the same iteration; the counters give both rates and their
// ratio.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/openai/chunk.h"
#include "core/providers/openai/thinking.h"
#include "http/sse.h"

namespace korvanth::core::providers::openai {
namespace {

using Clock = std::chrono::steady_clock;

// Appends one chunk twice: framed as an SSE event in `out` and as bare JSON in `datas`, so the
// decoder and the simdjson reference work on the same chunks. `delta` must be a complete JSON
// object; `tail` has to close the choice and the choices array, and the last brace added here
// closes the root.
void AddChunk(std::string& out, std::vector<std::string>& datas, std::string_view delta,
              std::string_view tail = R"(,"finish_reason":null}])") {
  std::string data = R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1788381425,)"
                     R"("model":"m","choices":[{"index":0,"delta":)";
  data += delta;
  data += tail;
  data += "}";
  out += "data: " + data + "\n\n";
  datas.push_back(std::move(data));
}

// Reasoning in its own key, then answer text with a thinking block in it,
// then a tool call in fragments, the usage chunk and the end marker.
std::string RecordedStream(std::vector<std::string>& datas) {
  // Yields 4306 JSON chunks: 1 + 800 + 1 + 200 + 1 + 3000 + 1 + 300 + 1 + 1, the last being the
  // usage chunk.
  std::string s;
  AddChunk(s, datas, R"({"role":"assistant","content":""})");
  for (int i = 0; i < 800; ++i) {
    AddChunk(s, datas, R"({"content":null,"reasoning_content":"weighing the sample "})");
  }
  // The tags come in chunks of their own, so the thinking parser has to remember across 200 chunks
  // that it is inside a block.
  AddChunk(s, datas, R"({"content":"<think>"})");
  for (int i = 0; i < 200; ++i) AddChunk(s, datas, R"({"content":"more thought "})");
  AddChunk(s, datas, R"({"content":"</think>"})");
  for (int i = 0; i < 3000; ++i) {
    AddChunk(
        s, datas,
        i % 7 == 0 ? R"({"content":"aligned reads \"ok\"\n"})" : R"({"content":"The sample "})");
  }
  AddChunk(s, datas,
           R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":)"
           R"({"name":"bash","arguments":""}}]})");
  for (int i = 0; i < 300; ++i) {
    AddChunk(s, datas, R"({"tool_calls":[{"index":0,"function":{"arguments":"x"}}]})");
  }
  AddChunk(s, datas, R"({})", R"(,"finish_reason":"tool_calls"}])");
  // Built by hand because AddChunk always writes one choice, while this chunk's choices array is
  // empty.
  std::string usage = R"({"id":"chatcmpl-9","object":"chat.completion.chunk","choices":[],)"
                      R"("usage":{"prompt_tokens":1200,"completion_tokens":4321,)"
                      R"("total_tokens":5521,"prompt_tokens_details":{"cached_tokens":1024}}})";
  s += "data: " + usage + "\n\n";
  datas.push_back(usage);
  // The end marker is not JSON, so it goes into the stream but not into `datas`, which simdjson
  // parses whole.
  s += "data: [DONE]\n\n";
  return s;
}

// What the streaming call does with one chunk, short of sending deltas.
std::size_t Consume(Chunk& chunk, ThinkingStreamParser& thinking, std::vector<Delta>& deltas) {
  // The usage chunk takes this exit; calling front() on its empty choices would be undefined.
  if (chunk.choices.empty()) return 0;
  ChunkDelta& delta = chunk.choices.front().delta;
  // The caller reuses one vector for the whole stream, so without this the size returned below
  // would count earlier chunks again.
  deltas.clear();
  if (!delta.content.empty()) thinking.Write(std::move(delta.content), deltas);
  TakeReasoningDeltas(std::move(delta.reasoning), deltas);
  benchmark::DoNotOptimize(deltas.data());
  return delta.tool_calls.size() + deltas.size();
}

void BM_DecodeChunkStream(benchmark::State& state) {
  std::vector<std::string> datas;
  const std::string stream = RecordedStream(datas);
  constexpr std::size_t kRead = 16 << 10;
  std::vector<http::SSEEvent> events;
  simdjson::dom::parser reference;
  // simdjson reads past the end of its input and needs padding there. The padded copies are made
  // before the loop, which keeps their cost out of the reference time.
  std::vector<simdjson::padded_string> padded(datas.begin(), datas.end());
  double decode_seconds = 0, reference_seconds = 0;
  std::size_t deltas = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const simdjson::padded_string& data : padded) {
      simdjson::dom::element root;
      if (reference.parse(data).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson");
      benchmark::DoNotOptimize(root);
    }
    const auto t1 = Clock::now();
    // Fresh parsers for each pass, so no state of the previous stream carries over; their
    // construction counts as decoding time.
    http::SSEParser parser;
    ThinkingStreamParser thinking;
    std::vector<Delta> chunk_deltas;
    // Restarted on each pass, so the counter reports one stream's total, not a sum that grows with
    // the iterations.
    deltas = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      events.clear();
      // Reads are cut every 16384 bytes regardless of event boundaries, so an event can span two
      // Feed calls. substr shortens the last read to what is left.
      if (!parser.Feed(std::string_view(stream).substr(at, kRead), events)) {
        state.SkipWithError("parse");
        return;
      }
      for (const http::SSEEvent& e : events) {
        if (e.data == "[DONE]") continue;
        Result<Chunk> chunk = ParseChunk(e.data);
        if (!chunk) {
          state.SkipWithError("decode");
          return;
        }
        deltas += Consume(*chunk, thinking, chunk_deltas);
      }
    }
    const auto t2 = Clock::now();
    reference_seconds += std::chrono::duration<double>(t1 - t0).count();
    decode_seconds += std::chrono::duration<double>(t2 - t1).count();
    // Only the decoding half is reported as the iteration's time; the reference pass shows up in
    // the counters alone.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  // Both rates divide the full stream size, SSE framing included, although simdjson sees only the
  // JSON. The ratio below compares times, so it does not depend on this size.
  const double bytes = double(stream.size()) * double(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["decode_MBps"] = bytes / decode_seconds / 1e6;
  state.counters["simdjson_MBps"] = bytes / reference_seconds / 1e6;
  state.counters["decode_over_simdjson"] = decode_seconds / reference_seconds;
  state.counters["deltas"] = double(deltas);
}
BENCHMARK(BM_DecodeChunkStream)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanth::core::providers::openai

BENCHMARK_MAIN();
