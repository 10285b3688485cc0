#include "util/fastjson/differential.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/fastjson/fastjson.h"

namespace korvanth::util::fastjson {
namespace {

// A recorded event and a history line, as seeds for the generated variants.
const std::vector<std::string> kSeeds = {
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"h\u00e9llo"}})",
    R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"bash",)"
    R"("input":{"command":"ls -la","timeout":120}}],"usage":{"input_tokens":5,"cost":0.25}})",
};

TEST(Differential, VariantsChangeOneThingEach) {
  const std::vector<std::string> variants = testing::Variants(R"({"a":[1,"s"],"b":{}})");
  auto has = [&](const std::string& text) {
    return std::find(variants.begin(), variants.end(), text) != variants.end();
  };
  EXPECT_TRUE(has(R"(null)"));                  // the root replaced
  EXPECT_TRUE(has(R"({"a":[1,"s"],"b":-0})"));  // a member value replaced
  EXPECT_TRUE(has(R"({"a":[1,"bad )"
                  "\xFF"
                  R"( byte"],"b":{}})"));  // an array item
  EXPECT_TRUE(has(R"({"a":[1,"s"],"a":null,"b":{}})"));
  EXPECT_TRUE(has(R"({"a":"other","a":[1,"s"],"b":{}})"));
  EXPECT_TRUE(has(R"({"A":[1,"s"],"b":{}})"));
  // 5 values, each replaced by every replacement; 2 members with 5 key changes each.
  EXPECT_EQ(variants.size(), 5 * testing::ReplacementValues().size() + 2 * 5);
  EXPECT_TRUE(testing::Variants("{").empty());
}

TEST(Differential, ReadsFixtureLines) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kv_fastjson_" + std::to_string(::getpid()));
  std::ofstream(path) << "{\"a\":1}\n\n  \ndata: {\"b\":2}\r\n";
  auto lines = testing::ReadJSONLines(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}\r"}));
  EXPECT_FALSE(testing::ReadJSONLines(path));
}

// The JSON layer itself through the harness, with a decoder of one field
// the way a stream decoder reads it: a simdjson parse that falls back to
// nlohmann on failure or ambiguous keys reads every text as nlohmann alone
// does (where a key repeats, nlohmann keeps the last value and simdjson's
// lookup finds the first), and falls back only where it must.
TEST(Differential, SimdjsonWithFallbackReadsAsNlohmann) {
  std::vector<std::string> corpus = testing::EdgeCases();
  for (const std::string& seed : kSeeds) {
    corpus.push_back(seed);
    for (std::string& v : testing::Variants(seed)) corpus.push_back(std::move(v));
  }
  auto reference = [](std::string_view text) -> std::string {
    auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return "error";
    const bool has_type = value.is_object() && value.contains("type");
    return value.dump() + " type=" + (has_type ? value["type"].dump() : "-");
  };
  Parser parser;
  size_t fallbacks = 0;
  auto fast = [&](std::string_view text) -> std::string {
    auto root = parser.Parse(text);
    if (!root || HasAmbiguousKeys(*root)) {
      ++fallbacks;
      return reference(text);
    }
    simdjson::dom::element type;
    const bool has_type = root->is_object() && (*root)["type"].get(type) == simdjson::SUCCESS;
    return ToNlohmann(*root).dump() + " type=" + (has_type ? ToNlohmann(type).dump() : "-");
  };
  const std::vector<testing::Mismatch> diffs = testing::Compare(corpus, fast, reference);
  EXPECT_TRUE(diffs.empty()) << testing::Describe(diffs);
  // Most of the corpus takes the fast path.
  EXPECT_LT(fallbacks * 2, corpus.size());
}

// The harness reports a decoder that differs, with the text it differs on.
TEST(Differential, ReportsADifference) {
  const std::vector<std::string> corpus = {"1", "2", "3"};
  auto diffs = testing::Compare(
      corpus, [](std::string_view t) { return t == "2" ? std::string("x") : std::string(t); },
      [](std::string_view t) { return std::string(t); });
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].text, "2");
  EXPECT_NE(testing::Describe(diffs).find("fast:      x"), std::string::npos);
}

}  // namespace
}  // namespace korvanth::util::fastjson
