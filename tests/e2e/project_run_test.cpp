// `project run` of the built executable against a loopback model server: a
// two-stage pipeline with real bash hooks, a scripted stage agent reporting
// through the pipeline tools, the run lock, a failed stage resumed, and an
// interrupt during a hook, resumed after it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using testing::FakeModelServer;

// The default of 4 differs from the 8 and 16 that tests pass with --param, so an expected 8 or 16
// can only have come from the command line.
constexpr const char* kPipelineMD = R"(---
name: demo
version: "1.0.0"
description: Demo pipeline
parameters:
  threads:
    type: integer
    default: 4
    description: Number of threads
---
# Pipeline: demo
)";

// The first stage's hooks leave a trace of the parameter they were given;
// the second fails while a "fail" file exists in the project and holds on
// in a long sleep while a "slow" file exists.
constexpr const char* kFirstPre =
    "#!/bin/bash\necho \"threads=$PARAM_THREADS\" > \"$WORKDIR/first.txt\"\n";
// A script's status is that of its last command, so this hook succeeds just when the file written
// by the pre hook is there.
constexpr const char* kFirstPost = "#!/bin/bash\ntest -f \"$WORKDIR/first.txt\"\n";
// The order of the steps matters. "fail" is tested first, so with both files present the hook
// exits with 3 and never sleeps. "sleeping" is touched before the sleep, so a test that sees it
// knows the hook is running. With neither file the last condition is false, the if gives status 0,
// and the stage goes on.
constexpr const char* kSecondPre =
    "#!/bin/bash\n"
    "if [ -f \"$WORKDIR/fail\" ]; then echo 'input missing' >&2; exit 3; fi\n"
    "if [ -f \"$WORKDIR/slow\" ]; then touch \"$WORKDIR/sleeping\"; sleep 600; fi\n";

// The stop reason "tool_use" makes the program run the tool and ask the model again, so another
// reply must be queued behind this one.
testing::Reply ToolCall(const std::string& name, const nlohmann::json& input) {
  return anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_01", name),
                       anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                       anth::MessageDelta("tool_use", 12), anth::MessageStop()});
}
testing::Reply Text(const std::string& text) { return anth::Stream(anth::TextAnswer({text})); }

