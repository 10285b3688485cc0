/*
 * Tests the JSON form of deltas and tool calls in both directions, and the capture of a raw
 * request body through a context. The encoding test compares exact text, so key order and HTML
 * escaping are part of what it holds fixed.
 */
#include "core/providers/delta.h"

#include <gtest/gtest.h>

#include "core/providers/raw_body.h"
#include "util/json.h"

namespace korvanth::core::providers {
namespace {

TEST(DeltaJSON, KeyedByFieldNames) {
  EXPECT_EQ(EncodeJSON(ToJSON(Delta{})),
            R"({"Content":"","Reasoning":"","ReasoningSignature":"","RedactedThinking":"",)"
            R"("ToolUse":null})");
  Delta d{.content = "<a>",
          .tool_use = {{.id = "c1", .name = "bash", .arguments = "{}", .error = "bad"}}};
  EXPECT_EQ(EncodeJSON(ToJSON(d)),
            R"({"Content":"\u003ca\u003e","Reasoning":"","ReasoningSignature":"",)"
            R"("RedactedThinking":"","ToolUse":[{"ID":"c1","Name":"bash","Arguments":"{}",)"
            R"("Error":"bad"}]})");
  Delta back;
  // Reading the encoded text back must give an equal Delta, which also shows that the escapes
  // decode to the original characters.
  ASSERT_TRUE(FromJSON(*ParseJSON(EncodeJSON(ToJSON(d))), back).has_value());
  EXPECT_EQ(back, d);
}

TEST(DeltaJSON, DecodesCaseInsensitively) {
  // reasoning starts non-empty so that a null which wrongly cleared it would be noticed.
  Delta d{.reasoning = "kept"};
  auto v = ParseJSON(
      R"({"content":"hi","REASONING":null,"reasoningSignature":"sig","redacted_thinking":"x",)"
      R"("toolUse":[{"id":"c","name":"n","arguments":"{}","error":""}],"unknown":1})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(FromJSON(*v, d).has_value());
  EXPECT_EQ(d.content, "hi");
  EXPECT_EQ(d.reasoning, "kept");  // null leaves the field as it was
  EXPECT_EQ(d.reasoning_signature, "sig");
  // "redacted_thinking" is not a case variant of "RedactedThinking".
  EXPECT_EQ(d.redacted_thinking, "");
  ASSERT_EQ(d.tool_use.size(), 1u);
  EXPECT_EQ(d.tool_use[0], (ToolCall{.id = "c", .name = "n", .arguments = "{}"}));

  // The inputs reach different failures: a text field of the wrong type, a tool list that is an
  // object, a wrong type inside a list element, and a top level that is not an object.
  const char* bad[] = {R"({"content":1})", R"({"ToolUse":{}})", R"({"ToolUse":[{"id":2}]})",
                       R"("text")"};
  for (const char* text : bad) {
    Delta out;
    EXPECT_FALSE(FromJSON(*ParseJSON(text), out).has_value()) << text;
  }
}

TEST(RawRequestBody, CaptureOnlyWithHolder) {
  CaptureRequestBody(Context(), "ignored");  // no holder: nothing happens
  EXPECT_EQ(RawRequestBodyFrom(Context()), nullptr);

  auto holder = std::make_shared<RawRequestBody>();
  Context ctx = WithRawRequestBody(Context(), holder);
  EXPECT_EQ(RawRequestBodyFrom(ctx), holder);
  CaptureRequestBody(ctx, R"({"attempt":1})");
  // The second capture replaces the first, and the empty one after it leaves the stored body
  // alone.
  CaptureRequestBody(ctx, R"({"attempt":2})");
  CaptureRequestBody(ctx, "");
  EXPECT_EQ(holder->Bytes(), R"({"attempt":2})");
}

}  // namespace
}  // namespace korvanth::core::providers
