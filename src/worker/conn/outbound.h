// Outbound routing: which stream a worker message travels on, whether it may
// be lost, coalesced or must be delivered, and the per-route queues whose
// senders outlive every connection.
//
// Best-effort items are handed on at once by the publishing thread (or
// dropped while their route is down). Coalescing and reliable items wait in
// their route's queue; one sender per route sends its head until a send
// succeeds or fails permanently, so a reliable item survives reconnections
// and keeps its place ahead of later items.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace worker::v1 {
class ControlWorkerMessage;
class InteractionWorkerMessage;
class JobStatusResponse;
class TaskStatusUpdate;
class TelemetryWorkerMessage;
class WorkdirFileWorkerMessage;
class WorkdirResponse;
class WorkdirWorkerMessage;
class WorkerMessage;
}  // namespace worker::v1

namespace korvanth::worker::conn {

enum class Route : int {
  kControl = 0,
  kInteraction = 1,
  kWorkdir = 2,
  kWorkdirFile = 3,
  kTelemetry = 4,
};
inline constexpr Route kAllRoutes[] = {Route::kControl, Route::kInteraction, Route::kWorkdir,
                                       Route::kWorkdirFile, Route::kTelemetry};
// "control", "interaction", "workdir", "workdir_file", "telemetry";
// "unknown" for any other value.
std::string_view RouteName(Route route);

enum class DeliveryMode : int { kBestEffort = 0, kCoalescing = 1, kReliable = 2 };

struct Signal {};

// What the route senders need from the connection. Implemented by Link;
// every member is safe from any thread.
class RouteEnvironment {
 public:
  virtual ~RouteEnvironment() = default;
  // Whether `route` has an open stream (for telemetry: a telemetry queue).
  virtual bool RouteReady(Route route) const = 0;
  // The current reconnection signal, closed at the next registration; null
  // when there is none.
  virtual std::shared_ptr<Channel<Signal>> ReconnectedCh() const = 0;
  // One send attempt of `message` on the stream of `route`.
  virtual Status SendOn(Route route, const ::worker::v1::WorkerMessage& message) = 0;
  // One send attempt of a Control envelope.
  virtual Status SendControlMessage(const ::worker::v1::ControlWorkerMessage& message) = 0;
  // Counts and logs a telemetry envelope dropped on a full queue.
  virtual void LogTelemetryDrop(std::string_view msg_type) = 0;
};

class RouteSpool;

// One message on its way; never changed once made.
struct OutboundItem {
  Route route = Route::kControl;
  DeliveryMode mode = DeliveryMode::kReliable;
  std::string coalesce_key;
  std::string msg_type;
  // One send attempt on the item's stream.
  std::function<Status(RouteEnvironment&)> dispatch;
  // The message it sends, when it is a worker message (it may then wait on
  // disk instead of in memory), and its encoded size.
  std::shared_ptr<const ::worker::v1::WorkerMessage> message{};
  size_t bytes = 0;
  // Where it waits on disk; the spool keeps its file as long as an item
  // refers to it.
  std::shared_ptr<RouteSpool> spool{};
};
using OutboundItemPtr = std::shared_ptr<const OutboundItem>;

// What a route keeps in memory of the worker messages its stream has not
// taken yet: a platform that stops reading a stream holds the worker to this
// (plus the one message being written). Beyond it, the route's messages wait
// on disk in an anonymous file of the spool directory (0600, gone with the
// process), up to kRouteSpoolBytes; once that is full, a publisher waits
// until the stream takes messages again.
inline constexpr size_t kRouteMemoryBytes = size_t{16} << 20;    // 16 MiB
inline constexpr uint64_t kRouteSpoolBytes = uint64_t{1} << 30;  // 1 GiB

// The payload's field name ("status_update", ...); "unknown" without one.
std::string WorkerMessageTypeName(const ::worker::v1::WorkerMessage& message);
Route ClassifyStreamRoute(const ::worker::v1::WorkerMessage& message);
Route ClassifyJobStatusResponseRoute(const ::worker::v1::JobStatusResponse* response);
Route ClassifyWorkdirResponseRoute(const ::worker::v1::WorkdirResponse* response);
// The mode and, for coalescing items, the key.
std::pair<DeliveryMode, std::string> ClassifyOutboundDelivery(
    const ::worker::v1::WorkerMessage& message);
// task:run:stage:status[:job reference].
std::string StatusKey(const ::worker::v1::TaskStatusUpdate& update);
// Refusals and malformed items that no retry can mend.
bool IsPermanentOutboundError(const Error* err);

// The envelope of each stream for a payload; "cannot wrap message for
// <stream> stream: <type>" for a payload the stream does not carry.
Result<::worker::v1::ControlWorkerMessage> WrapControlMessage(
    const ::worker::v1::WorkerMessage& message);
Result<::worker::v1::InteractionWorkerMessage> WrapInteractionMessage(
    const ::worker::v1::WorkerMessage& message);
Result<::worker::v1::WorkdirWorkerMessage> WrapWorkdirMessage(
    const ::worker::v1::WorkerMessage& message);
Result<::worker::v1::WorkdirFileWorkerMessage> WrapWorkdirFileMessage(
    const ::worker::v1::WorkerMessage& message);
Result<::worker::v1::TelemetryWorkerMessage> WrapTelemetryMessage(
    const ::worker::v1::WorkerMessage& message);

// An item for `message` on `route` (a null message: "worker message is
// required").
Result<OutboundItemPtr> NewWorkerMessageOutbound(const ::worker::v1::WorkerMessage* message,
                                                 Route route);
// An item for a Control envelope ("control message is required" for null).
Result<OutboundItemPtr> NewControlOutbound(std::string msg_type, DeliveryMode mode,
                                           std::string coalesce_key,
                                           const ::worker::v1::ControlWorkerMessage* message);

// The items of one route, head first. Worker messages beyond `memory_bytes`
// wait in the spool (when one is set), which holds up to `spool_bytes`.
class RouteQueue {
 public:
  RouteQueue();
  // Where items wait once the memory budget is spent; without a call (or
  // when the directory cannot hold the spool) everything stays in memory.
  void SetSpool(std::string dir, size_t memory_bytes = kRouteMemoryBytes,
                uint64_t spool_bytes = kRouteSpoolBytes);
  // Replaces the newest queued coalescing item with the same non-empty key
  // in its place, else appends. With the spool full, waits for room until
  // `ctx` ends: its error then, nothing queued.
  Status Enqueue(OutboundItemPtr item, const Context& ctx);
  void Enqueue(OutboundItemPtr item) {
    // A context that never ends: the wait for room cannot fail.
    (void)Enqueue(std::move(item), Context::Background());
  }
  // The head (left in the queue), waiting for one; the context's error when
  // it ends first.
  Result<OutboundItemPtr> WaitForItem(const Context& ctx);
  OutboundItemPtr PeekHead() const;
  // Removes the head when it is `item` itself; a head replaced meanwhile
  // stays and is signalled.
  void PopHead(const OutboundItemPtr& item);
  size_t Size() const;
  // The encoded bytes of the queued items held in memory, and of those
  // waiting in the spool.
  size_t MemoryBytes() const;
  size_t SpooledItems() const;

