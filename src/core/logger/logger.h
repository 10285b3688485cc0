// The logging interface under the name the agent core uses: the interface
// itself lives in util/logging, below everything that logs (the process log
// and the signal layer included), and is the same type here.
#pragma once

#include "core/logger/value.h"
#include "util/logging/logger.h"

namespace korvanth::core::logger {

using util::logging::FirstLine;
using util::logging::FirstValue;
using util::logging::FormatMessage;
using util::logging::Level;
using util::logging::Logger;
using util::logging::Message;
using util::logging::New;
using util::logging::NewDefault;
using util::logging::Root;
using util::logging::SetRoot;

}  // namespace korvanth::core::logger
