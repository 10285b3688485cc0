/*
 * Pins the JSON text of history messages and streamed deltas, and checks the message helpers that
 * pick content and estimate tokens. The encoding cases go full circle: a message is encoded,
 * compared with a literal line, decoded, compared with the message again and encoded once more.
 * Other tests feed hand-written lines to the decoder, to cover input the encoder would not produce
 * itself. The tests share no changing state, so they can run in any order.
 */
#include "core/types/message.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace korvanth::core::types {
namespace {

// The last argument is in nanoseconds: 100000000 is a tenth of a second, which the expected lines
// show as "05.1Z" with the trailing zeros dropped.
Time Stamp() { return Time::FromCivilUTC(2026, 9, 2, 20, 37, 5, 100000000); }

TEST(MessageJSON, HistoryLineBytes) {
  struct Case {
    const char* name;
    Message message;
    std::string want;
  };
  Message tool_call{
      .role = kRoleAssistant,
      .tool_calls = {{.id = "call_1", .name = "bash", .arguments = R"({"command":"ls <x>"})"}},
      .tokens = 12,
      .metadata = {{"turn", "3"}},
      .time = Stamp()};
  // In() keeps the instant and changes the zone, so 20:37 UTC must come out as 22:37 with
  // "+02:00". `success` stays false and is therefore absent from the expected line.
  Message tool_result{.role = kRoleTool,
                      .tool_result = ToolResult{.call_id = "call_1", .content = "a&b"},
                      .time = Stamp().In(2 * 3600)};
  // Sets both the single image and the list, which are written under separate keys. The listed
  // image has no size, so its zero width and height are left out.
  Message image{.role = kRoleUser,
                .content = "look",
                .image = ImageContent{.type = kImageTypeBase64,
                                      .media_type = "image/png",
                                      .data = "iVBO",
                                      .width = 2,
                                      .height = 1},
                .images = {{.type = kImageTypeURL, .url = "https://x/y.png"}},
                .time = Stamp()};
  const Case cases[] = {
      {"one tool call, metadata never written", tool_call,
       R"({"role":"assistant","tool_calls":[{"id":"call_1","name":"bash",)"
       R"("arguments":"{\"command\":\"ls \u003cx\u003e\"}"}],"tokens":12,)"
       R"("time":"2026-09-02T20:37:05.1Z"})"},
      {"tool result with zone offset", tool_result,
       R"({"role":"tool","tool_result":{"call_id":"call_1","content":"a\u0026b"},)"
       R"("time":"2026-09-02T22:37:05.1+02:00"})"},
      {"images", image,
       R"({"role":"user","content":"look","image":{"type":"base64","media_type":"image/png",)"
       R"("data":"iVBO","width":2,"height":1},"images":[{"type":"url","url":"https://x/y.png"}],)"
       R"("time":"2026-09-02T20:37:05.1Z"})"},
      {"reasoning blocks in their order",
       Message{
           .role = kRoleAssistant,
           .reasoning = "ab",
           .reasoning_signature = "s2",
           .redacted_thinking = "r1",
           .reasoning_blocks = {{.type = kReasoningThinking, .thinking = "a", .signature = "s1"},
                                {.type = kReasoningRedacted, .data = "r1"},
                                {.type = kReasoningThinking, .thinking = "b", .signature = "s2"}},
           .time = Stamp()},
       R"({"role":"assistant","reasoning":"ab","reasoning_signature":"s2",)"
       R"("redacted_thinking":"r1","reasoning_blocks":[{"type":"thinking","thinking":"a",)"
       R"("signature":"s1"},{"type":"redacted_thinking","data":"r1"},{"type":"thinking",)"
       R"("thinking":"b","signature":"s2"}],"time":"2026-09-02T20:37:05.1Z"})"},
      {"zero time is written", Message{.role = kRoleUser, .content = "hi"},
       R"({"role":"user","content":"hi","time":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = EncodeMessage(c.message);
    EXPECT_EQ(line, c.want);
    auto back = DecodeMessage(line);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    Message want = c.message;
    // Metadata is not written to the line, so the decoded message has none; without this the first
    // case, tagged "turn", would compare unequal.
    want.metadata.clear();
    EXPECT_EQ(*back, want);
    // Checked separately so that a decoder which kept the instant but turned 22:37+02:00 into
    // 20:37Z is caught, whatever Time's own equality covers.
    EXPECT_EQ(back->time.OffsetSeconds(), c.message.time.OffsetSeconds());
    EXPECT_EQ(EncodeMessage(*back), line);
  }
}

