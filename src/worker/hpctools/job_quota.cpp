/*
 * Turns a quota question into a blocking call over an asynchronous stream. The calling thread
 * registers a one-slot channel under a fresh UUID, sends the request and waits on the channel. The
 * thread that delivers a response looks up its id and puts the answer into that channel. A failed
 * send and a wait that ends without an answer both go through the same fallback.
 */
#include "worker/hpctools/job_quota.h"

#include "util/uuid.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::hpctools {

namespace v1 = ::worker::v1;

QuotaDecision JobQuotaBroker::Fallback() const {
  return QuotaDecision{!fail_closed_, fail_closed_ ? std::string(kQuotaFailClosedReason) : "", ""};
}

QuotaDecision JobQuotaBroker::RequestJobQuota(const Context& ctx, std::string_view task_id,
                                              std::string_view run_id,
                                              std::string_view external_job_id,
                                              int64_t requested_core_seconds) {
  const std::string request_id = NewUUID();
  auto waiter = Waiter::Make(1);
  {
    // The entry has to exist before the send: the answer may arrive on another thread before send_
    // returns, and an unknown id is dropped.
    std::lock_guard lock(mu_);
    pending_[request_id] = waiter;
  }
  // Runs on every return path, so a failed send or a timed-out wait leaves no entry behind.
  struct Forget {
    JobQuotaBroker* self;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(id);
    }
  } forget{this, request_id};

  v1::ControlWorkerMessage message;
  v1::JobQuotaRequest* request = message.mutable_job_quota_request();
  request->set_request_id(request_id);
  request->set_task_id(std::string(task_id));
  request->set_run_id(std::string(run_id));
  request->set_external_job_id(std::string(external_job_id));
  request->set_requested_core_seconds(requested_core_seconds);
  if (!send_ || !send_(message)) return Fallback();

  auto answer = waiter->RecvUntil(ctx, SteadyClock::now() + answer_limit_);
  if (!answer.ok()) return Fallback();
  return QuotaDecision{answer.value->granted(), answer.value->reason(),
                       answer.value->reservation_ref()};
}

void JobQuotaBroker::HandleJobQuotaResponse(const v1::JobQuotaResponse& response) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(response.request_id());
    if (it == pending_.end()) return;
    // Sharing ownership keeps the channel alive after the unlock, even if the requester gives up
    // and erases its entry meanwhile.
    waiter = it->second;
  }
  (void)waiter->TrySend(response);  // a full queue already holds the first answer
}

JobQuotaFunc JobQuotaBroker::AsFunc() {
  return [this](const Context& ctx, std::string_view task, std::string_view run,
                std::string_view external, int64_t core_seconds) {
    return RequestJobQuota(ctx, task, run, external, core_seconds);
  };
}

size_t JobQuotaBroker::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace korvanth::worker::hpctools
