/*
 * Encodes messages and their parts as JSON, decodes them again and estimates their size in tokens.
 * Decoding has two paths. MessageDecoder first tries the simdjson readers in namespace fast, which
 * give up on anything they are not sure about; the line then goes through nlohmann and the
 * FromJSON functions, whose result and error text are the ones that count. A change to a field
 * therefore has to be made in ToJSON, in FromJSON and in the matching fast Record.
 */
#include "core/types/message.h"

#include <array>
#include <limits>
#include <utility>

#include "util/fastjson/fastjson.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::types {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A base64 image weighs this many characters whatever its size: the APIs
// bill images by pixels, not by the length of their encoding.
constexpr int64_t kBase64ImageChars = 1000;

void PutText(ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

// For an array given as a message the text reads "json: cannot unmarshal array into Message".
std::unexpected<Error> NotAnObject(std::string_view what, const json& value) {
  return Fail(Errorf("json: cannot unmarshal {} into {}", value.type_name(), what));
}

// Decodes an optional record; null removes it, an object fills it in place.
template <class T>
Status ReadOptionalRecord(const json& object, std::string_view key, util::Boxed<T>& out) {
  const json* v = FindKeyFold(object, key);
  // A missing key leaves `out` as it was, unlike an explicit null, which clears it.
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  // Works on a copy of the present record: fields the JSON lacks keep their values, and a failed
  // read leaves `out` unchanged.
  T record = out.value_or(T{});
  KV_RETURN_IF_ERROR(FromJSON(*v, record));
  out = std::move(record);
  return {};
}

}  // namespace

// A tool result wins even when its content is empty; the message's own content is then not
// consulted.
const std::string& Message::GetContent() const {
  return tool_result.has_value() ? tool_result->content : content;
}

std::vector<ImageContent> Message::ImageContents() const {
  std::vector<ImageContent> all;
  all.reserve(images.size() + (image.has_value() ? 1 : 0));
  // The single image goes first, ahead of the list.
  if (image.has_value()) all.push_back(*image);
  all.insert(all.end(), images.begin(), images.end());
  return all;
}

// Adds up the characters of the counted parts and takes half a token for each, rounded down: 7
// characters give 3 tokens. Characters are counted rather than bytes, so a two-byte letter weighs
// the same as an ASCII one.
int64_t Message::EstimatedTokens() const {
  auto chars = [](const std::string& s) { return static_cast<int64_t>(RuneCount(s)); };
  int64_t sum = chars(content) + chars(reasoning);
  // The message-level signature and payload count only when there are no blocks; otherwise those
  // of the blocks take their place.
  if (reasoning_blocks.empty()) {
    sum += chars(reasoning_signature) + chars(redacted_thinking);
  } else {
    // The joined text is `reasoning`; every block's own signature and
    // payload is sent back.
    for (const ReasoningBlock& block : reasoning_blocks) {
      sum += chars(block.signature) + chars(block.data);
    }
  }
  if (image.has_value()) {
    if (image->type == kImageTypeURL) {
      sum += chars(image->url);
    } else if (image->type == kImageTypeBase64) {
      sum += kBase64ImageChars;
    }
  }
  for (const ToolCall& call : tool_calls) {
    sum += chars(call.id) + chars(call.name) + chars(call.arguments);
  }
  if (tool_result.has_value()) sum += chars(tool_result->call_id) + chars(tool_result->content);
  return static_cast<int64_t>(static_cast<double>(sum) * 0.5);
}

// Like the other encoders here, this writes keys in the order of its statements, so moving a line
// changes the encoded text. Empty texts and zero sizes are left out; the type is written even when
// empty.
ordered_json ToJSON(const ImageContent& image) {
  ordered_json out = ordered_json::object();
  out["type"] = image.type;
  PutText(out, "id", image.id);
  PutText(out, "url", image.url);
  PutText(out, "media_type", image.media_type);
  PutText(out, "data", image.data);
  PutText(out, "filename", image.filename);
  if (image.width != 0) out["width"] = image.width;
  if (image.height != 0) out["height"] = image.height;
  return out;
}

ordered_json ToJSON(const ToolCall& call) {
  ordered_json out = ordered_json::object();
  PutText(out, "id", call.id);
  PutText(out, "name", call.name);
  PutText(out, "arguments", call.arguments);
  return out;
}

ordered_json ToJSON(const ReasoningBlock& block) {
  ordered_json out = ordered_json::object();
  out["type"] = block.type;
  PutText(out, "thinking", block.thinking);
  PutText(out, "signature", block.signature);
  PutText(out, "data", block.data);
  return out;
}

