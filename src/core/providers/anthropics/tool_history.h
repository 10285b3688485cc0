// Repairs of a mapped Messages API history, and its prompt-cache marks.
//
// The API accepts a "tool_use" block only when the very next user message
// answers every use of it, in order, with "tool_result" blocks of the same
// ids. Histories do not always pair up (a cancelled turn, a dropped result,
// results in another order, a call with broken arguments), so every part
// that does not pair exactly is rewritten as plain text the model can still
// read. No text written here contains a call identifier.
//
// A message is an object {"role": "user"|"assistant", "content": [blocks]};
// blocks are the API's content blocks as JSON objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"

namespace korvanth::core::providers::anthropics {

using ApiMessage = nlohmann::ordered_json;

// Walks the messages once, front to back: an assistant message with tool
// uses keeps them only when the user messages right after it (its answer
// group) answer them exactly, in order; otherwise every tool use and every
// result of the group becomes a fallback text. An answer group is joined
// into one user message. A tool result outside any answer group becomes a
// fallback text too. Other messages and blocks are kept as they are.
std::vector<ApiMessage> NormalizeAnthropicToolMessages(std::vector<ApiMessage> messages);

// Puts the cache mark on the last block that can carry one (text, image,
// tool use, tool result) of the first message found from position
// size - 1 - distance towards the front. Returns false, marking nothing,
// when there are not more than `distance` messages before the end or no
// message in range has such a block.
bool SetAnthropicMessageCacheBreakpoint(std::vector<ApiMessage>& messages, std::size_t distance);

// {"type":"ephemeral"}.
nlohmann::ordered_json EphemeralCacheControl();

// The fallback texts. An empty tool name prints as "unknown_tool".
//   "[historical invalid tool call omitted: <name>(<trimmed arguments>)]", or
//   "[historical invalid tool call omitted: <name>]" for blank arguments.
std::string FormatInvalidHistoricalToolCall(const types::ToolCall& call);
//   "[tool call <name>(<input as compact JSON>) result omitted]", or
//   "[tool call <name> result omitted]" when the input is null; a null
//   block gives "[tool call result omitted]".
std::string FormatAnthropicToolUseFallback(const nlohmann::ordered_json* block);
//   "[historical tool result for invalid tool call <name>] <trimmed text>",
//   "[historical tool result omitted for invalid tool call: <name>]" for a
//   blank text, and "[historical tool result omitted]" for no result.
std::string FormatOrphanedHistoricalToolResult(std::string_view tool_name,
                                               const types::ToolResult* result);

// The text a tool-result block carries: its text items, and for other items
// "[non-text tool result block: <type>]", joined by line feeds and trimmed.
std::string AnthropicToolResultText(const nlohmann::ordered_json& block);

}  // namespace korvanth::core::providers::anthropics
