// The image a `chat --image` argument names: a URL passed on as it is, or a
// local file read as base64 after its size and content type are checked.
#pragma once

#include <optional>
#include <string>

#include "core/types/message.h"
#include "util/error.h"

namespace korvanth::cmd {

}  // namespace korvanth::cmd
