/*
 * Checks the two repairs made before a history is sent to a model's API: rewriting messages and
 * mapping tool-call ids into an allowed alphabet. The history cases compare whole messages, so
 * they also catch a field that was changed or lost by mistake. The id test relies on properties of
 * the result (prefix, length, alphabet, difference) and does not spell out the hash digits.
 */
#include "core/providers/common/history.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvanth::core::providers::common {
namespace {

using types::Message;
using types::ToolResult;

TEST(RepairToolHistory, Cases) {
  // Any time other than zero makes an assistant message count as stored by a session, which keeps
  // it from merging.
  const Time stamped = Time::FromUnix(1700000000);
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<Message> want;
  };
  // In the blank call id case the message's own content "kept?" is replaced by the quoted result,
  // while its time survives. In the merge case "a" meets "" and stays "a", then meets "b" and
  // becomes "a\nb". In the last case the second message is plain, but merging needs both
  // neighbours to be plain, so all five stay as they are.
  const Case cases[] = {
      {"empty", {}, {}},
      {"agent becomes user",
       {{.role = "agent", .content = "do it"}},
       {{.role = "user", .content = "do it"}}},
      {"tool result with blank call id becomes user text",
       {{.role = "tool",
         .content = "kept?",
         .tool_result = ToolResult{.call_id = " \t", .content = "  out  "},
         .time = stamped}},
       {{.role = "user",
         .content = "[historical tool result for tool call unknown_tool] out",
         .time = stamped}}},
      {"blank result text is omitted",
       {{.role = "tool", .tool_result = ToolResult{.content = " "}}},
       {{.role = "user",
         .content = "[historical tool result omitted for tool call: unknown_tool]"}}},
      {"tool result with a call id stays",
       {{.role = "tool", .tool_result = ToolResult{.call_id = "c1", .content = "x"}}},
       {{.role = "tool", .tool_result = ToolResult{.call_id = "c1", .content = "x"}}}},
      {"unstamped assistant texts merge; an empty one adds nothing",
       {{.role = "assistant", .content = "a"},
        {.role = "assistant", .content = ""},
        {.role = "assistant", .content = "b"}},
       {{.role = "assistant", .content = "a\nb"}}},
      {"empty first text takes the second as it is",
       {{.role = "assistant"}, {.role = "assistant", .content = "b"}},
       {{.role = "assistant", .content = "b"}}},
      {"stamped, reasoning or tool-calling assistant messages do not merge",
       {{.role = "assistant", .content = "a", .time = stamped},
        {.role = "assistant", .content = "b"},
        {.role = "assistant", .content = "c", .reasoning = "r"},
        {.role = "assistant", .tool_calls = {{.id = "c1"}}},
        {.role = "assistant", .content = "d", .metadata = {{"k", "v"}}}},
       {{.role = "assistant", .content = "a", .time = stamped},
        {.role = "assistant", .content = "b"},
        {.role = "assistant", .content = "c", .reasoning = "r"},
        {.role = "assistant", .tool_calls = {{.id = "c1"}}},
        {.role = "assistant", .content = "d", .metadata = {{"k", "v"}}}}},
  };
  // `c.in` is copied into the by-value parameter, so the table is not altered by the moves inside
  // the function.
  for (const Case& c : cases) EXPECT_EQ(RepairToolHistory(c.in), c.want) << c.name;
}

// Plain range checks reject bytes from 0x80 up whether `char` is signed or not, so each byte of a
// multi-byte character is replaced. It has to convert to a function pointer, which a capturing
// lambda could not.
bool IsAnthropicIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

TEST(ToolCallIDInAlphabet, KeepsValidIdsAndMapsOthersApart) {
  // Each byte is allowed, so the id comes back without a hash suffix.
  EXPECT_EQ(ToolCallIDInAlphabet("toolu_01A-b", IsAnthropicIDByte), "toolu_01A-b");
  const std::string mapped = ToolCallIDInAlphabet("functions.bash:0", IsAnthropicIDByte);
  EXPECT_TRUE(mapped.starts_with("functions_bash_0_")) << mapped;
  // The 16 bytes of the id, one '_' and 16 hex digits: 33 in all.
  EXPECT_EQ(mapped.size(), std::string("functions_bash_0_").size() + 16);
  // The separator and the lower-case hex digits are in the alphabet too, so mapping the result
  // again would leave it unchanged.
  EXPECT_TRUE(std::ranges::all_of(mapped, IsAnthropicIDByte)) << mapped;
  // The same id maps the same way every time; ids that differ only in the
  // bytes replaced stay apart, and none takes the place of a valid id.
  EXPECT_EQ(ToolCallIDInAlphabet("functions.bash:0", IsAnthropicIDByte), mapped);
  // Both ids become "functions_bash_0" once their bytes are replaced; only the hash of the
  // original bytes tells them apart.
  EXPECT_NE(ToolCallIDInAlphabet("functions:bash.0", IsAnthropicIDByte), mapped);
  // "functions_bash_0" is itself valid and would be kept as it is, so a mapped id without its
  // suffix would collide with it.
  EXPECT_NE(ToolCallIDInAlphabet("functions.bash:0", IsAnthropicIDByte), "functions_bash_0");
  // Two bytes of one character and a space, replaced one by one: three '_' before the suffix.
  EXPECT_TRUE(
      std::ranges::all_of(ToolCallIDInAlphabet("\xc3\xa9 ", IsAnthropicIDByte), IsAnthropicIDByte));
}

}  // namespace
}  // namespace korvanth::core::providers::common
