/*
 * Converts events to JSON and back, and makes session identifiers. Writing and reading use the
 * same keys, so an encoded event reads back equal.
 */
#include "core/types/event.h"

#include "core/types/message.h"
#include "util/json.h"
#include "util/uuid.h"

namespace korvanth::core::types {

// The order of the assignments is the order of the keys in the output.
nlohmann::ordered_json ToJSON(const Event& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = event.type;
  out["session_id"] = event.session_id;
  out["root_id"] = event.root_id;
  out["seq"] = event.seq;
  if (!event.data.empty()) out["data"] = event.data;
  out["time"] = event.time.FormatRFC3339Nano();
  return out;
}

Status FromJSON(const nlohmann::json& value, Event& out) {
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Event", value.type_name()));
  }
  // Reading stops at the first field that fails, and the fields before it stay written.
  KV_RETURN_IF_ERROR(ReadField(value, "type", out.type));
  KV_RETURN_IF_ERROR(ReadField(value, "session_id", out.session_id));
  KV_RETURN_IF_ERROR(ReadField(value, "root_id", out.root_id));
  KV_RETURN_IF_ERROR(ReadField(value, "seq", out.seq));
  KV_RETURN_IF_ERROR(ReadTextMapField(value, "data", out.data));
  return ReadTimeField(value, "time", out.time);
}

std::string NewID() { return NewUUID(); }

}  // namespace korvanth::core::types
