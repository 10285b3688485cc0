// The road of a work-directory request from the stream that received it to
// its reply: the checks at intake (default deadline, expiry, user, recursive
// listing of the root), a non-blocking offer to the read queue (64 waiting)
// or the write queue (16 waiting) of the user's queue key, refused with
// QUEUE_FULL when full, and per key 8 read and 4 write queue workers that
// check expiry again and choose the synchronous or the asynchronous road.
//
// The streams are not known here: the receive loops call Dispatch with an
// opaque route, and replies go to the Reply function with the same route.
// Queue sets are made at the first request of their key and live as long as
// the Intake; its workers end with the lifetime context or the Intake.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/channel.h"
#include "util/context.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/request.h"
#include "worker/workdir/service.h"

namespace korvanth::worker::workdir {

inline constexpr std::size_t kReadQueueCapacity = 64;
inline constexpr std::size_t kWriteQueueCapacity = 16;
inline constexpr int kReadWorkers = 8;
inline constexpr int kWriteWorkers = 4;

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
  };

  explicit Intake(Options options);
  // Stops the queue workers and waits for them; waiting requests are dropped.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Called by a receive loop once per request; never waits for a queue.
  void Dispatch(int route, Request request);

  // The number of queue sets made so far.
  std::size_t QueueSets();

 private:
  struct Envelope {
    int route = 0;
    Request request;
    Time enqueued;
  };
  struct Queues {
    std::shared_ptr<Channel<Envelope>> read;
    std::shared_ptr<Channel<Envelope>> write;
  };

  Queues QueuesFor(const std::string& user);
  void Work(const Context& ctx, const std::shared_ptr<Channel<Envelope>>& queue);
  void HandleDequeued(const Envelope& envelope);
  void HandleRoad(int route, const Request& request);
  void Reply(int route, pb::WorkdirResponse response);

  Options options_;
  std::shared_ptr<util::logging::Logger> log_;
  std::mutex mu_;
  std::map<std::string, Queues> queues_;
  util::ThreadGroup workers_;  // last: joined before the queues go
};

}  // namespace korvanth::worker::workdir
