/*
 * Pins the exact JSON of request bodies and the texts that stand in for broken tool calls, using
 * literal expectations. Most tests build a Request, run it through MessageCreateParams and compare
 * the whole body or one part of it; Messages is the shortcut for the history part. The
 * table-driven tests put one case per row and name it with SCOPED_TRACE, so a failure shows which
 * row broke. The last two tests call the fallback formatters and StructuredPredictRequest
 * directly.
 */
#include "core/providers/anthropics/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/providers/anthropics/test_util.h"
#include "core/providers/anthropics/tool_history.h"
#include "util/json.h"

namespace korvanth::core::providers::anthropics {
namespace {

using nlohmann::ordered_json;
using testing::Assistant;
using testing::FileTool;
using testing::ToolMessage;
using testing::User;
using types::ImageContent;
using types::Message;

// ordered_json keeps members in insertion order and its == compares that order too, so an
// expectation must list its keys in the order in which the body has them.
ordered_json J(std::string_view text) { return ParseOrderedJSON(text).value(); }

// The result is a copy, since the body is a temporary. A body without "messages" would come back
// as null rather than fail, because operator[] on a non-const object inserts the missing key.
ordered_json Messages(const Request& request, Model model = {.name = "m"}) {
  return MessageCreateParams(model, request)["messages"];
}

// Each effort is checked in both places where it can take effect: the body itself and the edits
// from ReasoningOpts. The row "none" leaves the body bare and yields one edit, while "None"
// differs only in case and is sent on as an ordinary effort.
TEST(MessageCreateParams, ModelSettingsAndEffort) {
  struct Case {
    std::string effort;
    std::string want;  // the body without system, messages and tools
    bool reasoning_option;
  };
  const Case cases[] = {
      {"", R"({"model":"m","max_tokens":4096})", false},
      {"default", R"({"model":"m","max_tokens":4096})", false},
      {"none", R"({"model":"m","max_tokens":4096})", true},
      {"None", R"({"model":"m","max_tokens":4096,"output_config":{"effort":"None"}})", false},
      {"high", R"({"model":"m","max_tokens":4096,"output_config":{"effort":"high"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort);
    Model model{.name = "m", .reasoning_effort = c.effort};
    ordered_json body = MessageCreateParams(model, NewPromptRequest("hi"));
    // The prompt is only there to have a request to build from; without its messages, the rest
    // must equal the settings alone.
    body.erase("messages");
    EXPECT_EQ(body, J(c.want));
    std::vector<BodyOption> options = ReasoningOpts(model);
    // An ASSERT, because options[0] below must not be read from an empty list.
    ASSERT_EQ(options.size(), c.reasoning_option ? 1u : 0u);
    if (c.reasoning_option) {
      // The starting body holds just the model, so the encoded text also shows that the edit adds
      // its field and leaves the others as they were.
      ordered_json edited = J(R"({"model":"m"})");
      options[0](edited);
      EXPECT_EQ(EncodeJSON(edited), R"({"model":"m","reasoning":{"effort":"none"}})");
    }
  }
  // Compared as encoded text. The empty request still gets "messages" as an empty array, whereas
  // "system" and "tools" are left out.
  Model set{.name = "m", .temperature = 0.5, .max_tokens = 100};
  EXPECT_EQ(EncodeJSON(MessageCreateParams(set, Request())),
            R"({"model":"m","max_tokens":100,"temperature":0.5,"messages":[]})");
}

TEST(MessageCreateParams, SystemPrompts) {
  // Only system prompts: sent as one user prompt, trimmed, with no system list.
  Request only_system = NewRequest("be brief", {});
  // The appended prompt is joined to the first by a blank line, and the line feeds at the end of
  // the joined text are gone in the user message.
  only_system.AppendSystemPrompt({"be kind"});
  ordered_json body = MessageCreateParams({.name = "m"}, only_system);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_EQ(body["messages"],
            J(R"([{"role":"user","content":[{"type":"text","text":"be brief\n\nbe kind"}]}])"));

  // A history system message is a further block; the first keeps its line feeds.
  Request request = NewRequest("sys", {User("q"), Message{.role = "system", .content = "more"},
                                       Message{.role = "system", .content = ""}});
  body = MessageCreateParams({.name = "m"}, request);
  // The empty system message adds no block, and neither system message shows up in "messages".
  EXPECT_EQ(body["system"],
            J(R"([{"type":"text","text":"sys\n\n"},{"type":"text","text":"more"}])"));
  EXPECT_EQ(body["messages"], J(R"([{"role":"user","content":[{"type":"text","text":"q"}]}])"));
}

// Six history messages go in and two come out. The empty user and assistant texts, the tool
// message without a result and the unknown role "weird" leave nothing to send, and the two
// remaining user messages stay separate.
TEST(MessageCreateParams, UserImagesAndDroppedMessages) {
  // The agent role is sent as "user". The single image comes before those of the list, and the one
  // of type "file" gets no block, so two of the three images remain.
  Message with_images{
      .role = types::kRoleAgent,
      .image = ImageContent{.type = "base64", .media_type = "image/png", .data = "iVBO"},
      .images = {ImageContent{.type = "file", .url = "/tmp/x.png"},
                 ImageContent{.type = "url", .url = "https://x/y.jpg"}}};
  Request request =
      NewRequest("", {with_images, User(""), Message{.role = "tool"},
                      Message{.role = "weird", .content = "x"}, Assistant(""), User("after")});
  EXPECT_EQ(Messages(request), J(R"([
    {"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
      {"type":"image","source":{"type":"url","url":"https://x/y.jpg"}}]},
    {"role":"user","content":[{"type":"text","text":"after"}]}])"));
}

TEST(MessageCreateParams, AssistantBlocksInOrder) {
  // The arguments are written with b before a, and the expected input has a before b: the keys of
  // a call's input are sorted.
  Message assistant =
      Assistant("answer", {{.id = "c1", .name = "read", .arguments = R"({"b":1,"a":2})"}});
  assistant.reasoning = "thought";
  assistant.reasoning_signature = "sig";
  assistant.redacted_thinking = "opaque";
  // A signature is needed for reasoning to be sent. This message has none, so only its text
  // remains.
  Message unsigned_reasoning = Assistant("plain");
  unsigned_reasoning.reasoning = "no signature, so not sent";
  Request request = NewRequest(
      "", {User("q"), assistant, ToolMessage("c1", ""), unsigned_reasoning, User("next")});
  // The tool result has empty text, so its block has no "content" member at all instead of an
  // empty text block.
  EXPECT_EQ(Messages(request), J(R"([
    {"role":"user","content":[{"type":"text","text":"q"}]},
    {"role":"assistant","content":[
      {"type":"thinking","thinking":"thought","signature":"sig"},
      {"type":"redacted_thinking","data":"opaque"},
      {"type":"text","text":"answer"},
      {"type":"tool_use","id":"c1","name":"read","input":{"a":2,"b":1}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":false}]},
    {"role":"assistant","content":[{"type":"text","text":"plain"}]},
    {"role":"user","content":[{"type":"text","text":"next"}]}])"));
}

TEST(MessageCreateParams, ToolHistoryRepair) {
  struct Case {
    const char* name;
    std::vector<Message> history;
    const char* want;
  };
  const types::ToolCall read{.id = "c1", .name = "read", .arguments = R"({"path":"<a>"})"};
  // Valid JSON, but a list and not an object, which is enough to make the call invalid.
  const types::ToolCall list_args{.id = "c2", .name = "b", .arguments = "[1]"};
  const types::ToolCall other{.id = "c2", .name = "grep", .arguments = "{}"};
  const Case cases[] = {
      {"exact pairing is kept and the results are joined",
       {Assistant("", {read, other}), ToolMessage("c1", "one"), ToolMessage("c2", "two")},
       R"([{"role":"assistant","content":[
             {"type":"tool_use","id":"c1","name":"read","input":{"path":"<a>"}},
             {"type":"tool_use","id":"c2","name":"grep","input":{}}]},
           {"role":"user","content":[
             {"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"one"}],
              "is_error":false},
             {"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"two"}],
              "is_error":false}]}])"},
      {"an invalid call breaks the pairing",
       {Assistant("text", {read, list_args}), ToolMessage("c1", " one "), ToolMessage("c2", "")},
       R"([{"role":"assistant","content":[
             {"type":"text","text":"text"},
             {"type":"text","text":"[tool call read({\"path\":\"\\u003ca\\u003e\"}) result omitted]"},
             {"type":"text","text":"[historical invalid tool call omitted: b([1])]"}]},
           {"role":"user","content":[
             {"type":"text","text":"[historical tool result for invalid tool call read] one"},
             {"type":"text",
              "text":"[historical tool result omitted for invalid tool call: unknown_tool]"}]}])"},
      {"results in another order",
       {Assistant("", {read, other}), ToolMessage("c2", "two"), ToolMessage("c1", "one")},
       R"([{"role":"assistant","content":[
             {"type":"text","text":"[tool call read({\"path\":\"\\u003ca\\u003e\"}) result omitted]"},
             {"type":"text","text":"[tool call grep({}) result omitted]"}]},
           {"role":"user","content":[
             {"type":"text","text":"[historical tool result for invalid tool call grep] two"},
             {"type":"text","text":"[historical tool result for invalid tool call read] one"}]}])"},
      {"no results follow",
       {Assistant("", {read}), Message{.role = "tool"}, User("go on")},
       R"([{"role":"assistant","content":[
             {"type":"text","text":"[tool call read({\"path\":\"\\u003ca\\u003e\"}) result omitted]"}]},
           {"role":"user","content":[{"type":"text","text":"go on"}]}])"},
      {"a result without its call",
       {User("q"), ToolMessage("c9", "late")},
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},
           {"role":"user","content":[
             {"type":"text","text":"[historical tool result for invalid tool call unknown_tool] late"}
           ]}])"},
      {"blank arguments make a call invalid",
       {Assistant("", {{.id = "c1", .name = "", .arguments = "  "}})},
       R"([{"role":"assistant","content":[
             {"type":"text","text":"[historical invalid tool call omitted: unknown_tool]"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Messages(NewRequest("", c.history)), J(c.want));
  }
}

