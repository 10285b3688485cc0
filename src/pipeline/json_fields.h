// Small pieces shared by the run record's JSON writers and readers: members
// left out when empty, time stamps in the record's form, and lists and maps
// of nested records. Internal to the pipeline library.
//
// Writing: each record lists its members once, in a function template over a
// field sink. DomFields collects them into an nlohmann document (what the
// ToJSON functions return); TextFields writes them straight into a buffer in
// the bytes EncodeJSON would give for that document, which is how state.json
// is saved.
//
// Reading: the nlohmann readers (ReadField and the FromJSON functions) are
// the reference and give every error text. The fast readers in `fast` read a
// simdjson document straight into the records and answer false wherever the
// reference might decide differently or fail; the caller then decodes the
// text with the reference instead.
#pragma once

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace korvanth::pipeline {

// RFC 3339 with as many fraction digits as needed and the time's own offset.
inline std::string FormatJSONTime(const Time& t) { return t.FormatRFC3339Nano(); }

// FormatJSONTime's text of the zero time in UTC, which most batch-job
// records hold in their cancellation and query stamps.
inline constexpr std::string_view kZeroJSONTime = "0001-01-01T00:00:00Z";
inline bool IsZeroUTC(const Time& t) { return t.IsZero() && t.OffsetSeconds() == 0; }

// Members gathered into an ordered_json object, in the order they come.
class DomFields {
 public:
  explicit DomFields(nlohmann::ordered_json& out) : out_(out) {}

  void Text(std::string_view key, std::string_view value) { At(key) = std::string(value); }
  void Int(std::string_view key, int64_t value) { At(key) = value; }
  void Bool(std::string_view key, bool value) { At(key) = value; }
  void Stamp(std::string_view key, const Time& t) { At(key) = FormatJSONTime(t); }
  void List(std::string_view key, const std::vector<std::string>& value) { At(key) = value; }
  void Value(std::string_view key, const nlohmann::ordered_json& value) { At(key) = value; }
  // A nested object whose members `fill` gives.
  template <class Fill>
  void Object(std::string_view key, Fill&& fill) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    DomFields inner(object);
    fill(inner);
    At(key) = std::move(object);
  }
  // A list of objects, `fill(fields, item)` giving the members of each.
  template <class Items, class Fill>
  void ObjectList(std::string_view key, const Items& items, Fill&& fill) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : items) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      DomFields inner(object);
      fill(inner, item);
      list.push_back(std::move(object));
    }
    At(key) = std::move(list);
  }

 private:
  nlohmann::ordered_json& At(std::string_view key) { return out_[std::string(key)]; }
  nlohmann::ordered_json& out_;
};

// Members written into `out` as EncodeJSON writes an object's members
// `depth` levels deep; the object's "{" is already there and Close writes
// its "}".
class TextFields {
 public:
  TextFields(std::string& out, const JsonEncodeOptions& options, int depth)
      : out_(out), options_(options), depth_(depth) {}

