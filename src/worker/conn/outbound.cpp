/*
 * Turns worker messages into outbound items and carries each to the stream it belongs on. The
 * classifiers pick a route and a delivery mode from the payload, NewWorkerMessageOutbound binds
 * them to a private copy and a dispatch closure, and Publish either runs that closure itself or
 * hands the item to its route's queue. A queue counts what it holds in memory and moves the
 * overflow to a RouteSpool. Its sender thread, RunRoute, looks at the head, sends it and only then
 * pops it.
 */
#include "worker/conn/outbound.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/logging/slog.h"
#include "util/text.h"
#include "util/wait.h"
#include "worker/platform/accessors.h"
#include "worker/workdir/operation/operation.h"

namespace korvanth::worker::conn {

namespace v1 = ::worker::v1;
using Case = v1::WorkerMessage::PayloadCase;

std::string_view RouteName(Route route) {
  switch (route) {
    case Route::kControl:
      return "control";
    case Route::kInteraction:
      return "interaction";
    case Route::kWorkdir:
      return "workdir";
    case Route::kWorkdirFile:
      return "workdir_file";
    case Route::kTelemetry:
      return "telemetry";
  }
  return "unknown";
}

std::string WorkerMessageTypeName(const v1::WorkerMessage& message) {
  std::string name = platform::PayloadName(message);
  return name.empty() ? "unknown" : name;
}

namespace {

// The payload's message type for refusal texts.
std::string PayloadTypeName(const v1::WorkerMessage& message) {
  // In protobuf the case of a oneof is the field number of the member that is set, or 0 for none.
  // No field has number 0, so an empty message finds no descriptor and yields <nil>.
  const auto* field = message.GetDescriptor()->FindFieldByNumber(message.payload_case());
  if (field == nullptr || field->message_type() == nullptr) return "<nil>";
  return "*" + field->message_type()->full_name();
}

// IsPermanentOutboundError recognises a refusal by the opening words of this text. Rewording them
// here alone would make RunRoute retry the message and hold up the route behind it.
Error Refusal(std::string_view stream, const v1::WorkerMessage& message) {
  return Error(
      fmt::format("cannot wrap message for {} stream: {}", stream, PayloadTypeName(message)));
}

}  // namespace

namespace {

namespace ops = workdir::operation;

Route RouteOf(ops::Stream stream) {
  switch (stream) {
    case ops::Stream::kWorkdirFile:
      return Route::kWorkdirFile;
    case ops::Stream::kWorkdir:
    case ops::Stream::kUnset:
      return Route::kWorkdir;
  }
  return Route::kWorkdir;
}

}  // namespace

Route ClassifyJobStatusResponseRoute(const v1::JobStatusResponse* response) {
  if (response == nullptr) return Route::kWorkdir;
  const ops::Operation* row = ops::FindOperation(response->operation_type());
  return row == nullptr ? Route::kWorkdir : RouteOf(row->result_stream);
}

Route ClassifyWorkdirResponseRoute(const v1::WorkdirResponse* response) {
  if (response == nullptr) return Route::kWorkdir;
  // The acceptance and the result of one operation may travel on different streams, so each has
  // its own column in the operation table.
  if (response->has_job_accepted()) {
    const ops::Operation* row = ops::FindOperation(response->job_accepted().operation_type());
    return row == nullptr ? Route::kWorkdir : RouteOf(row->accepted_stream);
  }
  // A result travels where its operation's results do; a reply without one
  // on the work-directory stream.
  const int result = static_cast<int>(response->result_case());
  if (result == 0) return Route::kWorkdir;
  // Rows are matched by the result's field number; if several operations share a result field, the
  // first row in table order decides.
  for (const ops::Operation& row : ops::Operations()) {
    if (row.result_field == result) return RouteOf(row.result_stream);
  }
  return Route::kWorkdir;
}

// Registration, heartbeat, status update and task result reach control through the default. So
// does a message without a payload, which WrapControlMessage refuses.
Route ClassifyStreamRoute(const v1::WorkerMessage& message) {
  switch (message.payload_case()) {
    case Case::kAskHumanRequest:
      return Route::kInteraction;
    case Case::kLogLine:
    case Case::kEventForward:
    case Case::kHistorySync:
    case Case::kSpanSync:
    case Case::kAuditSync:
      return Route::kTelemetry;
    case Case::kAsyncJobResult:
      return Route::kWorkdirFile;
    case Case::kJobStatusResponse:
      return ClassifyJobStatusResponseRoute(&message.job_status_response());
    case Case::kWorkdirResponse:
      return ClassifyWorkdirResponseRoute(&message.workdir_response());
    default:
      return Route::kControl;
  }
}

// The status is part of the key, so "done" does not overwrite a queued "running"; only a repeat of
// the same status does. Task t1, run r1, stage align, status running and a job_id of "  815  "
// give t1:r1:align:running:815.
std::string StatusKey(const v1::TaskStatusUpdate& update) {
  std::string key = fmt::format("{}:{}:{}:{}", update.task_id(), update.run_id(),
                                update.stage_name(), update.status());
  // The order is the precedence: the first reference that is not blank after trimming wins, and
  // the rest are ignored.
  for (const char* name : {"external_job_id", "job_id", "hpc_quota_reservation_ref"}) {
    auto it = update.metadata().find(name);
    if (it == update.metadata().end()) continue;
    std::string trimmed = TrimSpace(it->second);
    if (!trimmed.empty()) return key + ":" + trimmed;
  }
  return key;
}

// An audit event without an id gets an empty key, which Enqueue treats as no key, so such events
// queue side by side.
std::pair<DeliveryMode, std::string> ClassifyOutboundDelivery(const v1::WorkerMessage& message) {
  switch (message.payload_case()) {
    case Case::kHeartbeat:
    case Case::kLogLine:
    case Case::kEventForward:
    case Case::kHistorySync:
    case Case::kSpanSync:
      return {DeliveryMode::kBestEffort, ""};
    case Case::kStatusUpdate:
      return {DeliveryMode::kCoalescing, StatusKey(message.status_update())};
    case Case::kAuditSync:
      return {DeliveryMode::kCoalescing, message.audit_sync().event_id()};
    default:
      return {DeliveryMode::kReliable, ""};
  }
}

// Errors are told apart by their text. A marker may stand anywhere in it, so an error wrapped with
// a prefix still matches. RunRoute retries whatever does not match, so the wording of a new
// permanent failure has to be added here.
bool IsPermanentOutboundError(const Error* err) {
  if (err == nullptr) return false;
  const std::string& text = err->message();
  for (std::string_view marker :
       {"cannot wrap message", "unknown stream route", "worker message is required",
        "worker is nil", "control message is required"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The cases must agree with ClassifyStreamRoute: a payload routed to a stream whose wrapper has no
// case for it is refused, and RunRoute drops a refused message for good.
Result<v1::ControlWorkerMessage> WrapControlMessage(const v1::WorkerMessage& m) {
  v1::ControlWorkerMessage out;
  switch (m.payload_case()) {
    case Case::kRegistration:
      *out.mutable_registration() = m.registration();
      return out;
    case Case::kHeartbeat:
      *out.mutable_heartbeat() = m.heartbeat();
      return out;
    case Case::kStatusUpdate:
      *out.mutable_status_update() = m.status_update();
      return out;
    case Case::kTaskResult:
      *out.mutable_task_result() = m.task_result();
      return out;
    default:
      return Fail(Refusal("control", m));
  }
}

Result<v1::InteractionWorkerMessage> WrapInteractionMessage(const v1::WorkerMessage& m) {
  v1::InteractionWorkerMessage out;
  if (m.payload_case() != Case::kAskHumanRequest) return Fail(Refusal("interaction", m));
  *out.mutable_ask_human_request() = m.ask_human_request();
  return out;
}

Result<v1::WorkdirWorkerMessage> WrapWorkdirMessage(const v1::WorkerMessage& m) {
  v1::WorkdirWorkerMessage out;
  switch (m.payload_case()) {
    case Case::kWorkdirResponse:
      *out.mutable_workdir_response() = m.workdir_response();
      return out;
    case Case::kJobStatusResponse:
      *out.mutable_job_status_response() = m.job_status_response();
      return out;
    default:
      return Fail(Refusal("workdir", m));
  }
}

// Workdir responses and job statuses are accepted here and by WrapWorkdirMessage, because the
// operation decides which of the two streams they take.
Result<v1::WorkdirFileWorkerMessage> WrapWorkdirFileMessage(const v1::WorkerMessage& m) {
  v1::WorkdirFileWorkerMessage out;
  switch (m.payload_case()) {
    case Case::kWorkdirResponse:
      *out.mutable_workdir_response() = m.workdir_response();
      return out;
    case Case::kAsyncJobResult:
      *out.mutable_async_job_result() = m.async_job_result();
      return out;
    case Case::kJobStatusResponse:
      *out.mutable_job_status_response() = m.job_status_response();
      return out;
    default:
      return Fail(Refusal("workdir file", m));
  }
}

Result<v1::TelemetryWorkerMessage> WrapTelemetryMessage(const v1::WorkerMessage& m) {
  v1::TelemetryWorkerMessage out;
  switch (m.payload_case()) {
    case Case::kLogLine:
      *out.mutable_log_line() = m.log_line();
      return out;
    case Case::kEventForward:
      *out.mutable_event_forward() = m.event_forward();
      return out;
    case Case::kHistorySync:
      *out.mutable_history_sync() = m.history_sync();
      return out;
    case Case::kSpanSync:
      *out.mutable_span_sync() = m.span_sync();
      return out;
    case Case::kAuditSync:
      *out.mutable_audit_sync() = m.audit_sync();
      return out;
    default:
      return Fail(Refusal("telemetry", m));
  }
}

Result<OutboundItemPtr> NewWorkerMessageOutbound(const v1::WorkerMessage* message, Route route) {
  if (message == nullptr) return Fail("worker message is required");
  auto item = std::make_shared<OutboundItem>();
  item->route = route;
  std::tie(item->mode, item->coalesce_key) = ClassifyOutboundDelivery(*message);
  item->msg_type = WorkerMessageTypeName(*message);
  // The copy lets the caller change or free its message while the item waits. The closure and
  // item->message share it, so the queue does not hold the payload twice.
  auto copy = std::make_shared<const v1::WorkerMessage>(*message);
  item->bytes = copy->ByteSizeLong();
  item->message = copy;
  item->dispatch = [route, copy](RouteEnvironment& env) { return env.SendOn(route, *copy); };
  return OutboundItemPtr(std::move(item));
}

// An anonymous file (O_TMPFILE: no name, no other reader, gone when the
// process closes it) to which a route appends the messages it cannot keep
// in memory. It is emptied whenever no queued item refers to it.
class RouteSpool {
 public:
  static Result<std::shared_ptr<RouteSpool>> Open(const std::string& dir) {
    // O_TMPFILE fails on a filesystem without support for it, and Place then keeps messages in
    // memory. O_CLOEXEC keeps the descriptor out of programs the worker executes.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(fmt::format("open spool in {}: {}", dir, std::strerror(errno)));
    auto spool = std::make_shared<RouteSpool>();
    spool->fd_ = fd;
    return spool;
  }
  RouteSpool() = default;
  ~RouteSpool() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSpool(const RouteSpool&) = delete;
  RouteSpool& operator=(const RouteSpool&) = delete;

  // Under the queue's lock.
  uint64_t end() const { return end_; }
  // Returns the offset where the bytes begin. A write may take only part of the data, so the loop
  // continues from the first unwritten byte. end_ moves after the last one, so a failed append
  // leaves the next to start at the same offset.
  Result<uint64_t> Append(const std::string& bytes) {
    const uint64_t at = end_;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (void)::ftruncate(fd_, static_cast<off_t>(at));
        return Fail(fmt::format("write spool: {}", std::strerror(n < 0 ? errno : EIO)));
      }
      done += static_cast<size_t>(n);
    }
    end_ = at + bytes.size();
    return at;
  }
  // Space comes back only here and all at once, since taking out a single message frees nothing.
  // Offsets start at 0 again, so a region handed out earlier no longer holds its message.
  void Reset() {
    (void)::ftruncate(fd_, 0);
    end_ = 0;
  }
  // From any thread: the region of one appended message.
  Result<std::string> Read(uint64_t at, size_t size) const {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
      // pread takes its own offset and does not move the shared file position, so a read does not
      // disturb an Append to another part of the file.
      ssize_t n = ::pread(fd_, out.data() + done, size - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(fmt::format("read spool: {}", n < 0 ? std::strerror(errno) : "EOF"));
      done += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint64_t end_ = 0;
};

// The item's message and bytes keep their defaults, so Place leaves a control envelope in memory
// whatever the budget and counts 0 bytes for it.
Result<OutboundItemPtr> NewControlOutbound(std::string msg_type, DeliveryMode mode,
                                           std::string coalesce_key,
                                           const v1::ControlWorkerMessage* message) {
  if (message == nullptr) return Fail("control message is required");
  auto item = std::make_shared<OutboundItem>();
  item->route = Route::kControl;
  item->mode = mode;
  item->coalesce_key = std::move(coalesce_key);
  item->msg_type = std::move(msg_type);
  item->dispatch = [copy = *message](RouteEnvironment& env) {
    return env.SendControlMessage(copy);
  };
  return OutboundItemPtr(std::move(item));
}

// Route queue.

RouteQueue::RouteQueue() : wake_(Channel<Signal>::Make(1)) {}

// The channel holds one signal. A send that finds one pending fails without harm, because
// WaitForItem looks at the queue itself after waking.
void RouteQueue::SignalLocked() { (void)wake_->TrySend(Signal{}); }

void RouteQueue::SetSpool(std::string dir, size_t memory_bytes, uint64_t spool_bytes) {
  std::lock_guard lock(mu_);
  spool_dir_ = std::move(dir);
  memory_limit_ = memory_bytes;
  spool_limit_ = spool_bytes;
}

// Needs mu_ held and returns with it held, but releases it while waiting for room. With 15 MiB in
// memory and a 16 MiB budget, a 2 MiB message goes to the spool and a 1 MiB one after it still
// fits in memory. Both take their place in items_, so where they wait does not change the sending
// order.
Result<OutboundItemPtr> RouteQueue::Place(OutboundItemPtr item, std::unique_lock<std::mutex>& lock,
                                          const Context& ctx) {
  if (memory_limit_ == 0 || item->message == nullptr ||
      memory_bytes_ + item->bytes <= memory_limit_) {
    memory_bytes_ += item->bytes;
    return item;
  }
  // Opening is tried once per queue; after a failure the budget gives way and messages stay in
  // memory rather than being lost.
  if (spool_ == nullptr && !spool_failed_) {
    auto opened = RouteSpool::Open(spool_dir_);
    if (!opened) {
      spool_failed_ = true;
      slog::Warn("outbound messages stay in memory", "component", "worker", "error",
                 opened.error().message());
    } else {
      spool_ = *opened;
    }
  }
  if (spool_ == nullptr) {
    memory_bytes_ += item->bytes;
    return item;
  }
  // A full spool: the publisher waits until the stream has taken what
  // waits there (then the spool is emptied).
  while (spooled_items_ > 0 && spool_->end() + item->bytes > spool_limit_) {
    // The loop ends when nothing is spooled, so a message bigger than the whole limit goes to the
    // empty spool instead of waiting forever.
    if (auto err = ctx.Err()) return Fail(*err);
    // Waiting releases mu_, which the sender needs to pop items. Nothing signals room_ when the
    // context ends, so the time limit makes the loop look at it about every 100 ms.
    room_.wait_for(lock, std::chrono::milliseconds(100));
  }
  std::string encoded;
  if (!item->message->SerializeToString(&encoded)) {
    memory_bytes_ += item->bytes;
    return item;
  }
  auto at = spool_->Append(encoded);
  if (!at) {
    slog::Warn("outbound message stays in memory", "component", "worker", "error",
               at.error().message());
    memory_bytes_ += item->bytes;
    return item;
  }
  // Queued items are const, so the spooled form is a new one. Its message stays null and its bytes
  // 0, and Forget knows it by its spool pointer.
  auto spooled = std::make_shared<OutboundItem>();
  spooled->route = item->route;
  spooled->mode = item->mode;
  spooled->coalesce_key = item->coalesce_key;
  spooled->msg_type = item->msg_type;
  spooled->spool = spool_;
  spooled->dispatch = [spool = spool_, at = *at, size = encoded.size(),
                       route = item->route](RouteEnvironment& env) -> Status {
    // Each attempt reads and parses afresh, so a spooled head that is being retried takes no
    // payload memory between attempts.
    KV_ASSIGN_OR_RETURN(std::string encoded, spool->Read(at, size));
    v1::WorkerMessage message;
    if (!message.ParseFromString(encoded)) return Fail("spooled outbound message does not parse");
    return env.SendOn(route, message);
  };
  ++spooled_items_;
  return OutboundItemPtr(std::move(spooled));
}

// Undoes what Place counted, so it must run once, under mu_, for each item that leaves the queue
// by popping or replacement. When the last spooled item goes, the file starts over.
void RouteQueue::Forget(const OutboundItemPtr& item) {
  if (item->spool != nullptr) {
    if (spooled_items_ > 0 && --spooled_items_ == 0 && spool_ != nullptr) spool_->Reset();
    room_.notify_all();
    return;
  }
  memory_bytes_ -= std::min(memory_bytes_, item->bytes);
}

// Place runs before the search because it may release mu_, and the queue can change meanwhile; an
// iterator taken earlier could be stale.
Status RouteQueue::Enqueue(OutboundItemPtr item, const Context& ctx) {
  std::unique_lock lock(mu_);
  KV_ASSIGN_OR_RETURN(OutboundItemPtr placed, Place(std::move(item), lock, ctx));
  if (placed->mode == DeliveryMode::kCoalescing && !placed->coalesce_key.empty()) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if ((*it)->mode == DeliveryMode::kCoalescing && (*it)->coalesce_key == placed->coalesce_key) {
        // The old item must be uncounted before its slot is overwritten. It still counted while
        // Place ran, so a replacement can land in the spool although its predecessor's bytes are
        // freed here.
        Forget(*it);
        *it = std::move(placed);
        SignalLocked();
        return {};
      }
    }
  }
  items_.push_back(std::move(placed));
  SignalLocked();
  return {};
}

// The queue is tested before the context, so an item already waiting is returned even when ctx has
// ended.
Result<OutboundItemPtr> RouteQueue::WaitForItem(const Context& ctx) {
  for (;;) {
    std::shared_ptr<Channel<Signal>> wake;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) return items_.front();
      wake = wake_;
    }
    // Received without mu_, so publishers can queue meanwhile. The signal may be left over from an
    // item already popped, hence the loop.
    auto got = wake->Recv(ctx);
    if (!got) return Fail(ctx.Err().value_or(Error(kCanceled)));
  }
}

