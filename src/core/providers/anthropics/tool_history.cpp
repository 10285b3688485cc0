/*
 * Brings tool calls and their results in a message history into a consistent shape, and marks a
 * message for caching. The normalising pass takes an assistant message with tool calls together
 * with the run of user messages with results right after it, and compares the ids on both sides.
 * An exact match keeps the blocks and joins the results into one user message; otherwise both
 * sides are rewritten as bracketed plain text, so no unmatched call or result block remains. The
 * formatting functions supply those texts. The cache functions work separately, searching
 * backwards for a block that can carry the mark.
 */
#include "core/providers/anthropics/tool_history.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::anthropics {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kUnknownTool = "unknown_tool";

// The result is a view of the argument or of the constant, so the caller's string has to outlive
// it.
std::string_view ShownName(std::string_view name) { return name.empty() ? kUnknownTool : name; }

// The text member `key` of an object; "" when it is missing or not a text.
std::string StringField(const ojson& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string BlockType(const ojson& block) { return StringField(block, "type"); }

bool IsRole(const ApiMessage& message, std::string_view role) {
  return StringField(message, "role") == role;
}

// The content blocks of a message; null when it has none as a list.
ojson* Blocks(ApiMessage& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return nullptr;
  return &*it;
}
// The cast only shares the lookup: the mutable overload changes nothing, and the pointer is const
// again on return.
const ojson* Blocks(const ApiMessage& message) { return Blocks(const_cast<ApiMessage&>(message)); }

// A true answer also proves that the message has a content list. The helpers below that
// dereference Blocks() without a test rely on this check having been made first.
bool MessageHasBlock(const ApiMessage& message, std::string_view type) {
  const ojson* blocks = Blocks(message);
  if (blocks == nullptr) return false;
  for (const ojson& block : *blocks) {
    if (BlockType(block) == type) return true;
  }
  return false;
}

bool MessageHasToolUse(const ApiMessage& m) { return MessageHasBlock(m, "tool_use"); }
bool MessageHasToolResult(const ApiMessage& m) { return MessageHasBlock(m, "tool_result"); }

ojson HistoryTextBlock(std::string text) {
  return ojson{{"type", "text"}, {"text", std::move(text)}};
}

// A repeated id stays twice in the list but has one entry in the map, where the last name wins.
struct ToolUses {
  std::vector<std::string> ids;              // in block order
  std::map<std::string, std::string> names;  // id to tool name
};

// The message must have a content list, as the pointer is not tested. The strings are copied out,
// so the result stays valid after the blocks are rewritten or moved.
ToolUses AnthropicToolUseIDsAndNames(const ApiMessage& message) {
  ToolUses uses;
  for (const ojson& block : *Blocks(message)) {
    if (BlockType(block) != "tool_use") continue;
    std::string id = StringField(block, "id");
    uses.names[id] = StringField(block, "name");
    // Moved only now, because the line above still needs the id as its key.
    uses.ids.push_back(std::move(id));
  }
  return uses;
}

// Runs through the whole group in order, so results spread over several messages compare like
// results in one. A result without a text id adds "" and still counts.
std::vector<std::string> AnthropicToolResultIDs(std::span<const ApiMessage> group) {
  std::vector<std::string> ids;
  for (const ApiMessage& message : group) {
    for (const ojson& block : *Blocks(message)) {
      if (BlockType(block) == "tool_result") ids.push_back(StringField(block, "tool_use_id"));
    }
  }
  return ids;
}

// Compares by position: calls a, b answered as b, a do not match, nor does a missing, additional
// or repeated result.
bool ExactToolPairing(const std::vector<std::string>& use_ids,
                      const std::vector<std::string>& result_ids) {
  return !use_ids.empty() && use_ids == result_ids;
}

std::string FormatAnthropicToolResultFallback(const ojson* block, std::string_view tool_name) {
  if (block == nullptr) return FormatOrphanedHistoricalToolResult(tool_name, nullptr);
  types::ToolResult result{.call_id = StringField(*block, "tool_use_id"),
                           .content = AnthropicToolResultText(*block)};
  return FormatOrphanedHistoricalToolResult(tool_name, &result);
}

// Rewrites every tool-use block of the message as its fallback text, in place.
void ToolUsesToText(ApiMessage& message) {
  for (ojson& block : *Blocks(message)) {
    // The text is built completely from the old block before the assignment replaces it.
    if (BlockType(block) == "tool_use")
      block = HistoryTextBlock(FormatAnthropicToolUseFallback(&block));
  }
}

// Rewrites every tool-result block of the message as its fallback text,
// naming the tool `names` notes for its id (none when `names` is null).
void ToolResultsToText(ApiMessage& message, const std::map<std::string, std::string>* names) {
  for (ojson& block : *Blocks(message)) {
    if (BlockType(block) != "tool_result") continue;
    // Stays empty for an id without a matching call, and the fallback text then shows
    // unknown_tool.
    std::string name;
    if (names != nullptr) {
      auto it = names->find(StringField(block, "tool_use_id"));
      if (it != names->end()) name = it->second;
    }
    block = HistoryTextBlock(FormatAnthropicToolResultFallback(&block, name));
  }
}

// The answer group joined into one user message; the results become texts
// when the pairing was not exact.
ApiMessage MergeToolResultMessages(std::span<ApiMessage> group, const ToolUses& uses, bool exact) {
  ojson blocks = ojson::array();
  for (ApiMessage& message : group) {
    // Has to come before the blocks are moved out below. Only result blocks are rewritten; other
    // blocks of these messages, such as texts, are carried along in their place.
    if (!exact) ToolResultsToText(message, &uses.names);
    for (ojson& block : *Blocks(message)) blocks.push_back(std::move(block));
  }
  return ApiMessage{{"role", "user"}, {"content", std::move(blocks)}};
}

bool CanCarryCacheMark(std::string_view type) {
  return type == "text" || type == "image" || type == "tool_use" || type == "tool_result" ||
         type == "search_result" || type == "server_tool_use";
}

bool SetAnthropicCacheControlOnMessage(ApiMessage& message) {
  ojson* blocks = Blocks(message);
  if (blocks == nullptr) return false;
  // Searches from the back, so the mark lands on the last block that can carry it. A message
  // ending in a thinking block gets it on an earlier block, and one with no suitable block is left
  // unchanged.
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    if (CanCarryCacheMark(BlockType(*it))) {
      (*it)["cache_control"] = EphemeralCacheControl();
      return true;
    }
  }
  return false;
}

}  // namespace

