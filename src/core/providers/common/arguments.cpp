/*
 * Decides whether a model's tool arguments can be passed on. ParseToolUseArguments is the one test
 * of validity, and NormalizeToolUseArguments builds its result on it.
 */
#include "core/providers/common/arguments.h"

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::common {

std::optional<nlohmann::json> ParseToolUseArguments(std::string_view arguments) {
  std::string trimmed = TrimSpace(arguments);
  // Blank input counts as invalid, not as an empty object.
  if (trimmed.empty()) return std::nullopt;
  auto value = ParseJSON(trimmed);
  if (!value.has_value() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

NormalizedArguments NormalizeToolUseArguments(std::string_view arguments,
                                              std::string_view tool_name) {
  if (ParseToolUseArguments(arguments).has_value()) {
    // Returns the caller's text, not the parsed value, so spacing and key order survive.
    return {.arguments = std::string(arguments), .message = "", .valid = true};
  }
  return {.arguments = "{}",
          .message = FormatToolUseArgumentsError(tool_name, arguments),
          .valid = false};
}

std::string FormatToolUseArgumentsError(std::string_view tool_name, std::string_view arguments) {
  // The raw text is quoted untrimmed, so the model sees exactly what it sent.
  return fmt::format("The arguments passed to the tool {} must be a JSON object. Raw arguments: {}",
                     tool_name.empty() ? "unknown_tool" : tool_name, arguments);
}

}  // namespace korvanth::core::providers::common
