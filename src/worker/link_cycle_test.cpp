// The worker's default cycle against a platform of our own on loopback.
#include "worker/link_cycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/fake_model_server.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fd_capture.h"
#include "tests/support/pipeline_tasks.h"
#include "util/fileio.h"
#include "worker/enroll/certs.h"
#include "worker/test_util.h"
#include "worker/worker.h"

namespace korvanth::worker {
namespace {

using korvanth::testing::FakePlatform;
using korvanth::testing::StreamKind;
using namespace std::chrono_literals;

// A worker running on a thread of its own. It is stopped before that thread
// is joined, also when a failed assertion leaves the test early.
class RunningWorker {
 public:
  RunningWorker(const config::Config* cfg, const std::string& certs)
      : worker_(New(cfg, "", {WithCertsDir(certs), testing::AsOrdinaryAccount()})) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    // The thread uses `worker_`, so Stop must join it before the members are destroyed.
    thread_ = std::jthread([this, ctx = ctx] { (void)worker_->Run(ctx); });
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;
  ~RunningWorker() { Stop(); }

  // May be called more than once: tests stop the worker early and the destructor does so again,
  // when the joinable check skips the second join.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<Worker> worker_;
  CancelFunc cancel_;
  std::jthread thread_;
};

class LinkCycleTest : public ::testing::Test {
 protected:
  // Waits until the worker has read the platform's acknowledgement, after
  // which the Control stream carries platform messages to the handlers.
  bool AwaitRegistered() const {
    // 2000 rounds of 10 ms give the worker about 20 s.
    for (int i = 0; i < 2000; ++i) {
      if (!home_.Records("worker connected successfully").empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Must stay ahead of `certs_`, whose initialiser reads its path.
  testing::TestHome home_;
  FakePlatform platform_{{.tls = true}};
  std::string certs_ = home_.path() + "/certs";
};

TEST_F(LinkCycleTest, NewWorkerRegistersOverItsLinkAndStopsWithItsContext) {
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  auto w = New(nullptr, "", {WithCertsDir(certs_), testing::AsOrdinaryAccount()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Written by the worker's thread and read only after the join, so it needs no lock.
  std::optional<Status> result;
  std::jthread run([&, ctx = ctx] { result = w->Run(ctx); });
  // The outcomes are stored and asserted after the join. A failed assertion here would return
  // while the context is still live, and the jthread destructor would then wait for a Run that
  // nobody stops.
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
  // The registration must carry exactly this list, in the same order; the comparison call passes
  // no probes and so asks bwrap directly.
  EXPECT_EQ(caps, EnvCapabilities(*w));
  EXPECT_EQ(caps.front(), "pipeline_run");
  EXPECT_EQ(reg.llm_source(), ::worker::v1::LLM_SOURCE_PLATFORM);
  EXPECT_EQ(w->id(), "worker-test-1");
  // A platform-sourced worker gets the gateway client of its connection.
  EXPECT_NE(w->ProviderClient(), nullptr);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // Cancelling ends Run with an error, but not a fatal one: a stop on request must not look like
  // broken enrolment.
  EXPECT_FALSE(IsFatal(result->error()));
  // No stream may stay open on the platform's side once Run has returned.
  EXPECT_TRUE(platform_.AwaitOpenStreams(0, 20s));
}

TEST_F(LinkCycleTest, MissingEnrolmentMaterialIsFatal) {
  struct Case {
    const char* name;
    // Damages the valid certificate directory in one way, after it has been written.
    std::function<void(const std::string& dir)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"no gRPC address",
       [](const std::string& dir) {
         ASSERT_TRUE(enroll::SaveMetadata(
             dir, {.worker_id = "w", .grpc_addr = "", .platform_addr = "", .enrolled_at = ""}));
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
    // Written anew for each case, so the damage done by the case before does not carry over.
    ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
    c.spoil(certs_);
    auto w = New(nullptr, "", {WithCertsDir(certs_), testing::AsOrdinaryAccount()});
    // This context is never cancelled, so Run must return by itself; treating the error as
    // transient would keep it retrying and hang the test.
    Status s = w->Run(Context::Background());
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsFatal(s.error()));
    // Only the start is compared: rfind from position 0 can match nowhere else. This leaves room
    // for the JSON parser's own text after the prefix.
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
  }
}

TEST_F(LinkCycleTest, ARejectedWorkerRegistersAgainAfterOneToOneAndAQuarterSeconds) {
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  // Two refusals in a row cause two waits, so three registrations have to arrive.
  for (int i = 0; i < 2; ++i) {
    platform_.ScriptRegistration({.accepted = false, .reason = "quota"});
  }
  // Counts the registrations received so far; other messages are passed over.
  auto registrations = [this] {
    size_t n = 0;
    for (const auto& m : platform_.Received()) n += m.payload == "registration" ? 1 : 0;
    return n;
  };
  auto w = New(nullptr, "", {WithCertsDir(certs_), testing::AsOrdinaryAccount()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The worker says how long each wait is; the time between registrations
  // adds a new TLS connection and registration, which on a busy machine
  // under the sanitizers can take seconds of its own.
  korvanth::testing::FdCapture out;
  std::jthread run([&, ctx = ctx] { (void)w->Run(ctx); });
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    // Notes when a registration is first seen, at most one per pass, so a time can be late by a
    // polling step of about 5 ms or more.
    if (registrations() > seen.size()) seen.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(5ms);
  }
  // The worker is stopped before anything is asserted, as the jthread would otherwise wait for it
  // on an early return.
  cancel();
  run.join();
  // The captured text is read from the descriptor, so whatever stdio still buffers has to be
  // flushed before Finish.
  std::fflush(stdout);
  const std::string said = out.Finish();
  ASSERT_EQ(seen.size(), 3u) << said;
  size_t waits = 0;
  for (size_t at = said.find("Retrying in "); at != std::string::npos;
       at = said.find("Retrying in ", at + 1)) {
    // Exactly 18 characters are compared: 12 for "Retrying in ", 2 for "1s", 3 dots and the
    // newline. A longer wait such as "10s" or "2s" fails, so the second refusal must not lengthen
    // the wait.
    EXPECT_EQ(said.compare(at, 18, "Retrying in 1s...\n"), 0) << said;
    ++waits;
  }
  EXPECT_EQ(waits, 2u) << said;
  for (size_t i = 1; i < seen.size(); ++i) {
    // The wait itself is 1 s plus up to a quarter.
    EXPECT_GE(seen[i] - seen[i - 1], 990ms);
  }
}

// The two-stage task of the test support, for epoch 3 with token tok-1.
::worker::v1::ControlPlatformMessage TwoStageDispatch() {
  ::worker::v1::ControlPlatformMessage message;
  *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
  // Epoch and token come back in the task's result, where the test compares them to show that the
  // answer belongs to this dispatch.
  message.mutable_task_dispatch()->set_execution_epoch(3);
  message.mutable_task_dispatch()->set_dispatch_token("tok-1");
  return message;
}

// A configuration whose model is the Anthropic-style loopback `server`.
config::Config ModelConfig(const korvanth::testing::FakeModelServer& server) {
  config::Config cfg = config::DefaultConfig();
  cfg.model.provider = "anthropic";
  cfg.model.model = "claude-test";
  cfg.model.key = "sk-test";
  cfg.model.base_url = server.BaseURL();
  return cfg;
}

TEST_F(LinkCycleTest, ADispatchedTwoStageTaskRunsToItsResult) {
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  // Replies are set up for both stages before the worker starts, so the model has an answer ready
  // when a stage asks.
  korvanth::testing::ScriptStageComplete(**server, "s1");
  korvanth::testing::ScriptStageComplete(**server, "s2");
  config::Config cfg = ModelConfig(**server);
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  std::filesystem::create_directories(home_.path() + "/project");

  RunningWorker running(&cfg, certs_);
  ASSERT_TRUE(AwaitRegistered());

  ::worker::v1::ControlPlatformMessage message = TwoStageDispatch();
  ASSERT_EQ(platform_.SendControl(message), 1);

  std::optional<::worker::v1::TaskResult> result;
  // A limit of 60 s on the whole run; without it a lost result would keep the loop going for good.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < give_up) {
    for (const auto& m : platform_.Received()) {
      if (m.payload == "task_result") result = m.control.task_result();
    }
    if (!result) std::this_thread::sleep_for(20ms);
  }
  // Stopped before the checks, so an early return finds no task running and the updates are read
  // after the worker has ended.
  running.Stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success()) << result->error();
  EXPECT_EQ(result->task_id(), "task-1");
  EXPECT_EQ(result->execution_epoch(), 3);
  EXPECT_EQ(result->dispatch_token(), "tok-1");

  std::vector<std::string> seen;
  for (const auto& m : platform_.Received()) {
    if (m.payload != "status_update") continue;
    const auto& u = m.control.status_update();
    // Only these three statuses are collected, but the token check below applies to every status
    // update.
    if (u.status() == "stage_started" || u.status() == "stage_completed" ||
        u.status() == "completed") {
      seen.push_back(u.status() + ":" + u.stage_name());
    }
    EXPECT_EQ(u.dispatch_token(), "tok-1");
  }
  // Each save of a running stage is mirrored, so a stage may start more
  // than once on the wire; the order of the stages is what counts.
  const std::vector<std::string> want = {"stage_started:s1", "stage_completed:s1",
                                         "stage_started:s2", "stage_completed:s2"};
  std::vector<std::string> stages;
  for (const auto& s : seen) {
    // Drops the run's own "completed" entry and folds neighbouring repeats: started, started,
    // completed for s1 becomes started, completed. A stage that started again after completing
    // would remain in the list and fail the comparison.
    if (!s.starts_with("completed") && (stages.empty() || stages.back() != s)) stages.push_back(s);
  }
  EXPECT_EQ(stages, want);
  // The final update has no stage name, so it is stored as "completed:". Only its presence is
  // checked, not its place.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "completed:"), seen.end()) << seen.size();
}

TEST_F(LinkCycleTest, WorkDirectoryRequestsAreAnsweredOnTheirStream) {
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  RunningWorker running(nullptr, certs_);
  ASSERT_TRUE(AwaitRegistered());
  // Registration alone is not enough: the request travels on the work-directory stream, so the
  // test waits until all five streams are open.
  ASSERT_TRUE(platform_.AwaitOpenStreams(5, 20s));

  auto request = [](const std::string& id) {
    ::worker::v1::WorkdirPlatformMessage m;
    auto* r = m.mutable_workdir_request();
    r->set_request_id(id);
    r->set_user_id("u1");
    return m;
  };
  auto write = request("w1");
  write.mutable_workdir_request()->mutable_write_file()->set_relative_path("notes/a.txt");
  write.mutable_workdir_request()->mutable_write_file()->set_content("hello from the platform");
  write.mutable_workdir_request()->mutable_write_file()->set_create(true);
  ASSERT_EQ(platform_.SendWorkdir(write), 1);
  auto answered = [this](const std::string& id) -> std::optional<std::string> {
    for (const auto& m : platform_.Received()) {
      // The ID is searched with its quotes, so "w1" would not match an answer to "w10". Stream
      // kind and payload are checked too, which proves the answer came back on the work-directory
      // stream.
      if (m.kind == StreamKind::kWorkdir && m.payload == "workdir_response" &&
          m.text.find("\"" + id + "\"") != std::string::npos) {
        return m.text;
      }
    }
    return std::nullopt;
  };
  // Polls for up to 6000 x 10 ms, about 60 s, then looks once more; a missing answer comes back as
  // an empty optional.
  auto await = [&](const std::string& id) {
    for (int i = 0; i < 6000 && !answered(id); ++i) std::this_thread::sleep_for(10ms);
    return answered(id);
  };
  auto wrote = await("w1");
  ASSERT_TRUE(wrote.has_value());
  EXPECT_NE(wrote->find("success: true"), std::string::npos) << *wrote;

  // Sent only after the write was answered as successful, so the read cannot overtake the write it
  // depends on.
  auto read = request("r1");
  read.mutable_workdir_request()->mutable_read_file()->set_relative_path("notes/a.txt");
  ASSERT_EQ(platform_.SendWorkdir(read), 1);
  auto got = await("r1");
  running.Stop();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("hello from the platform"), std::string::npos) << *got;
}

TEST_F(LinkCycleTest, ACancelledTaskStopsWithoutAResult) {
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  korvanth::testing::Reply held;
  // The model accepts the request but sends nothing back, which holds the stage in its model call
  // so the cancellation meets a task in progress.
  held.stall_before_headers = true;
  (*server)->Push(held);
  config::Config cfg = ModelConfig(**server);
  ASSERT_TRUE(platform_.WriteWorkerCerts(certs_));
  std::filesystem::create_directories(home_.path() + "/project");

  RunningWorker running(&cfg, certs_);
  ASSERT_TRUE(AwaitRegistered());
  ASSERT_EQ(platform_.SendControl(TwoStageDispatch()), 1);
  // The stage agent is waiting for its model when the platform cancels.
  ASSERT_TRUE((*server)->WaitForRequests(1, std::chrono::seconds(30)));
  ::worker::v1::ControlPlatformMessage stop;
  // Names the same task as the dispatch, "task-1".
  stop.mutable_task_control()->set_task_id("task-1");
  stop.mutable_task_control()->set_action(::worker::v1::CONTROL_ACTION_CANCEL);
  ASSERT_EQ(platform_.SendControl(stop), 1);

  auto seen = [this](std::string_view status) {
    for (const auto& m : platform_.Received()) {
      if (m.payload == "status_update" && m.control.status_update().status() == status) {
        return true;
      }
    }
    return false;
  };
  // Waits at most 3000 x 10 ms, about 30 s. The outcome is read again afterwards, so running out
  // of time fails the test below rather than passing unnoticed.
  for (int i = 0; i < 3000 && !seen("cancelled"); ++i) std::this_thread::sleep_for(10ms);
  const bool cancelled = seen("cancelled");
  // The run's end is reported by its saved state, not by a result.
  std::this_thread::sleep_for(300ms);
  bool result = false;
  // Looks through everything received, so a result sent before the cancelled status counts as well
  // as one that came during the pause.
  for (const auto& m : platform_.Received()) result |= m.payload == "task_result";
  running.Stop();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace korvanth::worker
