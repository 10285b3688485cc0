/*
 * Turns the JSON text of each stream event into deltas for the sink, token counts and the state in
 * which the answer ended. HandleEvent tries an exact match of the commonest events, then simdjson,
 * then nlohmann; the handlers are templates over a view of the value, so one logic serves them.
 * Text and thinking go to the sink at once, while a signature, a redacted payload and a tool call
 * gather in members that FlushPending sends and clears at the block's stop. Another attempt needs
 * ResetForRetry first, since counts and open blocks carry over from event to event.
 */
#include "core/providers/anthropics/stream.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/providers/common/arguments.h"
#include "core/providers/common/predict.h"
#include "util/fastjson/fastjson.h"
#include "util/json.h"
#include "util/numbers.h"
#include "util/text.h"

namespace korvanth::core::providers::anthropics {
namespace {

using nlohmann::json;
using simdjson::dom::element;
using simdjson::dom::element_type;

// A value of nlohmann's parse; a missing member reads as null.
class SlowView {
 public:
  // Keeps only a pointer, so the parsed value must outlive the view and the texts read from it.
  explicit SlowView(const json& value) : value_(&value) {}

  SlowView Member(std::string_view key) const {
    // Static because the returned view keeps a pointer to it. Reading a member of a missing object
    // gives null again, so lookups can be chained without checks.
    static const json kNull;
    if (!value_->is_object()) return SlowView(kNull);
    auto it = value_->find(key);
    return SlowView(it == value_->end() ? kNull : *it);
  }
  std::string_view Text(std::string_view key) const {
    const json& value = *Member(key).value_;
    // A value that is not a string reads as empty, the same as a missing one. get_ref avoids a
    // copy, so the view points into the parsed value.
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                             : std::string_view();
  }
  int64_t Count(std::string_view key) const { return util::CountOf(*Member(key).value_); }
  bool IsNull() const { return value_->is_null(); }
  std::string Encoded() const { return EncodeJSON(*value_); }

 private:
  const json* value_;
};

// The same reads on simdjson's value. Where a key repeats, the last member
// counts, as in nlohmann's parse; integers read as nlohmann's get<int64_t>.
class FastView {
 public:
  // The absent value. Its element is default-constructed and must not be read, so the readers test
  // present_ first.
  FastView() = default;
  explicit FastView(element value) : value_(value), present_(true) {}

  FastView Member(std::string_view key) const {
    element found;
    if (!present_ || !fastjson::FindLast(value_, key, found)) return FastView();
    return FastView(found);
  }
  std::string_view Text(std::string_view key) const {
    return present_ ? fastjson::LastText(value_, key) : std::string_view();
  }
  int64_t Count(std::string_view key) const {
    const FastView value = Member(key);
    return value.present_ ? fastjson::CountOf(value.value_) : 0;
  }
  bool IsNull() const { return !present_ || value_.type() == element_type::NULL_VALUE; }
  // Has no check for an absent value, so callers must ask IsNull first. nlohmann's json keeps its
  // keys sorted; sorting here gives the same text as the other view.
  std::string Encoded() const { return EncodeJSON(fastjson::ToSortedNlohmann(value_)); }

 private:
  element value_;
  bool present_ = false;
};

// The events that make up nearly all of a stream, in the exact bytes the
// API writes them: a block's stop, and a block delta whose one string
// needs no decoding beyond one-letter escapes. Anything else (other keys or
// spacing, a "\u" escape, an odd index) is read by the general path, which
// gives these texts the same reading.
class QuickDelta {
 public:
  // kNone is not an error: it sends the event on to the full parsers.
  enum class Kind { kNone, kStop, kDelta };

  // Matches `data`; `scratch` holds the value when it had escapes.
  static QuickDelta Match(std::string_view data, std::string& scratch) {
    static constexpr std::string_view kStopHead = R"({"type":"content_block_stop","index":)";
    static constexpr std::string_view kDeltaHead = R"({"type":"content_block_delta","index":)";
    // Each delta type with the one member that carries its value; HandleBlockDelta asks for the
    // same names.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"text_delta", "text"},
        {"thinking_delta", "thinking"},
        {"input_json_delta", "partial_json"},
        {"signature_delta", "signature"}};
    // For {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}} the
    // head, the index 0 and the opening of the delta are consumed in turn, then text_delta and its
    // field name. The string reader takes Hi and must leave exactly the two closing braces.
    std::string_view in = data;
    if (Consume(in, kStopHead)) {
      if (SkipIndex(in) && in == "}") return QuickDelta(Kind::kStop);
      return QuickDelta(Kind::kNone);
    }
    if (!Consume(in, kDeltaHead) || !SkipIndex(in) || !Consume(in, R"(,"delta":{"type":")")) {
      return QuickDelta(Kind::kNone);
    }
    for (const auto& [type, field] : kTypes) {
      // A fresh copy for each type, so a failed try does not eat input the next one needs.
      std::string_view rest = in;
      if (!Consume(rest, type) || !Consume(rest, R"(",")") || !Consume(rest, field) ||
          !Consume(rest, R"(":")")) {
        continue;
      }
      std::optional<std::string_view> value = fastjson::ReadPlainString(rest, scratch);
      // Anything but the two braces after the string, such as a further member, makes the quick
      // reading incomplete, so the whole event goes to a parser.
      if (!value || rest != "}}") return QuickDelta(Kind::kNone);
      QuickDelta delta(Kind::kDelta);
      delta.type_ = type;
      delta.field_ = field;
      // Points into the event data or into scratch, so the delta must be used before either
      // changes.
      delta.value_ = *value;
      return delta;
    }
    return QuickDelta(Kind::kNone);
  }

