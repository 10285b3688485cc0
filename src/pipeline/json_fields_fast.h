// The fast readers of the run record: they read a simdjson document straight
// into the records and answer false wherever the reference readers of
// json_fields.h might decide differently or fail; the caller then decodes the
// text with the reference instead. Only the two files that decode state.json
// include it, so nothing else parses simdjson's header.
#pragma once

#include <simdjson.h>

#include "pipeline/json_fields.h"

namespace korvanth::pipeline {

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

// The batch-job records' readers (hpc_records.cpp), for the run's reader.
namespace fast {
bool ReadJob(element v, HPCJobState& out);
bool ReadSubmission(element v, HPCSubmissionState& out);
}  // namespace fast

}  // namespace korvanth::pipeline