 private:
  void SignalLocked();
  // The item as it waits: itself, or its spooled form.
  Result<OutboundItemPtr> Place(OutboundItemPtr item, std::unique_lock<std::mutex>& lock,
                                const Context& ctx);
  void Forget(const OutboundItemPtr& item);
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::shared_ptr<Channel<Signal>> wake_;
  std::deque<OutboundItemPtr> items_;  // guarded by mu_
  std::string spool_dir_;              // guarded by mu_
  std::shared_ptr<RouteSpool> spool_;  // guarded by mu_; opened at first use
  bool spool_failed_ = false;          // guarded by mu_
  size_t memory_limit_ = 0;            // 0: no spool
  uint64_t spool_limit_ = 0;
  size_t memory_bytes_ = 0;   // guarded by mu_
  size_t spooled_items_ = 0;  // guarded by mu_
};

// Pauses between send attempts of a failing head: they double from
// kFirstRetryPause up to kMaxRetryPause and start again after a success.
inline constexpr Duration kFirstRetryPause = std::chrono::milliseconds(50);
inline constexpr Duration kMaxRetryPause = std::chrono::seconds(5);

class OutboundManager {
 public:
  // `env` must outlive the manager. Worker messages a route cannot keep in
  // memory wait in `spool_dir` (empty: the system's temporary directory).
  explicit OutboundManager(RouteEnvironment* env, std::string spool_dir = "");
  // Joins the route senders (their context must have ended, or be ending).
  ~OutboundManager();
  OutboundManager(const OutboundManager&) = delete;
  OutboundManager& operator=(const OutboundManager&) = delete;

  // Before Start: one send attempt at once, whatever the mode. After: a
  // best-effort item is sent at once when its route is ready (else dropped
  // with success); others are queued. After the Start context has ended:
  // "outbound manager stopped: <context error>", nothing queued.
  Status Publish(const OutboundItemPtr& item);
  // Starts the five route senders on `ctx` once; later calls do nothing.
  void Start(const Context& ctx);
  // Stops the senders and joins them.
  void Stop();
  // The queue of a route (tests look at its contents).
  const RouteQueue& queue(Route route) const;

 private:
  void RunRoute(const Context& ctx, Route route, RouteQueue& queue);
  Status WaitUntilRouteReady(const Context& ctx, Route route);

  RouteEnvironment* env_;
  std::atomic<bool> started_{false};
  std::mutex ctx_mu_;
  std::optional<Context> ctx_;  // guarded by ctx_mu_
  CancelFunc cancel_;           // guarded by ctx_mu_
  RouteQueue queues_[5];
  std::vector<std::jthread> senders_;
};

}  // namespace korvanth::worker::conn
