/*
 * Turns a request's history, tools and model settings into the ordered JSON of a chat-completions
 * call. ChatCompletionNewParams hands the history to ChatMessages, which first has
 * NormalizeOpenAIToolMessages repair it and turn unpaired tool traffic into text, then maps each
 * remaining message to one JSON object. The functions share no state and pass copies along, so a
 * caller's history and tool list stay as they were. ReasoningOpts stands apart: its fields are not
 * in the body until the caller sets them there.
 */
#include "core/providers/openai/mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/providers/common/arguments.h"
#include "core/providers/common/history.h"
#include "util/text.h"

namespace korvanth::core::providers::openai {
namespace {

using nlohmann::ordered_json;
using types::Message;

constexpr std::string_view kUnknownTool = "unknown_tool";

// The match is exact and case-sensitive, so "None" is sent as it stands. For "none" the body
// carries no effort, and ReasoningOpts supplies the off switch instead.
bool SendsReasoningEffort(std::string_view effort) {
  return !effort.empty() && effort != "default" && effort != "none";
}

// A base64 image becomes a data URL: "image/png" with data "AAAA" gives
// "data:image/png;base64,AAAA". An image of another type has no URL form, and UserMessageParam
// skips it.
std::optional<std::string> ImageURL(const types::ImageContent& image) {
  if (image.type == types::kImageTypeURL) return image.url;
  if (image.type == types::kImageTypeBase64) {
    return fmt::format("data:{};base64,{}", image.media_type, image.data);
  }
  return std::nullopt;
}

// A user's text always travels as a part list, so images can follow it.
ordered_json UserMessageParam(const Message& message) {
  // Made an array up front because a default JSON value is null; a user message with neither text
  // nor usable images must encode as [].
  ordered_json parts = ordered_json::array();
  if (!message.content.empty()) {
    parts.push_back({{"type", "text"}, {"text", message.content}});
  }
  for (const types::ImageContent& image : message.ImageContents()) {
    if (auto url = ImageURL(image)) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *url}}}});
    }
  }
  return {{"role", "user"}, {"content", std::move(parts)}};
}

// No value means the message has no chat form, and ChatMessages then leaves it out. A tool message
// without a result falls through to that case, which also keeps tool_result from being read when
// it is empty.
std::optional<ordered_json> ChatMessage(bool replay_reasoning, const Message& message) {
  if (message.role == types::kRoleSystem) {
    return ordered_json{{"role", "system"}, {"content", message.content}};
  }
  if (message.role == types::kRoleUser) return UserMessageParam(message);
  if (message.role == types::kRoleAssistant) {
    return AssistantMessageParam(replay_reasoning, message);
  }
  if (message.role == types::kRoleTool && message.tool_result.has_value()) {
    return ordered_json{{"role", "tool"},
                        {"content", message.tool_result->content},
                        {"tool_call_id", message.tool_result->call_id}};
  }
  return std::nullopt;
}

// The strict flag is one setting for the whole list. Going through SortedToolDefines also removes
// null entries, so each define can be dereferenced here.
ordered_json ToolParams(bool strict, const std::vector<ToolDefinePtr>& defines) {
  ordered_json tools = ordered_json::array();
  for (const ToolDefinePtr& define : SortedToolDefines(defines)) {
    ordered_json function{{"name", define->GetName()},
                          {"description", define->GetDescription()},
                          {"parameters", ordered_json(define->GetParameters())},
                          {"strict", strict}};
    tools.push_back({{"type", "function"}, {"function", std::move(function)}});
  }
  return tools;
}

// The "tool" messages with results that directly follow position `after`.
std::size_t ImmediateToolResultsEnd(const std::vector<Message>& messages, std::size_t after) {
  // With no results the answer is after + 1, so a caller that jumps to it moves forward. With an
  // assistant at 0, results at 1 and 2 and a user at 3, it is 3. The has_value test lets
  // AppendToolExchange read tool_result across the range unchecked.
  std::size_t end = after + 1;
  while (end < messages.size() && messages[end].role == types::kRoleTool &&
         messages[end].tool_result.has_value()) {
    ++end;
  }
  return end;
}

// One call that fails to parse fails the whole message. An empty list passes, which is why
// AppendToolExchange tests for calls separately.
bool ArgumentsAreObjects(const std::vector<types::ToolCall>& calls) {
  return std::all_of(calls.begin(), calls.end(), [](const types::ToolCall& call) {
    return common::ParseToolUseArguments(call.arguments).has_value();
  });
}

