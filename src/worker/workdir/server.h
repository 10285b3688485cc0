// The whole work-directory service of one worker, made in one construction:
// the operation executor (Service) with its real exec, download and copy
// handlers, the asynchronous jobs over the worker's job store (archives on
// their own lane) and the intake with its per-user queues. The worker's
// receive loops hand requests, status queries and cancellations here; the
// replies come back through the two reply functions with the route they
// came on.
//
// At start the worker calls Recover once (before the first request), then
// StartCleanupLoop; at shutdown CancelAll, then destroys the server, which
// stops the intake, then the job threads, then the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "util/context.h"
#include "worker/workdir/intake.h"
#include "worker/workdir/job_store.h"
#include "worker/workdir/jobs.h"
#include "worker/workdir/service.h"

namespace worker::v1 {
class JobStatusQuery;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

class WorkdirServer {
 public:
  struct Options {
    // The configuration, executor starter, plan check, run-cleanup
    // validators, reviewer client, hidden paths, clock, logger and the
    // worker's lifetime context; shared by all the parts.
    Service::Options service{};
    // The worker's job store (it must outlive the server); null refuses
    // every asynchronous request with JOB_STORE_UNAVAILABLE.
    FileJobStore* store = nullptr;
    Intake::ReplyFunc reply{};
    AsyncJobs::StatusReplyFunc status_reply{};
    int job_threads = kDefaultJobThreads;
  };

  explicit WorkdirServer(Options options);
  WorkdirServer(const WorkdirServer&) = delete;
  WorkdirServer& operator=(const WorkdirServer&) = delete;

  // A work-directory request from a receive loop; never waits for a queue.
  void Dispatch(int route, Intake::Request request) { intake_.Dispatch(route, std::move(request)); }
  // Answered on the caller's thread through status_reply.
  void StatusQuery(int route, const pb::JobStatusQuery& query) { jobs_.StatusQuery(route, query); }
  void Cancel(std::string_view job_id, std::string_view user_id) { jobs_.Cancel(job_id, user_id); }
  std::size_t CancelAll() { return jobs_.CancelAll(); }
  // Marks what an earlier process left unfinished "lost".
  std::size_t Recover() { return jobs_.Recover(); }
  // The job store's retention loop, until `stop` ends; nothing without a store.
  void StartCleanupLoop(const Context& stop);

  Service& service() { return service_; }
  AsyncJobs& jobs() { return jobs_; }

 private:
  FileJobStore* store_;
  Service service_;
  AsyncJobs jobs_;
  Intake intake_;  // last: no request reaches the jobs once it is gone
};

}  // namespace korvanth::worker::workdir
