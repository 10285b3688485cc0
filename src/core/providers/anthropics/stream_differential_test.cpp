// The simdjson decoder of stream events against the nlohmann one it stands
// in for: every recorded event, every event the fake server writes, their
// generated variants and texts no stream holds must come out alike, in three
// states of the stream (no block open, inside a thinking block, inside a tool
// call).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/providers/anthropics/stream.h"
#include "core/providers/anthropics/test_util.h"
#include "tests/support/fake_model_server.h"
#include "util/fastjson/differential.h"

namespace korvanth::core::providers::anthropics {
namespace {

namespace fake = ::korvanth::testing::anthropic;

// KV_TEST_DATA_DIR has to expand to a string literal, because adjacent-literal joining is what
// builds the path.
std::string FixturePath() { return KV_TEST_DATA_DIR "/stream_events.jsonl"; }

// An unreadable fixture fails the running test through EXPECT_TRUE but does not stop it: the
// recorded events are then simply absent, and the written and hand-made texts are still compared.
std::vector<std::string> Seeds() {
  auto recorded = util::fastjson::testing::ReadJSONLines(FixturePath());
  EXPECT_TRUE(recorded) << recorded.error().message();
  std::vector<std::string> seeds = recorded ? *recorded : std::vector<std::string>{};
  // These need not form a valid stream: every seed is later decoded on its own, after one of the
  // prepared states, so the block indexes here may repeat or skip freely.
  const std::vector<fake::Event> written = {
      fake::MessageStart({.input_tokens = 7, .output_tokens = 1, .cache_read_input_tokens = 2}),
      fake::TextBlockStart(0),
      fake::ThinkingBlockStart(0, "sig"),
      fake::RedactedThinkingBlockStart(1, "opaque"),
      fake::ToolUseBlockStart(2, "toolu_1", "bash", {{"command", "ls"}, {"n", 2}}),
      fake::TextDelta(0, "The sample <b>"),
      fake::ThinkingDelta(0, "hm"),
      fake::SignatureDelta(0, "more"),
      fake::InputJSONDelta(2, R"({"a":)"),
      fake::BlockStop(0),
      fake::MessageDelta("end_turn", 42),
      fake::MessageStop(),
      fake::Ping(),
      fake::StreamError("overloaded_error", "Overloaded"),
  };
  for (const fake::Event& e : written) seeds.push_back(e.data);
  // The exact forms the quick reader takes, and texts one byte away from
  // them that it must leave to the general path.
  const std::string head = R"({"type":"content_block_delta","index":1,"delta":{"type":")";
  // The head ends inside the delta's type string, so a body supplies the rest of that name, its
  // members and the closing braces. Raw literals hold JSON escapes as written; the ordinary ones
  // put real bytes into the text: a bare tab, valid two- and three-byte UTF-8, a lead byte with
  // nothing after it, and an overlong form.
  for (const std::string body : {
           R"(text_delta","text":"plain"}})",
           R"(text_delta","text":"q\"\\\/\b\f\n\r\t end"}})",
           R"(text_delta","text":"\u00e9\ud83d\ude00"}})",
           R"(text_delta","text":"lone \ud800"}})",
           R"(text_delta","text":"bad \x"}})",
           "text_delta\",\"text\":\"tab\there\"}}",
           "text_delta\",\"text\":\"caf\xc3\xa9 \xe2\x82\xac\"}}",
           "text_delta\",\"text\":\"cut \xc3\"}}",
           "text_delta\",\"text\":\"over \xc0\xaf\"}}",
           R"(text_delta","text":""}})",
           R"(text_delta","text":"x"} })",
           R"(text_delta","text":"x"}} )",
           R"(text_delta","text":"x"})",
           R"(text_delta","text":"x)",
           R"(text_delta","text":"x\)",
           R"(text_delta","text":1}})",
           R"(text_delta","thinking":"x"}})",
           R"(thinking_delta","thinking":"why"}})",
           R"(thinking_delta","text":"why"}})",
           R"(signature_delta","signature":"c2ln"}})",
           R"(input_json_delta","partial_json":"{\"a\": 1"}})",
           R"(citations_delta","citation":"x"}})",
       }) {
    seeds.push_back(head + body);
  }
  // The 19-digit number still fits a signed 64-bit integer, while the 20-digit one exceeds even
  // the unsigned range. "01" is not a JSON number, and the empty entry leaves `"index":}`, which
  // does not parse.
  for (const std::string index : {"0", "7", "01", "-1", "1.0", "123456789012345678",
                                  "1234567890123456789", "99999999999999999999", ""}) {
    seeds.push_back(R"({"type":"content_block_stop","index":)" + index + "}");
    seeds.push_back(R"({"type":"content_block_delta","index":)" + index +
                    R"(,"delta":{"type":"text_delta","text":"i"}})");
  }
  // Three near misses of the shortest event: a space after the end, a further member, and a
  // missing closing brace.
  seeds.push_back(R"({"type":"content_block_stop","index":0} )");
  seeds.push_back(R"({"type":"content_block_stop","index":0,"x":1})");
  seeds.push_back(R"({"type":"content_block_stop","index":0)");
  return seeds;
}

