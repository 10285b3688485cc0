// Checking the arguments of a tool call that a model asked for.
//
// The APIs deliver arguments as JSON text that a model may have got wrong.
// The adapters pass on only JSON objects; anything else is replaced by "{}"
// and the model is told why, so the call fails in a way it can correct.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvanth::core::providers::common {

// The object the text holds, or nothing when the text (trimmed of white
// space) is empty, is not one JSON value, or is a value other than an object.
std::optional<nlohmann::json> ParseToolUseArguments(std::string_view arguments);

struct NormalizedArguments {
  std::string arguments;  // the text to use: the original (untrimmed) or "{}"
  std::string message;    // for the model; empty when the arguments were valid
  bool valid = false;
};
// The arguments unchanged when they hold an object; else "{}" with the
// message of FormatToolUseArgumentsError.
NormalizedArguments NormalizeToolUseArguments(std::string_view arguments,
                                              std::string_view tool_name);

// "The arguments passed to the tool <name> must be a JSON object. Raw
// arguments: <arguments>", with "unknown_tool" for an empty name.
std::string FormatToolUseArgumentsError(std::string_view tool_name, std::string_view arguments);

}  // namespace korvanth::core::providers::common