OutboundItemPtr RouteQueue::PeekHead() const {
  std::lock_guard lock(mu_);
  return items_.empty() ? nullptr : items_.front();
}

// Items are compared by identity, not by key. If a publisher replaced the head during its send,
// the two differ, and the newer one must stay because it has not been sent.
void RouteQueue::PopHead(const OutboundItemPtr& item) {
  std::lock_guard lock(mu_);
  if (items_.empty()) return;
  if (items_.front() == item) {
    Forget(item);
    items_.pop_front();
    if (!items_.empty()) SignalLocked();
    return;
  }
  SignalLocked();
}

size_t RouteQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t RouteQueue::MemoryBytes() const {
  std::lock_guard lock(mu_);
  return memory_bytes_;
}

size_t RouteQueue::SpooledItems() const {
  std::lock_guard lock(mu_);
  return spooled_items_;
}

// Manager.

OutboundManager::OutboundManager(RouteEnvironment* env, std::string spool_dir) : env_(env) {
  // The error_code overload does not throw; on failure it yields an empty path, and /tmp is used.
  std::error_code ec;
  if (spool_dir.empty()) spool_dir = std::filesystem::temp_directory_path(ec).string();
  if (spool_dir.empty()) spool_dir = "/tmp";
  for (RouteQueue& q : queues_) q.SetSpool(spool_dir);
}