ordered_json ToJSON(const ToolResult& result) {
  ordered_json out = ordered_json::object();
  PutText(out, "call_id", result.call_id);
  PutText(out, "content", result.content);
  // False is expressed by leaving the key out.
  if (result.success) out["success"] = true;
  return out;
}

// Role and time are written in every case, the other fields only when they hold something. A
// message with just a role and a content encodes as role, content, time.
ordered_json ToJSON(const Message& message) {
  ordered_json out = ordered_json::object();
  out["role"] = message.role;
  PutText(out, "content", message.content);
  PutText(out, "reasoning", message.reasoning);
  PutText(out, "reasoning_signature", message.reasoning_signature);
  PutText(out, "redacted_thinking", message.redacted_thinking);
  if (!message.reasoning_blocks.empty()) {
    // `list` refers to an element inside `out`. An ordered_json object keeps its members in a
    // vector, so adding another key may move them: finish with the reference before the next key
    // is set.
    ordered_json& list = out["reasoning_blocks"] = ordered_json::array();
    for (const ReasoningBlock& block : message.reasoning_blocks) list.push_back(ToJSON(block));
  }
  if (message.image.has_value()) out["image"] = ToJSON(*message.image);
  if (!message.images.empty()) {
    ordered_json& list = out["images"] = ordered_json::array();
    for (const ImageContent& image : message.images) list.push_back(ToJSON(image));
  }
  if (!message.tool_calls.empty()) {
    ordered_json& list = out["tool_calls"] = ordered_json::array();
    for (const ToolCall& call : message.tool_calls) list.push_back(ToJSON(call));
  }
  if (message.tool_result.has_value()) out["tool_result"] = ToJSON(*message.tool_result);
  if (message.tokens != 0) out["tokens"] = message.tokens;
  out["time"] = message.time.FormatRFC3339Nano();
  return out;
}

ordered_json ToJSON(const Delta& delta) {
  ordered_json out = ordered_json::object();
  PutText(out, "content", delta.content);
  PutText(out, "reasoning", delta.reasoning);
  return out;
}

// Fields are read in turn and the first failure returns at once, leaving the earlier ones written.
// The other FromJSON functions below work the same way.
Status FromJSON(const json& value, ImageContent& out) {
  if (!value.is_object()) return NotAnObject("ImageContent", value);
  KV_RETURN_IF_ERROR(ReadField(value, "type", out.type));
  KV_RETURN_IF_ERROR(ReadField(value, "id", out.id));
  KV_RETURN_IF_ERROR(ReadField(value, "url", out.url));
  KV_RETURN_IF_ERROR(ReadField(value, "media_type", out.media_type));
  KV_RETURN_IF_ERROR(ReadField(value, "data", out.data));
  KV_RETURN_IF_ERROR(ReadField(value, "filename", out.filename));
  KV_RETURN_IF_ERROR(ReadField(value, "width", out.width));
  return ReadField(value, "height", out.height);
}

Status FromJSON(const json& value, ToolCall& out) {
  if (!value.is_object()) return NotAnObject("ToolCall", value);
  KV_RETURN_IF_ERROR(ReadField(value, "id", out.id));
  KV_RETURN_IF_ERROR(ReadField(value, "name", out.name));
  return ReadField(value, "arguments", out.arguments);
}

Status FromJSON(const json& value, ReasoningBlock& out) {
  if (!value.is_object()) return NotAnObject("ReasoningBlock", value);
  KV_RETURN_IF_ERROR(ReadField(value, "type", out.type));
  KV_RETURN_IF_ERROR(ReadField(value, "thinking", out.thinking));
  KV_RETURN_IF_ERROR(ReadField(value, "signature", out.signature));
  return ReadField(value, "data", out.data);
}

Status FromJSON(const json& value, ToolResult& out) {
  if (!value.is_object()) return NotAnObject("ToolResult", value);
  KV_RETURN_IF_ERROR(ReadField(value, "call_id", out.call_id));
  KV_RETURN_IF_ERROR(ReadField(value, "content", out.content));
  return ReadField(value, "success", out.success);
}

