// The runner end to end: a real agent over the Anthropic client talking to
// the loopback model server, the real reconciler and state manager in a
// temporary home, and a recording platform sink in place of the link.
#include "worker/taskrun/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/providers/anthropics/client.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/pipeline_tasks.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::taskrun {
namespace {

using korvanth::testing::FakeModelServer;
using korvanth::testing::Reply;
namespace anthropic = korvanth::testing::anthropic;

// The strings are owned copies, because a status arrives as string views and the records are read
// after the run has ended.
struct StatusRecord {
  std::string status, stage, message;
};
struct ResultRecord {
  bool success = false;
  std::string error, session_id;
};

// The platform's side: every message, status update and result, in order.
class RecordingPlatform final : public TaskPlatform {
 public:
  // The returned sender keeps a pointer to this object, so the platform must outlive the run. It
  // answers each message with success, so the runner meets no failing link in these tests.
  runs::OutboundSender Sender() override {
    return [this](::worker::v1::WorkerMessage m) -> korvanth::Status {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
      return {};
    };
  }
  void SendStatusUpdate(std::string_view, std::string_view, std::string_view status,
                        std::string_view stage, std::string_view message,
                        const std::map<std::string, std::string>&) override {
    // The hook is copied under the lock and called after its release: a hook that read Statuses()
    // would otherwise lock the same non-recursive mutex twice. The record is stored first, so such
    // a hook already finds its own status. The call runs on the reporting thread, which goes on
    // only when the hook returns; the cancellation test relies on that.
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      statuses_.push_back({std::string(status), std::string(stage), std::string(message)});
      hook = on_status_;
    }
    if (hook) hook(status);
    cv_.notify_all();
  }
  void SendResult(std::string_view, std::string_view, bool success, std::string_view error,
                  std::string_view session) override {
    std::lock_guard lock(mu_);
    results_.push_back({success, std::string(error), std::string(session)});
  }
  // Holds one hook; a second call replaces the first. Earlier statuses are not replayed, so a test
  // sets it before starting the run.
  void OnStatus(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    on_status_ = std::move(hook);
  }
  // Returns a copy taken under the lock, so a test can walk it even while another thread adds
  // records.
  std::vector<StatusRecord> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<ResultRecord> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  std::vector<::worker::v1::WorkerMessage> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::worker::v1::WorkerMessage> messages_;
  std::vector<StatusRecord> statuses_;
  std::vector<ResultRecord> results_;
  std::function<void(std::string_view)> on_status_;
};

// The account of the test's tasks: its runs live in the test's home; the
// policy check answers `policy`, and no executor starts for it.
class TestAccount final : public TaskAccount {
 public:
  explicit TestAccount(std::string home) : home_(std::move(home)) {}
  Status CheckPolicy(const Context&, const ::worker::v1::TaskDispatch&) override { return policy; }
  std::string RunHome(std::string_view, std::string_view) override { return home_; }
  Result<std::optional<TaskExecutorHandle>> StartExecutor(const Context&,
                                                          const ::worker::v1::TaskDispatch&,
                                                          std::string_view) override {
    // Set by the request itself, although the empty optional means that no executor comes of it. A
    // test can thus tell whether the runner got as far as asking.
    executor_started = true;
    return std::optional<TaskExecutorHandle>{};
  }

  Status policy{};
  bool executor_started = false;

 private:
  std::string home_;
};

std::shared_ptr<core::providers::Client> Client(const FakeModelServer& server) {
  core::providers::anthropics::ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  // Without retries a failed model call comes back at once instead of being sent again.
  env.http_retry.max_retries = 0;
  return core::providers::anthropics::NewClient(server.BaseURL(), "sk-test",
                                                {.name = "claude-test"}, env);
}

void ScriptStage(FakeModelServer& server, const std::string& id) {
  korvanth::testing::ScriptStageComplete(server, id);
}

// The shared two-stage task, its session named by the platform.
::worker::v1::TaskDispatch TwoStageDispatch() {
  ::worker::v1::TaskDispatch d = korvanth::testing::TwoStageDispatch();
  // A fixed value to compare the forwarded events with; the session id in the result is only
  // checked for being non-empty.
  d.mutable_run()->set_platform_session_id("platform-session");
  return d;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeModelServer::Start();
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
    // server_.
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    std::filesystem::create_directories(home_.path() + "/project");
    deps_.config = &cfg_;
    deps_.platform = &platform_;
    deps_.account = &account_;
    // The client takes the server's base URL, so it can only be made once the server has started.
    deps_.provider_client = Client(*server_);
  }

  // The order of the members matters: account_ is built from home_.path(), so home_ comes first.
  // deps_ holds bare pointers to cfg_, platform_ and account_, so it comes last and is destroyed
  // before them.
  korvanth::testing::TempDir home_{"kv_taskrun_"};
  std::unique_ptr<FakeModelServer> server_;
  config::Config cfg_{};
  RecordingPlatform platform_;
  TestAccount account_{home_.path()};
  TaskRunnerDeps deps_;
};

