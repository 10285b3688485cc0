// The audit outbox: every audit record is on stable storage, in its own file
// `<data dir>/outbox/audit/<event_id>.json`, before it is handed to the
// outbound routes, and stays there until the platform acknowledges its event
// id. Replay passes (one after every connection, and one every 5 s) send
// every file still there again, run by run and in sequence order.
//
//   heartbeat::AuditOutbox outbox(data_dir, [&](auto m) { return link.Send(m); });
//   send_path = outbox.Sender();             // every outgoing worker message
//   handlers.audit_sync_ack = [&](const std::string& id) { outbox.Acknowledge(id); };
//   std::jthread replay([&] { outbox.RunReplayLoop(worker_ctx); });
//   after the streams open: if (auto s = outbox.Replay(); !s) warn ...
//
// Event ids are canonical UUIDs; any other id is refused, so that a record's
// file always lies directly in the outbox directory. Files that cannot be
// parsed go to `<outbox>/quarantine/` and are never touched again. All
// members are safe from any thread; replay passes run one at a time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/heartbeat/heartbeat.h"

namespace worker::v1 {
class AuditSync;
class WorkerMessage;
}  // namespace worker::v1

namespace korvanth::worker::heartbeat {

inline constexpr Duration kAuditReplayInterval = std::chrono::seconds(5);

// Opens the directory read-only, flushes it to stable storage and closes it.
Status SyncAuditOutboxDirectory(const std::string& dir);

class AuditOutbox {
 public:
  // `data_dir` is the worker's data directory; `route_send` hands a message
  // to the outbound routes (it must not come back here). `before_commit`, when
  // given, runs after a record's temporary file is written and closed and
  // before it is renamed (tests stop a process there).
  AuditOutbox(std::string data_dir, OutboundSender route_send,
              std::function<void()> before_commit = nullptr);
  AuditOutbox(const AuditOutbox&) = delete;
  AuditOutbox& operator=(const AuditOutbox&) = delete;

  // <data dir>/outbox/audit.
  const std::string& dir() const { return dir_; }

  // Stores `record` durably under its event id, giving it a fresh UUID when
  // the id is blank. An id that is not a canonical UUID fails with "audit
  // outbox event id %q is not a canonical UUID". Other errors: "audit sync is
  // required", "marshal audit outbox event: ", "create audit outbox: ",
  // "write audit outbox event: ", "sync audit outbox event: ", "close audit
  // outbox event: ", "commit audit outbox event: ", "sync audit outbox
  // directory: " with the cause. After a failed write, flush, close or
  // rename no temporary file is left.
  Status Prepare(::worker::v1::AuditSync* record) const;

  // The send path: an audit record is stored (Prepare) first and not routed
  // when that fails; every other message goes to the routes as it is.
  Status Send(::worker::v1::WorkerMessage message) const;
  // Send as an OutboundSender; the outbox must outlive it.
  OutboundSender Sender() const;

  // One replay pass. A missing outbox succeeds with nothing sent. Stops at
  // the first unreadable file, failed quarantine ("quarantine invalid audit
  // outbox event %s: %w") or failed send and returns its error.
  Status Replay();
  // A pass every `interval` (5 s when not positive; the first one interval
  // after the start), results ignored, until `ctx` ends.
  void RunReplayLoop(const Context& ctx, Duration interval = kAuditReplayInterval);

  // Removes the record of `event_id` (trimmed). Anything but a canonical
  // UUID, or a record already gone, changes nothing. Never fails.
  void Acknowledge(std::string_view event_id) const;

  // Closes every tool invocation whose STARTED record was stored and whose
  // end never was (the process died mid-call): each gets a CANCELLED record
  // with an error flag, stored and sent as any other. Run once at start,
  // before any task of this process records a call. Entries that cannot be
  // read are dropped. Returns how many were closed.
  Result<int> CloseOpenInvocations();

  // Moves the outbox file `name` into the quarantine directory, under
  // "<unix nanoseconds>-<name>" when `name` is already taken there.
  Status Quarantine(const std::string& name) const;

 private:
  // Prepare; `track` notes the record's call as open or ended. A replay
  // sends records stored before and must not: a call's STARTED record
  // replayed after its end would count the ended call as open again.
  Status Store(::worker::v1::AuditSync* record, bool track) const;
  Status Route(::worker::v1::WorkerMessage message, bool track) const;
  // Notes a STARTED record in <data dir>/outbox/open, forgets it at its end.
  void TrackInvocation(const ::worker::v1::AuditSync& record) const;

  std::string dir_;
  std::string open_dir_;
  OutboundSender route_send_;
  std::function<void()> before_commit_;
  std::mutex replay_mu_;  // held by a replay pass from its listing to its last send
};

}  // namespace korvanth::worker::heartbeat
