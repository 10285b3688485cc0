/*
 * Checks tool definitions, argument validation, handlers and tool results, mostly against exact
 * text. Comparing encoded JSON as a string also pins down key order, left-out keys and escaping.
 * ReadTool supplies the tool for the parameter view and the validation table, so a change to it
 * shows in both; the other tests build small tools in place.
 */
#include "core/tools/tool.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "util/json.h"

namespace korvanth::core::tools {
namespace {

using nlohmann::json;

// A tool says what it is when it is made; nothing supplies the traits for it.
static_assert(!std::is_default_constructible_v<ToolTraits>);
static_assert(!std::is_default_constructible_v<Tool>);

// Declares one or more parameters of each schema type. The validation table relies on "path" being
// required with a description and on "mode" being required, declared later, and having none.
Tool ReadTool() {
  return NewTool("fs_read", kReadOnly, WithDescription("Read a file"),
                 WithString("path", Required(), Description("file to read")),
                 WithNumber("offset", Description("first line")),
                 WithString("mode", Required(), Enum({"text", "hex"}), DefaultString("text")),
                 WithArray("ranges", Items(json{{"type", "number"}})),
                 WithObject("env", AdditionalProperties(json{{"type", "string"}})),
                 WithBoolean("follow", Description("")),
                 WithToolAnnotations({{"terminal", "true"}}));
}

TEST(Tool, ParameterView) {
  Tool t = ReadTool();
  EXPECT_EQ(t.GetName(), "fs_read");
  EXPECT_EQ(t.GetDescription(), "Read a file");
  // The stored type stays empty even though the parameter view below says "object".
  EXPECT_EQ(t.input_schema.type, "");
  // Object keys are sorted, while "required" keeps declaration order, so "path" comes before
  // "mode". "env" has an empty "properties" that no option gave it: WithParameter adds it for
  // objects. The required markers are gone from "path" and "mode", and the empty description of
  // "follow" is kept.
  EXPECT_EQ(EncodeJSON(t.GetParameters()),
            R"({"properties":{"env":{"additionalProperties":{"type":"string"},"properties":{},)"
            R"("type":"object"},"follow":{"description":"","type":"boolean"},)"
            R"("mode":{"default":"text","enum":["text","hex"],"type":"string"},)"
            R"("offset":{"description":"first line","type":"number"},)"
            R"("path":{"description":"file to read","type":"string"},)"
            R"("ranges":{"items":{"type":"number"},"type":"array"}},)"
            R"("required":["path","mode"],"type":"object"})");
  EXPECT_EQ(t.JsonSchema(), t.GetParameters());

  // Nothing required: "required" is an empty list, never absent.
  EXPECT_EQ(EncodeJSON(NewTool("noop", kReadOnly).GetParameters()),
            R"({"properties":{},"required":[],"type":"object"})");

  // A second declaration of a name replaces the first; a "required" set to
  // anything but true stays in the schema.
  Tool twice = NewTool("t", kReadOnly, WithString("a", Required()),
                       WithNumber("a", [](json& s) { s["required"] = "yes"; }));
  EXPECT_EQ(twice.input_schema.properties["a"], (json{{"type", "number"}, {"required", "yes"}}));
  // The name comes from the first declaration; replacing the schema object leaves the required
  // list alone.
  EXPECT_EQ(twice.input_schema.required, std::vector<std::string>{"a"});
}

TEST(Tool, JSONForm) {
  // The description is written even when empty, while annotations, properties and the required
  // list are left out.
  EXPECT_EQ(EncodeJSON(ToJSON(NewTool("noop", kReadOnly))),
            R"({"name":"noop","description":"","inputSchema":{"type":""}})");
  Tool t = NewTool("stage_done", kReadOnly, WithDescription("<end>"),
                   WithString("note", Required()), WithToolAnnotations({{"terminal", "true"}}));
  EXPECT_EQ(EncodeJSON(ToJSON(t)),
            R"({"name":"stage_done","description":"\u003cend\u003e",)"
            R"("annotations":{"terminal":"true"},"inputSchema":{"type":"",)"
            R"("properties":{"note":{"type":"string"}},"required":["note"]}})");
  // "b" is given first but "a" is written first, since the arguments are held in a sorted json
  // object. The null value is kept.
  EXPECT_EQ(
      EncodeJSON(ToJSON(Request{.arguments = json{{"b", 1}, {"a", nullptr}}, .session_id = "s1"})),
      R"({"arguments":{"a":null,"b":1},"sessionId":"s1"})");
}

TEST(Tool, ValidateRequiredArguments) {
  const std::string kTail = ". Provide them and retry the tool call.";
  struct Case {
    const char* name;
    json arguments;
    std::string want;
  };
  // In the third row only "mode" is given, so only "path" is reported. The last two rows differ in
  // the JSON type of the arguments, an empty object against null, and must give the same message.
  const Case cases[] = {
      {"all present", json{{"path", "/x"}, {"mode", "text"}}, ""},
      {"null value counts as present", json{{"path", nullptr}, {"mode", nullptr}}, ""},
      {"one missing, with description", json{{"mode", "hex"}},
       "missing required parameter(s): 'path' (file to read)" + kTail},
      {"both missing, declaration order, bare name without description", json::object(),
       "missing required parameter(s): 'path' (file to read), 'mode'" + kTail},
      {"absent arguments", json(),
       "missing required parameter(s): 'path' (file to read), 'mode'" + kTail},
  };
  Tool t = ReadTool();
  for (const Case& c : cases) EXPECT_EQ(t.ValidateRequiredArguments(c.arguments), c.want) << c.name;
  // With nothing required, even null arguments pass.
  EXPECT_EQ(NewTool("noop", kReadOnly).ValidateRequiredArguments(json()), "");
}

TEST(Tool, HandlerRuns) {
  Tool t = NewTool(
      "echo", kReadOnly, WithToolHandler([](const Context&, const Request& r) {
        // value() falls back to the empty text when the key is absent, but throws unless the
        // arguments are an object.
        return korvanth::Result<ToolResult>(NewToolResultText(r.arguments.value("text", "")));
      }));
  auto result = t.handler(Context(), Request{.arguments = json{{"text", "hi"}}});
  // Must stop the test on failure, as the next line reads through the result.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content[0].text, "hi");
}

TEST(ToolResult, Constructors) {
  struct Case {
    ToolResult result;
    std::string want;
  };
  ToolResult with_exit = NewToolResultError("exit 3");
  // No constructor sets the exit code or the cancelled flag, so they are set by hand. Zero is the
  // telling case: it must appear in the JSON, because only an absent code is left out.
  with_exit.exit_code = 0;
  with_exit.cancelled = true;
  // The last row bypasses the constructors and so has no content item, which leaves "content" at
  // the null ToJSON starts from.
  const Case cases[] = {
      {NewToolResultText("<b>"), R"({"content":[{"type":"text","text":"\u003cb\u003e"}]})"},
      {NewToolResultError("no such file"),
       R"({"content":[{"type":"text","text":"no such file"}],"is_error":true})"},
      {NewToolResultRetryableError("busy", "rate_limit"),
       R"({"content":[{"type":"text","text":"busy"}],"is_error":true,"retryable":true,)"
       R"("retry_reason":"rate_limit"})"},
      {with_exit, R"({"content":[{"type":"text","text":"exit 3"}],"is_error":true,"exit_code":0,)"
                  R"("cancelled":true})"},
      {ToolResult{}, R"({"content":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJSON(ToJSON(c.result)), c.want);
}

}  // namespace
}  // namespace korvanth::core::tools
