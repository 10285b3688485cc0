/*
 * Converts an AuditSync to compact JSON text and back with protobuf's own JSON utilities, and
 * turns a failed status into an error with a fixed prefix.
 */
#include "worker/platform/audit_json.h"

#include <google/protobuf/util/json_util.h>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::platform {

Result<std::string> AuditSyncToJson(const ::worker::v1::AuditSync& record) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.preserve_proto_field_names = false;
  std::string out;
  const auto status = google::protobuf::util::MessageToJsonString(record, &out, options);
  if (!status.ok()) return Fail("encode audit record: " + std::string(status.message()));
  return out;
}

Result<::worker::v1::AuditSync> AuditSyncFromJson(std::string_view json) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  ::worker::v1::AuditSync record;
  // The length goes along because a string_view need not end in a zero byte. Empty text fails here
  // too; it does not read as an empty record.
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &record, options);
  if (!status.ok()) return Fail("parse audit record: " + std::string(status.message()));
  return record;
}

}  // namespace korvanth::worker::platform
