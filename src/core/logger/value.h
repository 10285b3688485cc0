// LogValue under the name the agent core uses (see util/logging/value.h).
#pragma once

#include "util/logging/value.h"

namespace korvanth::core::logger {

using util::logging::EncodeLogJSON;
using util::logging::JoinOperands;
using util::logging::LogValue;

}  // namespace korvanth::core::logger
