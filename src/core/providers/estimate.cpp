/*
 * Estimates tokens by handing text to the message type's own counters. History sums FuzzyTokens,
 * while the request overhead wraps the system prompt and each tool's text in a system message and
 * sums EstimatedTokens.
 */
#include "core/providers/estimate.h"

#include <exception>
#include <string>

#include "util/json.h"

namespace korvanth::core::providers {
namespace {

int64_t SystemTextTokens(std::string text) {
  return types::Message{.role = types::kRoleSystem, .content = std::move(text)}.EstimatedTokens();
}

int64_t EstimateToolTokens(const ToolDefine* tool) {
  if (tool == nullptr) return 0;
  std::string parameters;
  try {
    // nlohmann::json keeps object keys sorted, as the estimate expects.
    parameters = EncodeJSON(nlohmann::json(tool->GetParameters()));
  } catch (const std::exception&) {
    // A tool whose parameters cannot be produced or encoded still counts with its name,
    // description and both line breaks.
    parameters.clear();
  }
  return SystemTextTokens(tool->GetName() + "\n" + tool->GetDescription() + "\n" + parameters);
}

}  // namespace

int64_t EstimateHistoryTokens(std::span<const types::Message> messages) {
  int64_t total = 0;
  for (const types::Message& m : messages) total += m.FuzzyTokens();
  return total;
}

int64_t EstimateRequestOverhead(const Request* request) {
  if (request == nullptr) return 0;
  int64_t total = 0;
  // An empty prompt is skipped, so it adds nothing to the total.
  if (std::string system = request->SystemPrompt(); !system.empty()) {
    total += SystemTextTokens(std::move(system));
  }
  for (const ToolDefinePtr& tool : request->ToolDefines()) {
    total += EstimateToolTokens(tool.get());
  }
  return total;
}

}  // namespace korvanth::core::providers