// A null `names` is for a result without a known call: the name stays empty and the formatter
// writes "unknown_tool".
Message ToolResultToText(const Message& message, const std::map<std::string, std::string>* names) {
  std::string name;
  if (names != nullptr && message.tool_result.has_value()) {
    if (auto it = names->find(message.tool_result->call_id); it != names->end()) {
      name = it->second;
    }
  }
  // Starting from a full copy carries over fields such as images and metadata; only role, content
  // and tool_result change.
  Message text = message;
  text.role = types::kRoleUser;
  text.content = FormatOpenAIToolResultFallback(message.tool_result, name);
  text.tool_result.reset();
  return text;
}

// Appends the assistant message at `index` and the run of results after it
// (positions index+1 .. end-1), as real tool calls or as text.
void AppendToolExchange(const std::vector<Message>& messages, std::size_t index, std::size_t end,
                        std::vector<Message>& out) {
  // This reference stays valid while results are appended only because `out` is a different vector
  // from `messages`.
  const Message& assistant = messages[index];
  std::vector<std::string> call_ids;
  std::map<std::string, std::string> names;
  for (const types::ToolCall& call : assistant.tool_calls) {
    call_ids.push_back(call.id);
    // If two calls share an ID, the later name wins here, while call_ids still holds both entries
    // and so needs two results.
    names[call.id] = call.name;
  }
  std::vector<std::string> result_ids;
  for (std::size_t i = index + 1; i < end; ++i)
    result_ids.push_back(messages[i].tool_result->call_id);

  // Results in another order than the calls do not pair: the API matches
  // them by position as much as by ID.
  const bool keep =
      !call_ids.empty() && call_ids == result_ids && ArgumentsAreObjects(assistant.tool_calls);
  // The exchange is kept or rewritten as a whole. Calls [a, b] answered by [b, a] differ as lists,
  // so both calls and both results become text, leaving no call without its answer.
  Message rewritten = assistant;
  if (!keep) {
    rewritten.tool_calls.clear();
    // Walks the original's calls, since the copy's list has just been cleared. Each call adds a
    // line: "look" becomes "look\n[tool call f({"q":1}) result omitted]".
    for (const types::ToolCall& call : assistant.tool_calls) {
      rewritten.content = AppendOpenAIFallbackText(
          rewritten.content, FormatOpenAIToolUseFallback(call.id, call.name, call.arguments));
    }
  }
  out.push_back(std::move(rewritten));
  for (std::size_t i = index + 1; i < end; ++i) {
    out.push_back(keep ? messages[i] : ToolResultToText(messages[i], &names));
  }
}

}  // namespace

ordered_json ChatCompletionNewParams(const Model& model, const Request& request) {
  ordered_json body{
      {"model", model.name}, {"messages", ChatMessages(request.Messages())}, {"n", 1}};
  // Tests whether a value is set, not what it is, so a temperature of 0 is sent.
  if (model.temperature) body["temperature"] = *model.temperature;
  if (model.frequency_penalty) body["frequency_penalty"] = *model.frequency_penalty;
  if (model.presence_penalty) body["presence_penalty"] = *model.presence_penalty;
  if (SendsReasoningEffort(model.reasoning_effort)) {
    body["reasoning_effort"] = model.reasoning_effort;
  }
  if (!request.PromptCacheKey().empty()) body["prompt_cache_key"] = request.PromptCacheKey();
  if (!request.ToolDefines().empty()) {
    body["tools"] = ToolParams(model.strict_mode, request.ToolDefines());
  }
  return body;
}

std::vector<std::pair<std::string, ordered_json>> ReasoningOpts(const Model& model) {
  std::vector<std::pair<std::string, ordered_json>> opts;
  if (model.reasoning_split) opts.emplace_back("reasoning_split", true);
  if (model.reasoning_effort == "none") {
    opts.emplace_back("thinking", ordered_json{{"type", "disabled"}});
  }
  return opts;
}

// The replay flag is worked out over the whole list before any message is mapped, because
// reasoning in a late turn also changes the form of earlier ones.
ordered_json ChatMessages(const std::vector<Message>& messages) {
  std::vector<Message> normalized = NormalizeOpenAIToolMessages(messages);
  // Servers that return reasoning want it back on every assistant turn once
  // any turn had it, or they lose the thread of their own reasoning.
  const bool replay = std::any_of(normalized.begin(), normalized.end(), [](const Message& m) {
    return m.role == types::kRoleAssistant && !m.reasoning.empty();
  });
  ordered_json out = ordered_json::array();
  for (const Message& message : normalized) {
    if (auto param = ChatMessage(replay, message)) out.push_back(std::move(*param));
  }
  return out;
}

