// The simdjson chunk parser against the nlohmann one it stands in for: every
// recorded chunk, their generated variants and texts no stream holds must
// decode alike, down to the deltas the reasoning keys make.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/providers/openai/chunk.h"
#include "core/providers/openai/thinking.h"
#include "util/fastjson/differential.h"

namespace korvanth::core::providers::openai {
namespace {

std::string FixturePath() { return KV_TEST_DATA_DIR "/stream_chunks.jsonl"; }

std::string Field(std::string_view s) { return fmt::format("{}:{}|", s.size(), s); }

std::string Print(const Result<Chunk>& chunk) {
  if (!chunk) return "error " + Field(chunk.error().message());
  std::string out;
  for (const ChunkChoice& c : chunk->choices) {
    const ChunkDelta& d = c.delta;
    out += "choice " + Field(c.finish_reason) + Field(d.content);
    for (const ToolCallFragment& f : d.tool_calls) {
      out += fmt::format("fragment {}|", f.index ? std::to_string(*f.index) : "-") + Field(f.id) +
             Field(f.name) + Field(f.arguments);
    }
    for (const std::string& text : d.reasoning.details) out += "detail " + Field(text);
    out += Field(d.reasoning.content) + Field(d.reasoning.reasoning) + Field(d.reasoning.signature);
    for (const Delta& r : ReasoningDeltas(d)) {
      out += "reasoning " + Field(r.reasoning) + Field(r.reasoning_signature);
    }
  }
  if (chunk->usage) {
    const Usage& u = *chunk->usage;
    out += fmt::format("usage {} {} {} {}", u.prompt_tokens, u.completion_tokens, u.total_tokens,
                       u.cached_tokens);
  }
  return out;
}

TEST(ChunkDifferential, SimdjsonPathParsesAsTheReference) {
  auto recorded = util::fastjson::testing::ReadJSONLines(FixturePath());
  ASSERT_TRUE(recorded) << recorded.error().message();
  std::vector<std::string> seeds = *recorded;
  // The layout the quick reader takes, and texts one byte away from it that
  // it must leave to the general path.
  const std::string head = R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":17,)"
                           R"("model":"m",)";
  for (const std::string fingerprint :
       {"", R"("system_fingerprint":"fp_1",)", R"("system_fingerprint":null,)"}) {
    for (const std::string delta : {
             R"({"content":"The sample "})",
             R"({"role":"assistant","content":""})",
             R"({"content":null,"reasoning_content":"weighing"})",
             R"({"reasoning":"r","reasoning_content_signature":"sig"})",
             R"({"content":"a","content":"b"})",
             R"({"content":"q"\\/

	"})",
             R"({"content":"é"})",
             R"({"content":1})",
             R"({"content":"x","tool_calls":[]})",
             R"({"refusal":null,"content":"x"})",
             R"({})",
             R"({"content":"x",})",
             R"({"content" :"x"})",
         }) {
      for (const std::string tail :
           {R"(,"finish_reason":null}]})", R"(,"logprobs":null,"finish_reason":"stop"}]})",
            R"(,"finish_reason":null}],"usage":null})", R"(,"finish_reason":null}]} )",
            R"(,"finish_reason":null}],"usage":{"prompt_tokens":1}})",
            R"(,"finish_reason":null},{"index":1,"delta":{}}]})", R"(,"finish_reason":7}]})"}) {
        seeds.push_back(head + fingerprint + R"("choices":[{"index":0,"delta":)" + delta + tail);
      }
    }
  }
  for (const std::string number : {"01", "-0", "-1", "1.5", "1e3", "12345678901234567890"}) {
    seeds.push_back(R"({"id":"c","object":"chat.completion.chunk","created":)" + number +
                    R"(,"model":"m","choices":[{"index":)" + number +
                    R"(,"delta":{"content":"n"},"finish_reason":null}]})");
  }
  std::vector<std::string> corpus = util::fastjson::testing::EdgeCases();
  for (const std::string& seed : seeds) {
    corpus.push_back(seed);
    for (std::string& v : util::fastjson::testing::Variants(seed)) corpus.push_back(std::move(v));
  }
  ASSERT_GT(corpus.size(), 5000u);
  auto diffs = util::fastjson::testing::Compare(
      corpus, [](std::string_view t) { return Print(ParseChunk(t)); },
      [](std::string_view t) { return Print(ParseChunkReference(t)); });
  EXPECT_TRUE(diffs.empty()) << util::fastjson::testing::Describe(diffs);
}

}  // namespace
}  // namespace korvanth::core::providers::openai