// Messages are moved from the input into the result in order. For example, an assistant message
// calling a and b, followed by one user message for each result, comes out as two messages: the
// calls, then both results together.
std::vector<ApiMessage> NormalizeAnthropicToolMessages(std::vector<ApiMessage> messages) {
  std::vector<ApiMessage> out;
  out.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    ApiMessage& message = messages[i];
    if (IsRole(message, "assistant") && MessageHasToolUse(message)) {
      std::size_t end = i + 1;
      // The run ends at the first message that is not a user message with a result, so a result
      // after a plain user message is no longer part of this group.
      while (end < messages.size() && IsRole(messages[end], "user") &&
             MessageHasToolResult(messages[end])) {
        ++end;
      }
      std::span<ApiMessage> group(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                  messages.begin() + static_cast<std::ptrdiff_t>(end));
      // Ids and names are read before anything is rewritten: once the calls are texts, the merge
      // could not find the tool names any more.
      ToolUses uses = AnthropicToolUseIDsAndNames(message);
      // With no answers the group is empty, the comparison fails, and the calls become texts.
      const bool exact = ExactToolPairing(uses.ids, AnthropicToolResultIDs(group));
      if (!exact) ToolUsesToText(message);
      out.push_back(std::move(message));
      if (!group.empty()) {
        ApiMessage merged = MergeToolResultMessages(group, uses, exact);
        if (!merged["content"].empty()) out.push_back(std::move(merged));
      }
      // Jumps past the whole group, whose blocks have been moved into the merged message.
      i = end;
      continue;
    }
    // Results directly after their calls were consumed above, so these have no call message in
    // front of them. No names are known either, and the texts show unknown_tool.
    if (IsRole(message, "user") && MessageHasToolResult(message)) {
      ToolResultsToText(message, nullptr);
    }
    out.push_back(std::move(message));
    ++i;
  }
  return out;
}

