// Logging JSON documents. The one logging header that knows the JSON library:
// only a file that logs a JSON document includes it, so the logging headers
// every component includes stay free of it.
//
//   #include "util/logging/json_value.h"
//   log->Infow("request", "body", body);            // a document as it is
//   log->Infow("started", "args", logging::Json(args));  // a list, as JSON
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/logging/value.h"

namespace korvanth::util::logging {

// The compact text without HTML escaping; never fails: invalid UTF-8 becomes
// U+FFFD.
template <>
struct JsonText<nlohmann::ordered_json> {
  static std::string Of(const nlohmann::ordered_json& value);
};

template <>
struct JsonText<nlohmann::json> {
  static std::string Of(const nlohmann::json& value);
};

// A value of another type that converts to JSON (a list, a map) as that
// JSON document.
inline LogValue Json(const nlohmann::ordered_json& value) { return LogValue(value); }

}  // namespace korvanth::util::logging
