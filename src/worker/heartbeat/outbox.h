// The audit outbox: every audit record is on stable storage, in its own file
// `<data dir>/outbox/audit/<event_id>.json`, before it is handed to the
// outbound routes, and stays there until the platform acknowledges its event
// id. Replay passes (one after every connection, and one every 5 s) send
// every file still there again, run by run and in sequence order.
//
//   heartbeat::AuditOutbox outbox(data_dir, [&](auto m) { return link.Send(m); });
//   send_path = outbox.Sender();             // every outgoing worker message
//   // the link's conn::AuditSink: OnAuditSyncAck(id) { outbox.Acknowledge(id); }
//   std::jthread replay([&] { outbox.RunReplayLoop(worker_ctx); });
//   after the streams open: if (auto s = outbox.Replay(); !s) warn ...
//
// Event ids are canonical UUIDs; any other id is refused, so that a record's
// file always lies directly in the outbox directory. Files that cannot be
// parsed go to `<outbox>/quarantine/` and are never touched again. All
// members are safe from any thread; replay passes run one at a time.
//
// A record that cannot be written (a full disk) is held in memory, up to
// kMaxHeldAuditRecords, and still routed; each pass tries to store it again
// and sends it again until it is stored or acknowledged. Past the bound a
// record is refused, and the error says how many have been dropped.
//
// A tool call whose STARTED record is stored is noted under
// `<data dir>/outbox/open/<task>/` until its end is stored; a task's result
// forgets its notes. The next process closes what is left with a CANCELLED
// record that takes the task's next sequence number.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
// The records held in memory while they cannot be stored: at most this many,
// and at most kMaxHeldAuditBytes of their encoded text (a tool record is at
// most some 15 KiB).
inline constexpr size_t kMaxHeldAuditRecords = 1024;
inline constexpr size_t kMaxHeldAuditBytes = size_t{16} << 20;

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
  Status Prepare(::worker::v1::AuditSync* record);

  // The send path: an audit record is stored (Prepare) first. One that
  // cannot be written is held in memory and routed all the same; past the
  // bound it is not routed and the error, the cause's text followed by "; N
  // audit records held in memory, M dropped", goes to the producer. A record
  // that cannot be encoded or named is not routed either. Every other
  // message goes to the routes as it is.
  Status Send(::worker::v1::WorkerMessage message);
  // Send as an OutboundSender; the outbox must outlive it.
  OutboundSender Sender();

  // One replay pass: the records held in memory are stored where they can
  // be, then every record, stored or held, is sent in order. A missing
  // outbox succeeds. Stops at the first unreadable file, failed quarantine
  // ("quarantine invalid audit outbox event %s: %w") or failed send and
  // returns its error.
  Status Replay();
  // A pass every `interval` (5 s when not positive; the first one interval
  // after the start), results ignored, until `ctx` ends.
  void RunReplayLoop(const Context& ctx, Duration interval = kAuditReplayInterval);

  // Removes the record of `event_id` (trimmed), stored or held. Anything but
  // a canonical UUID, or a record already gone, changes nothing. Never fails.
  void Acknowledge(std::string_view event_id);

  // The records held in memory now, and those dropped since the start.
  size_t HeldCount() const;
  int64_t DroppedCount() const;

  // Closes every tool invocation whose STARTED record was stored and whose
  // end never was (the process died mid-call): each gets a CANCELLED record
  // with an error flag and the task's next sequence number (above every one
  // the task had taken while the call was open), stored and sent as any
  // other. Run once at start, before any task of this process records a
  // call. Entries that cannot be read are dropped. Returns how many were
  // closed.
  Result<int> CloseOpenInvocations();

  // Moves the outbox file `name` into the quarantine directory, under
  // "<unix nanoseconds>-<name>" when `name` is already taken there.
  Status Quarantine(const std::string& name) const;

 private:
  // Prepare; `track` notes the record's call as open or ended, `hold`
  // keeps the record in memory when it cannot be written. A replay sends
  // records stored before and must not track: a call's STARTED record
  // replayed after its end would count the ended call as open again.
  Status Store(::worker::v1::AuditSync* record, bool track, bool hold);
  // Writes the encoded record under its event id (steps of Prepare after
  // the encoding).
  Status Write(const std::string& id, const std::string& bytes) const;
  Status Hold(const ::worker::v1::AuditSync& record, const Error& cause);
  // Stores the held records that can be now, oldest first, until one fails.
  void StoreHeld();
  Status Route(::worker::v1::WorkerMessage message, bool track);
  // Notes a STARTED record under <data dir>/outbox/open/<task>, forgets it
  // at its end, and keeps the task's highest sequence number there while one
  // of its calls is open.
  void TrackInvocation(const ::worker::v1::AuditSync& record);
  // Forgets the open calls of a task that has ended.
  void ForgetTask(const std::string& task_id);

  // One task's calls, as this process has noted them.
  struct TaskCalls {
    int open = 0;          // open-call files written and not yet removed
    int32_t last_seq = 0;  // the highest sequence number stored
  };

  std::string dir_;
  std::string open_dir_;
  OutboundSender route_send_;
  std::function<void()> before_commit_;
  std::mutex replay_mu_;  // held by a replay pass from its listing to its last send
  std::mutex track_mu_;   // guards tasks_ and the files under open_dir_
  std::map<std::string, TaskCalls> tasks_;
  mutable std::mutex held_mu_;  // guards held_, held_bytes_, dropped_
  std::deque<std::unique_ptr<::worker::v1::AuditSync>> held_;
  size_t held_bytes_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace korvanth::worker::heartbeat
