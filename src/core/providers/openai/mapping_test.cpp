/*
 * Checks the request mapping from whole bodies down to single fallback texts. Small builders make
 * messages and calls, and most tests compare encoded JSON as strings, so field order and absent
 * fields count as well as values. The normalization tests look at the message list before it
 * becomes JSON, which shows which calls were kept and which became text. The tests share only the
 * builders and build their own requests and histories.
 */
#include "core/providers/openai/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tools/tool.h"
#include "util/json.h"

namespace korvanth::core::providers::openai {
namespace {

using nlohmann::ordered_json;
using types::Message;

Message User(std::string text) { return Message{.role = types::kRoleUser, .content = text}; }

// Calls and reasoning default to empty, so Assistant("x") is a plain turn that does not set off
// reasoning replay.
Message Assistant(std::string text, std::vector<types::ToolCall> calls = {},
                  std::string reasoning = "") {
  return Message{.role = types::kRoleAssistant,
                 .content = std::move(text),
                 .reasoning = std::move(reasoning),
                 .tool_calls = std::move(calls)};
}

// The text goes into tool_result and the message's own content stays unset, because the mapping
// reads a tool message only through its result.
Message ToolResult(std::string call_id, std::string content) {
  return Message{
      .role = types::kRoleTool,
      .tool_result = types::ToolResult{
          .call_id = std::move(call_id), .content = std::move(content), .success = true}};
}

// The default arguments are an empty JSON object, which counts as valid. A case therefore breaks
// the pairing through arguments only where it passes its own.
types::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return {.id = std::move(id), .name = std::move(name), .arguments = std::move(args)};
}

std::string Encode(const ordered_json& value) { return EncodeJSON(value); }

// Each case sets at most a few model fields over the same one-message request, so a difference in
// the body can only come from the model.
TEST(ChatCompletionNewParamsTest, FixedFieldsAndOptionalSettings) {
  Request request;
  request.AppendHistory({User("hi")});
  struct Case {
    std::string name;
    Model model;
    std::string want;
  };
  // Shared by the expected bodies. It also pins that plain user text travels as a list with one
  // text part.
  const std::string messages =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";
  // The strings fix the order too: "n" comes right after the messages and optional fields follow
  // it. Temperature 0 must appear although it is zero, and it is written as 0, not 0.0. "default"
  // and "none" give the same body as no setting, while "None" is passed on because the comparison
  // is case-sensitive.
  std::vector<Case> cases = {
      {"nothing set", Model{.name = "m"}, R"({"model":"m",)" + messages + R"(,"n":1})"},
      {"a temperature of 0 is sent", Model{.name = "m", .temperature = 0.0},
       R"({"model":"m",)" + messages + R"(,"n":1,"temperature":0})"},
      {"penalties", Model{.name = "m", .frequency_penalty = 0.5, .presence_penalty = -1.5},
       R"({"model":"m",)" + messages +
           R"(,"n":1,"frequency_penalty":0.5,"presence_penalty":-1.5})"},
      {"effort high", Model{.name = "m", .reasoning_effort = "high"},
       R"({"model":"m",)" + messages + R"(,"n":1,"reasoning_effort":"high"})"},
      {"effort default sends nothing", Model{.name = "m", .reasoning_effort = "default"},
       R"({"model":"m",)" + messages + R"(,"n":1})"},
      {"effort none sends no effort", Model{.name = "m", .reasoning_effort = "none"},
       R"({"model":"m",)" + messages + R"(,"n":1})"},
      {"effort None is a word like any other", Model{.name = "m", .reasoning_effort = "None"},
       R"({"model":"m",)" + messages + R"(,"n":1,"reasoning_effort":"None"})"},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since all cases share this one line.
    EXPECT_EQ(Encode(ChatCompletionNewParams(c.model, request)), c.want) << c.name;
  }
}

TEST(ChatCompletionNewParamsTest, PromptCacheKeyAndSortedTools) {
  Request request;
  request.SetPromptCacheKey("key-1");
  // Listed out of order, with one capitalised name. In byte order "B" (66) comes before "a" (97),
  // so the result must be Beta, alpha, zeta; a sort that ignored case would put alpha first.
  request.SetToolDefines({std::make_shared<tools::Tool>(tools::NewTool("zeta", tools::kReadOnly)),
                          std::make_shared<tools::Tool>(tools::NewTool(
                              "alpha", tools::kReadOnly, tools::WithDescription("first"))),
                          std::make_shared<tools::Tool>(tools::NewTool("Beta", tools::kReadOnly))});
  ordered_json body = ChatCompletionNewParams(Model{.name = "m", .strict_mode = false}, request);
  EXPECT_EQ(body["prompt_cache_key"], "key-1");
  // Stops the test on a wrong count, because indexing past the end of a non-const JSON array would
  // fill it with nulls instead of failing.
  ASSERT_EQ(body["tools"].size(), 3u);
  // A tool made without options still sends an empty description and a complete object schema, and
  // strict appears even when false.
  EXPECT_EQ(Encode(body["tools"][0]),
            R"({"type":"function","function":{"name":"Beta","description":"","parameters":)"
            R"({"properties":{},"required":[],"type":"object"},"strict":false}})");
  EXPECT_EQ(body["tools"][1]["function"]["name"], "alpha");
  EXPECT_EQ(body["tools"][1]["function"]["description"], "first");
  EXPECT_EQ(body["tools"][2]["function"]["name"], "zeta");
  // The request's own list keeps its order.
  EXPECT_EQ(request.ToolDefines()[0]->GetName(), "zeta");
  // No tools, no key: neither field.
  ordered_json bare = ChatCompletionNewParams(Model{.name = "m"}, Request());
  // Asks with contains because operator[] on a non-const object would insert the missing key.
  EXPECT_FALSE(bare.contains("tools"));
  EXPECT_FALSE(bare.contains("prompt_cache_key"));
  // An empty history must encode as an empty list, not as null.
  EXPECT_EQ(Encode(bare["messages"]), "[]");
}

TEST(ReasoningOptsTest, SplitAndThinkingSwitch) {
  // Joins the pairs in the order returned, so the expected strings check the order as well as the
  // content.
  auto encode = [](const Model& m) {
    std::string out;
    for (const auto& [key, value] : ReasoningOpts(m)) out += key + "=" + Encode(value) + ";";
    return out;
  };
  EXPECT_EQ(encode(Model{}), "");
  EXPECT_EQ(encode(Model{.reasoning_effort = "default"}), "");
  EXPECT_EQ(encode(Model{.reasoning_effort = "high"}), "");
  // The comparison body for "none" above has no effort field; this is where that setting shows up.
  EXPECT_EQ(encode(Model{.reasoning_effort = "none"}), R"(thinking={"type":"disabled"};)");
  EXPECT_EQ(encode(Model{.reasoning_effort = "none", .reasoning_split = true}),
            R"(reasoning_split=true;thinking={"type":"disabled"};)");
}

TEST(ChatMessagesTest, SystemUserImagesAndRoles) {
  Request request;
  // ChatMessage copies system content unchanged, so the two line feeds after "S" in the expected
  // text are already there when it runs.
  request.SetSystemPrompt("S");
  Message pictured = User("hi");
  pictured.image = types::ImageContent{.type = "url", .url = "https://x/a.png"};
  // Both the single image and the list are filled in: the single one is expected first. The "file"
  // entry has no URL form and must vanish without taking the rest of the message with it.
  pictured.images = {
      types::ImageContent{.type = "base64", .media_type = "image/png", .data = "AAAA"},
      types::ImageContent{.type = "file", .filename = "skipped.png"}};
  // Four messages go in and two come out. The unknown role and the tool message without a result
  // are dropped, while the empty user message stays, with an empty part list.
  request.AppendHistory({pictured, User(""), Message{.role = "narrator", .content = "dropped"},
                         Message{.role = types::kRoleTool, .content = "no result, dropped"}});
  EXPECT_EQ(Encode(ChatMessages(request.Messages())),
            R"([{"role":"system","content":"S\n\n"},)"
            R"({"role":"user","content":[{"type":"text","text":"hi"},)"
            R"({"type":"image_url","image_url":{"url":"https://x/a.png"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},)"
            R"({"role":"user","content":[]}])");
}

TEST(ChatMessagesTest, AssistantContentToolCallsAndReasoningReplay) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::string want;
  };
  // The first two cases cover both sides of the content rule: an empty text is sent when there are
  // no calls and left out when there are. In the last case only the second assistant turn has
  // reasoning, yet the first must carry an empty reasoning_content, so the decision has to look
  // ahead over the whole list.
  std::vector<Case> cases = {
      {"without tool calls content is always there",
       {Assistant("")},
       R"([{"role":"assistant","content":""}])"},
      {"paired calls without content have no content",
       {Assistant("", {Call("a", "f", R"({"x":1})"), Call("b", "g")}), ToolResult("a", "ra"),
        ToolResult("b", "rb")},
       R"([{"role":"assistant","tool_calls":[)"
       R"({"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
       R"({"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"ra","tool_call_id":"a"},)"
       R"({"role":"tool","content":"rb","tool_call_id":"b"}])"},
      {"one reasoning turn makes every assistant turn carry reasoning_content",
       {Assistant("first"), User("more"), Assistant("second", {}, "because")},
       R"([{"role":"assistant","content":"first","reasoning_content":""},)"
       R"({"role":"user","content":[{"type":"text","text":"more"}]},)"
       R"({"role":"assistant","content":"second","reasoning_content":"because"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(ChatMessages(c.history)), c.want) << c.name;
  }
}