// Searches the encoded text, so marks are found at any depth. A message text containing the word
// would be counted as well, so the test data must not use it.
std::size_t CountMarks(const ordered_json& value) {
  std::string text = EncodeJSON(value);
  std::size_t marks = 0;
  for (std::size_t at = text.find("cache_control"); at != std::string::npos;
       at = text.find("cache_control", at + 1)) {
    ++marks;
  }
  return marks;
}

TEST(MessageCreateParams, CacheMarks) {
  const ordered_json kMark = J(R"({"type":"ephemeral"})");
  // The message three places from the end holds only a thinking block, so
  // the mark moves on to the one before it.
  Message thinking_only{.role = "assistant", .reasoning = "r", .reasoning_signature = "s"};
  // With five messages the place three before the last is index 1, the thinking block, so the mark
  // is expected at index 0.
  Request five = NewRequest(
      "sys", {User("one"), thinking_only, User("three"), Assistant("four"), User("five")},
      {FileTool("b"), FileTool("a")});
  five.SetPromptCacheKey("key");
  ordered_json body = MessageCreateParams({.name = "m"}, five);
  EXPECT_EQ(CountMarks(body), 3u);
  EXPECT_EQ(body["system"][0]["cache_control"], kMark);
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], kMark);
  // Together with the total of three, this shows one mark each for system, history and tools.
  EXPECT_EQ(CountMarks(body["messages"]), 1u);
  // The tools were given as b, a and are sent as a, b. The mark belongs on the last one after
  // sorting, not on the last one given.
  EXPECT_EQ(body["tools"][1]["name"], "b");
  EXPECT_EQ(body["tools"][1]["cache_control"], kMark);

  // Three messages are too few to have one three places before the last, so the history gets no
  // mark while system and tools keep theirs.
  Request three =
      NewRequest("sys", {User("one"), Assistant("two"), User("three")}, {FileTool("t")});
  three.SetPromptCacheKey("key");
  body = MessageCreateParams({.name = "m"}, three);
  EXPECT_EQ(CountMarks(body["messages"]), 0u);
  EXPECT_EQ(body["system"][0]["cache_control"], kMark);
  EXPECT_EQ(body["tools"][0]["cache_control"], kMark);

  // An empty key counts as no key: the same request that had three marks now has none.
  five.SetPromptCacheKey("");
  EXPECT_EQ(CountMarks(MessageCreateParams({.name = "m"}, five)), 0u);
}

