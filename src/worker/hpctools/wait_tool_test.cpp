/*
 * Runs the wait tool through its handler against a real job tracker on a Slurm backend, with the
 * scheduler sync scripted. A test puts a job into the tracker in some state, lets the scripted
 * sync change that state or fail, then checks the answer text and the number of syncs. Tool,
 * fixture and script share one tracker, so a change made inside a sync is what the tool finds when
 * it looks at the job again. The duration parser and the release of job scripts are also called
 * directly.
 */
#include "worker/hpctools/wait_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "hpc/slurm/driver.h"
#include "worker/hpcjobs/test_support.h"

namespace korvanth::worker::hpctools {
namespace {

using namespace std::chrono_literals;
using hpcjobs::testsupport::J;
using hpcjobs::testsupport::RunFixture;
using nlohmann::json;
using ::testing::HasSubstr;

// Counts the syncs and passes the number, from 1 up, to the test's script, so one chosen round can
// end the job or fail. Without a script a sync succeeds with 0.
class FakeSyncer : public pipeline::HPCSyncer {
 public:
  std::function<Result<int>(int call)> on_sync;
  std::atomic<int> calls{0};
  Result<int> SyncAll(const Context&) override {
    int n = ++calls;
    return on_sync ? on_sync(n) : Result<int>(0);
  }
};

class WaitToolTest : public ::testing::Test {
 protected:
  WaitToolTest()
      : f(hpc::slurm::New()),
        tracker(nullptr, sandbox::ExecutionContext{}, f.run.get(), f.state.get(), f.backend.get()),
        tool(NewWaitHPCJobTool(&tracker, &syncer)) {}

  Result<core::tools::ToolResult> Call(json args, const Context& ctx = Context::Background()) {
    return tool.handler(ctx, core::tools::Request{std::move(args), ""});
  }
  // A failed call becomes bracketed text, so a comparison shows the error instead of reading an
  // empty result.
  static std::string Text(const Result<core::tools::ToolResult>& r) {
    return r ? r->content.at(0).text : "<error: " + r.error().message() + ">";
  }
  // A later call with the same ID has to replace the job's state; the test that ends job 7 during
  // a sync depends on this.
  void Track(const std::string& id, const std::string& native, const std::string& normalized) {
    tracker.RegisterJob(J(id, [&](pipeline::HPCJobState& j) {
      j.native_status = native;
      j.normalized_status = normalized;
    }));
  }

