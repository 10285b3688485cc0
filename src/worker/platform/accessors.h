// Reading worker.v1 messages the way the rest of the worker expects.
//
// The generated getters already return an empty message for an unset
// message field, so nested reads need no checks once the outermost message
// exists; OrEmpty covers that outermost step when it is held by pointer.
// What the generated code does not give: enumeration names that fall back
// to the number for values without a name, and the name of the oneof case
// that is set (the empty text when none is, including when the wire carried
// a case number this schema does not know).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::platform {

// The message itself, or the type's empty instance when `message` is null.
template <class M>
const M& OrEmpty(const M* message) {
  return message != nullptr ? *message : M::default_instance();
}

// The name of `value` in `descriptor`, or its decimal number when the value
// has no name (enumerations are open: unknown numbers arrive and are kept).
std::string EnumValueName(const google::protobuf::EnumDescriptor& descriptor, int value);

// EnumName(worker::v1::LLM_SOURCE_PLATFORM) is "LLM_SOURCE_PLATFORM";
// EnumName(static_cast<worker::v1::LLMSource>(7)) is "7".
template <class E>
std::string EnumName(E value) {
  return EnumValueName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The field name of the case set in the oneof `oneof_name` of `message`
// ("registration", "workdir_response", ...), or the empty text when no case
// is set. An unknown oneof name also gives the empty text.
std::string OneofCaseName(const google::protobuf::Message& message, std::string_view oneof_name);

// OneofCaseName for the oneof every stream envelope calls `payload`.
inline std::string PayloadName(const google::protobuf::Message& message) {
  return OneofCaseName(message, "payload");
}

}  // namespace korvanth::worker::platform