TEST(MessageCreateParams, ToolsSortedByBytes) {
  // A tool with neither description nor parameters still gets an empty description and an object
  // schema with empty properties, but no "required".
  auto bare = std::make_shared<tools::Tool>(tools::NewTool("B", tools::kReadOnly));
  Request request = NewRequest("", {User("q")}, {FileTool("b", "bee"), FileTool("a"), bare});
  // Upper case sorts before lower case by byte value: B is 0x42, a is 0x61, b is 0x62. A sort that
  // ignores case would put a first.
  EXPECT_EQ(MessageCreateParams({.name = "m"}, request)["tools"], J(R"([
    {"name":"B","description":"","input_schema":{"type":"object","properties":{}}},
    {"name":"a","description":"","input_schema":{"type":"object","properties":{
      "depth":{"type":"number"},
      "path":{"description":"file <path> & more","type":"string"}},"required":["path"]}},
    {"name":"b","description":"bee","input_schema":{"type":"object","properties":{
      "depth":{"type":"number"},
      "path":{"description":"file <path> & more","type":"string"}},"required":["path"]}}])"));
}

TEST(MessageCreateParams, DoesNotChangeTheRequest) {
  Request request = NewRequest("sys", {Assistant("a"), Assistant("b")}, {FileTool("t")});
  request.SetPromptCacheKey("k");
  // The copy is taken after the cache key is set and before the body is built, so only the build
  // can cause a difference.
  Request copy = request;
  MessageCreateParams({.name = "m"}, request);
  EXPECT_EQ(request.History(), copy.History());
  EXPECT_EQ(request.SystemPrompt(), copy.SystemPrompt());
}

