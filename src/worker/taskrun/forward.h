// Live telemetry of a running task besides state, history and spans: every
// event of the stage agent's session goes out as an EventForward, every line
// appended to the run log as a LogLine. Both leave through the worker's
// outbound path (best-effort), their text first made valid UTF-8.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/types/event.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/runs/outbound.h"

namespace korvanth::worker::taskrun {

// `text` when it is valid UTF-8; else a copy in which each byte that does
// not start a valid encoding of a scalar value (invalid lead, stray
// continuation, truncated, overlong or surrogate) becomes U+FFFD.
std::string SanitizeUTF8(std::string_view text);

// Sends the event as an EventForward of the task under the platform's
// session id; returns the send's error.
Status SendEventForward(const runs::OutboundSender& send, std::string_view task_id,
                        std::string_view platform_session_id, const core::types::Event& event);

// Sends the line as a LogLine stamped with the time of sending. A send
// error is logged ("failed to send log line") and the line dropped.
void SendLogLine(const runs::OutboundSender& send, std::string_view task_id,
                 std::string_view run_id, std::string_view line);

// Forwards the queue's events until the queue closes, the first send fails
// (later events of the task are not forwarded), or `ctx` ends (what is
// already queued is still forwarded, without waiting). Calls `unsubscribe`
// exactly once before it returns. Runs on a thread of its own.
void ForwardEvents(const Context& ctx, const runs::OutboundSender& send, std::string task_id,
                   std::string run_id, std::string platform_session_id,
                   std::shared_ptr<Channel<core::types::Event>> events,
                   std::function<void()> unsubscribe);

}  // namespace korvanth::worker::taskrun
