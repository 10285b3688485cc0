#include "worker/workdir/intake.h"

#include "util/text.h"

namespace korvanth::worker::workdir {

Intake::Intake(Options options)
    : options_(std::move(options)),
      log_(options_.logger ? options_.logger : util::logging::New("worker")),
      workers_(options_.lifetime) {
  if (!options_.sync && options_.service != nullptr) {
    Service* service = options_.service;
    options_.sync = [service](pb::WorkdirRequest& r) { return service->HandleSync(r); };
  }
}

Intake::~Intake() {
  workers_.Cancel();
  {
    std::lock_guard lock(mu_);
    for (auto& [key, q] : queues_) {
      q.read->Close();
      q.write->Close();
    }
  }
  workers_.CancelAndJoin();
}

std::size_t Intake::QueueSets() {
  std::lock_guard lock(mu_);
  return queues_.size();
}

void Intake::Reply(int route, pb::WorkdirResponse response) {
  if (options_.reply) options_.reply(route, std::move(response));
}

Intake::Queues Intake::QueuesFor(const std::string& user) {
  std::string key = options_.service->resolver().QueueKey(user);
  std::lock_guard lock(mu_);
  if (auto it = queues_.find(key); it != queues_.end()) return it->second;
  Queues q{Channel<Envelope>::Make(kReadQueueCapacity), Channel<Envelope>::Make(kWriteQueueCapacity)};
  queues_.emplace(key, q);
  log_->Infow("workdir queues created", "component", "worker", "user_id", user, "workdir", key,
              "read_queue_capacity", static_cast<int64_t>(kReadQueueCapacity),
              "write_queue_capacity", static_cast<int64_t>(kWriteQueueCapacity), "read_workers",
              kReadWorkers, "write_workers", kWriteWorkers);
  for (int i = 0; i < kReadWorkers + kWriteWorkers; ++i) {
    auto queue = i < kReadWorkers ? q.read : q.write;
    Status started = workers_.Start([this, queue](const Context& ctx) { Work(ctx, queue); });
    if (!started) {
      log_->Errorw("workdir queue worker start failed", "component", "worker", "error",
                   started.error().message());
    }
  }
  return q;
}

void Intake::Work(const Context& ctx, const std::shared_ptr<Channel<Envelope>>& queue) {
  while (!ctx.IsDone()) {
    auto got = queue->Recv(ctx);
    if (!got.ok()) return;
    HandleDequeued(*got);
  }
}

void Intake::HandleDequeued(const Envelope& envelope) {
  Time now = NowFrom(options_.now);
  Time deadline = EnsureRequestDeadline(*envelope.request, now);
  log_->Infow("workdir request dequeued", "component", "worker", "request_id",
              envelope.request->request_id(), "queue_wait_ms",
              QueueWaitMilliseconds(now, envelope.enqueued));
  if (now < deadline) {
    HandleRoad(envelope.route, envelope.request);
    return;
  }
  log_->Warnw("workdir request expired", "component", "worker", "request_id",
              envelope.request->request_id(), "expiry_point", "after_dequeue");
  Reply(envelope.route, NewFailureResponse(envelope.request->request_id(), ExpiredFailure()));
}

void Intake::HandleRoad(int route, const Request& request) {
  if (request && IsSyncOperation(*request)) {
    Reply(route, options_.sync(*request));
    return;
  }
  if (options_.async) {
    options_.async(route, request);
    return;
  }
  Reply(route, NewFailureResponse(request ? request->request_id() : "",
                                  Error("asynchronous workdir operations are not available")));
}

void Intake::Dispatch(int route, Request request) {
  if (!request) {
    log_->Warnw("received nil workdir request", "component", "worker");
    if (options_.async) {
      options_.async(route, nullptr);
    } else {
      Reply(route, NewFailureResponse("", Error("nil request")));
    }
    return;
  }
  log_->Infow("workdir request received", "component", "worker", "request_id",
              request->request_id(), "operation", OperationName(*request));
  Time now = NowFrom(options_.now);
  Time deadline = EnsureRequestDeadline(*request, now);
  if (!(now < deadline)) {
    log_->Warnw("workdir request expired", "component", "worker", "request_id",
                request->request_id(), "expiry_point", "before_enqueue");
    Reply(route, NewFailureResponse(request->request_id(), ExpiredFailure()));
    return;
  }
  std::string user = TrimSpace(request->user_id());
  if (user.empty()) {
    log_->Warnw("workdir request missing user_id, handling inline", "component", "worker");
    HandleRoad(route, request);
    return;
  }
  if (request->has_list_files() && IsRecursiveWorkdirRoot(&request->list_files())) {
    log_->Warnw("recursive workdir root listing rejected", "component", "worker", "request_id",
                request->request_id(), "reason", "recursive_root");
    Reply(route, NewFailureResponse(request->request_id(), RecursiveRootFailure()));
    return;
  }
  Queues q = QueuesFor(user);
  bool write = IsMutatingOperation(*request);
  const auto& queue = write ? q.write : q.read;
  const char* name = write ? "write" : "read";
  if (options_.lifetime.IsDone()) {
    log_->Warnw("workdir request dropped after worker shutdown", "component", "worker",
                "request_id", request->request_id());
    return;
  }
  std::string id = request->request_id();
  switch (queue->TrySend(Envelope{route, std::move(request), now})) {
    case SendStatus::kOk:
      log_->Infow("workdir request enqueued", "component", "worker", "request_id", id, "queue",
                  name, "queue_depth", static_cast<int64_t>(queue->size()));
      return;
    case SendStatus::kFull: {
      log_->Warnw("workdir queue full, rejecting request", "component", "worker", "request_id", id,
                  "queue", name, "queue_depth", static_cast<int64_t>(queue->size()),
                  "queue_capacity", static_cast<int64_t>(queue->capacity()));
      pb::WorkdirResponse full;
      full.set_request_id(id);
      full.set_success(false);
      full.set_error(fmt::format("workdir {} queue full, too many concurrent requests", name));
      full.set_error_code(pb::WORKDIR_ERROR_CODE_QUEUE_FULL);
      Reply(route, std::move(full));
      return;
    }
    default:
      log_->Warnw("workdir request dropped after worker shutdown", "component", "worker",
                  "request_id", id);
      return;
  }
}

}  // namespace korvanth::worker::workdir
