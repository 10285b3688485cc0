// Small pieces shared by the run record's JSON writers and readers: members
// left out when empty, time stamps in the record's form, and lists and maps
// of nested records. Internal to the pipeline library.
#pragma once

#include <cstdint>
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

inline void PutText(nlohmann::ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

inline void PutInt(nlohmann::ordered_json& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}

inline void PutList(nlohmann::ordered_json& out, const char* key,
                    const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = value;
}

inline void PutTime(nlohmann::ordered_json& out, const char* key, const std::optional<Time>& t) {
  if (t.has_value()) out[key] = FormatJSONTime(*t);
}

// A map of texts, keys in byte order (std::map's order).
inline void PutTextMap(nlohmann::ordered_json& out, const char* key,
                       const std::map<std::string, std::string>& value) {
  if (value.empty()) return;
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [k, v] : value) map[k] = v;
  out[key] = std::move(map);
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

}  // namespace korvanth::pipeline
