/*
 * Gives both JSON document types the same compact log text, encoded with HTML escaping turned off
 * so that characters such as < and & stay readable.
 */
#include "util/logging/json_value.h"

#include "util/json.h"

namespace korvanth::util::logging {
namespace {

JsonEncodeOptions LogOptions() {
  JsonEncodeOptions options;
  options.escape_html = false;
  return options;
}

}  // namespace

std::string JsonText<nlohmann::ordered_json>::Of(const nlohmann::ordered_json& value) {
  return EncodeJSON(value, LogOptions());
}

std::string JsonText<nlohmann::json>::Of(const nlohmann::json& value) {
  return EncodeJSON(value, LogOptions());
}

}  // namespace korvanth::util::logging
