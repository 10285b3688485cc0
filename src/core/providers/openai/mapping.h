// How one provider request becomes the body of a chat-completions request.
//
// The mapping is a pure function of the model settings and the request: it
// cannot fail. History that the API would refuse (tool calls without exact
// answers right after them, arguments that are not JSON objects, results
// without their call) is not refused but rewritten as plain text that keeps
// what was said, so a conversation never gets stuck on its own past.
//
// The body of a call is built once and reused by every retry:
//
//   ordered_json body = ChatCompletionNewParams(model, request);
//   ... add "stream" and "stream_options" for a streaming call ...
//   for (auto& [key, value] : ReasoningOpts(model)) body[key] = value;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/providers/openai/model.h"
#include "core/providers/request.h"
#include "core/types/message.h"

namespace korvanth::core::providers::openai {

// The request fields in this order: "model", "messages", "n" (1), then only
// when set (no sampling setting is sent unless configured: models that take
// only their defaults refuse any other): "temperature", "frequency_penalty",
// "presence_penalty", "reasoning_effort" (not for "", "default" or "none"),
// "prompt_cache_key", "tools" (sorted by name). No output-token limit and no
// stream fields: the streaming call adds "stream" and "stream_options".
nlohmann::ordered_json ChatCompletionNewParams(const Model& model, const Request& request);

// The fields set into the top level of a serialised body, in order:
// "reasoning_split": true when the model asks for it, then "thinking":
// {"type":"disabled"} when the effort is exactly "none".
std::vector<std::pair<std::string, nlohmann::ordered_json>> ReasoningOpts(const Model& model);

// The chat messages of a list of messages (system prompt first, then the
// history), after NormalizeOpenAIToolMessages. Messages of unknown roles and
// "tool" messages without a result are dropped.
nlohmann::ordered_json ChatMessages(const std::vector<types::Message>& messages);

// A new list whose tool calls and tool results pair exactly: an assistant
// message keeps its calls only when the "tool" messages right after it answer
// them one for one, in the same order, and every call's arguments are a JSON
// object; otherwise its calls and their results become text (see the
// Format* functions). Runs RepairToolHistory first.
std::vector<types::Message> NormalizeOpenAIToolMessages(std::vector<types::Message> messages);

// One assistant chat message. With `replay_reasoning` (some assistant message
// of the request has reasoning) every assistant message carries
// "reasoning_content", the empty text where it has none.
nlohmann::ordered_json AssistantMessageParam(bool replay_reasoning, const types::Message& message);

// A copy of the defines sorted by name (byte order). Null entries are dropped.
std::vector<ToolDefinePtr> SortedToolDefines(const std::vector<ToolDefinePtr>& defines);

// "[tool call <name>(<arguments>) result omitted]", or "[tool call <name>
// result omitted]" when the trimmed arguments are empty; "unknown_tool" for
// an empty name. The call ID is not part of the text.
std::string FormatOpenAIToolUseFallback(std::string_view call_id, std::string_view name,
                                        std::string_view arguments);
// "[historical tool result for tool call <name>] <content>", "[historical
// tool result omitted for tool call: <name>]" when the trimmed content is
// empty, or "[historical tool result omitted]" without a result.
std::string FormatOpenAIToolResultFallback(const util::Boxed<types::ToolResult>& result,
                                           std::string_view name);
// Both texts trimmed; joined by a line feed when both are left.
std::string AppendOpenAIFallbackText(std::string_view base, std::string_view added);

}  // namespace korvanth::core::providers::openai
