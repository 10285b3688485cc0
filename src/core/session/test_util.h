// Helpers shared by the session library's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/types/message.h"

namespace korvanth::core::session::testing {

// Leaves time and tokens unset; a test that needs either sets it afterwards.
inline types::Message UserMessage(std::string text) {
  return types::Message{.role = types::kRoleUser, .content = std::move(text)};
}

// Puts all the ids into one message, so AssistantCalls({"a", "b"}) needs two ToolResultFor
// messages to be complete.
inline types::Message AssistantCalls(std::vector<std::string> call_ids) {
  types::Message m{.role = types::kRoleAssistant};
  for (auto& id : call_ids) m.tool_calls.push_back({.id = id, .name = "bash", .arguments = "{}"});
  return m;
}

// The id must equal one given to AssistantCalls for that call to count as answered.
inline types::Message ToolResultFor(std::string call_id) {
  return types::Message{.role = types::kRoleTool,
                        .tool_result = types::ToolResult{
                            .call_id = std::move(call_id), .content = "ok", .success = true}};
}

}  // namespace korvanth::core::session::testing