TEST(FallbackTexts, Cases) {
  // The blanks around the arguments are trimmed before they are put into the text.
  EXPECT_EQ(FormatInvalidHistoricalToolCall({.name = "x", .arguments = " [1] "}),
            "[historical invalid tool call omitted: x([1])]");
  EXPECT_EQ(FormatAnthropicToolUseFallback(nullptr), "[tool call result omitted]");
  ordered_json block = J(R"({"type":"tool_use","name":"","input":{"z":"&","a":[1]}})");
  EXPECT_EQ(FormatAnthropicToolUseFallback(&block),
            R"([tool call unknown_tool({"a":[1],"z":"\u0026"}) result omitted])");
  // With a null input the parentheses go too, so the text does not suggest a call with empty
  // arguments.
  block["input"] = nullptr;
  EXPECT_EQ(FormatAnthropicToolUseFallback(&block), "[tool call unknown_tool result omitted]");
  EXPECT_EQ(FormatOrphanedHistoricalToolResult("t", nullptr), "[historical tool result omitted]");
  // White space alone counts as no content. Unlike a missing result, the text still names the
  // tool.
  types::ToolResult blank{.content = " \n"};
  EXPECT_EQ(FormatOrphanedHistoricalToolResult("t", &blank),
            "[historical tool result omitted for invalid tool call: t]");
  // The parts are joined with line feeds and only the joined text is trimmed, so the blank after a
  // stays. The image leaves a note in its place, and the block without a "type" is skipped.
  ordered_json result = J(R"({"type":"tool_result","content":[
      {"type":"text","text":" a "},{"type":"image"},{"kind":"x"},{"type":"text","text":"b "}]})");
  EXPECT_EQ(AnthropicToolResultText(result), "a \n[non-text tool result block: image]\nb");
}

TEST(StructuredPredictRequest, WrapsTheLastUserText) {
  // The placeholder inside the user's text is replaced by the schema as well, so the schema
  // appears twice in the wrapped message.
  Request request =
      NewRequest("sys", {User("first"), Assistant("ok"), User("extract {insert_json_schema_here}")},
                 {FileTool("t")});
  Request wrapped = StructuredPredictRequest(request, R"({"type":"object"})").value();
  EXPECT_EQ(wrapped.SystemPrompt(), "sys\n\n");
  ASSERT_EQ(wrapped.History().size(), 3u);
  EXPECT_EQ(wrapped.History()[0].content, "first");
  EXPECT_EQ(wrapped.ToolDefines().size(), 1u);
  EXPECT_EQ(wrapped.History()[2].content,
            "You are a helpful assistant whose task is to output a valid JSON object that "
            "matches the schema below.\n\nSchema:\n{\"type\":\"object\"}\n\nUser request:\n"
            "extract {\"type\":\"object\"}\n\nOutput only the JSON object, without any "
            "explanation or additional text.");

  // The system prompt moves into the user message and is then empty, so it is not sent twice. Its
  // own trailing line feeds are kept, which is why three follow the text here.
  Request system_only = NewRequest("only sys", {});
  Request prompt = StructuredPredictRequest(system_only, "").value();
  EXPECT_EQ(prompt.SystemPrompt(), "");
  ASSERT_EQ(prompt.History().size(), 1u);
  EXPECT_THAT(prompt.History()[0].content, ::testing::HasSubstr("User request:\nonly sys\n\n\n"));

  // The third request has user text, but its last message is from the assistant and earlier
  // messages are not searched. The second shows that a system prompt does not stand in once there
  // is a history.
  for (const Request& empty :
       {Request(), NewRequest("sys", {User("")}), NewRequest("", {User("q"), Assistant("a")})}) {
    EXPECT_EQ(StructuredPredictRequest(empty, "").error().message(), "user request is empty");
  }
}

}  // namespace
}  // namespace korvanth::core::providers::anthropics
