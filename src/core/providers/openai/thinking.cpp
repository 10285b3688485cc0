/*
 * Turns streamed answer text and the reasoning keys of chunk deltas into ordered content and
 * reasoning deltas. Text goes through Append, which keeps undecided bytes in pending_ and the
 * current block's tags in open_tag_ and close_tag_ between calls; Flush has to follow the last
 * Write, or the held text is lost. Keys take another path: ReadDeltaReasoning looks them up in the
 * extra fields and then in the raw JSON, and TakeReasoningDeltas picks which texts go out. The
 * decoders report a shape mismatch as nullopt, which lets ReasoningDetailsOf try one shape after
 * another.
 */
#include "core/providers/openai/thinking.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::openai {
namespace {

using nlohmann::json;

struct TagPair {
  std::string_view open;
  std::string_view close;
};

// kMaxHeld in ThinkingTagPrefixSuffixLength depends on the longest open tag here; a longer one
// needs a larger bound, or its split prefix would leak out as content.
constexpr std::array<TagPair, 2> kThinkingTags = {{
    {"<think>", "</think>"},
    {"<thinking>", "</thinking>"},
}};

Delta ContentDelta(std::string text) { return Delta{.content = std::move(text)}; }
Delta ReasoningDelta(std::string text) { return Delta{.reasoning = std::move(text)}; }

std::optional<json> ParseObject(std::string_view raw) {
  std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return std::nullopt;
  auto value = ParseJSON(trimmed);
  if (!value.has_value() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Decodes one list element as a detail record, as a record decoder would:
// null is the zero record, anything but an object fails.
std::optional<ReasoningDetail> DecodeDetail(const json& value) {
  ReasoningDetail detail;
  if (value.is_null()) return detail;
  if (!value.is_object()) return std::nullopt;
  if (!ReadField(value, "text", detail.text).has_value()) return std::nullopt;
  if (!ReadField(value, "index", detail.index).has_value()) return std::nullopt;
  return detail;
}

// One element that does not decode rejects the whole list, so a list of texts is left for
// DecodeTextList instead of coming back half read. Null is an empty list, not a mismatch.
std::optional<std::vector<ReasoningDetail>> DecodeDetailList(const json& value) {
  std::vector<ReasoningDetail> details;
  if (value.is_null()) return details;
  if (!value.is_array()) return std::nullopt;
  for (const json& element : value) {
    auto detail = DecodeDetail(element);
    if (!detail) return std::nullopt;
    details.push_back(std::move(*detail));
  }
  return details;
}

std::optional<std::vector<std::string>> DecodeTextList(const json& value) {
  std::vector<std::string> texts;
  if (value.is_null()) return texts;
  if (!value.is_array()) return std::nullopt;
  for (const json& element : value) {
    // A null element keeps its place as an empty text; TakeReasoningDeltas drops it later.
    if (element.is_null()) {
      texts.emplace_back();
    } else if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return texts;
}

}  // namespace

std::vector<Delta> ThinkingStreamParser::Write(std::string_view text) {
  std::vector<Delta> out;
  Append(text, out);
  return out;
}

void ThinkingStreamParser::Write(std::string&& text, std::vector<Delta>& out) {
  // Nothing held and no '<' to start a tag: the text is answer text whole.
  if (pending_.empty() && close_tag_.empty() &&
      std::memchr(text.data(), '<', text.size()) == nullptr) {
    if (!text.empty()) out.push_back(ContentDelta(std::move(text)));
    return;
  }
  Append(text, out);
}

void ThinkingStreamParser::Append(std::string_view text, std::vector<Delta>& out) {
  // Inside a block, the close tag can only end in the new text: the search
  // starts where a tag straddling the old end would begin.
  std::size_t search_from = 0;
  // For example, with 10 bytes held and the 8-byte "</think>", the search starts at byte 3: the 7
  // bytes before the new text are one too few for a whole tag, and everything earlier was searched
  // already.
  if (!close_tag_.empty() && pending_.size() >= close_tag_.size()) {
    search_from = pending_.size() - close_tag_.size() + 1;
  }
  pending_.append(text);
  while (!pending_.empty()) {
    if (!close_tag_.empty()) {
      std::size_t end = pending_.find(close_tag_, search_from);
      if (end == std::string::npos) break;
      // An empty block makes no delta. The text is copied out before the erase below removes it.
      if (end > 0) out.push_back(ReasoningDelta(pending_.substr(0, end)));
      pending_.erase(0, end + close_tag_.size());
      // Both tags are cleared together: a leftover open_tag_ would make Flush return a tag whose
      // block has already closed.
      open_tag_.clear();
      close_tag_.clear();
      continue;
    }
    // The offset belonged to the block that was open on entry; a block opened later in this same
    // text has to be searched from its first byte.
    search_from = 0;
    ThinkingTag tag = FindThinkingTag(pending_);
    if (tag.position != std::string_view::npos) {
      if (tag.position > 0) out.push_back(ContentDelta(pending_.substr(0, tag.position)));
      pending_.erase(0, tag.position + tag.open.size());
      // The tag's views point into the constant table, not into pending_, so they are still valid
      // after the erase.
      open_tag_ = tag.open;
      close_tag_ = tag.close;
      continue;
    }
    // No whole open tag is left here, so only a partial one at the tail can matter. "abc<thinkin"
    // sends "abc" and holds the 8 bytes "<thinkin" for the next piece.
    std::size_t held = ThinkingTagPrefixSuffixLength(pending_);
    if (pending_.size() > held) {
      out.push_back(ContentDelta(pending_.substr(0, pending_.size() - held)));
      pending_.erase(0, pending_.size() - held);
    }
    break;
  }
}

std::optional<Delta> ThinkingStreamParser::Flush() {
  // An open tag with nothing after it still counts as held text: "x<think>" flushes as "<think>".
  if (pending_.empty() && open_tag_.empty()) return std::nullopt;
  std::string text = open_tag_ + pending_;
  pending_.clear();
  open_tag_.clear();
  close_tag_.clear();
  return ContentDelta(std::move(text));
}

ThinkingTag FindThinkingTag(std::string_view text) {
  ThinkingTag best;
  for (const TagPair& pair : kThinkingTags) {
    std::size_t at = text.find(pair.open);
    // The default position is npos, the largest value, so the first match always replaces it. The
    // two open tags differ at their seventh byte and cannot match at the same place.
    if (at != std::string_view::npos && at < best.position) {
      best = ThinkingTag{.position = at, .open = pair.open, .close = pair.close};
    }
  }
  return best;
}

std::size_t ThinkingTagPrefixSuffixLength(std::string_view text) {
  constexpr std::size_t kMaxHeld = 9;  // one less than "<thinking>"
  // Longest first, so the first hit is the answer. Empty text starts k at 0 and skips the loop.
  for (std::size_t k = std::min(text.size(), kMaxHeld); k >= 1; --k) {
    std::string_view tail = text.substr(text.size() - k);
    for (const TagPair& pair : kThinkingTags) {
      if (pair.open.size() >= k && pair.open.substr(0, k) == tail) return k;
    }
  }
  return 0;
}

std::optional<std::string> DeltaRawJSON(std::string_view key, const RawDelta& delta) {
  if (auto it = delta.extra_fields.find(std::string(key));
      it != delta.extra_fields.end() && !it->second.null) {
    return it->second.raw;
  }
  if (auto object = ParseObject(delta.raw_json)) {
    if (auto it = object->find(key); it != object->end()) {
      // Compact output, with invalid UTF-8 replaced; the library's default handler would throw on
      // it.
      return it->dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  return std::nullopt;
}

std::string DeltaExtraString(std::string_view key, const RawDelta& delta) {
  if (auto it = delta.extra_fields.find(std::string(key));
      it != delta.extra_fields.end() && !it->second.null) {
    // An extra field that is not a string does not end the lookup: the raw JSON gets its turn, as
    // it does for a null one.
    if (auto value = ParseJSON(it->second.raw); value.has_value() && value->is_string()) {
      return value->get<std::string>();
    }
  }
  if (auto object = ParseObject(delta.raw_json)) {
    if (auto it = object->find(key); it != object->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "";
}

std::vector<std::string> DeltaReasoningDetails(const RawDelta& delta) {
  std::optional<std::string> raw = DeltaRawJSON("reasoning_details", delta);
  if (!raw) return {};
  auto value = ParseJSON(*raw);
  if (!value.has_value()) return {};
  return ReasoningDetailsOf(*value);
}

// The order of the tries matters. Null and an empty array end at the first as empty lists,
// ["x","y"] fails there and is read by the second, and {"text":"z"} reaches the third. An object
// with an empty text falls through to the empty result.
std::vector<std::string> ReasoningDetailsOf(const json& value) {
  if (auto details = DecodeDetailList(value)) return ReasoningDetailTexts(std::move(*details));
  if (auto texts = DecodeTextList(value)) return std::move(*texts);
  if (auto detail = DecodeDetail(value); detail && !detail->text.empty()) {
    return {std::move(detail->text)};
  }
  if (value.is_string()) return {value.get<std::string>()};
  return {};
}

// Each reader parses raw_json again when the extra fields do not settle its key, so one delta can
// cost up to four parses.
DeltaReasoning ReadDeltaReasoning(const RawDelta& delta) {
  return DeltaReasoning{.details = DeltaReasoningDetails(delta),
                        .content = DeltaExtraString("reasoning_content", delta),
                        .reasoning = DeltaExtraString("reasoning", delta),
                        .signature = DeltaExtraString("reasoning_content_signature", delta)};
}

std::vector<Delta> ReasoningDeltas(const ChunkDelta& delta) {
  std::vector<Delta> out;
  // The keys are copied because the chunk delta is const and TakeReasoningDeltas moves the texts
  // out.
  TakeReasoningDeltas(DeltaReasoning(delta.reasoning), out);
  return out;
}

void TakeReasoningDeltas(DeltaReasoning&& keys, std::vector<Delta>& out) {
  // `out` may already hold content deltas of the same chunk, so growth past this size, not
  // emptiness, tells whether the details gave any text.
  const std::size_t start = out.size();
  for (std::string& text : keys.details) {
    if (!text.empty()) out.push_back(ReasoningDelta(std::move(text)));
  }
  // The plain keys are used only when no detail text went out, so reasoning sent under several
  // keys is not emitted twice. Details that are all empty count as none.
  if (out.size() == start) {
    std::string& reasoning = keys.content.empty() ? keys.reasoning : keys.content;
    if (!reasoning.empty()) out.push_back(ReasoningDelta(std::move(reasoning)));
  }
  if (!keys.signature.empty()) {
    out.push_back(Delta{.reasoning_signature = std::move(keys.signature)});
  }
}

std::vector<std::string> ReasoningDetailTexts(std::vector<ReasoningDetail> details) {
  // A single negative index turns sorting off: indexes 1 and -1 stay as received, while 1 and 0
  // are swapped.
  const bool indexed = std::all_of(details.begin(), details.end(),
                                   [](const ReasoningDetail& d) { return d.index >= 0; });
  const bool ordered = std::is_sorted(
      details.begin(), details.end(),
      [](const ReasoningDetail& a, const ReasoningDetail& b) { return a.index < b.index; });
  if (!details.empty() && indexed && !ordered) {
    // Stability keeps pieces that share an index in arrival order: indexes 1, 0, 0 become the
    // second, the third, then the first.
    std::stable_sort(
        details.begin(), details.end(),
        [](const ReasoningDetail& a, const ReasoningDetail& b) { return a.index < b.index; });
  }
  std::vector<std::string> texts;
  texts.reserve(details.size());
  for (ReasoningDetail& d : details) texts.push_back(std::move(d.text));
  return texts;
}

}  // namespace korvanth::core::providers::openai
