/*
 * Sorts incoming work-directory requests into per-key read and write lanes and runs them on
 * threads that are started on demand. Dispatch answers what it can refuse at once, runs requests
 * without a user on the calling thread, and queues the rest. A lane worker then takes a request in
 * Work, tests its deadline again in HandleDequeued and picks the road in HandleRoad. The queue
 * map, the lane counters and the closed flag are shared under one mutex, which is released before
 * a request is handled or a reply is sent.
 */
#include "worker/workdir/intake.h"

#include <algorithm>
#include <chrono>

#include "util/text.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir {

// The logger and the thread group are built from options_, not from the moved-from parameter, so
// options_ must stay declared before them in the class.
Intake::Intake(Options options)
    : options_(std::move(options)),
      log_(options_.logger ? options_.logger : util::logging::New("worker")),
      workers_(options_.lifetime) {
  // A sync function supplied by the caller wins. The default captures the bare service pointer,
  // which is why the service has to outlive this object.
  if (!options_.sync && options_.service != nullptr) {
    Service* service = options_.service;
    options_.sync = [service](pb::WorkdirRequest& r) { return service->HandleSync(r); };
  }
}

Intake::~Intake() {
  {
    // The flag is set under the mutex so that a worker cannot test it, miss the notification and
    // then go to sleep. The lock is dropped before the join because each worker needs it to leave
    // its loop.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, q] : queues_) {
      q.read.cv.notify_all();
      q.write.cv.notify_all();
    }
  }
  workers_.CancelAndJoin();
}

std::size_t Intake::QueueSets() {
  std::lock_guard lock(mu_);
  return queues_.size();
}

std::size_t Intake::Workers() {
  std::lock_guard lock(mu_);
  return workers_running_;
}

void Intake::Reply(int route, pb::WorkdirResponse response) {
  if (options_.reply) options_.reply(route, std::move(response));
}

// A worker that is live but not idle is handling a request, so live 3 with idle 2 makes the set
// busy even when nothing waits.
bool Intake::BusyLocked(const Queues& q) {
  return !q.read.waiting.empty() || !q.write.waiting.empty() || q.read.live > q.read.idle ||
         q.write.live > q.write.idle;
}

// Room is judged by busy sets, not by existing ones. With a limit of 128 and 128 sets of which 127
// are busy, this returns true and the caller adds a 129th, so the map can exceed the limit until
// the retired workers have ended.
bool Intake::MakeRoomLocked() {
  std::size_t busy = 0;
  for (const auto& [key, q] : queues_) busy += BusyLocked(q) ? 1 : 0;
  if (busy >= options_.max_queue_sets) return false;
  // A set still finishing its last request ends as soon as it is idle; a
  // new request of its user takes the flag back.
  for (auto& [key, q] : queues_) {
    if (q.retire) continue;
    q.retire = true;
    q.read.cv.notify_all();
    q.write.cv.notify_all();
  }
  return true;
}

// The new request must already be in the queue, since the test compares waiting requests with idle
// workers.
void Intake::StartWorkerLocked(const std::string& key, Lane& lane, bool write) {
  // Each idle worker takes one waiting request; a request beyond them gets
  // a worker of its own while the lane has room, so a short request never
  // waits behind long ones while a lane is free.
  if (lane.waiting.size() <= static_cast<std::size_t>(lane.idle)) return;
  if (lane.live >= lane.max_workers) return;
  // The worker counts as idle before its thread runs, so the next request does not mistake it for
  // missing. From an empty lane, a first request gives waiting 1, idle 1; a second arriving before
  // the thread wakes makes waiting 2 and starts another worker.
  ++lane.live;
  ++lane.idle;
  ++workers_running_;
  Status started =
      workers_.Start([this, key, write](const Context& ctx) { Work(ctx, key, write); });
  if (!started) {
    --lane.live;
    --lane.idle;
    --workers_running_;
    log_->Errorw("workdir queue worker start failed", "component", "worker", "error",
                 started.error().message());
  }
}

