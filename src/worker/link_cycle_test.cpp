// The worker's default cycle against a platform of our own on loopback.
#include "worker/link_cycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/support/fake_platform.h"
#include "util/fileio.h"
#include "worker/enroll/certs.h"
#include "worker/test_util.h"
#include "worker/worker.h"

namespace korvanth::worker {
namespace {

using korvanth::testing::FakePlatform;
using korvanth::testing::StreamKind;
using namespace std::chrono_literals;

class LinkCycleTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  FakePlatform platform_{{.tls = true}};
  std::string certs_ = home_.path() + "/certs";
};

TEST_F(LinkCycleTest, NewWorkerRegistersOverItsLinkAndStopsWithItsContext) {
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  auto w = New(nullptr, "", {WithCertsDir(certs_)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Status> result;
  std::jthread run([&, ctx = ctx] { result = w->Run(ctx); });
  const bool registered = platform_.AwaitReceived(1, 20s);
  const bool served = registered && platform_.AwaitOpenStreams(5, 20s);
  cancel();
  run.join();
  ASSERT_TRUE(registered);
  EXPECT_TRUE(served);

  const auto first = platform_.Received().front();
  ASSERT_EQ(first.payload, "registration");
  const auto& reg = first.control.registration();
  EXPECT_EQ(reg.worker_id(), "worker-test-1");
  std::vector<std::string> caps(reg.capabilities().begin(), reg.capabilities().end());
  EXPECT_EQ(caps, EnvCapabilities(*w));
  EXPECT_EQ(caps.front(), "pipeline_run");
  EXPECT_EQ(reg.llm_source(), ::worker::v1::LLM_SOURCE_PLATFORM);
  EXPECT_EQ(w->id(), "worker-test-1");
  // A platform-sourced worker gets the gateway client of its connection.
  EXPECT_NE(w->ProviderClient(), nullptr);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_FALSE(IsFatal(result->error()));
  EXPECT_TRUE(platform_.AwaitOpenStreams(0, 20s));
}

TEST_F(LinkCycleTest, MissingEnrolmentMaterialIsFatal) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"no gRPC address",
       [](const std::string& dir) {
         ASSERT_TRUE(enroll::SaveMetadata(dir, {.worker_id = "w",
                                                .grpc_addr = "",
                                                .platform_addr = "",
                                                .enrolled_at = ""}));
       },
       "gRPC address not found in metadata; re-enroll with 'ruvazadozod worker join'"},
      {"metadata not JSON",
       [](const std::string& dir) {
         ASSERT_TRUE(enroll::PublishFile(dir, enroll::kMetadataFile, "{", 0644, true));
       },
       "load metadata: parse metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
    c.spoil(certs_);
    auto w = New(nullptr, "", {WithCertsDir(certs_)});
    Status s = w->Run(Context::Background());
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsFatal(s.error()));
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
  }
}


TEST_F(LinkCycleTest, ARejectedWorkerRegistersAgainAfterOneToOneAndAQuarterSeconds) {
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  for (int i = 0; i < 2; ++i) {
    platform_.ScriptRegistration({.accepted = false, .reason = "quota"});
  }
  auto registrations = [this] {
    size_t n = 0;
    for (const auto& m : platform_.Received()) n += m.payload == "registration" ? 1 : 0;
    return n;
  };
  auto w = New(nullptr, "", {WithCertsDir(certs_)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx = ctx] { (void)w->Run(ctx); });
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    if (registrations() > seen.size()) seen.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  run.join();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i) {
    const auto gap = seen[i] - seen[i - 1];
    // The wait itself is 1 s plus up to a quarter; the rest is a new TLS
    // connection on a machine that may be busy.
    EXPECT_GE(gap, 990ms);
    EXPECT_LE(gap, 2500ms);
  }
}

}  // namespace
}  // namespace korvanth::worker