OutboundManager::~OutboundManager() { Stop(); }

// The destructor calls this again after an explicit Stop and then finds no senders left to join.
// started_ stays set, so a stopped manager cannot be started again.
void OutboundManager::Stop() {
  {
    std::lock_guard lock(ctx_mu_);
    if (cancel_) cancel_();
  }
  for (auto& sender : senders_) {
    if (sender.joinable()) sender.join();
  }
  senders_.clear();
}

const RouteQueue& OutboundManager::queue(Route route) const {
  return queues_[static_cast<int>(route)];
}

// Before Start, and for a best-effort item on a ready route, the result is that of the send
// itself. For a queued item success means only that it was queued; a later refusal is logged, not
// returned.
Status OutboundManager::Publish(const OutboundItemPtr& item) {
  if (item == nullptr) return Fail("outbound item is required");
  if (!item->dispatch) return Fail("outbound item dispatch is required");
  if (env_ == nullptr) return Fail("outbound manager is not initialized");
  if (!started_.load()) return item->dispatch(*env_);
  {
    std::lock_guard lock(ctx_mu_);
    if (ctx_ && ctx_->IsDone()) {
      // Queued now, it would never be sent; tell the publisher instead.
      return Fail(Error::Wrap("outbound manager stopped", *ctx_->Err()));
    }
  }
  if (item->mode == DeliveryMode::kBestEffort) {
    if (!env_->RouteReady(item->route)) return {};
    return item->dispatch(*env_);
  }
  const int index = static_cast<int>(item->route);
  if (index < 0 || index >= 5) {
    return Fail(fmt::format("no outbound queue configured for route {}", RouteName(item->route)));
  }
  // The context is copied out so that Enqueue, which can wait for room, runs without ctx_mu_. Stop
  // needs that mutex to cancel the context, and cancelling is what ends the wait. The background
  // context serves while Start has set started_ but not yet stored its own.
  Context ctx = Context::Background();
  {
    std::lock_guard lock(ctx_mu_);
    if (ctx_) ctx = *ctx_;
  }
  if (Status st = queues_[index].Enqueue(item, ctx); !st) {
    return Fail(Error::Wrap("outbound manager stopped", st.error()));
  }
  return {};
}