// Runs on message lists rather than JSON, with one short line per message, so a failure shows
// directly which exchange was rewritten.
TEST(NormalizeOpenAIToolMessagesTest, RewritesWhatDoesNotPairExactly) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    // role: content, one per resulting message; "+calls" marks kept tool calls.
    std::vector<std::string> want;
  };
  // Each case after the first breaks one condition for keeping calls. Swapped results have
  // matching IDs but fail on order. "[1]" is valid JSON yet not an object, and it costs the sound
  // call b its place too; b's blank result then takes the "omitted" form. The late result has the
  // ID of a real call, but a user message stands between them, so it is treated as an orphan and
  // names "unknown_tool".
  std::vector<Case> cases = {
      {"exact pairing is kept",
       {Assistant("", {Call("a", "f"), Call("b", "g")}), ToolResult("a", "ra"),
        ToolResult("b", "rb")},
       {"assistant:+calls", "tool:ra", "tool:rb"}},
      {"results in another order become text",
       {Assistant("look", {Call("a", "f", R"({"q":1})"), Call("b", "g", " {} ")}),
        ToolResult("b", "rb"), ToolResult("a", "ra")},
       {"assistant:look\n[tool call f({\"q\":1}) result omitted]\n[tool call g({}) result omitted]",
        "user:[historical tool result for tool call g] rb",
        "user:[historical tool result for tool call f] ra"}},
      {"arguments that are a list break the whole message",
       {Assistant("", {Call("a", "f", "[1]"), Call("b", "g")}), ToolResult("a", "ra"),
        ToolResult("b", "  \n")},
       {"assistant:[tool call f([1]) result omitted]\n[tool call g({}) result omitted]",
        "user:[historical tool result for tool call f] ra",
        "user:[historical tool result omitted for tool call: g]"}},
      {"empty arguments break the pairing too",
       {Assistant("", {Call("a", "", "")}), ToolResult("a", "ra")},
       {"assistant:[tool call unknown_tool result omitted]",
        "user:[historical tool result for tool call unknown_tool] ra"}},
      {"a result after a user message names no tool",
       {User("q"), ToolResult("x", "orphan")},
       {"user:q", "user:[historical tool result for tool call unknown_tool] orphan"}},
      {"calls without results lose their calls and nothing is added",
       {Assistant("text", {Call("a", "f")}), User("next")},
       {"assistant:text\n[tool call f({}) result omitted]", "user:next"}},
      {"results stop at the first other message",
       {Assistant("", {Call("a", "f")}), User("between"), ToolResult("a", "late")},
       {"assistant:[tool call f({}) result omitted]", "user:between",
        "user:[historical tool result for tool call unknown_tool] late"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Message& m : NormalizeOpenAIToolMessages(c.history)) {
      // GetContent also gives the result's text for a kept tool message, whose own content is
      // empty; hence lines such as "tool:ra".
      std::string line = m.role + ":" + m.GetContent();
      if (!m.tool_calls.empty()) line += "+calls";
      got.push_back(line);
    }
    // Compares length and order as well, so an extra or missing message fails the case.
    EXPECT_THAT(got, ::testing::ElementsAreArray(c.want)) << c.name;
  }
}