  // The whole object: "{", the members `fill` gives, "}".
  template <class Fill>
  static void WriteObject(std::string& out, const JsonEncodeOptions& options, int depth,
                          Fill&& fill) {
    out.push_back('{');
    TextFields fields(out, options, depth);
    fill(fields);
    fields.Close();
  }

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendJSONString(out_, value, options_.escape_html);
  }
  void Int(std::string_view key, int64_t value) {
    Key(key);
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void Stamp(std::string_view key, const Time& t) {
    Key(key);
    if (IsZeroUTC(t)) {
      out_.push_back('"');
      out_ += kZeroJSONTime;
      out_.push_back('"');
    } else {
      AppendJSONString(out_, FormatJSONTime(t), options_.escape_html);
    }
  }
  void List(std::string_view key, const std::vector<std::string>& value) {
    Key(key);
    out_.push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out_.push_back(',');
      Newline(depth_ + 2);
      AppendJSONString(out_, value[i], options_.escape_html);
    }
    if (!value.empty()) Newline(depth_ + 1);
    out_.push_back(']');
  }
  void Value(std::string_view key, const nlohmann::ordered_json& value) {
    Key(key);
    AppendJSON(out_, value, options_, depth_ + 1);
  }
  template <class Fill>
  void Object(std::string_view key, Fill&& fill) {
    Key(key);
    WriteObject(out_, options_, depth_ + 1, fill);
  }
  template <class Items, class Fill>
  void ObjectList(std::string_view key, const Items& items, Fill&& fill) {
    Key(key);
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      Newline(depth_ + 2);
      WriteObject(out_, options_, depth_ + 2, [&](TextFields& inner) { fill(inner, item); });
    }
    if (!first) Newline(depth_ + 1);
    out_.push_back(']');
  }

  void Close() {
    if (any_) Newline(depth_);
    out_.push_back('}');
  }

 private:
  void Key(std::string_view key) {
    if (any_) out_.push_back(',');
    any_ = true;
    Newline(depth_ + 1);
    AppendJSONString(out_, key, options_.escape_html);
    out_ += options_.indent < 0 ? ":" : ": ";
  }
  void Newline(int depth) {
    if (options_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(depth), ' ');
  }

  std::string& out_;
  const JsonEncodeOptions& options_;
  int depth_;
  bool any_ = false;
};

// The members left out when empty, for either sink.
template <class Fields>
void PutText(Fields& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Text(key, value);
}

template <class Fields>
void PutInt(Fields& out, std::string_view key, int64_t value) {
  if (value != 0) out.Int(key, value);
}

template <class Fields>
void PutList(Fields& out, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) out.List(key, value);
}

template <class Fields>
void PutTime(Fields& out, std::string_view key, const std::optional<Time>& t) {
  if (t.has_value()) out.Stamp(key, *t);
}

// A map of texts, keys in byte order (std::map's order).
template <class Fields>
void PutTextMap(Fields& out, std::string_view key,
                const std::map<std::string, std::string>& value) {
  if (value.empty()) return;
  out.Object(key, [&](auto& map) {
    for (const auto& [k, v] : value) map.Text(k, v);
  });
}

inline std::unexpected<Error> NotAnObject(const nlohmann::json& value, std::string_view what) {
  return Fail(Errorf("json: cannot unmarshal {} into {}", value.type_name(), what));
}

// A time member that may be absent: a missing key or null leaves `out` as it
// was.
inline Status ReadOptionalTime(const nlohmann::json& object, std::string_view key,
                               std::optional<Time>& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  Time t;
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(object, key, t));
  out = t;
  return {};
}

// A map of records; null empties it.
template <class T>
Status ReadRecordMap(const nlohmann::json& object, std::string_view key,
                     std::map<std::string, T>& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type map", v->type_name(), key));
  }
  std::map<std::string, T> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    T& item = items[it.key()];
    if (it->is_null()) continue;
    KV_RETURN_IF_ERROR(FromJSON(*it, item));
  }
  out = std::move(items);
  return {};
}

namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One value into a field, as ReadField and its kin read it: null leaves a
// scalar as it was and empties a list or map. False for anything else than
// the plain forms (another type, a number that is no exact int64, a time
// that does not parse).
inline bool Read(element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

inline bool Read(element v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.type() != element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

inline bool Read(element v, int& out) {
  int64_t wide = 0;
  if (v.is_null()) return true;
  if (!Read(v, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(wide);
  return true;
}

inline bool Read(element v, std::optional<int>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  int value = 0;
  if (!Read(v, value)) return false;
  out = value;
  return true;
}

inline bool Read(element v, bool& out) {
  if (v.is_null()) return true;
  if (v.type() != element_type::BOOL) return false;
  out = v.get_bool().value_unsafe();
  return true;
}

inline bool Read(element v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  std::vector<std::string> items;
  items.reserve(array.size());
  for (element item : array) {
    if (!Read(item, items.emplace_back())) return false;
  }
  out = std::move(items);
  return true;
}

inline bool Read(element v, Time& out) {
  if (v.is_null()) return true;
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) return false;
  Result<Time> t = Time::ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

inline bool Read(element v, std::optional<Time>& out) {
  if (v.is_null()) return true;
  Time t;
  if (!Read(v, t)) return false;
  out = t;
  return true;
}

inline bool Read(element v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  std::map<std::string, std::string> map;
  for (simdjson::dom::key_value_pair field : object) {
    std::string& value = map[std::string(field.key)];
    if (field.value.is_null()) continue;
    if (!Read(field.value, value)) return false;
  }
  out = std::move(map);
  return true;
}

// One member of a record: its key and how its value is read.
template <class Record>
struct Member {
  std::string_view key;
  bool (*read)(element, Record&);
};

template <class>
struct MemberPointer;
template <class Record, class T>
struct MemberPointer<T Record::*> {
  using Owner = Record;
};

template <auto Field>
bool ReadMember(element v, typename MemberPointer<decltype(Field)>::Owner& out) {
  return Read(v, out.*Field);
}

// The member `key` read into the field `Field` by Read.
template <auto Field>
constexpr Member<typename MemberPointer<decltype(Field)>::Owner> Plain(std::string_view key) {
  return {key, &ReadMember<Field>};
}

inline bool IsASCIIText(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline bool EqualASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

// The members of the record object `v` into `out` through `members`, listed
// in the order the writer puts them (so the search for the next key mostly
// hits at once). A key matches exactly or else without regard to ASCII case;
// another key is ignored, unless it holds non-ASCII bytes, which might fold
// to a member's name (the caller has already refused objects with keys that
// repeat or differ only in ASCII case).
template <class Record, size_t N>
bool ReadObject(element v, const std::array<Member<Record>, N>& members, Record& out) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  size_t next = 0;
  for (simdjson::dom::key_value_pair field : object) {
    size_t found = N;
    for (size_t n = 0; n < N && found == N; ++n) {
      const size_t i = (next + n) % N;
      if (members[i].key == field.key) found = i;
    }
    for (size_t i = 0; i < N && found == N; ++i) {
      if (EqualASCIIFold(members[i].key, field.key)) found = i;
    }
    if (found == N) {
      if (!IsASCIIText(field.key)) return false;
      continue;
    }
    if (!members[found].read(field.value, out)) return false;
    next = found + 1;
  }
  return true;
}

// A nested record: null leaves it as it is.
template <class T>
bool ReadNested(element v, T& out, bool (*read)(element, T&)) {
  return v.is_null() || read(v, out);
}

// A map of records; null empties it, a null item is a default record.
template <class T>
bool ReadRecordMap(element v, std::map<std::string, T>& out, bool (*read)(element, T&)) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  std::map<std::string, T> items;
  for (simdjson::dom::key_value_pair field : object) {
    T& item = items[std::string(field.key)];
    if (field.value.is_null()) continue;
    if (!read(field.value, item)) return false;
  }
  out = std::move(items);
  return true;
}

// A list of records; null empties it, a null item is a default record.
template <class T>
bool ReadRecordList(element v, std::vector<T>& out, bool (*read)(element, T&)) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  std::vector<T> items(array.size());
  size_t i = 0;
  for (element item : array) {
    if (!item.is_null() && !read(item, items[i])) return false;
    ++i;
  }
  out = std::move(items);
  return true;
}

}  // namespace fast

// The batch-job records' members (hpc_records.cpp), for the run's writer
// and reader.
struct HPCJobState;
struct HPCSubmissionState;
void WriteFields(DomFields& out, const HPCJobState& job);
void WriteFields(TextFields& out, const HPCJobState& job);
void WriteFields(DomFields& out, const HPCSubmissionState& submission);
void WriteFields(TextFields& out, const HPCSubmissionState& submission);
namespace fast {
bool ReadJob(element v, HPCJobState& out);
bool ReadSubmission(element v, HPCSubmissionState& out);
}  // namespace fast

}  // namespace korvanth::pipeline