  Kind kind() const { return kind_; }
  // The delta object's reads, as the other views give them.
  std::string_view Text(std::string_view key) const {
    if (key == "type") return type_;
    // The value answers only to the field of its own type; other keys read as empty, like a
    // missing member in the other views.
    return key == field_ ? value_ : std::string_view();
  }

 private:
  explicit QuickDelta(Kind kind) : kind_(kind) {}

  static bool Consume(std::string_view& in, std::string_view literal) {
    // On a mismatch the input is left untouched.
    if (!in.starts_with(literal)) return false;
    in.remove_prefix(literal.size());
    return true;
  }
  // A block index as the API writes it: a JSON integer small enough for
  // every reader.
  static bool SkipIndex(std::string_view& in) {
    size_t n = 0;
    while (n < in.size() && n <= 18 && in[n] >= '0' && in[n] <= '9') ++n;
    // Eighteen digits always fit in 64 bits. The loop may count a nineteenth, just to tell that
    // the number is too long. 0 and 12 pass; 012 does not, since JSON allows no leading zero.
    if (n == 0 || n > 18 || (n > 1 && in[0] == '0')) return false;
    in.remove_prefix(n);
    return true;
  }

  Kind kind_;
  std::string_view type_, field_, value_;
};

// Counts a server sends are summed; one at the edge of the range must not
// overflow the sum.
using util::SaturatingAdd;

}  // namespace

std::string TruncateArgs(std::string_view raw) {
  constexpr std::size_t kMaxBytes = 80;
  // Exactly 80 bytes come back whole; from 81 on the text is cut and the dots are added on top of
  // the limit.
  if (raw.size() <= kMaxBytes) return std::string(raw);
  return std::string(TruncateBytesUTF8(raw, kMaxBytes)) + "...";
}

StreamDecoder::StreamDecoder(std::shared_ptr<util::logging::Logger> logger)
    : logger_(std::move(logger)), parser_(std::make_unique<fastjson::Parser>()) {}

// Defined here because the header only declares the parser class, and unique_ptr needs the
// complete type to delete it.
StreamDecoder::~StreamDecoder() = default;

template <class View>
void StreamDecoder::SetPromptCounts(const View& usage) {
  // The API reports cached tokens apart from input_tokens, so the prompt is the sum of all three.
  // With 10 input, 100 read and 20 created, the prompt count is 130, of which 100 are cached.
  const int64_t cache_read = usage.Count("cache_read_input_tokens");
  const int64_t cache_creation = usage.Count("cache_creation_input_tokens");
  tokens_.prompt_tokens =
      SaturatingAdd(SaturatingAdd(usage.Count("input_tokens"), cache_read), cache_creation);
  tokens_.cached_prompt_tokens = cache_read;
  tokens_.cache_creation_tokens = cache_creation;
}

Status StreamDecoder::HandleEvent(std::string_view data, const DeltaSink& sink) {
  // simdjson refuses every text it would read unlike nlohmann; those, and
  // only those, take the slow path, whose error texts are the ones reported.
  if (!reference_only_) {
    // A quick delta may borrow scratch_, which the next match overwrites; it is handled completely
    // before this call returns.
    const QuickDelta quick = QuickDelta::Match(data, scratch_);
    if (quick.kind() == QuickDelta::Kind::kDelta) return HandleBlockDelta(quick, sink);
    if (quick.kind() == QuickDelta::Kind::kStop) {
      if (!FlushPending(sink)) return Fail(Error(kDeliveryFailed));
      return {};
    }
    // The element refers to memory of the parser, which the next parse reuses, so nothing may keep
    // a view beyond this event. A refusal here is not reported; the text gets a second reading
    // below.
    if (Result<element> root = parser_->Parse(data)) return Handle(FastView(*root), data, sink);
  }
  Result<json> parsed = ParseJSON(data);
  if (!parsed) return Fail(Error::Wrap("anthropic: decode event", parsed.error()));
  return Handle(SlowView(*parsed), data, sink);
}

