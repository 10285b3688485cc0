// The one way the mirroring writer and tracer reach the platform.
#pragma once

#include <functional>

#include "util/error.h"

namespace worker::v1 {
class WorkerMessage;
}  // namespace worker::v1

namespace korvanth::worker::runs {

// Hands a message to the worker's outbound path. History and span messages
// are best-effort there: dropped without an error while the route is not
// ready. An error means the message was not taken.
using OutboundSender = std::function<Status(::worker::v1::WorkerMessage)>;

}  // namespace korvanth::worker::runs
