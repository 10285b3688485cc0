/*
 * Wraps task events and log lines into worker messages and hands them to the outbound sender.
 * ForwardEvents reads a channel and passes each event to SendEventForward, stopping at the first
 * failed send; SendLogLine stands alone and only logs a failure. Event data and log lines go
 * through SanitizeUTF8 first, because protobuf string fields must hold valid UTF-8.
 */
#include "worker/taskrun/forward.h"

#include "util/logging/logger.h"
#include "util/scope.h"
#include "util/text.h"
#include "util/time.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskrun {
namespace {

std::shared_ptr<util::logging::Logger> Log() {
  static const auto log = util::logging::New("worker");
  return log;
}

}  // namespace

// Replaces each invalid byte by U+FFFD and keeps the rest: "a", the byte FF and "b" become five
// bytes, with EF BF BD in the middle.
std::string SanitizeUTF8(std::string_view text) {
  if (util::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    util::DecodedRune d = util::DecodeRune(text.substr(i));
    // The width tells a decoding error from a real U+FFFD in the text, which decodes to the same
    // rune but is three bytes wide and is copied as it stands.
    if (d.width <= 1 && d.rune == util::kRuneError && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out += text.substr(i, d.width);
    i += d.width;
  }
  return out;
}

Status SendEventForward(const runs::OutboundSender& send, std::string_view task_id,
                        std::string_view platform_session_id, const core::types::Event& event) {
  ::worker::v1::WorkerMessage message;
  auto* forward = message.mutable_event_forward();
  forward->set_task_id(std::string(task_id));
  forward->set_session_id(std::string(platform_session_id));
  forward->set_event_type(event.type);
  auto* data = forward->mutable_data();
  // Keys that differ only in invalid bytes can become equal here; the later one then overwrites
  // the earlier.
  for (const auto& [key, value] : event.data) (*data)[SanitizeUTF8(key)] = SanitizeUTF8(value);
  forward->set_timestamp_ms(event.time.UnixMilli());
  // Calling an empty std::function would throw, so a missing sender is turned into an ordinary
  // error.
  if (!send) return Fail("send event forward: no outbound path");
  return send(std::move(message));
}

void SendLogLine(const runs::OutboundSender& send, std::string_view task_id,
                 std::string_view run_id, std::string_view line) {
  ::worker::v1::WorkerMessage message;
  auto* out = message.mutable_log_line();
  out->set_task_id(std::string(task_id));
  out->set_line(SanitizeUTF8(line));
  out->set_timestamp_ms(Time::Now().UnixMilli());
  Status sent = send ? send(std::move(message)) : Status(Fail("no outbound path"));
  if (!sent) {
    Log()->Warnw("failed to send log line", "component", "worker", "task_id", task_id, "run_id",
                 run_id, "error", sent.error().message());
  }
}

void ForwardEvents(const Context& ctx, const runs::OutboundSender& send, std::string task_id,
                   std::string run_id, std::string platform_session_id,
                   std::shared_ptr<Channel<core::types::Event>> events,
                   std::function<void()> unsubscribe) {
  // Set up before the first return, so the subscription ends on every way out, a null channel
  // included.
  auto done = util::ScopeExit([&] {
    if (unsubscribe) unsubscribe();
  });
  (void)run_id;
  if (!events) return;
  auto forward = [&](const core::types::Event& event) {
    Status sent = SendEventForward(send, task_id, platform_session_id, event);
    if (!sent) {
      Log()->Warnw("failed to forward event", "component", "worker", "task_id", task_id,
                   "event_type", event.type, "error", sent.error().message());
    }
    return static_cast<bool>(sent);
  };
  for (;;) {
    auto got = events->Recv(ctx);
    if (got.ok()) {
      if (!forward(*got)) return;
      continue;
    }
    if (got.status != RecvStatus::kCanceled) return;  // closed
    // After cancellation, events already waiting are still sent. TryRecv does not wait, so the
    // loop ends once the channel has nothing ready, and only then does the unsubscribe run.
    for (;;) {
      auto ready = events->TryRecv();
      if (!ready.ok()) return;
      if (!forward(*ready)) return;
    }
  }
}

}  // namespace korvanth::worker::taskrun