  // Keep this order: the tracker is built from pointers into `f`, and the tool is given the
  // addresses of `tracker` and `syncer`. Members go in reverse order, so the tool is destroyed
  // first.
  RunFixture f;
  hpcjobs::HPCJobTracker tracker;
  FakeSyncer syncer;
  core::tools::Tool tool;
};

TEST_F(WaitToolTest, DefinitionFollowsTheScheduler) {
  json p = tool.GetParameters();
  EXPECT_EQ(p["required"], json::array({"job_id"}));
  EXPECT_EQ(p["properties"]["interval"]["default"], "5s");
  EXPECT_EQ(p["properties"]["max_timeout"]["default"], "2m0s");
  EXPECT_EQ(p["properties"]["job_id"]["description"], "Slurm job ID returned by submit_hpc_job");
  EXPECT_THAT(tool.description,
              ::testing::StartsWith("Wait for a submitted Slurm HPC job using the worker's "
                                    "structured scheduler tracker.\n\nUse this after"));
  EXPECT_THAT(tool.description, ::testing::EndsWith("keep tracking the pipeline."));
}

TEST_F(WaitToolTest, RefusalsBeforeAnySync) {
  // With job 7 tracked, the duration cases below cannot be refused for an unknown job.
  Track("7", "RUNNING", "running");
  core::tools::Tool bare = NewWaitHPCJobTool(nullptr, nullptr);
  struct Case {
    const char* name;
    json args;
    const char* want;
  };
  const Case cases[] = {
      {"no job id", json::object(), "job_id is required"},
      {"blank job id", {{"job_id", "  "}}, "job_id is required"},
      {"numeric job id", {{"job_id", 7}}, "job_id is required"},
      {"untracked", {{"job_id", "8"}}, "HPC job 8 is not tracked by this pipeline run"},
      {"zero interval",
       {{"job_id", "7"}, {"interval", "0s"}},
       "invalid interval: must be greater than zero"},
      {"bare zero",
       {{"job_id", "7"}, {"interval", "0"}},
       "invalid interval: must be greater than zero"},
      {"negative",
       {{"job_id", "7"}, {"interval", "-5s"}},
       "invalid interval: must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.args);
    // A refusal is a successful Result whose content is marked as an error; a failed Result is
    // kept for cases such as cancellation.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(Text(r), c.want);
  }
  auto forever = Call({{"job_id", "7"}, {"max_timeout", "forever"}});
  EXPECT_TRUE(forever->is_error);
  EXPECT_THAT(Text(forever), ::testing::StartsWith("invalid max_timeout: "));
  EXPECT_THAT(Text(forever), HasSubstr("forever"));
  auto unavailable = bare.handler(Context::Background(), {{{"job_id", "7"}}, ""});
  EXPECT_EQ(Text(unavailable), "HPC job tracker is unavailable");
  // Holds across every call above, so no refusal has cost a scheduler query.
  EXPECT_EQ(syncer.calls, 0);
}

TEST(WaitDurationTest, DefaultsForAbsentBlankOrNonText) {
  // The number 10 is not read as seconds: it is not text, so the result is the fallback of 5 s.
  for (json args : {json::object(), json{{"interval", 10}}, json{{"interval", " "}}}) {
    auto d = ParseWorkerToolDuration(args, "interval", 5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, 5s) << args.dump();
  }
  // Blanks around the text are dropped, and 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(*ParseWorkerToolDuration({{"interval", " 1m30s "}}, "interval", 5s), 90s);
}

TEST_F(WaitToolTest, TerminalJobAnswersAtOnce) {
  Track("7", "COMPLETED", "completed");
  auto r = Call({{"job_id", " 7 "}});
  EXPECT_EQ(
      Text(r),
      "HPC job 7 reached terminal state: native_status=COMPLETED normalized_status=completed.");
  // The state already in the tracker is enough: a job known to have ended costs no sync.
  EXPECT_EQ(syncer.calls, 0);
}

TEST_F(WaitToolTest, ASyncThatEndsTheJobEndsTheWaitAndDropsItsScripts) {
  Track("7", "RUNNING", "running");
  ::korvanth::testing::TempDir dir("kv_wait_");
  std::string script = dir.path() + "/submit-x.sh";
  std::ofstream(script) << "x";
  auto files = std::make_shared<GeneratedJobFiles>();
  // Ties the script to job 7; the tool is given the same shared set, so it can drop the file once
  // that job ends.
  files->Adopt("7", {script});
  core::tools::Tool with_files = NewWaitHPCJobTool(&tracker, &syncer, files);
  syncer.on_sync = [this](int call) -> Result<int> {
    // The first sync leaves the job running and forces one pause; the second ends it.
    if (call == 2) Track("7", "COMPLETED", "completed");
    return 1;
  };
  auto r = with_files.handler(Context::Background(), {{{"job_id", "7"}, {"interval", "10ms"}}, ""});
  EXPECT_EQ(
      Text(r),
      "HPC job 7 reached terminal state: native_status=COMPLETED normalized_status=completed.");
  // Exactly two: the job is looked at again after each sync, so no third one follows the sync that
  // ended it.
  EXPECT_EQ(syncer.calls, 2);
  EXPECT_FALSE(std::filesystem::exists(script));
}

TEST_F(WaitToolTest, ScriptsOfAnEndedJobGoWithTheSyncReport) {
  ::korvanth::testing::TempDir dir("kv_wait_");
  std::string script = dir.path() + "/payload-x";
  std::ofstream(script) << "x";
  GeneratedJobFiles files;
  files.Adopt("7", {script});
  // This job is never registered with the tracker, so the outcome follows the state in the record
  // handed over: "running" keeps the script, "failed" removes it.
  pipeline::HPCJobState job =
      J("7", [](pipeline::HPCJobState& j) { j.normalized_status = "running"; });
  ReleaseEndedJobFiles(&files, Context::Background(), tracker, job);
  EXPECT_TRUE(std::filesystem::exists(script));
  job.native_status = "FAILED";
  job.normalized_status = "failed";
  ReleaseEndedJobFiles(&files, Context::Background(), tracker, job);
  EXPECT_FALSE(std::filesystem::exists(script));
}

// Interval ten minutes and maximum 3 s: one sync at once, one pause cut to
// 3 s, one more sync, then the running answer with the earlier sync error. A
// pause left whole would keep the call for the ten minutes.
TEST_F(WaitToolTest, TheMaximumCutsThePauseAndTheJobIsLeftRunning) {
  // Both statuses are empty, which the answer words as "unknown" and an empty native_status.
  Track("7", "", "");
  syncer.on_sync = [](int call) -> Result<int> {
    // Only the first sync fails. The second succeeds, yet the answer must still carry this
    // message.
    if (call == 1) return Fail("squeue: connection refused");
    return 0;
  };
  auto started = std::chrono::steady_clock::now();
  auto r = Call({{"job_id", "7"}, {"interval", "10m"}, {"max_timeout", "3s"}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  // Reaching the maximum is a normal answer, not a tool error.
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(syncer.calls, 2);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, std::chrono::minutes(10));
  EXPECT_EQ(Text(r),
            "HPC job 7 is still unknown after waiting 3s: native_status=. The scheduler will "
            "continue running it. You can move on to other work; the platform will record the "
            "final state. Do NOT cancel this job \u2014 cancel only if the user explicitly "
            "requests it. Last scheduler sync error: squeue: connection refused.");
}

// The task is cancelled once the first sync has run, as the tool goes into
// its pause of ten minutes: only the cancellation can end that wait early.
TEST_F(WaitToolTest, CancellingTheTaskEndsTheWaitWithItsError) {
  Track("7", "RUNNING", "running");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A second context serves as a one-shot signal: cancelling it means "the first sync has run",
  // and WaitDone is the wait for that.
  auto [synced, mark_synced] = WithCancel(Context::Background());
  syncer.on_sync = [mark_synced = mark_synced](int) -> Result<int> {
    mark_synced();
    return 0;
  };
  std::jthread canceller([cancel = cancel, synced = synced] {
    synced.WaitDone();
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = Call({{"job_id", "7"}, {"interval", "10m"}, {"max_timeout", "20m"}}, ctx);
  // The canceller's destructor joins its thread, which would block for good if no sync had ever
  // given the signal.
  mark_synced();  // lets the canceller go should the call have ended first
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(10));
  // Cancellation comes back as a failed Result, unlike the refusals and the time limit, which are
  // answers with text.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(syncer.calls, 1);
}

}  // namespace
}  // namespace korvanth::worker::hpctools
