/*
 * Builds tool results and turns them into JSON. The constructors share OneText for the single
 * content item and then set their flags on top of it.
 */
#include "core/tools/result.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace korvanth::core::tools {

namespace {

ToolResult OneText(std::string text) {
  ToolResult r;
  r.content.push_back(TextContent{.text = std::move(text)});
  return r;
}

}  // namespace

ToolResult NewToolResultText(std::string text) { return OneText(std::move(text)); }

ToolResult NewToolResultError(std::string text) {
  ToolResult r = OneText(std::move(text));
  r.is_error = true;
  return r;
}

ToolResult NewToolResultRetryableError(std::string text, std::string reason) {
  ToolResult r = OneText(std::move(text));
  r.is_error = true;
  r.retryable = true;
  r.retry_reason = std::move(reason);
  return r;
}

nlohmann::ordered_json ToJSON(const ToolResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // This creates "content" as null, and the first push_back makes it an array. The reference must
  // not be used once further keys are added to `out`, because ordered_json keeps its members in a
  // vector that may move them.
  nlohmann::ordered_json& content = out["content"];
  for (const TextContent& item : result.content) {
    content.push_back({{"type", item.type}, {"text", item.text}});
  }
  if (result.is_error) out["is_error"] = true;
  if (result.retryable) out["retryable"] = true;
  if (!result.retry_reason.empty()) out["retry_reason"] = result.retry_reason;
  // Tested for presence, not value, so an exit code of 0 is written.
  if (result.exit_code.has_value()) out["exit_code"] = *result.exit_code;
  if (result.cancelled) out["cancelled"] = true;
  return out;
}

}  // namespace korvanth::core::tools
