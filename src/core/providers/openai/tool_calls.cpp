/*
 * Joins streamed tool-call pieces into whole calls. For each piece, Add asks Find for the pending
 * call it continues and opens a new one when there is none; Take hands over the results and
 * empties the list for the next answer.
 */
#include "core/providers/openai/tool_calls.h"

#include <utility>

namespace korvanth::core::providers::openai {

ToolCallAssembler::Pending* ToolCallAssembler::Find(const ToolCallFragment& fragment) {
  auto continues = [&](const Pending& p) {
    // An empty id on either side counts as agreement, so a call's id may arrive after its first
    // piece.
    return fragment.id.empty() || p.call.id.empty() || fragment.id == p.call.id;
  };
  // The latest call wins: a server that numbers every call 0 reuses indexes.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (fragment.index.has_value()) {
      if (it->index == fragment.index) return continues(*it) ? &*it : nullptr;
    } else if (!fragment.id.empty()) {
      if (it->call.id == fragment.id) return &*it;
    } else {
      return &*it;
    }
  }
  return nullptr;
}

void ToolCallAssembler::Add(const std::vector<ToolCallFragment>& fragments) {
  for (const ToolCallFragment& fragment : fragments) {
    Pending* pending = Find(fragment);
    if (pending == nullptr) {
      calls_.push_back(Pending{.index = fragment.index, .call = {}});
      // Taken after push_back, which may move the elements and invalidate earlier pointers.
      pending = &calls_.back();
    }
    AssembledToolCall& call = pending->call;
    // The first non-empty id and name stay, so repeats change nothing, while argument text
    // accumulates.
    if (call.id.empty()) call.id = fragment.id;
    if (call.name.empty()) call.name = fragment.name;
    call.arguments += fragment.arguments;
  }
}

std::vector<AssembledToolCall> ToolCallAssembler::Take() {
  std::vector<AssembledToolCall> out;
  for (Pending& p : calls_) {
    if (!p.call.id.empty() || !p.call.name.empty()) out.push_back(std::move(p.call));
  }
  calls_.clear();
  return out;
}

}  // namespace korvanth::core::providers::openai
