// libFuzzer target for the model streams of both API dialects, from the
// bytes of a server-sent-events response to the deltas the agent sees.
//
// The first byte picks the dialect and the size of the reads the bytes come
// in; the rest is the response body. The event parser must give the same
// events and the same end whether the body comes in one read or in many;
// each event then goes through the dialect's decoder twice, through the
// simdjson path and through the nlohmann reference it is held to, and both
// must show the same statuses, deltas, counts and answer text.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/anthropics/stream.h"
#include "core/providers/common/arguments.h"
#include "core/providers/openai/chunk.h"
#include "core/providers/openai/thinking.h"
#include "core/providers/openai/tool_calls.h"
#include "http/sse.h"

namespace {

using korvanth::Status;
using korvanth::core::providers::Delta;
using korvanth::core::providers::ToolCall;
namespace openai = korvanth::core::providers::openai;
namespace anthropics = korvanth::core::providers::anthropics;
namespace http = korvanth::http;

[[noreturn]] void Die(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- one:\n%s\n--- other:\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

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

// One chunk as the streaming call reads it: the choice's text through the
// thinking-tag parser, its reasoning keys and tool-call fragments.
std::string PrintChunk(const korvanth::Result<openai::Chunk>& chunk,
                       openai::ThinkingStreamParser& thinking, openai::ToolCallAssembler& calls) {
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
  if (!chunk->choices.empty()) {
    const openai::ChunkDelta& d = chunk->choices.front().delta;
    calls.Add(d.tool_calls);
    for (const Delta& t : thinking.Write(d.content)) out += PrintDelta(t);
  }
  return out;
}

std::string OpenAIStream(const std::vector<http::SSEEvent>& events, bool reference) {
  openai::ThinkingStreamParser thinking;
  openai::ToolCallAssembler calls;
  std::string out;
  for (const http::SSEEvent& e : events) {
    if (e.data.starts_with("[DONE]")) break;
    if (e.data.empty()) continue;
    auto chunk = reference ? openai::ParseChunkReference(e.data) : openai::ParseChunk(e.data);
    out += PrintChunk(chunk, thinking, calls) + "\n";
    if (!chunk) break;
  }
  if (auto held = thinking.Flush()) out += PrintDelta(*held);
  for (const openai::AssembledToolCall& c : calls.Take()) {
    auto args = korvanth::core::providers::common::NormalizeToolUseArguments(c.arguments, c.name);
    out += "call " + Field(c.id) + Field(c.name) + Field(args.arguments) + Field(args.message) +
           (args.valid ? "valid" : "invalid");
  }
  return out;
}

std::string AnthropicStream(const std::vector<http::SSEEvent>& events, bool reference) {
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
  decoder.ApplyTokenFallback({}, 0);
  const auto& t = decoder.tokens();
  out += fmt::format("tokens {} {} {} {} {}|", t.completion_tokens, t.prompt_tokens,
                     t.cached_prompt_tokens, t.cache_creation_tokens, t.total_tokens);
  return out + Field(decoder.accumulated_content()) + (decoder.emitted() ? "emitted" : "silent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small event limit now and then, so the overflow path is taken too.
  const std::size_t limit = (mode & 0x80) ? 64 : http::SSEParser::kDefaultMaxEventBytes;
  std::vector<http::SSEEvent> whole, pieces;
  std::string whole_end = ReadEvents(body, 0, limit, whole);
  std::string pieces_end = ReadEvents(body, 1 + ((mode >> 1) & 0x3f) % 17, limit, pieces);
  if (whole != pieces || whole_end != pieces_end) {
    Die("events differ with the size of the reads", PrintEvents(whole, whole_end),
        PrintEvents(pieces, pieces_end));
  }
  if (mode & 1) {
    std::string fast = AnthropicStream(whole, false);
    std::string reference = AnthropicStream(whole, true);
    if (fast != reference) Die("anthropic decoders differ", fast, reference);
  } else {
    std::string fast = OpenAIStream(whole, false);
    std::string reference = OpenAIStream(whole, true);
    if (fast != reference) Die("openai chunk readers differ", fast, reference);
  }
  return 0;
}
