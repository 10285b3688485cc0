// The simdjson decoder of history lines against the nlohmann one it stands
// in for: every fixture line, its generated variants and texts no history
// holds must give the same message or the same error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/types/message.h"
#include "util/fastjson/differential.h"
#include "util/json.h"

namespace korvanth::core::types {
namespace {

std::string Print(const Result<Message>& m) {
  if (!m) return "error " + m.error().message();
  // The encoder writes every stored field, the time to the nanosecond with
  // its offset.
  return EncodeMessage(*m);
}

TEST(MessageDifferential, SimdjsonPathDecodesAsTheReference) {
  auto lines = util::fastjson::testing::ReadJSONLines(KV_TEST_DATA_DIR "/history.jsonl");
  ASSERT_TRUE(lines) << lines.error().message();
  std::vector<std::string> corpus = util::fastjson::testing::EdgeCases();
  for (const std::string& seed : *lines) {
    corpus.push_back(seed);
    for (std::string& v : util::fastjson::testing::Variants(seed)) corpus.push_back(std::move(v));
  }
  // Time stamps on both sides of the quick reader's form: the encoder's own,
  // fractions of every length, days near the month's end, fields out of
  // range, other separators and zones.
  for (const std::string stamp : {
           "2026-09-02T20:37:05Z",           "2026-09-02T20:37:05.1Z",
           "2026-09-02T20:37:05.123456789Z", "2026-09-02T20:37:05.1234567891Z",
           "2026-09-02T20:37:05.Z",          "2026-09-02T20:37:05,5Z",
           "2026-02-28T23:59:59Z",           "2024-02-29T00:00:00Z",
           "2026-02-29T00:00:00Z",           "2026-04-31T00:00:00Z",
           "2026-12-31T00:00:00Z",           "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z",           "2026-01-00T00:00:00Z",
           "2026-01-01T24:00:00Z",           "2026-01-01T00:60:00Z",
           "2026-01-01T00:00:60Z",           "0000-01-01T00:00:00Z",
           "9999-12-28T23:59:59.999999999Z", "2026-09-02t20:37:05Z",
           "2026-09-02T20:37:05z",           "2026-09-02T20:37:05+00:00",
           "2026-09-02T20:37:05.5-07:30",    "2026-9-02T20:37:05Z",
           "2026-09-02T20:37:05Zx",          " 2026-09-02T20:37:05Z",
           "2026-09-02T20:37:0xZ",
       }) {
    corpus.push_back(R"({"role":"user","content":"c","time":")" + stamp + R"("})");
  }
  ASSERT_GT(corpus.size(), 2000u);
  MessageDecoder decoder;
  auto diffs = util::fastjson::testing::Compare(
      corpus, [&](std::string_view t) { return Print(decoder.Decode(t)); },
      [](std::string_view t) { return Print(DecodeMessageReference(t)); });
  EXPECT_TRUE(diffs.empty()) << util::fastjson::testing::Describe(diffs);

  // Each line again as a line of a file, followed by bytes that would change
  // its reading if the parser looked past its end.
  auto in_file = util::fastjson::testing::Compare(
      corpus,
      [&](std::string_view t) {
        const std::string file =
            std::string(t) + "\n" + R"("},"role":1]9e999{"x":[)" + std::string(80, '\\');
        Message m;
        Status st = decoder.Decode(std::string_view(file).substr(0, t.size()), file, m);
        return st ? EncodeMessage(m) : "error " + st.error().message();
      },
      [](std::string_view t) { return Print(DecodeMessageReference(t)); });
  EXPECT_TRUE(in_file.empty()) << util::fastjson::testing::Describe(in_file);
}

}  // namespace
}  // namespace korvanth::core::types
