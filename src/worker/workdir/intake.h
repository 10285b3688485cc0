// The road of a work-directory request from the stream that received it to
// its reply: the checks at intake (default deadline, expiry, user, recursive
// listing of the root), a non-blocking offer to the read queue (64 waiting)
// or the write queue (16 waiting) of the user's queue key, refused with
// QUEUE_FULL when full, and per key 8 read and 4 write queue workers that
// check expiry again and choose the synchronous or the asynchronous road.
//
// The streams are not known here: the receive loops call Dispatch with an
// opaque route, and replies go to the Reply function with the same route.
// Queue sets are made at the first request of their key. Their workers are
// started as requests arrive (never more than 8 readers and 4 writers per
// key) and end after a short idle spell; a set whose workers have all ended
// and whose queues are empty is removed. So threads follow the requests in
// flight, not the number of users ever seen, and at most kMaxQueueSets keys
// have requests waiting or running at once: a request of a further key is
// refused with QUEUE_FULL until one of them goes idle. A key whose requests
// are all answered does not count while its workers linger; once the limit
// is reached, such idle sets are retired at once (their workers end without
// lingering), so the threads stay bounded too. Every worker ends with the
// lifetime context or the Intake.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/context.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"
#include "worker/workdir/request.h"
#include "worker/workdir/service.h"

namespace worker::v1 {
class WorkdirRequest;
class WorkdirResponse;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

inline constexpr std::size_t kReadQueueCapacity = 64;
inline constexpr std::size_t kWriteQueueCapacity = 16;
inline constexpr int kReadWorkers = 8;
inline constexpr int kWriteWorkers = 4;
// The most queue keys (users) with queued or running requests at once.
inline constexpr std::size_t kMaxQueueSets = 128;
// How long an idle queue worker waits for another request before it ends.
inline constexpr Duration kQueueWorkerLinger = std::chrono::milliseconds(200);

class Intake {
 public:
  using Request = std::shared_ptr<pb::WorkdirRequest>;
  // Publishes a reply on the route its request came on.
  using ReplyFunc = std::function<void(int route, pb::WorkdirResponse response)>;
  // The asynchronous road (exec, download, archive, copy_file, none); it
  // sends its own reply. Without one such requests are refused.
  using AsyncFunc = std::function<void(int route, Request request)>;
  // The synchronous road; the service's HandleSync unless replaced.
  using SyncFunc = std::function<pb::WorkdirResponse(pb::WorkdirRequest& request)>;

  struct Options {
    Service* service = nullptr;  // must outlive the Intake
    ReplyFunc reply{};
    AsyncFunc async{};
    SyncFunc sync{};
    Context lifetime{};
    NowFunc now{};
    std::shared_ptr<util::logging::Logger> logger{};
    Duration linger = kQueueWorkerLinger;
    std::size_t max_queue_sets = kMaxQueueSets;
  };

  explicit Intake(Options options);
  // Stops the queue workers and waits for them; waiting requests are dropped.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Called by a receive loop once per request; never waits for a queue.
  void Dispatch(int route, Request request);

  // The number of queue sets that exist now.
  std::size_t QueueSets();
  // The queue workers running now.
  std::size_t Workers();

 private:
  struct Envelope {
    int route = 0;
    Request request;
    Time enqueued;
  };
  // One of the two queues of a key and the workers serving it.
  struct Lane {
    std::deque<Envelope> waiting;
    std::size_t capacity = 0;
    int max_workers = 0;
    int live = 0;                // workers started and not ended
    int idle = 0;                // of those, the ones waiting for a request
    std::condition_variable cv;  // a request arrived, or the Intake closes
  };
  struct Queues {
    Lane read, write;
    bool retire = false;  // idle workers end now instead of lingering
  };
  // Whether the set has a request waiting or being handled.
  static bool BusyLocked(const Queues& q);
  // At the limit of sets: whether a set is free to be had, retiring every set
  // so that its workers end once idle instead of lingering. mu_ held.
  bool MakeRoomLocked();

  void Work(const Context& ctx, const std::string& key, bool write);
  void HandleDequeued(const Envelope& envelope);
  void HandleRoad(int route, const Request& request);
  void Reply(int route, pb::WorkdirResponse response);
  // Starts a worker for the lane when every one it has is busy. mu_ held.
  void StartWorkerLocked(const std::string& key, Lane& lane, bool write);

  Options options_;
  std::shared_ptr<util::logging::Logger> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, Queues> queues_;
  std::size_t workers_running_ = 0;
  util::ThreadGroup workers_;  // last: joined before the queues go
};

}  // namespace korvanth::worker::workdir
