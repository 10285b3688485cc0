/*
 * Turns the JSON of one streamed event into a Chunk, and the body of a whole answer into a
 * ChatCompletion. ParseChunk tries three readers, cheapest first: quick matches one fixed layout
 * byte by byte, fast walks simdjson's tree, and ParseChunkReference decodes with nlohmann. The
 * first two give nullopt instead of an error, so the error text of a bad chunk comes from the
 * third. The readers have to agree, so a change in how a field is read belongs in each of them.
 * ParseCompletion uses nlohmann alone and shares ReadUsage with the reference.
 */
#include "core/providers/openai/chunk.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/providers/openai/thinking.h"
#include "util/fastjson/fastjson.h"
#include "util/json.h"
#include "util/numbers.h"

namespace korvanth::core::providers::openai {
namespace {

using nlohmann::json;

// "role", "refusal" and "function_call" are listed although ChunkDelta has no place for them: the
// list keeps them out of extra_fields, where the reasoning readers look.
constexpr std::array<std::string_view, 5> kMappedDeltaKeys = {"content", "role", "refusal",
                                                              "tool_calls", "function_call"};

// A missing key, null and a value of another type all read as "", so callers cannot tell
// {"content":null} from {}.
std::string Text(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Count(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? 0 : util::CountOf(*it);
}

// The replace handler makes dump write U+FFFD for invalid UTF-8; the default handler would throw.
std::string Compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// {"usage":null} gives nullopt, while {"usage":{}} gives a Usage whose counts are all 0.
std::optional<Usage> ReadUsage(const json& object) {
  auto it = object.find("usage");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  Usage usage{.prompt_tokens = Count(*it, "prompt_tokens"),
              .completion_tokens = Count(*it, "completion_tokens"),
              .total_tokens = Count(*it, "total_tokens")};
  if (auto details = it->find("prompt_tokens_details");
      details != it->end() && details->is_object()) {
    usage.cached_tokens = Count(*details, "cached_tokens");
  }
  return usage;
}

ToolCallFragment ReadFragment(const json& piece) {
  ToolCallFragment fragment;
  // Without an integer here the index stays nullopt, which is different from index 0: "index":1.0
  // is a float to nlohmann and counts as absent.
  if (auto index = piece.find("index"); index != piece.end() && index->is_number_integer()) {
    fragment.index = util::Int64Of(*index);
  }
  fragment.id = Text(piece, "id");
  if (auto function = piece.find("function"); function != piece.end() && function->is_object()) {
    fragment.name = Text(*function, "name");
    fragment.arguments = Text(*function, "arguments");
  }
  return fragment;
}

ChunkDelta ReadDelta(const json& delta) {
  ChunkDelta out;
  // A delta that is not an object still yields an empty ChunkDelta, so its choice and
  // finish_reason are kept.
  if (!delta.is_object()) return out;
  RawDelta raw{.raw_json = Compact(delta)};
  out.content = Text(delta, "content");
  if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
    for (const json& piece : *calls) {
      if (piece.is_object()) out.tool_calls.push_back(ReadFragment(piece));
    }
  }
  // Compatible servers' reasoning keys are not in the mapped list, so they land in extra_fields,
  // from which ReadDeltaReasoning can take them together with the raw text.
  for (const auto& [key, value] : delta.items()) {
    bool mapped = false;
    for (std::string_view known : kMappedDeltaKeys) mapped = mapped || key == known;
    if (!mapped) raw.extra_fields[key] = ExtraField{.raw = Compact(value), .null = value.is_null()};
  }
  out.reasoning = ReadDeltaReasoning(raw);
  return out;
}

// The same reads on simdjson's value: the last of repeated keys, as
// nlohmann's parse keeps it; integers as nlohmann's get<int64_t> reads them.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool Find(element object, std::string_view key, element& out) {
  return fastjson::FindLast(object, key, out);
}

// Copied into a string because simdjson keeps its text in buffers that belong to the parser and
// are reused by the next parse.
std::string Text(element object, std::string_view key) {
  return std::string(fastjson::LastText(object, key));
}

// The type is checked first because value_unsafe does no check of its own. simdjson reports UINT64
// only for values above 9223372036854775807, so ordinary indexes take the first branch; doubles
// give nullopt, as in the reference.
std::optional<int64_t> Integer(element value) {
  if (value.type() == element_type::INT64) return value.get_int64().value_unsafe();
  if (value.type() == element_type::UINT64) {
    return util::ExactInt64(value.get_uint64().value_unsafe());
  }
  return std::nullopt;
}

int64_t Count(element object, std::string_view key) {
  element value;
  return Find(object, key, value) ? fastjson::CountOf(value) : 0;
}

// `usage_value`: the chunk's "usage" member.
std::optional<Usage> ReadUsage(element usage_value) {
  if (!usage_value.is_object()) return std::nullopt;
  Usage usage{.prompt_tokens = Count(usage_value, "prompt_tokens"),
              .completion_tokens = Count(usage_value, "completion_tokens"),
              .total_tokens = Count(usage_value, "total_tokens")};
  if (element details; Find(usage_value, "prompt_tokens_details", details) && details.is_object()) {
    usage.cached_tokens = Count(details, "cached_tokens");
  }
  return usage;
}

ToolCallFragment ReadFragment(element piece) {
  ToolCallFragment fragment;
  if (element index; Find(piece, "index", index)) fragment.index = Integer(index);
  fragment.id = Text(piece, "id");
  if (element function; Find(piece, "function", function) && function.is_object()) {
    fragment.name = Text(function, "name");
    fragment.arguments = Text(function, "arguments");
  }
  return fragment;
}

// For a value that has already been found; the type test stands in for the error check that
// value_unsafe skips.
std::string TextOf(element value) {
  if (value.type() != element_type::STRING) return {};
  return std::string(value.get_string().value_unsafe());
}

ChunkDelta ReadDelta(element delta) {
  ChunkDelta out;
  // One pass over the members finds every key the stream reads.
  static constexpr std::array<std::string_view, 6> kKeys = {
      "content",           "tool_calls", "reasoning_details",
      "reasoning_content", "reasoning",  "reasoning_content_signature"};
  // v and has run parallel to kKeys: position 0 is "content", position 5 the signature. Reordering
  // kKeys means renumbering the reads below.
  std::array<element, 6> v;
  std::array<bool, 6> has;
  fastjson::FindLastOfEach(delta, kKeys, v, has);
  if (has[0]) out.content = TextOf(v[0]);
  if (has[1] && v[1].is_array()) {
    // Range-for would keep only a reference into the temporary result of get_array(), which is
    // gone before the first iteration; a named array outlives the loop.
    const simdjson::dom::array pieces = v[1].get_array().value_unsafe();  // not a temporary
    for (element piece : pieces) {
      if (piece.is_object()) out.tool_calls.push_back(ReadFragment(piece));
    }
  }
  DeltaReasoning& reasoning = out.reasoning;
  // The reference parses into nlohmann::json, which sorts object keys, so the details are
  // converted with sorted keys to come out as the same text.
  if (has[2]) reasoning.details = ReasoningDetailsOf(fastjson::ToSortedNlohmann(v[2]));
  if (has[3]) reasoning.content = TextOf(v[3]);
  if (has[4]) reasoning.reasoning = TextOf(v[4]);
  if (has[5]) reasoning.signature = TextOf(v[5]);
  return out;
}

// Nullopt where the reference decoder must answer: whatever simdjson
// refuses, a value that is not an object (an error the reference words) and
// an error reported in the stream.
std::optional<Chunk> ParseChunk(std::string_view data) {
  // One parser per thread lets its buffers be reused from chunk to chunk without a lock. Elements
  // point into it and last until the thread's next Parse, so whatever goes into the Chunk is
  // copied.
  thread_local fastjson::Parser parser;
  Result<element> root = parser.Parse(data);
  if (!root || !root->is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kKeys = {"error", "choices", "usage"};
  std::array<element, 3> v;
  std::array<bool, 3> has;
  fastjson::FindLastOfEach(*root, kKeys, v, has);
  // "error":null is no error and parsing goes on; anything else is left to the reference, which
  // builds the message.
  if (has[0] && !v[0].is_null()) return std::nullopt;
  Chunk chunk;
  if (has[1] && v[1].is_array()) {
    const simdjson::dom::array list = v[1].get_array().value_unsafe();  // not a temporary
    chunk.choices.reserve(list.size());
    for (element choice : list) {
      // Entries that are not objects are dropped, so [1,{"delta":{}}] gives one choice, at
      // position 0. The reserved size is therefore an upper bound.
      if (!choice.is_object()) continue;
      static constexpr std::array<std::string_view, 2> kChoiceKeys = {"delta", "finish_reason"};
      std::array<element, 2> cv;
      std::array<bool, 2> chas;
      fastjson::FindLastOfEach(choice, kChoiceKeys, cv, chas);
      ChunkChoice& c = chunk.choices.emplace_back();
      if (chas[0]) c.delta = ReadDelta(cv[0]);
      if (chas[1]) c.finish_reason = TextOf(cv[1]);
    }
  }
  if (has[2]) chunk.usage = ReadUsage(v[2]);
  return chunk;
}

}  // namespace fast

// The chunks that make up nearly all of a stream, in the layout the API
// and most compatible servers write: fixed members, one choice, and a delta
// of text members only. Anything else (other keys, order or spacing, a
// "\u" escape, tool calls, usage) is left to the general path, which gives
// these texts the same reading.
namespace quick {

// Eats a text from the front. A failed Literal leaves the position alone, so an optional member
// can be tried and passed over; a failed String or TextOrNull may already have eaten the quote,
// and the caller has to give up on the text.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  // Of a constant the compiler can compare inline: the chunk reader tries
  // a dozen of them on every chunk.
  template <std::size_t N>
  bool Literal(const char (&literal)[N]) {
    // N counts the literal's closing NUL, hence the minus one. The size test comes first to keep
    // memcmp inside the input.
    constexpr std::size_t n = N - 1;
    if (in_.size() < n || std::memcmp(in_.data(), literal, n) != 0) return false;
    in_.remove_prefix(n);
    return true;
  }
  // A string after its opening quote has been matched. A key and a value
  // have buffers of their own, each valid until the next of its kind.
  std::optional<std::string_view> StringBody(bool key = false) {
    return fastjson::ReadPlainString(in_, key ? key_scratch_ : value_scratch_);
  }
  // Checks that a string is well formed and drops its value; the reader uses it for "id" and
  // "model", which Chunk does not hold.
  bool String() { return Literal("\"") && StringBody().has_value(); }
  // A JSON integer small enough for every reader.
  bool Integer() {
    // Skips a minus sign, then counts at most 19 digits, enough to see that there are more than
    // 18. Eighteen nines still fit int64_t. "0" and "-0" pass, "01" fails on its leading zero, and
    // "1.5" matches just the "1", so the literal expected next fails at the point.
    size_t n = in_.starts_with('-') ? 1 : 0;
    const size_t start = n;
    while (n < in_.size() && n - start <= 18 && in_[n] >= '0' && in_[n] <= '9') ++n;
    const size_t digits = n - start;
    if (digits == 0 || digits > 18 || (digits > 1 && in_[start] == '0')) return false;
    in_.remove_prefix(n);
    return true;
  }
  // A string, or null read as "".
  std::optional<std::string_view> TextOrNull() {
    // An empty view means null was read; nullopt means the text does not fit the layout.
    if (Literal("null")) return std::string_view();
    if (!Literal("\"")) return std::nullopt;
    return StringBody();
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
  std::string key_scratch_;
  std::string value_scratch_;
};

// Whether `key` is the literal, compared inline.
template <std::size_t N>
bool Is(std::string_view key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// Every mismatch returns nullopt and throws away what was filled in so far; the caller then starts
// over on the full text with the next reader. No literal here admits an "error" member, so such
// chunks never succeed on this path.
std::optional<Chunk> ParseChunk(std::string_view data) {
  Cursor in(data);
  if (!in.Literal(R"({"id":)") || !in.String() ||
      !in.Literal(R"(,"object":"chat.completion.chunk","created":)") || !in.Integer() ||
      !in.Literal(R"(,"model":)") || !in.String()) {
    return std::nullopt;
  }
  // Without the member, Literal fails, nothing is consumed and reading goes on. With it, a value
  // that is neither a string nor null ends the attempt.
  if (in.Literal(R"(,"system_fingerprint":)") && !in.TextOrNull()) return std::nullopt;
  if (!in.Literal(R"(,"choices":[{"index":)") || !in.Integer() || !in.Literal(R"(,"delta":{)")) {
    return std::nullopt;
  }
  Chunk chunk;
  ChunkChoice& choice = chunk.choices.emplace_back();
  DeltaReasoning& reasoning = choice.delta.reasoning;
  // The delta's members: the last of a repeated key counts, as in the
  // general path.
  for (bool first = true; !in.Literal("}"); first = false) {
    // A comma is demanded before every member but the first. After the comma in {"content":"x",} a
    // quote has to follow, so the trailing comma is refused.
    if (!first && !in.Literal(",")) return std::nullopt;
    if (!in.Literal("\"")) return std::nullopt;
    std::optional<std::string_view> key = in.StringBody(/*key=*/true);
    if (!key || !in.Literal(":")) return std::nullopt;
    // The key is compared only after its value has been read, which is why the two need separate
    // buffers.
    std::optional<std::string_view> value = in.TextOrNull();
    if (!value) return std::nullopt;
    // Still null after the switch means a key this path does not know, and the chunk is declined.
    // "role" and "refusal" are known but not stored, so they continue with the next member.
    std::string* target = nullptr;
    switch (key->size()) {  // one comparison a key, of a length known here
      case 4:
        if (!Is(*key, "role")) return std::nullopt;
        continue;
      case 7:
        if (Is(*key, "refusal")) continue;
        target = Is(*key, "content") ? &choice.delta.content : nullptr;
        break;
      case 9:
        target = Is(*key, "reasoning") ? &reasoning.reasoning : nullptr;
        break;
      case 17:
        target = Is(*key, "reasoning_content") ? &reasoning.content : nullptr;
        break;
      case 27:
        target = Is(*key, "reasoning_content_signature") ? &reasoning.signature : nullptr;
        break;
    }
    if (target == nullptr) return std::nullopt;
    // Overwrites, never appends: {"content":"a","content":null} ends as "", since the later null
    // counts.
    target->assign(*value);
  }
  // Nothing to store: the test is made for its side effect of consuming the member when it is
  // there. The same goes for "usage":null below.
  if (in.Literal(R"(,"logprobs":null)")) {
  }
  if (!in.Literal(R"(,"finish_reason":)")) return std::nullopt;
  std::optional<std::string_view> finish = in.TextOrNull();
  if (!finish || !in.Literal("}]")) return std::nullopt;
  if (in.Literal(R"(,"usage":null)")) {
  }
  // Trailing bytes, even a single space, send the text to the next reader.
  if (!in.Literal("}") || !in.AtEnd()) return std::nullopt;
  // finish may point into the cursor's value buffer; it is still valid because no string has been
  // read since.
  choice.finish_reason = *finish;
  return chunk;
}

}  // namespace quick

}  // namespace

Result<Chunk> ParseChunk(std::string_view data) {
  if (std::optional<Chunk> chunk = quick::ParseChunk(data)) return std::move(*chunk);
  if (std::optional<Chunk> chunk = fast::ParseChunk(data)) return std::move(*chunk);
  return ParseChunkReference(data);
}

Result<Chunk> ParseChunkReference(std::string_view data) {
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(data));
  if (!value.is_object()) return Fail("chat completion chunk is not a JSON object");
  // Looked at before the choices, so a chunk that carries both fails and its choices are not
  // delivered.
  if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
    return Fail(fmt::format("received error while streaming: {}", Compact(*error)));
  }
  Chunk chunk;
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    for (const json& choice : *choices) {
      if (!choice.is_object()) continue;
      ChunkChoice c;
      if (auto delta = choice.find("delta"); delta != choice.end()) c.delta = ReadDelta(*delta);
      c.finish_reason = Text(choice, "finish_reason");
      chunk.choices.push_back(std::move(c));
    }
  }
  chunk.usage = ReadUsage(value);
  return chunk;
}

Result<ChatCompletion> ParseCompletion(std::string_view body) {
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(body));
  if (!value.is_object()) return Fail("chat completion is not a JSON object");
  ChatCompletion completion;
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    for (const json& choice : *choices) {
      std::string content;
      if (choice.is_object()) {
        if (auto message = choice.find("message");
            message != choice.end() && message->is_object()) {
          content = Text(*message, "content");
        }
      }
      // Unlike the chunk readers, this keeps a place for every entry: a choice that is no object
      // or has no message adds "", so positions match the server's list.
      completion.choice_contents.push_back(std::move(content));
    }
  }
  completion.usage = ReadUsage(value);
  return completion;
}

}  // namespace korvanth::core::providers::openai
