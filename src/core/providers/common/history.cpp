#include "core/providers/common/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/text.h"

namespace korvanth::core::providers::common {

namespace {

// Such messages were built by a caller, not stored by a session (which
// always stamps them), so merging them loses nothing.
bool IsPlainAssistantText(const types::Message& m) {
  return m.role == types::kRoleAssistant && !m.image.has_value() && m.images.empty() &&
         m.tool_calls.empty() && !m.tool_result.has_value() && m.reasoning.empty() &&
         m.reasoning_signature.empty() && m.redacted_thinking.empty() && m.metadata.empty() &&
         m.time.IsZero();
}

// A tool result that names no call cannot be sent as one: the APIs reject a
// result without its call, so it is kept as text on the user's side.
void OrphanResultToUserText(types::Message& m) {
  constexpr std::string_view kUnknownCall = "unknown_tool";
  std::string text = TrimSpace(m.tool_result->content);
  m.role = types::kRoleUser;
  m.content = text.empty()
                  ? fmt::format("[historical tool result omitted for tool call: {}]", kUnknownCall)
                  : fmt::format("[historical tool result for tool call {}] {}", kUnknownCall, text);
  m.tool_result.reset();
}

}  // namespace

std::vector<types::Message> RepairToolHistory(std::vector<types::Message> history) {
  if (history.empty()) return history;
  std::vector<types::Message> out;
  out.reserve(history.size());
  for (types::Message& m : history) {
    if (m.role == types::kRoleAgent) m.role = types::kRoleUser;
    if (m.role == types::kRoleTool && m.tool_result.has_value() &&
        TrimSpace(m.tool_result->call_id).empty()) {
      OrphanResultToUserText(m);
    }
    if (!out.empty() && IsPlainAssistantText(out.back()) && IsPlainAssistantText(m)) {
      std::string& last = out.back().content;
      if (!m.content.empty()) last = last.empty() ? m.content : last + "\n" + m.content;
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string ToolCallIDInAlphabet(std::string_view id, bool (*allowed)(char)) {
  if (std::ranges::all_of(id, allowed)) return std::string(id);
  std::string out;
  out.reserve(id.size() + 17);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : id) {
    out += allowed(c) ? c : '_';
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '_';
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 0xf];
  return out;
}

}  // namespace korvanth::core::providers::common
