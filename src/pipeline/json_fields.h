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
// the reference and give every error text. The fast readers of state.json
// are in run_fast.cpp, the one file that parses simdjson's header.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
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

// A run parameter as it reads back into an untyped value: every number a
// double. Both decoders of the run record give parameters this form.
nlohmann::json Untyped(const nlohmann::json& value);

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
    if (!IsPlainJSONString(value, options_.escape_html)) {
      Key(key);
      AppendJSONString(out_, value, options_.escape_html);
      return;
    }
    PlainText(key, value);
  }
  void Int(std::string_view key, int64_t value) {
    char digits[24];
    const auto size =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    std::memcpy(Member(key, size), digits, size);
  }
  void Bool(std::string_view key, bool value) {
    const std::string_view text = value ? "true" : "false";
    std::memcpy(Member(key, text.size()), text.data(), text.size());
  }
  // A stamp's text never needs escaping.
  void Stamp(std::string_view key, const Time& t) {
    std::array<char, Time::kMaxStampBytes> buf;
    PlainText(key, IsZeroUTC(t) ? kZeroJSONTime : t.FormatRFC3339Nano(buf));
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
  void Key(std::string_view key) { Member(key, 0); }

  // A member whose text needs no escaping, quoted.
  void PlainText(std::string_view key, std::string_view text) {
    char* at = Member(key, text.size() + 2);
    at[0] = '"';
    std::memcpy(at + 1, text.data(), text.size());
    at[text.size() + 1] = '"';
  }

  // Writes what comes before a member's value (the separator, line break,
  // indentation, quoted key and colon) and makes room for `value_bytes` more
  // with one resize, returning where they go: a state file has tens of
  // thousands of members, and appending each piece on its own cost more than
  // the bytes themselves.
  char* Member(std::string_view key, size_t value_bytes) {
    const bool comma = any_;
    any_ = true;
    const bool newline = options_.indent >= 0;
    const size_t indent = newline ? Indent(depth_ + 1) : 0;
    const size_t head = (comma ? 1 : 0) + (newline ? 1 + indent : 0);
    const size_t colon = newline ? 2 : 1;
    const bool plain = IsPlainJSONString(key, options_.escape_html);
    const size_t at = out_.size();
    out_.resize(at + head + (plain ? key.size() + 2 + colon + value_bytes : 0));
    char* p = out_.data() + at;
    if (comma) *p++ = ',';
    if (newline) {
      *p++ = '\n';
      std::memset(p, ' ', indent);
      p += indent;
    }
    if (!plain) {
      AppendJSONString(out_, key, options_.escape_html);
      out_.append(newline ? ": " : ":");
      const size_t value_at = out_.size();
      out_.resize(value_at + value_bytes);
      return out_.data() + value_at;
    }
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    if (newline) *p++ = ' ';
    return p;
  }
  size_t Indent(int depth) const {
    return static_cast<size_t>(options_.indent) * static_cast<size_t>(depth);
  }
  void Newline(int depth) {
    if (options_.indent < 0) return;
    out_.push_back('\n');
    out_.append(Indent(depth), ' ');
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

// The batch-job records' members (hpc_records.cpp), for the run's writer
// and reader.
struct HPCJobState;
struct HPCSubmissionState;
void WriteFields(DomFields& out, const HPCJobState& job);
void WriteFields(TextFields& out, const HPCJobState& job);
void WriteFields(DomFields& out, const HPCSubmissionState& submission);
void WriteFields(TextFields& out, const HPCSubmissionState& submission);

}  // namespace korvanth::pipeline
