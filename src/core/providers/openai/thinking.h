// Separating a model's reasoning from its answer in a streamed answer.
//
// Compatible servers deliver reasoning in two ways: inside the answer text
// between thinking tags ("<think>...</think>", "<thinking>...</thinking>"),
// or in delta keys the public API does not define ("reasoning_details",
// "reasoning_content", "reasoning", "reasoning_content_signature"). The tag
// parser splits streamed text as it arrives; the field readers pull the
// reasoning keys out of one chunk delta. All of it is pure text and JSON
// work that never fails: malformed input is ordinary answer text or no
// reasoning at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/delta.h"
#include "core/providers/openai/chunk.h"

namespace korvanth::core::providers::openai {

// Splits answer text into content and reasoning deltas. One parser serves one
// attempt of one streaming call, on that call's thread; it has no lock.
//
// Outside a thinking block at most 9 bytes are held back between pieces (a
// tail that may be the start of "<thinking>"), so answer text reaches the
// user almost at once. Inside a block everything is held until the close
// tag: reasoning is never returned without it. Tags are matched byte for
// byte; a close tag outside a block is plain text.
class ThinkingStreamParser {
 public:
  ThinkingStreamParser() = default;

  // Takes the next piece of text and returns what it completes, in text
  // order; each delta holds either content or reasoning, never both.
  std::vector<Delta> Write(std::string_view text);
  // The same, appending to `out` and taking the text's bytes where they pass
  // through whole (the common case of text with no '<' in it).
  void Write(std::string&& text, std::vector<Delta>& out);
  // The held text as one content delta (nothing when none is held), and the
  // parser is empty again. An unclosed block comes back as content beginning
  // with its open tag.
  std::optional<Delta> Flush();

 private:
  void Append(std::string_view text, std::vector<Delta>& out);

  std::string pending_;
  std::string open_tag_;
  std::string close_tag_;  // not empty exactly while inside a block
};

// The earliest open tag in `text`: its position (npos when there is none)
// and the tag pair. An earlier pair of the table wins a tie.
struct ThinkingTag {
  std::size_t position = std::string_view::npos;
  std::string_view open{};
  std::string_view close{};
};
ThinkingTag FindThinkingTag(std::string_view text);

// The length of the longest tail of `text` that is the start of an open tag
// (0..9).
std::size_t ThinkingTagPrefixSuffixLength(std::string_view text);

// The value of `key` as text: from the delta's extra fields, else from its
// raw JSON; empty for a missing key, null, or a value that is not a string.
std::string DeltaExtraString(std::string_view key, const RawDelta& delta);

// The raw JSON of `key`'s value; nullopt when neither the extra fields nor the
// raw JSON object hold the key (the raw JSON also yields "null").
std::optional<std::string> DeltaRawJSON(std::string_view key, const RawDelta& delta);

// The reasoning texts of "reasoning_details" in any of the shapes servers
// send: a list of {"text","index"} objects (in index order), a list of texts,
// one object with a text, or one text. Empty for anything else.
std::vector<std::string> DeltaReasoningDetails(const RawDelta& delta);

// The same texts from the key's value itself.
std::vector<std::string> ReasoningDetailsOf(const nlohmann::json& value);

// The reasoning keys of a delta held as text, read with the readers above.
DeltaReasoning ReadDeltaReasoning(const RawDelta& delta);

// The deltas the reasoning keys of one chunk delta make, in order: each
// non-empty "reasoning_details" text, or else "reasoning_content" (or failing
// that "reasoning"); then "reasoning_content_signature" as a signature.
std::vector<Delta> ReasoningDeltas(const ChunkDelta& delta);
// The same deltas appended to `out`, their texts moved out of `keys`.
void TakeReasoningDeltas(DeltaReasoning&& keys, std::vector<Delta>& out);

// One element of a "reasoning_details" list; other keys are ignored.
struct ReasoningDetail {
  std::string text{};
  int64_t index = 0;
};
// The texts in index order: sorted stably by index when every index is 0 or
// more and they are out of order; otherwise as received.
std::vector<std::string> ReasoningDetailTexts(std::vector<ReasoningDetail> details);

}  // namespace korvanth::core::providers::openai
