/*
 * Turns a model and a request into the JSON body of an Anthropic Messages API call, and wraps a
 * request so that the model answers with JSON matching a schema. History is repaired first, then
 * mapped by role into system blocks and messages, then normalized, and only then given cache
 * marks. Tools are sorted and reduced to an object schema before they join the body. The schema
 * wrapper works one step earlier: it yields a new request that can go through the same mapping.
 * Nothing is shared between calls; the helpers build and return fresh values or fill one passed in
 * by the caller.
 */
#include "core/providers/anthropics/params.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/providers/anthropics/tool_history.h"
#include "core/providers/common/arguments.h"
#include "core/providers/common/history.h"
#include "util/text.h"

namespace korvanth::core::providers::anthropics {
namespace {

using ojson = nlohmann::ordered_json;

// Messages three or more places from the end get the message cache mark, so
// that the turns still being added stay outside the cached prefix.
constexpr std::size_t kCacheBreakpointDistance = 3;

// The identifiers the Messages API accepts: [a-zA-Z0-9_-]+.
bool IsIDByte(char c) {
  // Plain range checks do not depend on the locale, and bytes outside ASCII fail all of them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Ids of tool calls and of tool results both pass through here. Converting only one side would
// break the match between a result's tool_use_id and its call.
std::string APIToolID(std::string_view id) { return common::ToolCallIDInAlphabet(id, IsIDByte); }

ojson TextBlock(std::string text) { return ojson{{"type", "text"}, {"text", std::move(text)}}; }

// Any type other than URL is written as base64, so the caller must filter types first, as
// UserBlocks does.
ojson ImageBlock(const types::ImageContent& image) {
  ojson source;
  if (image.type == types::kImageTypeURL) {
    source = ojson{{"type", "url"}, {"url", image.url}};
  } else {
    source = ojson{{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}};
  }
  return ojson{{"type", "image"}, {"source", std::move(source)}};
}

// An empty result text would be an empty text block, which the API rejects;
// the result is then sent without content.
ojson ToolResultBlock(const types::ToolResult& result) {
  ojson block{{"type", "tool_result"}, {"tool_use_id", APIToolID(result.call_id)}};
  // The explicit array call matters: bare braces around a single JSON value may be taken as a copy
  // of that value instead of a one-element array.
  if (!result.content.empty()) block["content"] = ojson::array({TextBlock(result.content)});
  block["is_error"] = false;
  return block;
}

// A call becomes a tool_use block only if it has an id, a name and arguments that parse. Otherwise
// it is kept as plain text, so the turn still shows that the call was made.
ojson BuildHistoricalToolUseBlock(const types::ToolCall& call) {
  if (!call.id.empty() && !call.name.empty()) {
    if (std::optional<nlohmann::json> input = common::ParseToolUseArguments(call.arguments)) {
      return ojson{
          {"type", "tool_use"}, {"id", APIToolID(call.id)}, {"name", call.name}, {"input", *input}};
    }
  }
  return TextBlock(FormatInvalidHistoricalToolCall(call));
}

ojson UserBlocks(const types::Message& message) {
  ojson blocks = ojson::array();
  if (!message.content.empty()) blocks.push_back(TextBlock(message.content));
  for (const types::ImageContent& image : message.ImageContents()) {
    if (image.type == types::kImageTypeURL || image.type == types::kImageTypeBase64) {
      blocks.push_back(ImageBlock(image));
    }
  }
  return blocks;
}

// The reasoning blocks of an answer in the order the API gave them. Only
// signed thinking can be sent back (its text may be empty when the API
// leaves it out); a block without its signature is left out.
void ReasoningBlocks(const types::Message& message, ojson& blocks) {
  for (const types::ReasoningBlock& block : message.reasoning_blocks) {
    if (block.type == types::kReasoningRedacted) {
      if (!block.data.empty()) {
        blocks.push_back(ojson{{"type", "redacted_thinking"}, {"data", block.data}});
      }
    } else if (!block.signature.empty()) {
      blocks.push_back(ojson{
          {"type", "thinking"}, {"thinking", block.thinking}, {"signature", block.signature}});
    }
  }
}

// Reasoning goes before text and tool calls, the order the API expects of a thinking turn. The
// block list wins over the single reasoning fields: if it is non-empty, those fields are ignored,
// even when none of its blocks can be sent.
ojson AssistantBlocks(const types::Message& message) {
  ojson blocks = ojson::array();
  if (!message.reasoning_blocks.empty()) {
    ReasoningBlocks(message, blocks);
  } else if (!message.reasoning.empty() && !message.reasoning_signature.empty()) {
    blocks.push_back(ojson{{"type", "thinking"},
                           {"thinking", message.reasoning},
                           {"signature", message.reasoning_signature}});
  }
  if (message.reasoning_blocks.empty() && !message.redacted_thinking.empty()) {
    blocks.push_back(ojson{{"type", "redacted_thinking"}, {"data", message.redacted_thinking}});
  }
  if (!message.content.empty()) blocks.push_back(TextBlock(message.content));
  for (const types::ToolCall& call : message.tool_calls) {
    blocks.push_back(BuildHistoricalToolUseBlock(call));
  }
  return blocks;
}

// System text is held apart because the API takes it as a top-level field, not as a message role.
struct Mapped {
  ojson system = ojson::array();
  std::vector<ApiMessage> messages;
};

// Maps the repaired history by role. Messages left without blocks are
// dropped, since the API refuses them.
Mapped MapMessages(const std::vector<types::Message>& history) {
  Mapped out;
  for (const types::Message& message : history) {
    std::string_view role = message.role;
    ojson blocks;
    std::string_view api_role = "user";
    if (role == types::kRoleSystem) {
      // System messages from anywhere in the history end up here in order, so their place between
      // other turns is lost.
      if (!message.content.empty()) out.system.push_back(TextBlock(message.content));
      continue;
    } else if (role == types::kRoleUser || role == types::kRoleAgent) {
      blocks = UserBlocks(message);
    } else if (role == types::kRoleTool) {
      if (!message.tool_result.has_value()) continue;
      blocks = ojson::array({ToolResultBlock(*message.tool_result)});
    } else if (role == types::kRoleAssistant) {
      blocks = AssistantBlocks(message);
      api_role = "assistant";
    } else {
      continue;
    }
    if (blocks.empty()) continue;
    out.messages.push_back(ApiMessage{{"role", api_role}, {"content", std::move(blocks)}});
  }
  return out;
}

// Only properties and required are copied from the tool's parameters; other top-level schema
// keywords are not sent. A tool without usable parameters still gets a valid empty object schema.
ojson ToolDefinition(const ToolDefine& tool) {
  nlohmann::json parameters = tool.GetParameters();
  ojson schema{{"type", "object"}, {"properties", ojson::object()}};
  if (parameters.is_object()) {
    if (auto it = parameters.find("properties"); it != parameters.end() && it->is_object()) {
      schema["properties"] = *it;
    }
    if (auto it = parameters.find("required"); it != parameters.end() && it->is_array()) {
      ojson required = ojson::array();
      for (const nlohmann::json& name : *it) {
        // Entries that are not strings are skipped: ["a", 3] gives ["a"], and [3] leaves out the
        // required key altogether.
        if (name.is_string()) required.push_back(name.get<std::string>());
      }
      if (!required.empty()) schema["required"] = std::move(required);
    }
  }
  return ojson{{"name", tool.GetName()},
               {"description", tool.GetDescription()},
               {"input_schema", std::move(schema)}};
}

// Sorting by name keeps the tool list the same whatever order the tools come in, which a cached
// prefix needs to match again. The sorted list borrows raw pointers, so the entries must be
// non-null and outlive the call.
ojson ToolDefinitions(const std::vector<ToolDefinePtr>& defines, bool cache) {
  std::vector<std::pair<std::string, const ToolDefine*>> sorted;
  sorted.reserve(defines.size());
  for (const ToolDefinePtr& define : defines) sorted.emplace_back(define->GetName(), define.get());
  // std::string compares as unsigned bytes, which is the API's byte order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson tools = ojson::array();
  for (const auto& [name, define] : sorted) tools.push_back(ToolDefinition(*define));
  // A mark on the last tool covers the whole list, since caching applies to everything up to the
  // mark.
  if (cache && !tools.empty()) tools.back()["cache_control"] = EphemeralCacheControl();
  return tools;
}

constexpr std::string_view kStructuredPredictPrompt =
    "You are a helpful assistant whose task is to output a valid JSON object that matches the "
    "schema below.\n"
    "\n"
    "Schema:\n"
    "{insert_json_schema_here}\n"
    "\n"
    "User request:\n"
    "{insert_user_request_here}\n"
    "\n"
    "Output only the JSON object, without any explanation or additional text.";

// The search resumes after the inserted text, so a replacement that contains the placeholder
// cannot loop. The placeholder itself must not be empty.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The user request goes in first, so a schema placeholder the user wrote is
// replaced by the schema too.
std::string FillStructuredPrompt(std::string_view user_request, std::string_view schema) {
  std::string prompt(kStructuredPredictPrompt);
  ReplaceAll(prompt, "{insert_user_request_here}", user_request);
  ReplaceAll(prompt, "{insert_json_schema_here}", schema);
  return prompt;
}

}  // namespace

nlohmann::ordered_json MessageCreateParams(const Model& model, const Request& request) {
  ojson body{{"model", model.name}, {"max_tokens", model.max_tokens.value_or(kDefaultMaxTokens)}};
  if (model.temperature.has_value()) body["temperature"] = *model.temperature;
  const std::string& effort = model.reasoning_effort;
  // Effort "high" gives output_config {"effort": "high"}, while "default" and "none" add nothing
  // here; "none" is handled by ReasoningOpts.
  if (!effort.empty() && effort != "default" && effort != "none") {
    body["output_config"] = ojson{{"effort", effort}};
  }

  Mapped mapped = MapMessages(common::RepairToolHistory(request.Messages()));
  // Normalizing comes before the cache mark, because the mark is placed by distance from the end
  // of the final list.
  std::vector<ApiMessage> messages = NormalizeAnthropicToolMessages(std::move(mapped.messages));
  const bool cache = !request.PromptCacheKey().empty();
  if (cache) {
    if (!mapped.system.empty()) mapped.system.back()["cache_control"] = EphemeralCacheControl();
    SetAnthropicMessageCacheBreakpoint(messages, kCacheBreakpointDistance);
  }
  ojson tools = ToolDefinitions(request.ToolDefines(), cache);

  // A request made only of system prompts is sent as a user prompt: the API
  // wants at least one message.
  if (messages.empty()) {
    std::string prompt = TrimSpace(request.SystemPrompt());
    if (!prompt.empty()) {
      // The system blocks are cleared because their text now travels as the user message and would
      // otherwise be sent twice.
      mapped.system = ojson::array();
      messages.push_back(
          ApiMessage{{"role", "user"}, {"content", ojson::array({TextBlock(std::move(prompt))})}});
    }
  }

  if (!mapped.system.empty()) body["system"] = std::move(mapped.system);
  body["messages"] = ojson::array();
  for (ApiMessage& message : messages) body["messages"].push_back(std::move(message));
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body;
}

// Returns a single body edit for effort "none" and an empty list for every other value, which
// MessageCreateParams covers itself.
std::vector<BodyOption> ReasoningOpts(const Model& model) {
  if (model.reasoning_effort != "none") return {};
  return {[](nlohmann::ordered_json& body) { body["reasoning"] = ojson{{"effort", "none"}}; }};
}

// Without history, the system prompt serves as the user request and a new prompt request is built
// from it. With history, the last message must come from a user or agent and have text; images
// alone do not count.
Result<Request> StructuredPredictRequest(const Request& request, std::string_view schema) {
  const std::vector<types::Message>& history = request.History();
  if (history.empty()) {
    std::string system = request.SystemPrompt();
    if (system.empty()) return Fail("user request is empty");
    return NewPromptRequest(FillStructuredPrompt(system, schema));
  }
  const types::Message& last = history.back();
  if ((last.role != types::kRoleUser && last.role != types::kRoleAgent) || last.content.empty()) {
    return Fail("user request is empty");
  }
  // The edit is made on copies, so the caller's request stays as it was. Only the last message's
  // text changes; earlier turns and the request's other settings carry over.
  std::vector<types::Message> wrapped = history;
  wrapped.back().content = FillStructuredPrompt(last.content, schema);
  Request out = request;
  out.SetHistory(std::move(wrapped));
  return out;
}

}  // namespace korvanth::core::providers::anthropics
