// JSON as the system writes and reads it: the bytes of Go's encoding/json.
//
// Writing: records are nlohmann::ordered_json (fields in their declared
// order), maps are nlohmann::json (keys sorted byte-wise). Digests and
// signatures are computed over EncodeJSON's output, so its bytes are pinned by
// tests and must not change.
//
// Reading: ParseJSON never throws; the ReadField helpers decode a record the
// way Go does: keys match case-insensitively, unknown keys are ignored, `null`
// leaves a scalar field as it was, a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_text.h"

namespace korvanth::util {

struct JsonEncodeOptions {
  // Writes `<`, `>` and `&` inside strings as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // -1: compact, no blanks at all. >= 0: one member or element per line,
  // indented by this many spaces per level, ": " after keys, empty {} and []
  // on one line.
  int indent = -1;
};

// The text of `value`, without a final newline. Strings escape \" \\ \n \r \t
// \b \f, other control bytes as \u001f, U+2028/U+2029 always, and write each
// invalid UTF-8 byte as \ufffd. Integers print as they are; floats print in
// the shortest form that reads back the same, in exponent form (1e+21, 1e-7)
// only below 1e-6 or from 1e21 on; NaN and infinities, which JSON cannot
// hold, print as null. Binary values print as a base64 string. Never throws.
std::string EncodeJSON(const nlohmann::ordered_json& value, const JsonEncodeOptions& options = {});
std::string EncodeJSON(const nlohmann::json& value, const JsonEncodeOptions& options = {});

// The pieces of EncodeJSON for writers that put their records straight into a
// buffer and must give the same bytes. AppendJSONString appends `s` quoted and
// escaped as EncodeJSON writes a string. AppendJSON appends `value` as
// EncodeJSON writes it when it sits `depth` levels deep (the indentation of
// its members and closing bracket).
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// True when `s` is ASCII with nothing to escape, so that AppendJSONString
// writes it as it is between two quotes.
bool IsPlainJSONString(std::string_view s, bool escape_html = true);
void AppendJSON(std::string& out, const nlohmann::ordered_json& value,
                const JsonEncodeOptions& options, int depth);

// Parses one JSON value (surrounding white space allowed, nothing else).
// Invalid UTF-8 inside strings becomes U+FFFD, one per byte. Nesting deeper
// than 10000 levels is refused with "exceeded max depth". Other failures read
// "parse error at line 1, column 5: ...". Never throws.
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

// Go's %v of a float64: shortest round-trip digits, exponent form below 1e-4
// or from 1e6 on ("1e+06", "0.5", "1", "1.5e-07", "+Inf", "-Inf", "NaN").
std::string FormatFloat(double value);

// The member of `object` whose key is `key`, or else the first one (in key
// order) whose key equals it under simple Unicode case folding. Null when
// `object` is not an object or has no such key. Points into `object`.
const nlohmann::json* FindKeyFold(const nlohmann::json& object, std::string_view key);

// Decodes member `key` of `object` (found with FindKeyFold) into `out`.
// A missing key or a scalar `null` leaves `out` as it was; for the list and
// the nested value `null` empties `out` (an empty list, a null value), as Go
// does for slices and interfaces. A value of another type, a fractional or
// out-of-range number for an integer, or a list element that is not a string
// fails with
//   json: cannot unmarshal string into field count of type int
// and leaves `out` as it was. Integers accept floats with an integral value,
// since numbers given to tools arrive as doubles.
Status ReadField(const nlohmann::json& object, std::string_view key, std::string& out);
Status ReadField(const nlohmann::json& object, std::string_view key, bool& out);
Status ReadField(const nlohmann::json& object, std::string_view key, int64_t& out);
Status ReadField(const nlohmann::json& object, std::string_view key, int& out);
Status ReadField(const nlohmann::json& object, std::string_view key, double& out);
Status ReadField(const nlohmann::json& object, std::string_view key, std::vector<std::string>& out);
Status ReadField(const nlohmann::json& object, std::string_view key, nlohmann::json& out);

// The plain text form of a decoded value: strings bare, null as "<nil>",
// lists as "[a b]", objects as "map[k:v]" with their keys in byte order.
// Integers print as integers unless `numbers_as_doubles` (a value decoded
// from JSON into a generic value, where every number is a double, so
// 1000000 prints as "1e+06").
std::string ValueText(const nlohmann::json& value, bool numbers_as_doubles = false);

// Member `key` of `object` (found with FindKeyFold) as a list of records,
// each decoded by the FromJSON of its type (found by argument-dependent
// lookup); a null member empties the list, a null item stays a default
// record.
template <class T>
Status ReadRecordList(const nlohmann::json& object, std::string_view key, std::vector<T>& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field {} of type list", v->type_name(), key));
  }
  std::vector<T> items(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i].is_null()) continue;
    KV_RETURN_IF_ERROR(FromJSON((*v)[i], items[i]));
  }
  out = std::move(items);
  return {};
}

// An integer field of outside JSON, range-checked: the number when it is
// whole and fits int64_t; nothing for any other value, so that 1e20 or 2.5
// is an error to the caller rather than a bare cast.
std::optional<int64_t> Int64Of(const nlohmann::json& value);
// A count that is only shown: a number cut toward zero and held within
// int64_t (1e20 reads as INT64_MAX); anything but a number reads as 0.
int64_t CountOf(const nlohmann::json& value);

// The text a log record carries for a document: compact, no HTML escaping.
template <>
struct JsonText<nlohmann::ordered_json> {
  static std::string Of(const nlohmann::ordered_json& value) {
    return EncodeJSON(value, {.escape_html = false});
  }
};
template <>
struct JsonText<nlohmann::json> {
  static std::string Of(const nlohmann::json& value) {
    return EncodeJSON(value, {.escape_html = false});
  }
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::AppendJSON;
using util::AppendJSONString;
using util::CountOf;
using util::EncodeJSON;
using util::FindKeyFold;
using util::FormatFloat;
using util::Int64Of;
using util::IsPlainJSONString;
using util::JsonEncodeOptions;
using util::ParseJSON;
using util::ParseOrderedJSON;
using util::ReadField;
using util::ReadRecordList;
using util::ValueText;
}  // namespace korvanth
