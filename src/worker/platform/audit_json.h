// AuditSync records as the audit outbox stores them: the standard Protocol
// Buffers JSON mapping, compact, lower-camel-case keys in field order, fields
// at their zero value left out, 64-bit integers as decimal strings, and the
// two fields with presence (exitCode, required) written whenever set, also as
// 0 or false. No line feed follows the object.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace worker::v1 {
class AuditSync;
}  // namespace worker::v1

namespace korvanth::worker::platform {

// The stored form of `record`.
Result<std::string> AuditSyncToJson(const ::worker::v1::AuditSync& record);

// Reads the stored form; the schema's snake_case names are accepted as well.
// Unknown keys, values of the wrong type and malformed text are errors
// ("parse audit record: <reason>").
Result<::worker::v1::AuditSync> AuditSyncFromJson(std::string_view json);

}  // namespace korvanth::worker::platform
