// The outcome of one tool call, as the model is shown it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvanth::core::tools {

// One text item of a result.
struct TextContent {
  std::string type = "text";  // always "text"
  std::string text{};

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct ToolResult {
  // What the model is shown; the constructors put exactly one item.
  std::vector<TextContent> content{};
  bool is_error = false;           // the call failed; the content says why
  bool retryable = false;          // transient: the same call may succeed later
  std::string retry_reason{};      // a short kind of the transient failure
  std::optional<int> exit_code{};  // exit status of a command the tool ran
  bool cancelled = false;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

ToolResult NewToolResultText(std::string text);
// An error result: is_error set.
ToolResult NewToolResultError(std::string text);
// A transient error result: is_error and retryable set, with the reason.
ToolResult NewToolResultRetryableError(std::string text, std::string reason);

// {"content":[{"type":"text","text":"..."}],"is_error":true,...}: the flags,
// the reason and the exit code are left out when false, empty or absent; an
// empty content list is written as null. Encode with korvanth::EncodeJSON.
nlohmann::ordered_json ToJSON(const ToolResult& result);

}  // namespace korvanth::core::tools
