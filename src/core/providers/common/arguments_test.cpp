/*
 * Runs one table of argument texts through both the normalizing and the parsing function, so that
 * the two cannot come to disagree about what is valid.
 */
#include "core/providers/common/arguments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvanth::core::providers::common {
namespace {

TEST(NormalizeToolUseArguments, Cases) {
  struct Case {
    const char* arguments;
    const char* tool;
    bool valid;
    const char* want_arguments;
    const char* want_message;
  };
  // The valid rows expect their text back byte for byte and no message. The others cover blank
  // text, an array, two objects in a row, a string, null and a cut-off object; each expects "{}"
  // and a message that repeats the raw text. The row with two objects also has an empty tool name,
  // which must print as "unknown_tool".
  const Case cases[] = {
      {R"({"a":1})", "bash", true, R"({"a":1})", ""},
      {"  {\"a\":1}\n", "bash", true, "  {\"a\":1}\n", ""},  // passed on untrimmed
      {"{}", "x", true, "{}", ""},
      {" \t\n", "bash", false, "{}",
       "The arguments passed to the tool bash must be a JSON object. Raw arguments:  \t\n"},
      {"[1,2]", "bash", false, "{}",
       "The arguments passed to the tool bash must be a JSON object. Raw arguments: [1,2]"},
      {R"({"a":1} {"b":2})", "", false, "{}",
       "The arguments passed to the tool unknown_tool must be a JSON object. Raw arguments: "
       R"({"a":1} {"b":2})"},
      {R"("text")", "t", false, "{}",
       R"(The arguments passed to the tool t must be a JSON object. Raw arguments: "text")"},
      {"null", "t", false, "{}",
       "The arguments passed to the tool t must be a JSON object. Raw arguments: null"},
      {R"({"a":)", "t", false, "{}",
       R"(The arguments passed to the tool t must be a JSON object. Raw arguments: {"a":)"},
  };
  for (const Case& c : cases) {
    NormalizedArguments got = NormalizeToolUseArguments(c.arguments, c.tool);
    EXPECT_EQ(got.valid, c.valid) << c.arguments;
    EXPECT_EQ(got.arguments, c.want_arguments) << c.arguments;
    EXPECT_EQ(got.message, c.want_message) << c.arguments;
    EXPECT_EQ(ParseToolUseArguments(c.arguments).has_value(), c.valid) << c.arguments;
  }
  // Checks the parsed content too, which the table leaves out.
  EXPECT_EQ(ParseToolUseArguments(R"( {"k":"v"} )").value(), (nlohmann::json{{"k", "v"}}));
}

}  // namespace
}  // namespace korvanth::core::providers::common