template <class View>
Status StreamDecoder::Handle(const View& event, std::string_view data, const DeltaSink& sink) {
  // A missing type reads as empty and matches no branch, so such an event is ignored like an
  // unknown one.
  std::string_view type = event.Text("type");
  if (type == "content_block_delta") return HandleBlockDelta(event.Member("delta"), sink);
  if (type == "content_block_stop") {
    if (!FlushPending(sink)) return Fail(Error(kDeliveryFailed));
    return {};
  }
  if (type == "content_block_start") return HandleBlockStart(event.Member("content_block"), sink);
  if (type == "message_stop") {
    // A tool call whose block never stopped may lack the end of its
    // arguments: it must not run.
    if (!incomplete_tool_.id.empty()) {
      return Fail(Error("anthropic: the answer ended inside the unfinished tool call " +
                        incomplete_tool_.name));
    }
    finished_ = true;
  } else if (type == "message_start") {
    SetPromptCounts(event.Member("message").Member("usage"));
  } else if (type == "message_delta") {
    const View usage = event.Member("usage");
    // Added, not assigned: several message_delta events in one answer sum up.
    tokens_.completion_tokens =
        SaturatingAdd(tokens_.completion_tokens, usage.Count("output_tokens"));
    // Only fills a gap. If message_start gave a prompt count of 130 it stays; if it gave none, the
    // usage sent here is taken.
    if (tokens_.prompt_tokens == 0) SetPromptCounts(usage);
    const std::string_view stop = event.Member("delta").Text("stop_reason");
    if (stop == "max_tokens" || stop == "model_context_window_exceeded") {
      cut_ = AnswerCut{.kind = AnswerCut::Kind::kOutputLimit, .reason = std::string(stop)};
    } else if (stop == "refusal") {
      cut_ = AnswerCut{.kind = AnswerCut::Kind::kRefused, .reason = std::string(stop)};
    } else if (!stop.empty()) {
      // An ordinary stop reason clears an earlier cut, while an event without a reason leaves it
      // as it is.
      cut_ = AnswerCut{};
    }
  } else if (type == "error") {
    return Fail(Error("received error while streaming: " + std::string(data)));
  }
  return {};
}

template <class View>
Status StreamDecoder::HandleBlockStart(const View& block, const DeltaSink& sink) {
  std::string_view type = block.Text("type");
  // A block may come whole in its start (a gateway that re-streams an
  // answer sends it so, with no deltas): its text counts as a delta's.
  if (type == "text") {
    if (std::string_view text = block.Text("text"); !text.empty()) {
      Delta piece{.content = std::string(text)};
      // The bound is checked before the text is stored or sent, so a piece over the limit reaches
      // neither.
      KV_RETURN_IF_ERROR(bounds_.Take(piece));
      accumulated_content_ += piece.content;
      if (!Emit(sink, std::move(piece))) return Fail(Error(kDeliveryFailed));
    }
  } else if (type == "thinking") {
    current_thinking_ = true;
    // Assigned, so nothing of an earlier block remains; signature deltas then append to it.
    current_signature_ = block.Text("signature");
    if (std::string_view thinking = block.Text("thinking"); !thinking.empty()) {
      Delta piece{.reasoning = std::string(thinking)};
      KV_RETURN_IF_ERROR(bounds_.Take(piece));
      if (!Emit(sink, std::move(piece))) return Fail(Error(kDeliveryFailed));
    }
  } else if (type == "redacted_thinking") {
    current_thinking_ = false;
    current_signature_.clear();
    current_redacted_ = block.Text("data");
  } else if (std::string_view id = block.Text("id"); !id.empty()) {
    // A temporary delta charges the id and name to the reply's bound before the call is opened.
    KV_RETURN_IF_ERROR(bounds_.Take(Delta{
        .tool_use = {ToolCall{.id = std::string(id), .name = std::string(block.Text("name"))}}}));
    incomplete_tool_.id = id;
    incomplete_tool_.name = block.Text("name");
    const View input = block.Member("input");
    // A null or missing input gives "", while an empty object gives "{}". FlushToolUse relies on
    // this difference.
    incomplete_tool_.input = input.IsNull() ? std::string() : input.Encoded();
  }
  return {};
}

