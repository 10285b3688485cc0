// The names a platform request gives for whom it acts: a platform user id,
// a Linux or SSH account name. Each names a directory or an account, and
// shows in logs and listings, so it is refused unless it is plain text.
#pragma once

#include <string_view>

#include "util/error.h"

namespace korvanth::worker::platform {

// Nothing for plain text. Refused, each naming `field`: a NUL byte ("must
// not contain a NUL byte"), any other control byte (C0, DEL, the C1 range),
// a direction override or isolate mark, and invalid UTF-8. An empty value
// passes; whether one is required is the caller's rule.
Status ValidateIdentityText(std::string_view field, std::string_view value);

}  // namespace korvanth::worker::platform