// On an error `out` may be partly filled. DecodeMessageReference reads into a local message for
// this reason and passes on only the error.
Status FromJSON(const json& value, Message& out) {
  if (!value.is_object()) return NotAnObject("Message", value);
  KV_RETURN_IF_ERROR(ReadField(value, "role", out.role));
  KV_RETURN_IF_ERROR(ReadField(value, "content", out.content));
  KV_RETURN_IF_ERROR(ReadField(value, "reasoning", out.reasoning));
  KV_RETURN_IF_ERROR(ReadField(value, "reasoning_signature", out.reasoning_signature));
  KV_RETURN_IF_ERROR(ReadField(value, "redacted_thinking", out.redacted_thinking));
  KV_RETURN_IF_ERROR(ReadRecordList(value, "reasoning_blocks", out.reasoning_blocks));
  KV_RETURN_IF_ERROR(ReadOptionalRecord(value, "image", out.image));
  KV_RETURN_IF_ERROR(ReadRecordList(value, "images", out.images));
  KV_RETURN_IF_ERROR(ReadRecordList(value, "tool_calls", out.tool_calls));
  KV_RETURN_IF_ERROR(ReadOptionalRecord(value, "tool_result", out.tool_result));
  KV_RETURN_IF_ERROR(ReadField(value, "tokens", out.tokens));
  return ReadTimeField(value, "time", out.time);
}

Status FromJSON(const json& value, Delta& out) {
  if (!value.is_object()) return NotAnObject("Delta", value);
  KV_RETURN_IF_ERROR(ReadField(value, "content", out.content));
  return ReadField(value, "reasoning", out.reasoning);
}

std::string EncodeMessage(const Message& message) { return EncodeJSON(ToJSON(message)); }

// The history line read from simdjson's value. Every reader returns false
// where nlohmann's decode might differ or fail; the caller then hands the
// line to the reference decoder, which gives the result and the error text.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The members of `object` named by `names`, the last of each repeated key as
// nlohmann keeps it. False for a key that is no name but equals one under
// case folding: the reference may match it.
template <size_t N>
bool Members(element object, const std::array<std::string_view, N>& names,
             std::array<element, N>& values, std::array<bool, N>& found) {
  // Callers check that the value is an object first, because value_unsafe skips the error check.
  // Entries of `values` whose flag stays false are never assigned and must not be read.
  found.fill(false);
  // Held in a variable: a range over the temporary result would dangle.
  const simdjson::dom::object members = object.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair field : members) {
    size_t i = 0;
    while (i < N && names[i] != field.key) ++i;
    if (i < N) {
      // A repeated key overwrites the earlier value: {"id":"a","id":"b"} leaves "b".
      values[i] = field.value;
      found[i] = true;
      continue;
    }
    // "Role" is not an exact name but folds to "role", so the line goes to the reference decoder.
    // A key that matches no name either way is ignored.
    for (std::string_view name : names) {
      if (EqualFold(field.key, name)) return false;
    }
  }
  return true;
}

// Null succeeds and leaves `out` alone, which is why the fast readers expect a freshly made
// target. Any other type that is not a string returns false.
bool Text(element v, std::string& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  if (v.type() != element_type::STRING) return false;
  // The view points into the parser's storage; the assignment copies the bytes, so the text
  // outlives the next parse.
  out = v.get_string().value_unsafe();
  return true;
}

bool Bool(element v, bool& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  if (v.type() != element_type::BOOL) return false;
  out = v.get_bool().value_unsafe();
  return true;
}

template <class Int>
bool Integer(element v, Int& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  // simdjson reports a number written as 3.0 as a double and one above the signed 64-bit range as
  // unsigned; both are left to the reference decoder.
  if (v.type() != element_type::INT64) return false;
  const int64_t i = v.get_int64().value_unsafe();
  // Checked before the cast, which would otherwise change the value: 3000000000 does not fit a
  // 32-bit Int.
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(i);
  return true;
}

