/*
 * Runs ExtractJSON over sample model answers and checks both which candidate wins and which error
 * survives when none does. Each case decodes into a small record through a RecordTarget, so
 * parsing, choice of candidate and field decoding are tested together. Fenced blocks are tried
 * before the first balanced object, and the error reported is that of the last candidate.
 */
#include "core/providers/common/json_extract.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace korvanth::core::providers::common {
namespace {

struct Verdict {
  std::string decision;
  int64_t score = 0;
};

// Most cases leave out "score" and still succeed, so a missing field must not count as an error.
Status DecodeVerdict(const nlohmann::json& object, Verdict& out) {
  KV_RETURN_IF_ERROR(ReadField(object, "decision", out.decision));
  return ReadField(object, "score", out.score);
}

TEST(ExtractJSON, Candidates) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_decision;  // empty: extraction fails
    std::string want_error;
  };
  // In the python case the first balanced object is the python one, but the json block is tried
  // earlier and wins. Where a block holds two objects it fails, and the balanced search then
  // yields the first alone. A leading "{ unclosed" keeps the depth from returning to zero, which
  // removes that second chance and lets the block's own error through.
  const Case cases[] = {
      {"bare object with prose around it", R"(Sure! {"decision":"allow","score":2} Done.)", "allow",
       ""},
      {"python block skipped, json block taken",
       "```python\nd = {\"decision\": \"python\"}\n```\nthen\n```JSON\n"
       "{\"decision\":\"json\"}\n```\n",
       "json", ""},
      {"untagged block taken", "```\n {\"decision\":\"plain\"} \n```", "plain", ""},
      {"untagged block without brace is no candidate",
       "```\nnothing\n```\n{\"decision\":\"outside\"}", "outside", ""},
      {"opening fence only: balanced object", "```json\n{\"decision\":\"open\"}", "open", ""},
      {"braces and escaped quotes inside strings",
       R"(x {"decision":"a } b { \" } c","score":1} y {)", R"(a } b { " } c)", ""},
      {"extra object in block, whole-text object decodes",
       "```json\n{\"decision\":\"first\"}\n{\"decision\":\"second\"}\n```", "first", ""},
      {"extra object in block, no balanced object",
       "{ unclosed\n```json\n{\"decision\":\"a\"} {\"decision\":\"b\"}\n```", "",
       "unexpected extra JSON content"},
      {"no JSON at all", "I cannot answer that.", "", "no JSON found"},
      {"wrong type for a field", R"({"decision":3})", "",
       "json: cannot unmarshal number into field decision of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no case produces, so a failed candidate that wrote to the record would be noticed.
    Verdict v{.decision = "untouched"};
    RecordTarget<Verdict> target(&v, DecodeVerdict);
    Status st = ExtractJSON(c.text, &target);
    if (c.want_decision.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
      EXPECT_EQ(v.decision, "untouched");
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(v.decision, c.want_decision);
    }
  }
}

TEST(ExtractJSON, TrailingTextIsASyntaxError) {
  JsonObjectTarget target;
  // The block's first value is {"a":1}; the rest, "trailing", is parsed as well and fails, so its
  // syntax error is returned and not the one for a second value. The unclosed brace stops the
  // balanced search from finding {"a":1} and succeeding.
  Status st = ExtractJSON("{ unclosed\n```json\n{\"a\":1} trailing\n```", &target);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message(), "unexpected extra JSON content");
  EXPECT_NE(st.error().message().find("parse error"), std::string::npos) << st.error().message();
}

TEST(ExtractJSON, NullTarget) {
  EXPECT_EQ(ExtractJSON(R"({"a":1})", nullptr).error().message(),
            "model must be a non-nil pointer");
  // The target is looked at only when a candidate is decoded, so a text without any reports that
  // first, even for a null target.
  EXPECT_EQ(ExtractJSON("none", nullptr).error().message(), "no JSON found");
}

}  // namespace
}  // namespace korvanth::core::providers::common
