/*
 * Turns protobuf descriptors and reflection into text: an enumeration number into its name, and
 * the case set in a oneof into its field name.
 */
#include "worker/platform/accessors.h"

namespace korvanth::worker::platform {

std::string EnumValueName(const google::protobuf::EnumDescriptor& descriptor, int value) {
  if (const auto* named = descriptor.FindValueByNumber(value)) return named->name();
  return std::to_string(value);
}

std::string OneofCaseName(const google::protobuf::Message& message, std::string_view oneof_name) {
  const auto* oneof = message.GetDescriptor()->FindOneofByName(std::string(oneof_name));
  if (oneof == nullptr) return "";
  // Null here means that the oneof exists but no case is set.
  const auto* field = message.GetReflection()->GetOneofFieldDescriptor(message, oneof);
  return field != nullptr ? field->name() : "";
}

}  // namespace korvanth::worker::platform