TEST(NormalizeOpenAIToolMessagesTest, RewrittenMessagesKeepTheirOtherFields) {
  // The argument "x" is not JSON, which forces the rewrite although the call and its result have
  // matching IDs.
  Message assistant = Assistant("", {Call("a", "f", "x")}, "thought");
  assistant.metadata = {{"k", "v"}};
  Message result = ToolResult("a", "r");
  result.images = {types::ImageContent{.type = "url", .url = "u"}};
  std::vector<Message> out = NormalizeOpenAIToolMessages({assistant, result});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].reasoning, "thought");
  EXPECT_EQ(out[0].metadata, assistant.metadata);
  // The result now lives in the text alone, while the images attached to the message must survive
  // the change of role.
  EXPECT_FALSE(out[1].tool_result.has_value());
  EXPECT_EQ(out[1].images, result.images);
}

TEST(FallbackTextTest, Forms) {
  EXPECT_EQ(FormatOpenAIToolUseFallback("id", "f", "  "), "[tool call f result omitted]");
  // Blanks around the arguments go, and the JSON itself is repeated unchanged.
  EXPECT_EQ(FormatOpenAIToolUseFallback("id", "", R"( {"a":1} )"),
            R"([tool call unknown_tool({"a":1}) result omitted])");
  // Without a result the name is ignored, even though one is given.
  EXPECT_EQ(FormatOpenAIToolResultFallback(std::nullopt, "f"), "[historical tool result omitted]");
  EXPECT_EQ(FormatOpenAIToolResultFallback(types::ToolResult{.call_id = "a", .content = " r "}, ""),
            "[historical tool result for tool call unknown_tool] r");
  // The three joins cover a blank base, a blank addition and two real texts; only the last may
  // contain a line feed.
  EXPECT_EQ(AppendOpenAIFallbackText("  ", " x "), "x");
  EXPECT_EQ(AppendOpenAIFallbackText(" a ", "  "), "a");
  EXPECT_EQ(AppendOpenAIFallbackText("a", "b"), "a\nb");
}

}  // namespace
}  // namespace korvanth::core::providers::openai
