#include "worker/conn/outbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/logging/slog.h"
#include "util/text.h"
#include "util/wait.h"
#include "worker/platform/accessors.h"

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
  const auto* field = message.GetDescriptor()->FindFieldByNumber(message.payload_case());
  if (field == nullptr || field->message_type() == nullptr) return "<nil>";
  return "*" + field->message_type()->full_name();
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

Error Refusal(std::string_view stream, const v1::WorkerMessage& message) {
  return Error(
      fmt::format("cannot wrap message for {} stream: {}", stream, PayloadTypeName(message)));
}

}  // namespace

Route ClassifyJobStatusResponseRoute(const v1::JobStatusResponse* response) {
  if (response != nullptr && OneOf(response->operation_type(), {"archive", "download", "copy_file",
                                                                "read_file", "write_file"})) {
    return Route::kWorkdirFile;
  }
  return Route::kWorkdir;
}

Route ClassifyWorkdirResponseRoute(const v1::WorkdirResponse* response) {
  if (response == nullptr) return Route::kWorkdir;
  using R = v1::WorkdirResponse::ResultCase;
  switch (response->result_case()) {
    case R::kFileContent:
    case R::kCopyFileResult:
    case R::kDownloadResult:
    case R::kArchiveResult:
      return Route::kWorkdirFile;
    case R::kJobAccepted:
      return OneOf(response->job_accepted().operation_type(), {"download", "archive"})
                 ? Route::kWorkdirFile
                 : Route::kWorkdir;
    default:
      return Route::kWorkdir;
  }
}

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

std::string StatusKey(const v1::TaskStatusUpdate& update) {
  std::string key = fmt::format("{}:{}:{}:{}", update.task_id(), update.run_id(),
                                update.stage_name(), update.status());
  for (const char* name : {"external_job_id", "job_id", "hpc_quota_reservation_ref"}) {
    auto it = update.metadata().find(name);
    if (it == update.metadata().end()) continue;
    std::string trimmed = TrimSpace(it->second);
    if (!trimmed.empty()) return key + ":" + trimmed;
  }
  return key;
}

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
  item->dispatch = [route, copy = *message](RouteEnvironment& env) {
    return env.SendOn(route, copy);
  };
  return OutboundItemPtr(std::move(item));
}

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

void RouteQueue::SignalLocked() { (void)wake_->TrySend(Signal{}); }

void RouteQueue::Enqueue(OutboundItemPtr item) {
  std::lock_guard lock(mu_);
  if (item->mode == DeliveryMode::kCoalescing && !item->coalesce_key.empty()) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if ((*it)->mode == DeliveryMode::kCoalescing && (*it)->coalesce_key == item->coalesce_key) {
        *it = std::move(item);
        SignalLocked();
        return;
      }
    }
  }
  items_.push_back(std::move(item));
  SignalLocked();
}

Result<OutboundItemPtr> RouteQueue::WaitForItem(const Context& ctx) {
  for (;;) {
    std::shared_ptr<Channel<Signal>> wake;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) return items_.front();
      wake = wake_;
    }
    auto got = wake->Recv(ctx);
    if (!got) return Fail(ctx.Err().value_or(Error(kCanceled)));
  }
}

OutboundItemPtr RouteQueue::PeekHead() const {
  std::lock_guard lock(mu_);
  return items_.empty() ? nullptr : items_.front();
}

void RouteQueue::PopHead(const OutboundItemPtr& item) {
  std::lock_guard lock(mu_);
  if (items_.empty()) return;
  if (items_.front() == item) {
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

// Manager.

OutboundManager::OutboundManager(RouteEnvironment* env) : env_(env) {}

OutboundManager::~OutboundManager() { Stop(); }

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
  queues_[index].Enqueue(item);
  return {};
}

void OutboundManager::Start(const Context& parent) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
    cancel_ = cancel;
  }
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

void OutboundManager::RunRoute(const Context& ctx, Route route, RouteQueue& queue) {
  Duration pause = kFirstRetryPause;
  for (;;) {
    if (!queue.WaitForItem(ctx)) return;
    if (!WaitUntilRouteReady(ctx, route)) return;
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
      queue.PopHead(head);
      continue;
    }
    // A transient failure: the connection is being torn down or the stream
    // is congested. Pause before the next try so a broken route that still
    // counts as ready does not spin.
    if (!ctx.Sleep(pause)) return;
    pause = std::min(pause * 2, kMaxRetryPause);
    if (!WaitUntilRouteReady(ctx, route)) return;
  }
}

}  // namespace korvanth::worker::conn