// A test queues the model's replies, then runs the program, which takes them in that order. It
// then reads the result from the output, from state.json and run.log under state_, and from the
// requests the server kept. The queue must match the model calls the run will make: one reply too
// many or too few shifts the answers of whatever comes after it.
class ProjectRunE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    // A failed assertion here leaves SetUp and the test body is skipped, so a test that runs has a
    // server.
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    WriteModelConfig(server_->BaseURL(), "anthropic");
    const std::string pipe = ".korvanth/workspace/pipelines/demo";
    Put(pipe + "/PIPELINE.md", kPipelineMD);
    Put(pipe + "/stages/100-first/STAGE.md", "---\nname: first\n---\nDo the first step.\n");
    Put(pipe + "/stages/100-first/pre_exec.sh", kFirstPre);
    Put(pipe + "/stages/100-first/post_exec.sh", kFirstPost);
    Put(pipe + "/stages/200-second/STAGE.md", "---\nname: second\n---\nDo the second step.\n");
    Put(pipe + "/stages/200-second/pre_exec.sh", kSecondPre);
    for (const auto& e : fs::recursive_directory_iterator(home_ + "/" + pipe)) {
      if (e.path().extension() == ".sh") fs::permissions(e.path(), fs::perms(0755));
    }
    project_ = home_ + "/.korvanth/workspace/projects/p1";
    // The pipeline is bound to the project here, which is why a run without --pipeline still finds
    // demo.
    Put(".korvanth/workspace/projects/p1/config.json",
        R"({"name":"p1","status":"initialized","pipeline_name":"demo"})");
    Put(".korvanth/workspace/projects/p1/PROJECT.md", "");  // blank: nothing to extract
    // This is just a path. The directory is not made here, so its absence after a command shows
    // that the command was refused before it stored anything.
    state_ = project_ + "/pipeline/demo";
  }

  // The stage agent's turn: optionally a bash call, then the report, then a
  // closing text.
  void ScriptStage(const std::string& message, bool with_bash = false) {
    // With bash the stage takes three replies, otherwise two. Call this once per stage, in the
    // order the stages run, before the program starts.
    if (with_bash) server_->Push(ToolCall("bash", {{"command", "echo $((6*7))"}}));
    server_->Push(
        ToolCall("pipeline_stage_complete",
                 {{"action", "stage_complete"}, {"status", "success"}, {"message", message}}));
    server_->Push(Text("Stage done."));
  }

  Outcome Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"project", "run", "-p", "p1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args);
  }
  nlohmann::json State() const { return nlohmann::json::parse(Slurp(state_ + "/state.json")); }
  // Whether this process can take the run lock at once (nobody holds it).
  bool LockFree() const {
    // Without O_CREAT a missing lock file gives false, so true also says that the run left the
    // file behind. LOCK_NB makes a held lock fail at once instead of blocking the test. The lock
    // belongs to this open descriptor, so the close below gives it back and the probe leaves
    // nothing locked.
    int fd = ::open((state_ + "/run.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::unique_ptr<FakeModelServer> server_;
  std::string project_, state_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ProjectRunE2E, RunsBothStagesWithProgressLinesAndCompletes) {
  // The message has two lines, but the progress line is expected to end after "first done":
  // details stay out of it.
  ScriptStage("first done\nwith details", /*with_bash=*/true);
  ScriptStage("second done");
  Outcome o = Run({"--pipeline", "demo", "--param", "threads=8"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const char* want :
       {"Project: p1\nPipeline: demo\nMode: start\nCurrent Status: pending\n",
        "- PROJECT.md extraction: 0 parameter(s) parsed\n", "threads  8      cli     \n",
        "Starting pipeline 'demo' for project 'p1'\n", "[first] bash: echo $((6*7))\n",
        "[first] pipeline_stage_complete: success - first done\n",
        "[second] pipeline_stage_complete: success - second done\n",
        "\nPipeline 'demo' completed successfully!\n"}) {
    EXPECT_TRUE(Has(o.out, want)) << want << "\n--- out:\n" << o.out;
  }
  EXPECT_EQ(State()["status"], "completed");
  // The comparison is with a number: "8" arrives as text on the command line and is stored as an
  // integer, the type PIPELINE.md declares.
  EXPECT_EQ(State()["parameters"]["threads"], 8);
  EXPECT_EQ(Slurp(project_ + "/first.txt"), "threads=8\n");
  // The expected log pieces start at a closing bracket, so what the brackets before it hold is not
  // compared.
  const std::string log = Slurp(state_ + "/run.log");
  for (const char* want :
       {"] [Run] acquired execution lock\n", "] [Pipeline: ", "] [first] bash: echo $((6*7))\n",
        "] [second] pipeline_stage_complete: success - second done\n"}) {
    EXPECT_TRUE(Has(log, want)) << want << "\n--- run.log:\n" << log;
  }
  EXPECT_TRUE(LockFree());
  // The bash call's output reached the model.
  bool saw42 = false;
  // The scripted command reads $((6*7)) and no scripted text holds 42, so the number stands for
  // the shell's result being sent back.
  for (const auto& r : server_->Requests()) saw42 = saw42 || Has(r.body, "42");
  EXPECT_TRUE(saw42);
}

TEST_F(ProjectRunE2E, RefusesARunWhileAnotherHoldsTheLock) {
  fs::create_directories(state_);
  // The run has not made the file yet, hence O_CREAT. The descriptor must stay open until Run
  // returns, since closing it would release the lock.
  int fd = ::open((state_ + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Outcome o = Run();
  ::close(fd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error loading state: pipeline is currently running\n");
  // The refusal comes before any state is written and before the model is asked, so no replies are
  // queued for this test.
  EXPECT_FALSE(fs::exists(state_ + "/state.json"));
  EXPECT_TRUE(server_->Requests().empty());
}

// Each error is compared whole, so nothing else may reach stderr. The name "../x" would lead out
// of the pipelines directory, and a repeated key is refused even though its values 1 and 2 could
// be settled by taking the last.
TEST_F(ProjectRunE2E, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"project", "run"},
       "Error: --project is required\nUsage: ruvazadozod project run --project <name> "
       "[--pipeline <pipeline>] [--param key=value]\n"},
      {{"project", "run", "-p", "p1", "--pipeline", "../x"},
       "Error: invalid pipeline name '../x'\n"},
      {{"project", "run", "-p", "p1", "--param", "novalue"},
       "Error: invalid parameter \"novalue\", expected key=value\n"},
      {{"project", "run", "-p", "p1", "--param", "a=1", "--param", "a=2"},
       "Error: duplicate parameter \"a\"\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(ProjectRunE2E, FailedStagePausesAndTheNextRunResumesWithNewParameter) {
  Put(".korvanth/workspace/projects/p1/fail", "");
  ScriptStage("first done");
  // The failing hook costs a model call of its own. The first run thus takes three replies: the
  // report and closing text of the first stage, then this one. It calls no tool and "fail" stays
  // in place, so the run pauses.
  server_->Push(Text("The input is missing; nothing I can fix."));  // the hook's diagnosis
  Outcome failed = Run({"--param", "threads=8"});
  ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_TRUE(Has(failed.err, "\nPipeline execution error: pipeline paused: ")) << failed.err;
  EXPECT_TRUE(Has(failed.err,
                  "\nCurrent status: paused\nFailed at stage: second\n"
                  "Completed: first\n\nTo resume: ruvazadozod project run "
                  "--project p1\n"))
      << failed.err;
  EXPECT_EQ(State()["status"], "paused");
  EXPECT_TRUE(LockFree());

  // Without this the hook would exit with 3 again. Just the second stage is scripted for the
  // resumed run, because the first one is already recorded as completed.
  fs::remove(project_ + "/fail");
  ScriptStage("second done");
  // The stored value is 8, so passing 16 must be reported as a change, while the completed first
  // stage is not repeated for it.
  Outcome resumed = Run({"--param", "threads=16"});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  for (const char* want :
       {"Mode: resume\n", "Completed Stages: first\n", "- Resume param diff: threads: 8 -> 16\n",
        "threads  16     cli     updated (was 8)\n",
        "Resuming pipeline 'demo' from stage: second\n", "completed successfully!"}) {
    EXPECT_TRUE(Has(resumed.out, want)) << want << "\n--- out:\n" << resumed.out;
  }
  EXPECT_FALSE(Has(resumed.out, "[first]")) << resumed.out;
  EXPECT_EQ(State()["status"], "completed");
}

// The "slow" file holds the second stage's hook in its sleep, so the signal lands at a known
// point. The expected status 130 is 128 plus 2, the number of SIGINT. The rest of the test runs
// the same project again and checks what the list and status commands say.
TEST_F(ProjectRunE2E, InterruptDuringAHookCancelsAndReleasesTheLock) {
  Put(".korvanth/workspace/projects/p1/slow", "");
  ScriptStage("first done");
  Running r = StartProgram({"project", "run", "-p", "p1"});
  ASSERT_GT(r.pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop ends on the file or after 60 seconds, so the assertion after it tells which.
  // Signalling earlier could hit the first stage and change what is resumed.
  while (!fs::exists(project_ + "/sleeping") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(project_ + "/sleeping"));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(r.pid, SIGINT);
  Outcome o = r.Wait();
  // The hook sleeps ten minutes: ending within one is the interrupt's doing.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::minutes(1));
  // An interrupt ends the run with the status chat gives one.
  EXPECT_EQ(o.status, 130) << o.out << o.err;
  EXPECT_TRUE(Has(o.err, "\nPipeline execution error: pipeline cancelled")) << o.err;
  EXPECT_TRUE(Has(o.err, "\nCurrent status: cancelled\n")) << o.err;
  EXPECT_TRUE(Has(o.err, "\nTo resume: ruvazadozod project run --project p1\n")) << o.err;
  EXPECT_EQ(State()["status"], "cancelled");
  EXPECT_TRUE(LockFree());

  // The next run resumes where the interrupt came, as the hint says: the
  // completed first stage is not run again.
  // The project list tells what the run left, not the stored "initialized".
  Outcome listed = RunProgram({"project", "list"});
  EXPECT_TRUE(Has(listed.out, "\np1    cancelled  ")) << listed.out;
  // With "slow" left in place the resumed hook would sleep for ten minutes again.
  fs::remove(project_ + "/slow");
  // The first stage's pre hook would write this file again, so its absence at the end proves that
  // the hook was not rerun.
  fs::remove(project_ + "/first.txt");
  ScriptStage("second done");
  // Named as `project status` takes it.
  Outcome again = RunProgram({"project", "run", "p1"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  listed = RunProgram({"project", "list"});
  EXPECT_TRUE(Has(listed.out, "\np1    completed  ")) << listed.out;
  // The first element spells out its type because the type of the list cannot be deduced from
  // nested braces alone. Naming p1 twice is accepted, since both names agree.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"project", "status", "--project", "p1"},
        {"project", "status", "p1", "-p", "p1"}}) {
    Outcome status = RunProgram(args);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(Has(status.out, "--- Pipeline: demo ---\nStatus: completed\n")) << status.out;
  }
  // These name two different projects, or none, or give two arguments; they share one error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"project", "status", "p1", "-p", "p2"},
        {"project", "status"},
        {"project", "run", "p1", "p2"},
        {"project", "run", "p1", "--project", "p2"}}) {
    Outcome twice = RunProgram(args);
    EXPECT_EQ(twice.status, 1) << args.back();
    EXPECT_TRUE(Has(twice.err, "Error: name the project once, as an argument or with --project\n"))
        << twice.err;
  }
  for (const char* want :
       {"Mode: resume\n", "Completed Stages: first\n",
        "Resuming pipeline 'demo' from stage: second\n", "completed successfully!"}) {
    EXPECT_TRUE(Has(again.out, want)) << want << "\n--- out:\n" << again.out;
  }
  EXPECT_FALSE(Has(again.out, "[first]")) << again.out;
  EXPECT_FALSE(fs::exists(project_ + "/first.txt"));
  EXPECT_EQ(State()["status"], "completed");
  // The array is compared in full: "first" must not be added a second time by the resumed run, and
  // the order is that of the stages.
  EXPECT_EQ(State()["completed_stages"], nlohmann::json::array({"first", "second"}));
}

}  // namespace
}  // namespace korvanth::e2e
