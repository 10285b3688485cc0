/*
 * Tests the history and request estimates against figures worked out by hand at half a token per
 * character. A fake tool returns fixed strings and JSON, so each expected number follows from the
 * lengths of its texts.
 */
#include "core/providers/estimate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvanth::core::providers {
namespace {

class FakeTool : public ToolDefine {
 public:
  FakeTool(std::string name, std::string description, nlohmann::json parameters)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)) {}
  std::string GetDescription() const override { return description_; }
  std::string GetName() const override { return name_; }
  nlohmann::json GetParameters() const override { return parameters_; }

 private:
  std::string name_, description_;
  nlohmann::json parameters_;
};

TEST(EstimateTest, HistoryTokensPreferProviderFigures) {
  // The accented text takes 12 bytes in UTF-8 but is 6 code points, so counting bytes would give 6
  // instead of 3. The 42 must win over an estimate from the 3 characters beside it.
  std::vector<types::Message> history = {
      {.role = "user", .content = "abcd"},                                  // 2
      {.role = "assistant", .content = "abc", .tokens = 42},                // provider figure
      {.role = "user", .content = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},  // 6 characters: 3
  };
  EXPECT_EQ(EstimateHistoryTokens(history), 2 + 42 + 3);
  EXPECT_EQ(EstimateHistoryTokens({}), 0);
}

TEST(EstimateTest, RequestOverhead) {
  EXPECT_EQ(EstimateRequestOverhead(nullptr), 0);
  // A request without prompt or tools must cost nothing, just like a null one.
  Request empty;
  EXPECT_EQ(EstimateRequestOverhead(&empty), 0);

  struct Case {
    const char* name;
    std::string system;
    std::vector<ToolDefinePtr> tools;
    int64_t want;
  };
  // name (10) + "\n" + description (86) + "\n" + "{}" (2) = 100 characters.
  auto hundred = std::make_shared<FakeTool>(std::string(10, 'n'), std::string(86, 'd'),
                                            nlohmann::json::object());
  // Keys sorted and HTML escaped: {"a":"\u003c","b":1} is 20 characters.
  auto sorted = std::make_shared<FakeTool>("t", "", nlohmann::json{{"b", 1}, {"a", "<"}});
  // The sorted tool is its one-letter name, a line break, an empty description, a line break and
  // 20 characters of JSON: 23 characters, halved and rounded down to 11. The last case adds 3, 50
  // and 11 to 64.
  const Case cases[] = {
      // "abcd" joined with its trailing blank lines: "abcd\n\n", 6 characters.
      {"system prompt only", "abcd", {}, 3},
      {"one tool of 100 characters", "", {hundred}, 50},
      {"parameters encoded compactly with sorted keys", "", {sorted}, (1 + 1 + 0 + 1 + 20) / 2},
      {"both add up", "abcd", {hundred, sorted}, 3 + 50 + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = NewRequest(c.system, {}, c.tools);
    EXPECT_EQ(EstimateRequestOverhead(&request), c.want);
  }
}

}  // namespace
}  // namespace korvanth::core::providers