bool SetAnthropicMessageCacheBreakpoint(std::vector<ApiMessage>& messages, std::size_t distance) {
  // Also keeps the subtraction below from wrapping, including for an empty list with distance 0.
  if (messages.size() <= distance) return false;
  // Distance 0 means the last message; with five messages and distance 1 the search starts at
  // index 3 and goes towards 0. The index is unsigned, so the loop ends by testing for 0 before
  // the decrement, not by a condition that could never fail.
  for (std::size_t i = messages.size() - 1 - distance;; --i) {
    if (SetAnthropicCacheControlOnMessage(messages[i])) return true;
    if (i == 0) return false;
  }
}

nlohmann::ordered_json EphemeralCacheControl() { return ojson{{"type", "ephemeral"}}; }

std::string FormatInvalidHistoricalToolCall(const types::ToolCall& call) {
  std::string arguments = TrimSpace(call.arguments);
  // Arguments of nothing but whitespace count as none, which avoids an empty pair of parentheses
  // after the name.
  if (arguments.empty()) {
    return fmt::format("[historical invalid tool call omitted: {}]", ShownName(call.name));
  }
  return fmt::format("[historical invalid tool call omitted: {}({})]", ShownName(call.name),
                     arguments);
}

std::string FormatAnthropicToolUseFallback(const nlohmann::ordered_json* block) {
  if (block == nullptr) return "[tool call result omitted]";
  std::string name = StringField(*block, "name");
  std::string input = "null";
  // A missing input keeps the "null" set above and so reads the same as an explicit null. An empty
  // object does not: it is still shown in parentheses.
  if (auto it = block->find("input"); it != block->end()) {
    // Object keys in ascending order, whatever order the block holds them in.
    input = EncodeJSON(nlohmann::json(*it));
  }
  if (input.empty() || input == "null") {
    return fmt::format("[tool call {} result omitted]", ShownName(name));
  }
  return fmt::format("[tool call {}({}) result omitted]", ShownName(name), input);
}

// Three outcomes: without a result the text names no tool at all, a blank result names the tool,
// and otherwise the trimmed text follows the bracket. Content "ok" from bash gives "[historical
// tool result for invalid tool call bash] ok".
std::string FormatOrphanedHistoricalToolResult(std::string_view tool_name,
                                               const types::ToolResult* result) {
  if (result == nullptr) return "[historical tool result omitted]";
  std::string text = TrimSpace(result->content);
  if (text.empty()) {
    return fmt::format("[historical tool result omitted for invalid tool call: {}]",
                       ShownName(tool_name));
  }
  return fmt::format("[historical tool result for invalid tool call {}] {}", ShownName(tool_name),
                     text);
}

std::string AnthropicToolResultText(const nlohmann::ordered_json& block) {
  // The end iterator stands in for a block that is no object, and the test below then returns ""
  // without dereferencing it. Content that is not a list also gives "".
  auto content = block.is_object() ? block.find("content") : block.end();
  if (!block.is_object() || content == block.end() || !content->is_array()) return "";
  std::string joined;
  bool first = true;
  for (const ojson& item : *content) {
    std::string type = BlockType(item);
    // Skipped before the separator is added, so an item without a type leaves no blank line. An
    // empty text item does get its own line: "a", "", "b" joins to "a\n\nb".
    if (type.empty()) continue;
    std::string piece = type == "text" ? StringField(item, "text")
                                       : fmt::format("[non-text tool result block: {}]", type);
    if (!first) joined += '\n';
    joined += piece;
    first = false;
  }
  return TrimSpace(joined);
}

}  // namespace korvanth::core::providers::anthropics
