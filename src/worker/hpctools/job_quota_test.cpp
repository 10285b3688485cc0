#include "worker/hpctools/job_quota.h"

#include <gtest/gtest.h>

#include <thread>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::hpctools {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::worker::v1;

v1::JobQuotaResponse Answer(const std::string& id, bool granted, std::string reason,
                            std::string ref) {
  v1::JobQuotaResponse r;
  r.set_request_id(id);
  r.set_granted(granted);
  r.set_reason(std::move(reason));
  r.set_reservation_ref(std::move(ref));
  return r;
}

TEST(JobQuotaTest, ThePlatformDecidesAndTheFirstAnswerWins) {
  JobQuotaBroker* broker_ptr = nullptr;
  std::vector<v1::JobQuotaRequest> seen;
  std::vector<std::jthread> platform;  // answers on its own thread, as the receive loop does
  JobQuotaBroker broker(
      [&](const v1::ControlWorkerMessage& m) -> Status {
        seen.push_back(m.job_quota_request());
        platform.emplace_back([&broker_ptr, r = m.job_quota_request()] {
          const bool cheap = r.requested_core_seconds() < 100;
          broker_ptr->HandleJobQuotaResponse(
              Answer(r.request_id(), cheap, "budget", cheap ? "" : "res-1"));
          broker_ptr->HandleJobQuotaResponse(Answer(r.request_id(), !cheap, "second", "x"));
        });
        return {};
      },
      /*fail_closed=*/true);
  broker_ptr = &broker;
  QuotaDecision yes = broker.RequestJobQuota(Context::Background(), "t", "r", "", 60);
  EXPECT_TRUE(yes.granted);
  EXPECT_EQ(yes.reason, "budget");
  EXPECT_EQ(yes.reservation_ref, "");
  QuotaDecision no = broker.RequestJobQuota(Context::Background(), "t", "r", "", 600);
  EXPECT_FALSE(no.granted);
  EXPECT_EQ(no.reservation_ref, "res-1");
  platform.clear();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].task_id(), "t");
  EXPECT_EQ(seen[0].run_id(), "r");
  EXPECT_EQ(seen[0].requested_core_seconds(), 60);
  EXPECT_EQ(seen[0].request_id().size(), 36u);
  EXPECT_NE(seen[0].request_id(), seen[1].request_id());
  EXPECT_EQ(broker.Pending(), 0u);
}

TEST(JobQuotaTest, FallbackWhenUnanswered) {
  struct Case {
    const char* name;
    bool fail_closed;
    bool connected;
    bool cancel;
    bool want_granted;
    std::string_view want_reason;
  };
  const Case cases[] = {
      {"silent, fail open", false, true, false, true, ""},
      {"silent, fail closed", true, true, false, false, kQuotaFailClosedReason},
      {"not connected, fail closed", true, false, false, false, kQuotaFailClosedReason},
      {"task cancelled while waiting", false, true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A short answer limit stands in for the 15 s of the silent cases. Where
    // the limit must not be what ends the wait (a failed send, a cancelled
    // task) it is ten minutes, so that the call returning before it shows
    // that something else ended it; the cancelled task is cancelled once its
    // request is out.
    const bool silent = c.connected && !c.cancel;
    const Duration limit = silent ? Duration(300ms) : Duration(std::chrono::minutes(10));
    JobQuotaBroker broker(
        [&c, cancel = cancel](const v1::ControlWorkerMessage&) -> Status {
          if (!c.connected) return Fail("control stream is not connected");
          if (c.cancel) cancel();
          return {};
        },
        c.fail_closed, limit);
    auto started = std::chrono::steady_clock::now();
    QuotaDecision d = broker.RequestJobQuota(ctx, "t", "r", "", 1);
    auto took = std::chrono::steady_clock::now() - started;
    if (silent) {
      // The fallback came from the answer limit, not before it.
      EXPECT_GE(took, limit);
    } else {
      // Something other than the long limit ended the wait.
      EXPECT_LT(took, limit);
    }
    EXPECT_EQ(d.granted, c.want_granted);
    EXPECT_EQ(d.reason, c.want_reason);
    EXPECT_EQ(d.reservation_ref, "");
    EXPECT_EQ(broker.Pending(), 0u);
    cancel();
  }
}

TEST(JobQuotaTest, LateAndUnknownAnswersAreDropped) {
  std::string last_id;
  JobQuotaBroker broker(
      [&last_id](const v1::ControlWorkerMessage& m) -> Status {
        last_id = m.job_quota_request().request_id();
        return {};
      },
      false, 50ms);
  QuotaDecision d = broker.RequestJobQuota(Context::Background(), "t", "r", "", 1);
  EXPECT_TRUE(d.granted);
  broker.HandleJobQuotaResponse(Answer(last_id, false, "too late", ""));
  broker.HandleJobQuotaResponse(Answer("never-sent", false, "", ""));
  EXPECT_EQ(broker.Pending(), 0u);
}

}  // namespace
}  // namespace korvanth::worker::hpctools