std::vector<Message> NormalizeOpenAIToolMessages(std::vector<Message> messages) {
  std::vector<Message> repaired = common::RepairToolHistory(std::move(messages));
  if (repaired.empty()) return repaired;
  std::vector<Message> out;
  out.reserve(repaired.size());
  // The loop header has no increment: an exchange consumes several messages at once and sets `i`
  // to its end, other messages advance by one.
  for (std::size_t i = 0; i < repaired.size();) {
    const Message& m = repaired[i];
    if (m.role == types::kRoleAssistant && !m.tool_calls.empty()) {
      std::size_t end = ImmediateToolResultsEnd(repaired, i);
      AppendToolExchange(repaired, i, end, out);
      i = end;
      continue;
    }
    // A result that gets here did not directly follow an assistant message with calls. It is given
    // no names, even if an earlier call has the same ID.
    if (m.role == types::kRoleTool && m.tool_result.has_value()) {
      out.push_back(ToolResultToText(m, nullptr));
    } else {
      // Tool messages without a result also pass through here; ChatMessage drops them later.
      out.push_back(m);
    }
    ++i;
  }
  return out;
}

ordered_json AssistantMessageParam(bool replay_reasoning, const Message& message) {
  ordered_json param{{"role", "assistant"}};
  if (message.tool_calls.empty() && message.reasoning.empty() && !replay_reasoning) {
    param["content"] = message.content;
    return param;
  }
  // Content is left out only when there are tool calls and no text. A message without calls keeps
  // the field even when empty.
  if (!message.content.empty() || message.tool_calls.empty()) param["content"] = message.content;
  if (!message.tool_calls.empty()) {
    ordered_json calls = ordered_json::array();
    for (const types::ToolCall& call : message.tool_calls) {
      // The arguments go out as the original string, not as nested JSON, so {"x":1} is encoded as
      // "{\"x\":1}".
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    param["tool_calls"] = std::move(calls);
  }
  if (!message.reasoning.empty() || replay_reasoning) {
    param["reasoning_content"] = message.reasoning;
  }
  return param;
}

std::vector<ToolDefinePtr> SortedToolDefines(const std::vector<ToolDefinePtr>& defines) {
  // Each name is fetched once and kept beside its define, so sorting compares stored strings.
  std::vector<std::pair<std::string, ToolDefinePtr>> named;
  for (const ToolDefinePtr& define : defines) {
    if (define != nullptr) named.emplace_back(define->GetName(), define);
  }
  // Stable, so defines with equal names keep the order they were given in. Byte order puts "Beta"
  // before "alpha".
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ToolDefinePtr> sorted;
  sorted.reserve(named.size());
  for (auto& entry : named) sorted.push_back(std::move(entry.second));
  return sorted;
}

std::string FormatOpenAIToolUseFallback(std::string_view, std::string_view name,
                                        std::string_view arguments) {
  std::string_view tool = name.empty() ? kUnknownTool : name;
  // Trimming comes before the empty test, so arguments of blanks alone give the short form without
  // parentheses.
  std::string args = TrimSpace(arguments);
  if (args.empty()) return fmt::format("[tool call {} result omitted]", tool);
  return fmt::format("[tool call {}({}) result omitted]", tool, args);
}

std::string FormatOpenAIToolResultFallback(const util::Boxed<types::ToolResult>& result,
                                           std::string_view name) {
  if (!result.has_value()) return "[historical tool result omitted]";
  std::string_view tool = name.empty() ? kUnknownTool : name;
  std::string content = TrimSpace(result->content);
  if (content.empty())
    return fmt::format("[historical tool result omitted for tool call: {}]", tool);
  return fmt::format("[historical tool result for tool call {}] {}", tool, content);
}

// A blank side adds no line feed, so a message without text of its own starts directly with its
// first fallback line.
std::string AppendOpenAIFallbackText(std::string_view base, std::string_view added) {
  std::string b = TrimSpace(base);
  std::string a = TrimSpace(added);
  if (b.empty()) return a;
  if (a.empty()) return b;
  return b + "\n" + a;
}

}  // namespace korvanth::core::providers::openai
