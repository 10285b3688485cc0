/*
 * Checks the type before assigning, so a value that is not an object leaves the stored one
 * unchanged.
 */
#include "core/providers/client.h"

namespace korvanth::core::providers {

Status JsonObjectTarget::Fill(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into object", value.type_name()));
  }
  value_ = value;
  return {};
}

}  // namespace korvanth::core::providers