void Intake::Work(const Context& ctx, const std::string& key, bool write) {
  std::unique_lock lock(mu_);
  // The set stays while one of its workers lives.
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  // These references stay valid while the mutex is released: map nodes do not move, and a set is
  // erased only when both live counts are zero, while this worker is still counted.
  Queues& set = it->second;
  Lane& lane = write ? set.write : set.read;
  const char* name = write ? "write" : "read";
  auto idle_since = std::chrono::steady_clock::now();
  while (true) {
    // Closing is tested before the queue, so requests still waiting at shutdown are left
    // unhandled.
    if (closed_ || ctx.IsDone()) break;
    if (set.retire && lane.waiting.empty()) break;
    if (!lane.waiting.empty()) {
      Envelope envelope = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      const auto depth = static_cast<int64_t>(lane.waiting.size());
      // Leaving the idle count before unlocking lets Dispatch see this worker as taken and start
      // another for the next request.
      --lane.idle;
      lock.unlock();
      log_->Infow("workdir request dequeued", "component", "worker", "request_id",
                  envelope.request->request_id(), "queue", name, "queue_depth", depth);
      HandleDequeued(envelope);
      envelope = Envelope{};  // the request goes before the lock is taken again
      lock.lock();
      ++lane.idle;
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    const auto left = options_.linger - (std::chrono::steady_clock::now() - idle_since);
    if (left <= Duration::zero()) break;
    // Woken by a request or the Intake closing; the slice notices the end
    // of the lifetime context.
    lane.cv.wait_for(lock, std::min<Duration>(left, std::chrono::milliseconds(200)));
  }
  --lane.idle;
  --lane.live;
  --workers_running_;
  // Only the last worker of both lanes removes the set, so no other thread can still be waiting on
  // the condition variables destroyed with it.
  if (set.read.live == 0 && set.write.live == 0 && set.read.waiting.empty() &&
      set.write.waiting.empty()) {
    queues_.erase(it);
  }
}

void Intake::HandleDequeued(const Envelope& envelope) {
  Time now = NowFrom(options_.now);
  Time deadline = EnsureRequestDeadline(*envelope.request, now);
  log_->Infow("workdir request dequeued", "component", "worker", "request_id",
              envelope.request->request_id(), "queue_wait_ms",
              QueueWaitMilliseconds(now, envelope.enqueued));
  // A request whose deadline equals the current time counts as expired, the same as in Dispatch.
  if (now < deadline) {
    HandleRoad(envelope.route, envelope.request);
    return;
  }
  log_->Warnw("workdir request expired", "component", "worker", "request_id",
              envelope.request->request_id(), "expiry_point", "after_dequeue");
  Reply(envelope.route, NewFailureResponse(envelope.request->request_id(), ExpiredFailure()));
}

void Intake::HandleRoad(int route, const Request& request) {
  // The synchronous result is replied to here, whereas the asynchronous function only receives the
  // route. Either way the calling lane worker stays busy until the call returns.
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
  // Nothing to do is answered now, not accepted as a job that fails later.
  if (request->operation_case() == pb::WorkdirRequest::OPERATION_NOT_SET) {
    Reply(route,
          NewFailureResponse(request->request_id(), Error("workdir request names no operation")));
    return;
  }
  Time now = NowFrom(options_.now);
  Time deadline = EnsureRequestDeadline(*request, now);
  if (!(now < deadline)) {
    log_->Warnw("workdir request expired", "component", "worker", "request_id",
                request->request_id(), "expiry_point", "before_enqueue");
    Reply(route, NewFailureResponse(request->request_id(), ExpiredFailure()));
    return;
  }
  // A user id of nothing but whitespace counts as missing. Such a request has no queue key and
  // therefore runs on the receiving thread.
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
  const bool write = IsMutatingOperation(*request);
  const char* name = write ? "write" : "read";
  const std::string key = options_.service->resolver().QueueKey(user);
  // Copied because the request is moved into the queue before the last log line needs its id.
  const std::string id = request->request_id();
  // Call this only after releasing the mutex, since it runs the caller's reply function.
  auto refuse = [&](std::string text) {
    pb::WorkdirResponse full;
    full.set_request_id(id);
    full.set_success(false);
    full.set_error(std::move(text));
    full.set_error_code(pb::WORKDIR_ERROR_CODE_QUEUE_FULL);
    Reply(route, std::move(full));
  };
  std::unique_lock lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) {
    if (queues_.size() >= options_.max_queue_sets && !MakeRoomLocked()) {
      const auto sets = static_cast<int64_t>(queues_.size());
      lock.unlock();
      log_->Warnw("workdir queue sets exhausted, rejecting request", "component", "worker",
                  "request_id", id, "queue_sets", sets, "queue_sets_capacity",
                  static_cast<int64_t>(options_.max_queue_sets));
      refuse("workdir queues exhausted, too many users with pending requests");
      return;
    }
    // The set is constructed in place because its condition variables can be neither copied nor
    // moved.
    it = queues_.try_emplace(key).first;
    it->second.read.capacity = kReadQueueCapacity;
    it->second.read.max_workers = kReadWorkers;
    it->second.write.capacity = kWriteQueueCapacity;
    it->second.write.max_workers = kWriteWorkers;
    log_->Infow("workdir queues created", "component", "worker", "user_id", user, "workdir", key,
                "read_queue_capacity", static_cast<int64_t>(kReadQueueCapacity),
                "write_queue_capacity", static_cast<int64_t>(kWriteQueueCapacity), "read_workers",
                kReadWorkers, "write_workers", kWriteWorkers);
  }
  // The set may have been created just above, so it is removed again if empty. One with live
  // workers is left for them to erase. No reply is sent on this path.
  if (closed_ || options_.lifetime.IsDone()) {
    Queues& q = it->second;
    if (q.read.live == 0 && q.write.live == 0 && q.read.waiting.empty() &&
        q.write.waiting.empty()) {
      queues_.erase(it);
    }
    lock.unlock();
    log_->Warnw("workdir request dropped after worker shutdown", "component", "worker",
                "request_id", id);
    return;
  }
  Lane& lane = write ? it->second.write : it->second.read;
  // Capacity covers waiting requests only. With 8 readers busy and 64 reads queued, a key holds 72
  // reads, and the next one is refused.
  if (lane.waiting.size() >= lane.capacity) {
    const auto depth = static_cast<int64_t>(lane.waiting.size());
    const auto capacity = static_cast<int64_t>(lane.capacity);
    lock.unlock();
    log_->Warnw("workdir queue full, rejecting request", "component", "worker", "request_id", id,
                "queue", name, "queue_depth", depth, "queue_capacity", capacity);
    refuse(fmt::format("workdir {} queue full, too many concurrent requests", name));
    return;
  }
  // Cleared under the same lock as the push, so workers of a retired set that have not ended yet
  // carry on and linger again.
  it->second.retire = false;
  lane.waiting.push_back(Envelope{route, std::move(request), now});
  const auto depth = static_cast<int64_t>(lane.waiting.size());
  StartWorkerLocked(key, lane, write);
  lane.cv.notify_one();
  lock.unlock();
  log_->Infow("workdir request enqueued", "component", "worker", "request_id", id, "queue", name,
              "queue_depth", depth);
}

}  // namespace korvanth::worker::workdir
