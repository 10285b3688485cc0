// The platform's say on whether a batch job may spend the compute it asks
// for: one JobQuotaRequest on the Control stream per submission, answered by
// a JobQuotaResponse with the same request id, waited for at most 15 s.
// Without an answer the configured fallback decides: granted, unless
// `hpc.quota_fail_closed` is set.
//
// Any number of requests may wait at once, each on its own entry; the lock
// guards only the waiter table. Responses are delivered on the Control
// stream's receive thread and never block it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace worker::v1 {
class ControlWorkerMessage;
class JobQuotaResponse;
}  // namespace worker::v1

namespace korvanth::worker::hpctools {

struct QuotaDecision {
  bool granted = false;
  std::string reason;
  std::string reservation_ref;
};

// Asks for a quota decision: (context, task id, run id, external job id,
// requested core seconds).
using JobQuotaFunc = std::function<QuotaDecision(const Context&, std::string_view, std::string_view,
                                                 std::string_view, int64_t)>;

inline constexpr std::string_view kQuotaFailClosedReason =
    "HPC quota decision unavailable; denied (fail-closed)";
inline constexpr Duration kJobQuotaAnswerLimit = std::chrono::seconds(15);

class JobQuotaBroker {
 public:
  // Sends one message directly on the Control stream; an error when the
  // stream is not connected or the send failed.
  using ControlSender = std::function<Status(const ::worker::v1::ControlWorkerMessage&)>;

  JobQuotaBroker(ControlSender send, bool fail_closed, Duration answer_limit = kJobQuotaAnswerLimit)
      : send_(std::move(send)), fail_closed_(fail_closed), answer_limit_(answer_limit) {}
  JobQuotaBroker(const JobQuotaBroker&) = delete;
  JobQuotaBroker& operator=(const JobQuotaBroker&) = delete;

  // The platform's answer, or the fallback when the send fails (at once),
  // no answer comes within the limit, or `ctx` ends. Never fails.
  QuotaDecision RequestJobQuota(const Context& ctx, std::string_view task_id,
                                std::string_view run_id, std::string_view external_job_id,
                                int64_t requested_core_seconds);
  // Hands an answer to its waiter; an answer nobody waits for, or a second
  // one, is dropped.
  void HandleJobQuotaResponse(const ::worker::v1::JobQuotaResponse& response);

  // RequestJobQuota as a JobQuotaFunc; the broker must outlive it.
  JobQuotaFunc AsFunc();
  // Requests waiting now.
  size_t Pending() const;

 private:
  using Waiter = Channel<::worker::v1::JobQuotaResponse>;
  QuotaDecision Fallback() const;

  ControlSender send_;
  bool fail_closed_;
  Duration answer_limit_;
  mutable std::mutex mu_;  // guards pending_ only
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
};

}  // namespace korvanth::worker::hpctools