// The length in front keeps neighbouring values apart in the joined string: "ab" then "c" gives
// "2:ab|1:c|", but "a" then "bc" gives "1:a|2:bc|". Without it two different results could compare
// equal.
std::string Field(std::string_view s) { return fmt::format("{}:{}|", s.size(), s); }

// Everything a decoder shows for `text` fed after `before`: the statuses,
// the deltas (after a flush), the counts, the answer text and the log.
std::string Decode(std::string_view text, const std::vector<std::string>& before, bool reference) {
  // A new logger and decoder for every call, so that no open block, count or log line leaks from
  // one text of the corpus into the next.
  auto log = std::make_shared<testing::RecordingLogger>();
  StreamDecoder decoder(log);
  // Chosen before the first event, so the events that set up the state also go through the
  // reference decoding.
  if (reference) decoder.UseReferenceDecoding();
  std::vector<Delta> deltas;
  DeltaSink sink = [&](Delta d) {
    deltas.push_back(std::move(d));
    return true;
  };
  std::string out;
  for (const std::string& event : before) {
    Status st = decoder.HandleEvent(event, sink);
    out += st ? "ok|" : Field(st.error().message());
  }
  Status st = decoder.HandleEvent(text, sink);
  out += st ? "ok|" : Field(st.error().message());
  // Flushing comes before the deltas are written out: a tool call left open by the text is
  // delivered only now, and its gathered arguments would otherwise stay out of the comparison.
  out += decoder.FlushPending(sink) ? "flushed|" : "refused|";
  for (const Delta& d : deltas) {
    out += "delta " + Field(d.content) + Field(d.reasoning) + Field(d.reasoning_signature) +
           Field(d.redacted_thinking);
    for (const ToolCall& c : d.tool_use) {
      out += "call " + Field(c.id) + Field(c.name) + Field(c.arguments) + Field(c.error);
    }
  }
  const Tokens& t = decoder.tokens();
  out += fmt::format("tokens {} {} {} {} {}|", t.completion_tokens, t.prompt_tokens,
                     t.cached_prompt_tokens, t.cache_creation_tokens, t.total_tokens);
  out += Field(decoder.accumulated_content()) + (decoder.emitted() ? "emitted|" : "silent|");
  for (const std::string& line : log->Lines()) out += Field(line);
  return out;
}

TEST(StreamDecoderDifferential, SimdjsonPathDecodesAsTheReference) {
  std::vector<std::string> corpus = util::fastjson::testing::EdgeCases();
  for (const std::string& seed : Seeds()) {
    corpus.push_back(seed);
    // The seed itself was copied in just before, so both the unchanged text and its variants are
    // compared.
    for (std::string& v : util::fastjson::testing::Variants(seed)) corpus.push_back(std::move(v));
  }
  // Guards against a hollow pass: a corpus that shrank to a few texts would show no differences
  // either.
  ASSERT_GT(corpus.size(), 5000u);
  // The opening events matter because the same delta is treated differently by open block; a
  // signature delta, for instance, counts only inside a thinking block.
  const std::vector<std::vector<std::string>> states = {
      {},
      {fake::ThinkingBlockStart(0, "s0").data},
      {fake::ToolUseBlockStart(0, "toolu_9", "bash").data},
  };
  for (const std::vector<std::string>& before : states) {
    SCOPED_TRACE(before.empty() ? "no block open" : before.front());
    // Both callbacks replay the same opening events and differ only in the last argument, so a
    // reported difference comes from the choice of decoding alone.
    auto diffs = util::fastjson::testing::Compare(
        corpus, [&](std::string_view t) { return Decode(t, before, false); },
        [&](std::string_view t) { return Decode(t, before, true); });
    EXPECT_TRUE(diffs.empty()) << util::fastjson::testing::Describe(diffs);
  }
}

}  // namespace
}  // namespace korvanth::core::providers::anthropics