// A line written before answers kept their reasoning blocks reads as it
// did: one joined text, one signature, one payload, and no block list.
TEST(MessageJSON, LinesWithoutReasoningBlocksStillRead) {
  auto m = DecodeMessage(R"({"role":"assistant","reasoning":"r","reasoning_signature":"sig",)"
                         R"("redacted_thinking":"red","time":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->reasoning, "r");
  EXPECT_EQ(m->reasoning_signature, "sig");
  EXPECT_EQ(m->redacted_thinking, "red");
  // The decoder must not build blocks out of the three joined fields.
  EXPECT_TRUE(m->reasoning_blocks.empty());
}

TEST(MessageJSON, ZeroTimeRoundTrips) {
  auto back = DecodeMessage(R"({"role":"agent","time":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->time.IsZero());
  EXPECT_EQ(EncodeMessage(*back), R"({"role":"agent","time":"0001-01-01T00:00:00Z"})");
}

TEST(MessageJSON, Decoding) {
  // Keys match whatever their case; unknown keys are ignored; null keeps a
  // scalar and empties a list or an optional record.
  auto m = DecodeMessage(
      R"({"ROLE":"assistant","Content":"x","tool_calls":null,"image":null,"extra":[1],)"
      R"("Tool_Calls":[{"ID":"c","Name":"n"}],"tokens":null,"time":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(m->content, "x");
  EXPECT_FALSE(m->image.has_value());
  EXPECT_EQ(m->time, Time::FromCivilUTC(2026, 1, 2, 3, 4, 5));

  // Each line breaks one rule: a number for a text, a text for a number, a time that is no string
  // or no time stamp, an object for a list, a text for an object, a top level that is not an
  // object, and a second value after the first.
  const char* bad[] = {
      R"({"role":1})",
      R"({"tokens":"12"})",
      R"({"time":5})",
      R"({"time":"yesterday"})",
      R"({"tool_calls":{"id":"c"}})",
      R"({"image":"x.png"})",
      R"([])",
      R"({"role":"user"} {})",
  };
  for (const char* line : bad) EXPECT_FALSE(DecodeMessage(line).has_value()) << line;
}

TEST(Message, EstimatedTokens) {
  // Counting characters gives 2 / 2 = 1, while counting bytes would give 6 / 2 = 3, so the case
  // below tells the two apart.
  const std::string kTwoThreeByte = "\u4f60\u597d";  // two characters, six bytes
  struct Case {
    const char* name;
    Message message;
    int64_t want;
  };
  // Long on purpose: counting its data would add 25000 tokens, whereas the fixed 1000 characters
  // give (4 + 1000) / 2 = 502.
  const ImageContent base64{.type = kImageTypeBase64, .data = std::string(50000, 'A')};
  const Case cases[] = {
      {"3 characters", {.content = "abc"}, 1},
      {"4 characters", {.content = "abcd"}, 2},
      {"characters, not bytes", {.content = kTwoThreeByte}, 1},
      {"every text field",
       {.content = "a", .reasoning = "b", .reasoning_signature = "c", .redacted_thinking = "d"},
       2},
      {"base64 image is a fixed count", {.content = "abcd", .image = base64}, 502},
      {"url image counts its location",
       {.image = ImageContent{.type = kImageTypeURL, .url = "http://x/"}},
       4},
      {"images list adds nothing", {.content = "abcd", .images = {base64, base64}}, 2},
      {"tool calls", {.tool_calls = {{.id = "ab", .name = "cd", .arguments = "{}"}}}, 3},
      {"tool result", {.tool_result = ToolResult{.call_id = "ab", .content = "cde"}}, 2},
      {"own token figure plays no part", {.content = "abcd", .tokens = 42}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.EstimatedTokens(), c.want) << c.name;
}

TEST(Message, FuzzyTokensPrefersProviderFigure) {
  // The estimate would be 100 / 2 = 50, so 42 can only come from `tokens`. The parentheses around
  // the message keep the macro from splitting its arguments at the comma between the fields.
  EXPECT_EQ((Message{.content = std::string(100, 'x'), .tokens = 42}).FuzzyTokens(), 42);
  EXPECT_EQ((Message{.content = std::string(100, 'x')}).FuzzyTokens(), 50);
}

TEST(Message, Accessors) {
  // Both texts are set, to show that the tool result wins over the message's own content.
  Message tool{.role = kRoleTool, .content = "own", .tool_result = ToolResult{.content = "res"}};
  EXPECT_EQ(tool.GetContent(), "res");
  EXPECT_TRUE(tool.IsToolResult());
  EXPECT_FALSE(tool.IsToolCall());
  EXPECT_EQ((Message{.content = "own"}).GetContent(), "own");

  Message m{.image = ImageContent{.type = kImageTypeURL, .id = "first"},
            .images = {{.id = "second"}, {.id = "third"}}};
  auto all = m.ImageContents();
  // The size must hold before the elements are indexed below.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "first");
  EXPECT_EQ(all[2].id, "third");
}

TEST(DeltaJSON, LeavesOutEmptyFields) {
  // A delta has no field that is always written, unlike a message with its role and time, so an
  // empty one is a bare object.
  EXPECT_EQ(EncodeJSON(ToJSON(Delta{})), "{}");
  EXPECT_EQ(EncodeJSON(ToJSON(Delta{.content = "a", .reasoning = "b"})),
            R"({"content":"a","reasoning":"b"})");
}

}  // namespace
}  // namespace korvanth::core::types