// The form the encoder writes, "2006-01-02T15:04:05Z" with up to nine
// fraction digits, computed as Time::ParseRFC3339 computes it; nullopt for
// every other text (days past 28 too), which the general parser then reads.
std::optional<Time> QuickStamp(std::string_view s) {
  // Without a fraction the text has exactly 20 characters; with one it has 22 to 30, for one to
  // nine digits. A length of 21 would leave a point with no digit after it. These checks also keep
  // the fixed indices below within the text.
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z' || (s.size() > 20 && s[19] != '.') ||
      s.size() == 21) {
    return std::nullopt;
  }
  // Reads exactly `n` ASCII digits starting at `at`. Nine digits are the most asked for, and
  // 999999999 still fits an int.
  auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second, nanos = 0;
  if (!digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  // Days up to 28 exist in every month, so no month length or leap year has to be worked out here.
  if (month < 1 || month > 12 || day < 1 || day > 28 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  if (s.size() > 20) {
    // Takes off the 20 characters up to and including the point, and the final Z:
    // "2006-01-02T15:04:05.25Z" has 23 characters, so n is 2.
    const size_t n = s.size() - 21;  // 1..9 fraction digits
    if (!digits(20, n, nanos)) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times,
    // giving 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  return Time::FromCivilUTC(year, month, day, hour, minute, second, nanos);
}

bool TimeStamp(element v, Time& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  if (v.type() != element_type::STRING) return false;
  if (std::optional<Time> quick = QuickStamp(v.get_string().value_unsafe())) {
    out = *quick;
    return true;
  }
  Result<Time> t = Time::ParseRFC3339(v.get_string().value_unsafe());
  // The parse error is dropped here: the reference decoder reads the line again and reports it.
  if (!t) return false;
  out = *t;
  return true;
}

// The numbers in `f` and `has` are positions in kNames, here and in the other Record functions, so
// a new name needs the array sizes and the chain below changed with it. The chain stops at the
// first field that does not fit and may leave `out` partly filled.
bool Record(element v, ImageContent& out) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "type", "id", "url", "media_type", "data", "filename", "width", "height"};
  if (v.type() != element_type::OBJECT) return false;
  std::array<element, 8> f;
  std::array<bool, 8> has;
  if (!Members(v, kNames, f, has)) return false;
  return (!has[0] || Text(f[0], out.type)) && (!has[1] || Text(f[1], out.id)) &&
         (!has[2] || Text(f[2], out.url)) && (!has[3] || Text(f[3], out.media_type)) &&
         (!has[4] || Text(f[4], out.data)) && (!has[5] || Text(f[5], out.filename)) &&
         (!has[6] || Integer(f[6], out.width)) && (!has[7] || Integer(f[7], out.height));
}

bool Record(element v, ToolCall& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"id", "name", "arguments"};
  if (v.type() != element_type::OBJECT) return false;
  std::array<element, 3> f;
  std::array<bool, 3> has;
  if (!Members(v, kNames, f, has)) return false;
  return (!has[0] || Text(f[0], out.id)) && (!has[1] || Text(f[1], out.name)) &&
         (!has[2] || Text(f[2], out.arguments));
}

bool Record(element v, ReasoningBlock& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"type", "thinking", "signature",
                                                             "data"};
  if (v.type() != element_type::OBJECT) return false;
  std::array<element, 4> f;
  std::array<bool, 4> has;
  if (!Members(v, kNames, f, has)) return false;
  return (!has[0] || Text(f[0], out.type)) && (!has[1] || Text(f[1], out.thinking)) &&
         (!has[2] || Text(f[2], out.signature)) && (!has[3] || Text(f[3], out.data));
}

bool Record(element v, ToolResult& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"call_id", "content", "success"};
  if (v.type() != element_type::OBJECT) return false;
  std::array<element, 3> f;
  std::array<bool, 3> has;
  if (!Members(v, kNames, f, has)) return false;
  return (!has[0] || Text(f[0], out.call_id)) && (!has[1] || Text(f[1], out.content)) &&
         (!has[2] || Bool(f[2], out.success));
}

// The Record overloads for the item types must be declared above this template. Argument-dependent
// lookup searches the namespaces of the argument types, not `fast`, so an overload added further
// down would not be found.
template <class T>
bool RecordList(element v, std::vector<T>& out) {
  if (v.type() == element_type::NULL_VALUE) return true;  // a fresh list stays empty
  if (v.type() != element_type::ARRAY) return false;
  simdjson::dom::array items = v.get_array().value_unsafe();
  // Sized up front so that each item is decoded in place at its own index.
  out.resize(items.size());
  size_t i = 0;
  for (element item : items) {
    // A null item keeps the default record already in its slot, so the positions of the others do
    // not shift.
    if (item.type() != element_type::NULL_VALUE && !Record(item, out[i])) return false;
    ++i;
  }
  return true;
}

template <class T>
bool OptionalRecord(element v, util::Boxed<T>& out) {
  if (v.type() == element_type::NULL_VALUE) return true;  // a fresh record stays absent
  // Starts from a blank record, and `out` is set only once the whole record has been read.
  T record;
  if (!Record(v, record)) return false;
  out = std::move(record);
  return true;
}

