// Whole tool calls from the fragments of a streamed answer.
//
// A server streams each tool call in pieces: the first piece carries the
// call's id and name, later ones only more argument text (some servers
// repeat the id on every piece). Pieces of parallel calls may interleave;
// the piece's index says which call it continues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/providers/openai/chunk.h"

namespace korvanth::core::providers::openai {

// A tool call put together from its fragments.
struct AssembledToolCall {
  std::string id{};
  std::string name{};
  std::string arguments{};  // the fragments' argument text, joined unchanged

  friend bool operator==(const AssembledToolCall&, const AssembledToolCall&) = default;
};

// Collects the fragments of one answer. Used by one streaming thread; no lock.
class ToolCallAssembler {
 public:
  // Adds fragments in arrival order. A fragment continues the call of its
  // index, unless it names an id other than that call's, which starts a new
  // call (servers that number every call 0). A fragment without an index
  // continues the call of its id, or else the latest call.
  void Add(const std::vector<ToolCallFragment>& fragments);
  // The calls in the order they began, and forgets them. Argument text that
  // belongs to no call with an id or a name is dropped.
  std::vector<AssembledToolCall> Take();
  void Reset() { calls_.clear(); }
  bool empty() const { return calls_.empty(); }

 private:
  struct Pending {
    std::optional<int64_t> index;
    AssembledToolCall call;
  };
  Pending* Find(const ToolCallFragment& fragment);

  std::vector<Pending> calls_;
};

}  // namespace korvanth::core::providers::openai