void OutboundManager::Start(const Context& parent) {
  bool expected = false;
  // The exchange lets one caller through even when several start at once.
  if (!started_.compare_exchange_strong(expected, true)) return;
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // One thread per route, so a stream that blocks or fails holds up only its own queue.
  for (Route route : kAllRoutes) {
    senders_.emplace_back(
        [this, ctx = ctx, route] { RunRoute(ctx, route, queues_[static_cast<int>(route)]); });
  }
}

Status OutboundManager::WaitUntilRouteReady(const Context& ctx, Route route) {
  for (;;) {
    // The signal is taken before the test: a registration that completes in
    // between closes this very signal, so the wait below cannot miss it.
    std::shared_ptr<Channel<Signal>> reconnected = env_->ReconnectedCh();
    if (env_->RouteReady(route)) return {};
    if (reconnected == nullptr) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(fmt::format("{} route unavailable", RouteName(route)));
    }
    if (WaitAny({reconnected.get(), &ctx.Done()}) != 0 && ctx.IsDone()) {
      return Fail(*ctx.Err());
    }
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

// An item is popped only once it is sent or refused for good, so it keeps its place through
// failures and reconnections.
void OutboundManager::RunRoute(const Context& ctx, Route route, RouteQueue& queue) {
  Duration pause = kFirstRetryPause;
  for (;;) {
    if (!queue.WaitForItem(ctx)) return;
    if (!WaitUntilRouteReady(ctx, route)) return;
    // The head is read after both waits, so a replacement queued while the route was down is the
    // one that goes out.
    OutboundItemPtr head = queue.PeekHead();
    if (head == nullptr) continue;
    Status sent = head->dispatch(*env_);
    if (sent) {
      queue.PopHead(head);
      pause = kFirstRetryPause;
      continue;
    }
    if (IsPermanentOutboundError(&sent.error())) {
      slog::Error("dropping permanently invalid outbound message", "component", "worker", "route",
                  RouteName(route), "msg_type", head->msg_type, "error", sent.error().message());
      // Left in place, the refused head would block the route. The pause is not reset, since only
      // a success shows that the route works.
      queue.PopHead(head);
      continue;
    }
    // A transient failure: the connection is being torn down or the stream
    // is congested. Pause before the next try so a broken route that still
    // counts as ready does not spin.
    if (!ctx.Sleep(pause)) return;
    // A run of failures waits 50, 100, 200, 400, 800, 1600 and 3200 ms, then 5 s each time,
    // because 6400 ms exceeds the limit.
    pause = std::min(pause * 2, kMaxRetryPause);
    if (!WaitUntilRouteReady(ctx, route)) return;
  }
}

}  // namespace korvanth::worker::conn