// Reads a whole history line. Members are matched by name, so their order in the line does not
// matter, nor does kNames have to follow the encoder's order: "reasoning_blocks" is last here but
// sits in the middle of the output.
bool Record(element v, Message& out) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "role",  "content",         "reasoning",  "reasoning_signature", "redacted_thinking",
      "image", "images",          "tool_calls", "tool_result",         "tokens",
      "time",  "reasoning_blocks"};
  if (v.type() != element_type::OBJECT) return false;
  std::array<element, 12> f;
  std::array<bool, 12> has;
  if (!Members(v, kNames, f, has)) return false;
  return (!has[0] || Text(f[0], out.role)) && (!has[1] || Text(f[1], out.content)) &&
         (!has[2] || Text(f[2], out.reasoning)) &&
         (!has[3] || Text(f[3], out.reasoning_signature)) &&
         (!has[4] || Text(f[4], out.redacted_thinking)) &&
         (!has[5] || OptionalRecord(f[5], out.image)) &&
         (!has[6] || RecordList(f[6], out.images)) &&
         (!has[7] || RecordList(f[7], out.tool_calls)) &&
         (!has[8] || OptionalRecord(f[8], out.tool_result)) &&
         (!has[9] || Integer(f[9], out.tokens)) && (!has[10] || TimeStamp(f[10], out.time)) &&
         (!has[11] || RecordList(f[11], out.reasoning_blocks));
}

}  // namespace fast

// The parser lives as long as the decoder and serves all its Decode calls, so one decoder must not
// be used from two threads at once.
MessageDecoder::MessageDecoder() : parser_(std::make_unique<fastjson::Parser>()) {}
// Defined here because unique_ptr needs the complete Parser type to delete it, and this file
// includes its header.
MessageDecoder::~MessageDecoder() = default;

Result<Message> MessageDecoder::Decode(std::string_view line) {
  Message message;
  KV_RETURN_IF_ERROR(Decode(line, message));
  return message;
}

Status MessageDecoder::Decode(std::string_view line, Message& out) {
  return Decode(line, std::string_view(), out);
}

// `file` matters only to the fast parse; the reference decoder gets the line alone. Pass a fresh
// `out`, since the fast path does not clear it before filling it.
Status MessageDecoder::Decode(std::string_view line, std::string_view file, Message& out) {
  if (Result<simdjson::dom::element> root = parser_->ParseWithin(line, file)) {
    // The element refers to the parser's storage, so everything needed is copied into `out` here,
    // before the parser is used again.
    if (fast::Record(*root, out)) return {};
    // Record may have set some fields before it gave up; they must not remain if the reference
    // decoder fails too.
    out = Message{};
  }
  Result<Message> message = DecodeMessageReference(line);
  if (!message) return Fail(message.error());
  out = std::move(*message);
  return {};
}

// Builds a decoder, and with it a parser, for this one call. To read many lines, keep a
// MessageDecoder instead.
Result<Message> DecodeMessage(std::string_view line) { return MessageDecoder().Decode(line); }

// Decodes with nlohmann alone. MessageDecoder falls back on this, so it must not call the decoder
// in turn.
Result<Message> DecodeMessageReference(std::string_view line) {
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(line));
  Message message;
  KV_RETURN_IF_ERROR(FromJSON(value, message));
  return message;
}

Status ReadTimeField(const json& object, std::string_view key, Time& out) {
  const json* v = FindKeyFold(object, key);
  // Missing and null are treated alike: `out` keeps its value and the read succeeds.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field {} of type time", v->type_name(), key));
  }
  KV_ASSIGN_OR_RETURN(out, Time::ParseRFC3339(v->get_ref<const std::string&>()));
  return {};
}

Status ReadTextMapField(const json& object, std::string_view key,
                        std::map<std::string, std::string>& out) {
  const json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  // Null empties the map, whereas a missing key leaves it untouched.
  if (v->is_null()) {
    out.clear();
    return {};
  }
  // For {"data":{"n":1}} this reports the type of the inner value: "json: cannot unmarshal number
  // into field data of type map[string]string".
  auto type_error = [&](const json& bad) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type map[string]string",
                       bad.type_name(), key));
  };
  if (!v->is_object()) return type_error(*v);
  // Filled apart from `out`, so a bad value halfway through leaves the caller's map as it was.
  std::map<std::string, std::string> map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // Indexing alone inserts the key with an empty text, so {"a":null} yields "a" mapped to "".
      map[it.key()];
    } else if (it->is_string()) {
      map[it.key()] = it->get<std::string>();
    } else {
      return type_error(*it);
    }
  }
  out = std::move(map);
  return {};
}

}  // namespace korvanth::core::types