// Reduces the statuses to "status:stage" strings, in order, and drops the other kinds. A stage's
// end gives "stage_completed:s1"; the end of the run carries no stage and gives "completed:".
std::vector<std::string> StatusesNamed(const std::vector<StatusRecord>& all) {
  std::vector<std::string> out;
  for (const auto& s : all) {
    if (s.status == "stage_started" || s.status == "stage_completed" || s.status == "completed") {
      out.push_back(s.status + ":" + s.stage);
    }
  }
  return out;
}

TEST_F(RunnerTest, TwoStageRunReportsEachStageAndSucceeds) {
  ScriptStage(*server_, "s1");
  ScriptStage(*server_, "s2");
  Status st = ExecutePipelineTask(Context::Background(), TwoStageDispatch(), deps_);
  ASSERT_TRUE(st) << st.error().message();

  std::vector<std::string> seen = StatusesNamed(platform_.Statuses());
  // A missing entry yields seen.size(), since std::find then returns end(). With five entries an
  // absent "completed:" gives 5, and 5 < 5 fails the assertion below.
  auto index = [&](const std::string& s) {
    return std::find(seen.begin(), seen.end(), s) - seen.begin();
  };
  ASSERT_LT(index("completed:"), static_cast<long>(seen.size())) << ::testing::PrintToString(seen);
  // Each stage is looked for in the whole list, so this checks that both reports came, not their
  // order or number.
  for (const char* stage : {"s1", "s2"}) {
    SCOPED_TRACE(stage);
    bool started = false, completed = false;
    for (const auto& s : platform_.Statuses()) {
      started |= s.status == "stage_started" && s.stage == stage;
      completed |= s.status == "stage_completed" && s.stage == stage;
    }
    EXPECT_TRUE(started) << ::testing::PrintToString(seen);
    EXPECT_TRUE(completed) << ::testing::PrintToString(seen);
  }

  auto results = platform_.Results();
  // Exactly one: a result reported twice would fail here as much as a missing one.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success) << results[0].error;
  EXPECT_EQ(results[0].error, "");
  EXPECT_FALSE(results[0].session_id.empty());

  // The session's events reached the platform under the platform's session.
  bool forwarded = false;
  for (const auto& m : platform_.Messages()) {
    if (m.has_event_forward()) {
      EXPECT_EQ(m.event_forward().session_id(), "platform-session");
      EXPECT_EQ(m.event_forward().task_id(), "task-1");
      forwarded = true;
    }
  }
  // Without this flag the checks in the loop would pass unnoticed if no event had been forwarded
  // at all.
  EXPECT_TRUE(forwarded);

  // The run state is kept beneath the run directory, not the worker's.
  std::ifstream state(home_.path() + "/runs/r1/pipeline/state.json");
  // A missing file leaves the text empty, so the search below fails. The searched text includes
  // the space after the colon and so depends on how the state file is formatted.
  std::string text((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(text.find("\"status\": \"completed\""), std::string::npos) << text;
}

TEST_F(RunnerTest, CancelledRunWhoseFinalSaveFailsReportsNoResult) {
  // The first model call never answers; the task is cancelled meanwhile.
  Reply stalled;
  stalled.stall_before_headers = true;
  server_->Push(std::move(stalled));
  const std::string state_dir = home_.path() + "/runs/r1/pipeline";
  // Once the reconciler has saved the cancellation, the state directory is
  // replaced by a plain file: the runner's final save cannot be written.
  platform_.OnStatus([&](std::string_view status) {
    // Other statuses leave the directory alone, so the saves before the cancellation still work. A
    // repeated "cancelled" would only replace the plain file with another.
    if (status != "cancelled") return;
    std::filesystem::remove_all(state_dir);
    std::ofstream(state_dir) << "not a directory";
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waiting for the first request makes sure the cancel lands inside a running stage and not
  // during preparation. If no request comes within 30 s, nothing is cancelled, but Release is
  // still called.
  std::jthread canceller([&, cancel = cancel] {
    if (server_->WaitForRequests(1, std::chrono::seconds(30))) cancel();
    server_->Release();
  });
  Status st = ExecutePipelineTask(ctx, TwoStageDispatch(), deps_);
  // Joined before any assertion, so the thread is done with server_ when the results are read.
  canceller.join();
  ASSERT_TRUE(st) << st.error().message();

  // The platform cancelled the run and waits for no result; the lost save
  // is only logged.
  bool cancelled = false;
  for (const auto& u : platform_.Statuses()) cancelled |= u.status == "cancelled";
  EXPECT_TRUE(cancelled);
  // The streamed Results()[0] is evaluated only when the expectation fails, that is, when there is
  // at least one result, so an empty list is not indexed.
  EXPECT_TRUE(platform_.Results().empty()) << platform_.Results()[0].error;
  // Shows that the hook did run and that the plain file was still in the way at the end; otherwise
  // the test could pass with an ordinary, successful save.
  EXPECT_FALSE(std::filesystem::is_directory(state_dir));
}

TEST_F(RunnerTest, AssemblyFailuresComeBackBeforeAnyStage) {
  // Each case breaks one thing in an otherwise valid dispatch and names the whole message
  // expected. The hook case relies on deps_.safeguards being null: the default safeguards refuse a
  // pipeline with hooks, so the script is only carried, not run.
  struct Case {
    std::string name;
    std::function<void(::worker::v1::TaskDispatch&)> edit;
    std::string want;
  } cases[] = {
      {"no run context", [](auto& d) { d.clear_run(); },
       "missing pipeline definition or run context"},
      {"no pipeline", [](auto& d) { d.clear_pipeline(); },
       "missing pipeline definition or run context"},
      {"bundle climbs out", [](auto& d) { d.mutable_run()->set_runtime_bundle_dir("../../x"); },
       "runtime bundle directory \"../../x\" leaves the run directory"},
      {"unverified hook",
       [](auto& d) { d.mutable_pipeline()->mutable_stages(0)->set_pre_exec_script("rm -rf /"); },
       "materialize pipeline hooks: stage \"s1\" carries a pre_exec hook, which needs hook "
       "materialisation"},
  };
  for (const Case& c : cases) {
    ::worker::v1::TaskDispatch d = TwoStageDispatch();
    c.edit(d);
    Status st = ExecutePipelineTask(Context::Background(), d, deps_);
    // Fatal, because a status without a failure has no error to read on the next line.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(platform_.Results().empty());
  EXPECT_TRUE(server_->Requests().empty()) << "no stage ran";
}

// The users of the shared data root are kept apart by the sandbox alone: a
// task there does not run its commands without it.
TEST_F(RunnerTest, ASharedModeTaskDoesNotRunWithoutTheSandbox) {
  sandbox::Config box = sandbox::DefaultConfig();
  // Only this switch differs from the default sandbox configuration, so the refusal can be traced
  // to it. deps_ points at cfg_, so the changes below reach the runner although SetUp has already
  // run.
  box.sandbox.enabled = false;
  cfg_.sandbox = box;
  cfg_.workdir.mode = std::string(config::kModeLogicalMultiUser);
  Status st = ExecutePipelineTask(Context::Background(), TwoStageDispatch(), deps_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("need the sandbox"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(server_->Requests().empty()) << "no stage ran";
}

TEST_F(RunnerTest, ARefusedExecutorPolicyComesBackUnchangedBeforeAnyExecutorStarts) {
  account_.policy = Fail("linux user \"ghost\" not found");
  Status st = ExecutePipelineTask(Context::Background(), TwoStageDispatch(), deps_);
  ASSERT_FALSE(st);
  // Compared in full, so a prefix such as "start executor: " added on the way would fail the test.
  EXPECT_EQ(st.error().message(), "linux user \"ghost\" not found");
  // Proves the order of the two calls: the policy is checked before an executor is asked for.
  EXPECT_FALSE(account_.executor_started);
  EXPECT_TRUE(platform_.Results().empty());
}

TEST(TaskStateDir, IsolatedExactlyKeepsStateUnderRuntime) {
  struct Case {
    std::string mode, want;
  } cases[] = {{"isolated_v1", "/w/runtime"}, {"Isolated_v1", "/w/pipeline"}, {"", "/w/pipeline"}};
  // The mode is compared with case: "Isolated_v1" differs by one capital and so falls back to
  // /w/pipeline, as the empty mode does.
  for (const Case& c : cases) {
    pipeline::Run run;
    run.work_dir = "/w";
    run.workdir_mode = c.mode;
    EXPECT_EQ(TaskStateDir(run), c.want) << c.mode;
  }
  EXPECT_EQ(ResolveHPCStatusPollInterval("2m"), std::chrono::minutes(2));
  // "-1s" is a duration but not a positive one, and "bogus" is none at all; both end at the 5 s
  // default.
  EXPECT_EQ(ResolveHPCStatusPollInterval("-1s"), std::chrono::seconds(5));
  EXPECT_EQ(ResolveHPCStatusPollInterval("bogus"), std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvanth::worker::taskrun
