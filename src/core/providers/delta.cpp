/*
 * Checks streamed deltas against the size bounds of one reply, and converts deltas and tool calls
 * to and from JSON. Take keeps a running byte total, so a ReplyBounds object belongs to a single
 * reply. The Delta conversions use the ToolCall ones for the list elements, and reading stops at
 * the first error.
 */
#include "core/providers/delta.h"

#include <fmt/format.h>

#include <utility>

#include "util/json.h"

namespace korvanth::core::providers {

namespace {

std::unexpected<Error> NotAnObject(std::string_view what, const nlohmann::json& value) {
  return Fail(Errorf("json: cannot unmarshal {} into {}", value.type_name(), what));
}

}  // namespace

Status ReplyBounds::Take(const Delta& delta) {
  const std::size_t text = delta.content.size() + delta.reasoning.size();
  // Subtracting keeps the check free of overflow: text_ grows only after passing here, so it never
  // exceeds the bound. With 8388600 bytes counted, 8 more pass and 9 fail.
  if (text > kMaxReplyTextBytes - text_) {
    return Fail(Error(kErrReplyTooLarge,
                      fmt::format("model reply too large: its text passed {} bytes; the turn "
                                  "was ended",
                                  kMaxReplyTextBytes)));
  }
  text_ += text;
  // Ids and names are bounded one by one and do not add to text_. A length equal to the bound
  // passes; 257 bytes fail.
  for (const ToolCall& call : delta.tool_use) {
    if (call.id.size() > kMaxToolCallIDBytes) {
      return Fail(Error(kErrReplyTooLarge,
                        fmt::format("model reply too large: a tool call id of {} bytes passes "
                                    "the bound of {} bytes; the turn was ended",
                                    call.id.size(), kMaxToolCallIDBytes)));
    }
    if (call.name.size() > kMaxToolCallNameBytes) {
      return Fail(Error(kErrReplyTooLarge,
                        fmt::format("model reply too large: a tool name of {} bytes passes the "
                                    "bound of {} bytes; the turn was ended",
                                    call.name.size(), kMaxToolCallNameBytes)));
    }
  }
  return {};
}

nlohmann::ordered_json ToJSON(const ToolCall& call) {
  return nlohmann::ordered_json{
      {"ID", call.id}, {"Name", call.name}, {"Arguments", call.arguments}, {"Error", call.error}};
}

nlohmann::ordered_json ToJSON(const Delta& delta) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["Content"] = delta.content;
  out["Reasoning"] = delta.reasoning;
  out["ReasoningSignature"] = delta.reasoning_signature;
  out["RedactedThinking"] = delta.redacted_thinking;
  // operator[] creates the key with a null value and push_back turns null into an array, so an
  // empty list stays null.
  nlohmann::ordered_json& tools = out["ToolUse"];
  for (const ToolCall& call : delta.tool_use) tools.push_back(ToJSON(call));
  return out;
}

Status FromJSON(const nlohmann::json& value, ToolCall& out) {
  if (!value.is_object()) return NotAnObject("ToolCall", value);
  KV_RETURN_IF_ERROR(ReadField(value, "ID", out.id));
  KV_RETURN_IF_ERROR(ReadField(value, "Name", out.name));
  KV_RETURN_IF_ERROR(ReadField(value, "Arguments", out.arguments));
  return ReadField(value, "Error", out.error);
}

Status FromJSON(const nlohmann::json& value, Delta& out) {
  if (!value.is_object()) return NotAnObject("Delta", value);
  KV_RETURN_IF_ERROR(ReadField(value, "Content", out.content));
  KV_RETURN_IF_ERROR(ReadField(value, "Reasoning", out.reasoning));
  KV_RETURN_IF_ERROR(ReadField(value, "ReasoningSignature", out.reasoning_signature));
  KV_RETURN_IF_ERROR(ReadField(value, "RedactedThinking", out.redacted_thinking));
  const nlohmann::json* tools = FindKeyFold(value, "ToolUse");
  // A missing key leaves the caller's tool list as it was, whereas an explicit null empties it.
  if (tools == nullptr) return {};
  if (tools->is_null()) {
    out.tool_use.clear();
    return {};
  }
  if (!tools->is_array()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field ToolUse of type list", tools->type_name()));
  }
  // Decoding into a fresh vector leaves out.tool_use untouched when an element fails, though the
  // text fields above may already be set. A null element keeps its place as a default ToolCall.
  std::vector<ToolCall> calls(tools->size());
  for (size_t i = 0; i < tools->size(); ++i) {
    if (!(*tools)[i].is_null()) KV_RETURN_IF_ERROR(FromJSON((*tools)[i], calls[i]));
  }
  out.tool_use = std::move(calls);
  return {};
}

}  // namespace korvanth::core::providers
