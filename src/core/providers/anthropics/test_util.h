// Helpers shared by the tests of the Anthropic client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/request.h"
#include "core/tools/tool.h"
#include "core/types/message.h"
#include "tests/support/recording_logger.h"

namespace korvanth::core::providers::anthropics::testing {

// The shared recorder, whose records a test finds by the start of their
// text ("<level> <message> k=v k2=v2").
class RecordingLogger final : public korvanth::testing::RecordingLogger {
 public:
  std::vector<std::string> Matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (std::string& line : Lines()) {
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }
};

inline types::Message User(std::string text) {
  return types::Message{.role = types::kRoleUser, .content = std::move(text)};
}
inline types::Message Assistant(std::string text, std::vector<types::ToolCall> calls = {}) {
  return types::Message{
      .role = types::kRoleAssistant, .content = std::move(text), .tool_calls = std::move(calls)};
}
inline types::Message ToolMessage(std::string call_id, std::string result) {
  return types::Message{.role = types::kRoleTool,
                        .tool_result = types::ToolResult{.call_id = std::move(call_id),
                                                         .content = std::move(result)}};
}

// A tool with one required string parameter "path" and an optional "depth".
inline ToolDefinePtr FileTool(std::string name, std::string description = "") {
  return std::make_shared<tools::Tool>(tools::NewTool(
      std::move(name), tools::kReadOnly, tools::WithDescription(std::move(description)),
      tools::WithString("path", tools::Required(), tools::Description("file <path> & more")),
      tools::WithNumber("depth")));
}

}  // namespace korvanth::core::providers::anthropics::testing
