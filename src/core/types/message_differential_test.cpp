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
  const char* root = std::getenv("KV_SOURCE_DIR");
  auto lines = util::fastjson::testing::ReadJSONLines(
      std::string(root != nullptr ? root : ".") + "/src/core/types/testdata/history.jsonl");
  ASSERT_TRUE(lines) << lines.error().message();
  std::vector<std::string> corpus = util::fastjson::testing::EdgeCases();
  for (const std::string& seed : *lines) {
    corpus.push_back(seed);
    for (std::string& v : util::fastjson::testing::Variants(seed)) corpus.push_back(std::move(v));
  }
  ASSERT_GT(corpus.size(), 2000u);
  MessageDecoder decoder;
  auto diffs = util::fastjson::testing::Compare(
      corpus, [&](std::string_view t) { return Print(decoder.Decode(t)); },
      [](std::string_view t) { return Print(DecodeMessageReference(t)); });
  EXPECT_TRUE(diffs.empty()) << util::fastjson::testing::Describe(diffs);
}

}  // namespace
}  // namespace korvanth::core::types
