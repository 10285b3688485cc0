// The running preflight reviews of a worker, one thread each, keyed by task
// id. A review's context derives from the platform connection current when
// it starts and ends with that connection, at its time limit
// (reliability.preflight_timeout, at most 15 minutes) or when cancelled;
// in every case its one result is sent.
//
//   PreflightReviews reviews({.deps = deps,
//                             .connection_context = [&] { return ConnectionContext(); },
//                             .send = [&](const auto& m) { return SendControlMessage(m); }});
//   if (reviews.HandleDispatch(&dispatch)) return;   // a review, not a task
//   ...
//   reviews.Cancel(task_id);                          // a CANCEL control
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/context.h"
#include "util/error.h"
#include "worker/preflight/review.h"

namespace worker::v1 {
class ControlWorkerMessage;
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::worker::preflight {

class PreflightReviews {
 public:
  struct Options {
    PreflightDeps deps{};
    // The current platform connection's context (ended when it drops), or
    // the worker's own when there is none. Required.
    std::function<Context()> connection_context{};
    // Sends a message directly on the Control stream; a failed send is not
    // retried. Required.
    std::function<Status(const v1::ControlWorkerMessage&)> send{};
  };

  explicit PreflightReviews(Options options);
  // Cancels every running review and waits for its thread (each still sends
  // its result).
  ~PreflightReviews();
  PreflightReviews(const PreflightReviews&) = delete;
  PreflightReviews& operator=(const PreflightReviews&) = delete;

  // False for an absent dispatch or one in RUN mode (the caller goes on with
  // admission). Otherwise cancels a running review of the same task id,
  // starts this one on a thread of its own and returns true.
  bool HandleDispatch(const v1::TaskDispatch* dispatch);
  // Cancels the running review of the task id and forgets it; false when
  // there is none.
  bool Cancel(std::string_view task_id);
  // How many reviews are running.
  size_t Running() const;

 private:
  struct Entry {
    uint64_t seq = 0;
    CancelFunc cancel;
  };
  struct ReviewThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Review(const Context& ctx, const CancelFunc& cancel, const v1::TaskDispatch& dispatch,
              uint64_t seq);
  // Joins the threads whose reviews have ended. Under mu_.
  void ReapLocked();

  Options options_;
  mutable std::mutex mu_;
  uint64_t next_seq_ = 0;                              // guarded by mu_
  std::map<std::string, Entry, std::less<>> running_;  // guarded by mu_
  std::list<ReviewThread> threads_;                    // guarded by mu_
};

}  // namespace korvanth::worker::preflight