template <class View>
Status StreamDecoder::HandleBlockDelta(const View& delta, const DeltaSink& sink) {
  std::string_view type = delta.Text("type");
  bool delivered = true;
  if (type == "text_delta") {
    Delta piece{.content = std::string(delta.Text("text"))};
    // The reply's bound ends the stream here, before it is read further.
    KV_RETURN_IF_ERROR(bounds_.Take(piece));
    // Must come before the move below, which leaves the piece without its text.
    accumulated_content_ += piece.content;
    delivered = Emit(sink, std::move(piece));
  } else if (type == "thinking_delta") {
    Delta piece{.reasoning = std::string(delta.Text("thinking"))};
    KV_RETURN_IF_ERROR(bounds_.Take(piece));
    delivered = Emit(sink, std::move(piece));
  } else if (type == "signature_delta") {
    // A signature outside an open thinking block is dropped.
    if (current_thinking_) current_signature_ += delta.Text("signature");
  } else if (type == "input_json_delta") {
    // Fragments are only joined here. One alone is rarely valid JSON, so they are checked when the
    // block stops.
    incomplete_tool_.arguments += delta.Text("partial_json");
  }
  if (!delivered) return Fail(Error(kDeliveryFailed));
  return {};
}

bool StreamDecoder::Emit(const DeltaSink& sink, Delta delta) {
  // Set before the sink is asked, so a refused delta counts as emitted too.
  emitted_ = true;
  return sink(std::move(delta));
}

bool StreamDecoder::FlushPending(const DeltaSink& sink) {
  bool delivered = true;
  if (current_thinking_ && !current_signature_.empty()) {
    delivered = Emit(sink, Delta{.reasoning_signature = std::move(current_signature_)});
  }
  if (!current_redacted_.empty()) {
    // Emit stands left of && so that the payload is offered even if the signature was refused; the
    // refusal is still returned. The tool call below follows the same rule.
    delivered = Emit(sink, Delta{.redacted_thinking = std::move(current_redacted_)}) && delivered;
  }
  current_thinking_ = false;
  // The strings may have been moved from, which leaves their content unspecified, so they are
  // cleared for the next block.
  current_signature_.clear();
  current_redacted_.clear();
  return FlushToolUse(sink) && delivered;
}

bool StreamDecoder::FlushToolUse(const DeltaSink& sink) {
  // No open call is a success: false is reserved for a refused delta.
  if (incomplete_tool_.id.empty()) return true;
  IncompleteTool tool = std::move(incomplete_tool_);
  // Forgotten before it is sent, so a second flush cannot send the same call again.
  incomplete_tool_ = {};
  // Deltas win over the block's input. With no deltas and an input of {"a":1}, the call gets
  // {"a":1}; blank deltas count as none.
  if (TrimSpace(tool.arguments).empty() && !tool.input.empty()) tool.arguments = tool.input;
  common::NormalizedArguments normalized =
      common::NormalizeToolUseArguments(tool.arguments, tool.name);
  // Replaced arguments do not stop the call: it is still sent, with the normalizer's message in
  // its error field. The log gets only a shortened copy of the raw text.
  if (!normalized.valid && logger_ != nullptr) {
    logger_->Warnw("non-object tool_use arguments emitted; replacing with empty object", "tool",
                   tool.name, "raw", TruncateArgs(tool.arguments));
  }
  ToolCall call{.id = std::move(tool.id),
                .name = std::move(tool.name),
                .arguments = std::move(normalized.arguments),
                .error = std::move(normalized.message)};
  return Emit(sink, Delta{.tool_use = {std::move(call)}});
}

// The logger, the parser and the choice of reference decoding stay, as they belong to the decoder
// and not to one attempt.
void StreamDecoder::ResetForRetry() {
  tokens_ = {};
  incomplete_tool_ = {};
  accumulated_content_.clear();
  // A fresh bound, so what the failed attempt used up does not count against the next one.
  bounds_ = ReplyBounds();
  current_thinking_ = false;
  current_signature_.clear();
  current_redacted_.clear();
  emitted_ = false;
  finished_ = false;
  cut_ = {};
}

// Call it once the stream has ended, when the counts and the answer text are complete. Thinking is
// not part of that text, and the two cache counts stay as reported.
void StreamDecoder::ApplyTokenFallback(const std::vector<types::Message>& messages,
                                       int64_t request_overhead) {
  common::TokenCounts counts =
      common::ApplyTokenFallback(tokens_.prompt_tokens, tokens_.completion_tokens,
                                 accumulated_content_, messages, request_overhead);
  tokens_.prompt_tokens = counts.prompt_tokens;
  tokens_.completion_tokens = counts.completion_tokens;
  tokens_.total_tokens = counts.total_tokens;
}

}  // namespace korvanth::core::providers::anthropics
