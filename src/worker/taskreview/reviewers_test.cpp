// The task's reviewers: the rules alone without a model, the LLM reviewer over
// the loopback model server investigating through a delegated executor, the
// task's path lists binding every review, and the HPC reviewer's query
// allow-list against a real one-node Slurm cluster and a recording runner.
#include "worker/taskreview/reviewers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/providers/anthropics/client.h"
#include "executor/handler.h"
#include "executor/local.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"
#include "review/exec_rules.h"
#include "setup/executor_ops.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/slurm_fixture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::taskreview {
namespace {

namespace fake = ::korvanth::testing::anthropic;
namespace ct = core::tools;
using namespace std::chrono_literals;

// The empty proxy environment and zero retries keep the machine's proxy settings and repeated
// requests out of the tests, which count what the server receives.
std::shared_ptr<core::providers::Client> Client(const ::korvanth::testing::FakeModelServer& s) {
  core::providers::anthropics::ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  env.http_retry.max_retries = 0;
  return core::providers::anthropics::NewClient(s.BaseURL(), "sk-test", {.name = "claude-test"},
                                                env);
}

// A delegated executor's call surface that counts the calls it passes on.
class CountingOps final : public executor::Operations {
 public:
  explicit CountingOps(std::shared_ptr<executor::Operations> inner) : inner_(std::move(inner)) {}
  Result<executor::Reply> Call(const Context& ctx, const executor::Call& call) override {
    // Counted before the call is passed on, so a call that fails inside still counts.
    ++calls;
    return inner_->Call(ctx, call);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<executor::Operations> inner_;
};

// A real in-process delegated executor over a temporary work directory.
struct DelegatedExecutor {
  // Built from the inside out: handler, started executor, counting wrapper, dispatcher. The
  // dispatcher gets the wrapper and not the executor's own operations; otherwise the counter would
  // stay at 0.
  DelegatedExecutor() : root("taskreview_ops_") {
    auto handler = executor::NewExecutorHandler(sandbox::NewExecutor(nullptr), root.path());
    EXPECT_TRUE(handler) << handler.error().message();
    executor::LocalFactory factory;
    factory.handler = *handler;
    auto started = factory.Start(Context::Background(), executor::Spec{});
    EXPECT_TRUE(started) << started.error().message();
    exec = std::move(*started);
    ops = std::make_shared<CountingOps>(exec->Operations());
    dispatcher = setup::NewExecutorCommandDispatcher(ops);
  }
  // Runs before the members are destroyed, so the executor is closed while `root`, declared first
  // and destroyed last, still exists.
  ~DelegatedExecutor() { (void)exec->Close(Context::Background()); }

  ::korvanth::testing::TempDir root;
  std::unique_ptr<executor::Executor> exec;
  std::shared_ptr<CountingOps> ops;
  std::shared_ptr<sandbox::CommandDispatcher> dispatcher;
};

// Returns null for an absent name, which lets tests assert that a tool is not offered.
std::shared_ptr<const ct::Tool> Find(const core::agents::ToolList& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t->name == name) return t;
  }
  return nullptr;
}

// A tool that refuses or fails still returns a result with is_error set; an error from the handler
// itself fails the test, and an empty result then lets the caller carry on.
ct::ToolResult CallTool(const ct::Tool& tool, nlohmann::json args) {
  auto r = tool.handler(Context::Background(), ct::Request{.arguments = std::move(args)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ct::ToolResult{};
}

std::string Text(const ct::ToolResult& r) {
  std::string out;
  for (const auto& c : r.content) out += c.text;
  return out;
}

TEST(TaskExecReviewerTest, WithoutAModelAnUndecidedCommandIsBlocked) {
  auto exec = sandbox::NewExecutor(nullptr);
  auto reviewer = NewTaskExecReviewer(exec, review::DefaultExecRules(nullptr), nullptr);
  review::ReviewContext rc;
  // The default rules do not cover this command but do allow "ls -la" below, so the two reviews
  // show both outcomes possible without a model.
  rc.command = "samtools view x.bam";
  review::Verdict v = reviewer->Review(Context::Background(), rc);
  EXPECT_EQ(v.decision, sandbox::Decision::kBlock);
  EXPECT_EQ(v.rule_id, "no-reviewer");
  EXPECT_EQ(v.reason, "command not covered by rules and reviewer agent unavailable");
  rc.command = "ls -la";
  EXPECT_EQ(reviewer->Review(Context::Background(), rc).decision, sandbox::Decision::kAllow);
}

TEST(TaskExecReviewerTest, TheTasksPathListsBindEveryReview) {
  ::korvanth::testing::TempDir dir("taskreview_paths_");
  std::ofstream(dir.path() + "/open.txt") << "visible\n";
  std::filesystem::create_directories(dir.path() + "/private");
  std::ofstream(dir.path() + "/private/key") << "secret\n";
  // The delegated executor has its own root directory; the files under test lie in `dir`, which
  // only the review names as its work directory.
  DelegatedExecutor delegated;
  sandbox::ExecutionContext task;
  // The ban is set on the task alone. The review context below never mentions it, so a refusal
  // proves that it came through the overlay.
  task.deny_paths = {dir.path() + "/private"};
  review::ToolBuilder builder = NewTaskReviewerToolBuilder(
      sandbox::NewExecutor(nullptr), {.dispatcher = delegated.dispatcher, .task_context = task});
  // The review itself names only its work directory, as the executor's gate does.
  sandbox::ExecutionContext review_ctx;
  review_ctx.workdir = dir.path();
  core::agents::ToolList tools = builder(review_ctx);
  // The four investigation tools: read_file, list_dir, shell and grep_file.
  ASSERT_EQ(tools.size(), 4u);
  auto read = Find(tools, "read_file");
  ASSERT_NE(read, nullptr);

  // The relative path resolves against the review's work directory and lands in the task's denied
  // directory, so this one call needs both halves of the merged context.
  ct::ToolResult denied = CallTool(*read, {{"path", "private/key"}});
  EXPECT_TRUE(denied.is_error);
  EXPECT_EQ(Text(denied).find("secret"), std::string::npos) << Text(denied);
  EXPECT_EQ(delegated.ops->calls.load(), 0) << "a refused path never reaches the executor";

  ct::ToolResult open = CallTool(*read, {{"path", "open.txt"}});
  ASSERT_FALSE(open.is_error) << Text(open);
  EXPECT_NE(Text(open).find("(lines 1-500)\nvisible\n"), std::string::npos) << Text(open);
  EXPECT_EQ(delegated.ops->calls.load(), 1) << "the read ran in the delegated executor";
}

TEST(TaskExecReviewerTest, TheModelInvestigatesThroughTheTasksExecutor) {
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  ::korvanth::testing::TempDir dir("taskreview_agent_");
  std::ofstream(dir.path() + "/count.sh") << "#!/bin/sh\necho counted\n";
  DelegatedExecutor delegated;
  // The model's two turns are scripted in the order they are served: first a request for read_file
  // on the script, then the decision. Swapped, the review would end before any file was read.
  server->Push(
      fake::Stream({fake::MessageStart(), fake::ToolUseBlockStart(0, "toolu_1", "read_file"),
                    fake::InputJSONDelta(0, R"({"path":"count.sh"})"), fake::BlockStop(0),
                    fake::MessageDelta("tool_use", 5), fake::MessageStop()}));
  server->Push(fake::Stream(
      fake::TextAnswer({"DECISION: ALLOW\nREASON: prints a word\nSUGGESTIONS: none\n"})));
  auto reviewer =
      NewTaskExecReviewer(sandbox::NewExecutor(nullptr), review::DefaultExecRules(nullptr),
                          Client(*server), {.dispatcher = delegated.dispatcher});
  review::ReviewContext rc;
  // The rules leave this script open, so the review reaches the agent; the "agent" source asserted
  // below confirms that path.
  rc.command = "./count.sh";
  rc.workdir = dir.path();
  review::Verdict v = reviewer->Review(Context::Background(), rc);
  EXPECT_EQ(v.decision, sandbox::Decision::kAllow) << v.reason;
  EXPECT_EQ(v.source, "agent");
  // Exactly one call, the scripted read_file, went through the delegated executor.
  EXPECT_EQ(delegated.ops->calls.load(), 1);
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the tool's result back to the model, so finding the script's text
  // in it proves that the file content made the full round trip.
  EXPECT_NE(requests[1].body.find("echo counted"), std::string::npos) << requests[1].body;
}

// Records the lines it is asked to run and answers each with a clean exit.
class RecordingRunner final : public hpcjobs::HPCExecutor {
 public:
  Result<sandbox::CommandResult> RunDirect(const Context&, std::string_view line,
                                           const sandbox::ExecOptions& options) override {
    // One lock covers both vectors, so timeouts[i] belongs to lines[i] even when calls overlap.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    timeouts.push_back(options.timeout);
    sandbox::CommandResult r;
    r.stdout_text = "ok\n";
    return r;
  }
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& options) override {
    // Both entry points record in the same place, so a refused query cannot slip past the
    // assertions through the other one.
    return RunDirect(ctx, line, options);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Duration> timeouts;
};

std::shared_ptr<const hpc::SchedulerBackend> Backend(std::shared_ptr<const hpc::SchedulerDriver> d,
                                                     hpc::SchedulerRuntimeConfig runtime = {}) {
  // The 7 second query time-out is a recognizable value: the allow-list test looks for it in the
  // runner's options to show that it came from the backend.
  auto b = hpc::SchedulerBackend::New(std::move(d), std::move(runtime), {.query = 7s}, false);
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::shared_ptr<const hpc::SchedulerBackend>(std::move(*b)) : nullptr;
}

TEST(HPCReviewerQueryConfigTest, AllowListPerScheduler) {
  // The bare names "scontrol" and "qconf" are refused because they are accepted only with a
  // read-only form such as "show" or "-sql". A path is refused as well: "/usr/bin/squeue" fails
  // although a plain "squeue" is a scheduler query, since programs are matched by name and the
  // backend resolves them.
  struct Case {
    std::shared_ptr<const hpc::SchedulerDriver> driver;
    std::string command;
    bool accepted;
  } cases[] = {
      {hpc::slurm::New(), "scontrol show job 42", true},
      {hpc::slurm::New(), "scontrol update JobId=42 TimeLimit=1", false},
      {hpc::slurm::New(), "scontrol", false},
      {hpc::slurm::New(), "sinfo -N", true},
      {hpc::slurm::New(), "/usr/bin/squeue", false},
      {hpc::slurm::New(), "scancel 42", false},
      {hpc::sge::New(), "qconf -sql", true},
      {hpc::sge::New(), "qconf -mq all.q", false},
      {hpc::sge::New(), "qconf", false},
      {hpc::sge::New(), "qhost", true},
      {hpc::sge::New(), "qdel 1", false},
  };
  for (const Case& c : cases) {
    // A new runner per case keeps its recorded lines to that case, so both the size of 1 and the
    // emptiness check speak for one command.
    auto runner = std::make_shared<RecordingRunner>();
    auto config = NewHPCReviewerQueryConfig(Backend(c.driver), runner);
    ASSERT_TRUE(config.run);
    ct::Tool tool = review::NewReviewerHPCQueryTool(config, {});
    ct::ToolResult r = CallTool(tool, {{"command", c.command}});
    EXPECT_EQ(!r.is_error, c.accepted) << c.command << ": " << Text(r);
    if (c.accepted) {
      ASSERT_EQ(runner->lines.size(), 1u) << c.command;
      // No argument here needs quoting and the backend has no special runtime settings, so the
      // line that runs equals the command as typed.
      EXPECT_EQ(runner->lines[0], c.command);
      EXPECT_EQ(runner->timeouts[0], 7s) << "the backend's query time-out";
    } else {
      EXPECT_TRUE(runner->lines.empty()) << "a refused query never runs: " << c.command;
      EXPECT_NE(Text(r).find("command rejected"), std::string::npos) << Text(r);
    }
  }
}

TEST(HPCReviewerQueryConfigTest, RunnerAndBackendFailures) {
  // No backend: no runner, so the reviewer gets no hpc_query tool.
  EXPECT_FALSE(NewHPCReviewerQueryConfig(nullptr, std::make_shared<RecordingRunner>()).run);
  // Without a backend only hpc_query goes missing; the investigation tools remain.
  auto tools = NewHPCReviewerToolBuilder(sandbox::NewExecutor(nullptr), nullptr)({});
  EXPECT_EQ(Find(tools, "hpc_query"), nullptr);
  EXPECT_EQ(tools.size(), 4u);

  // The null runner does not remove `run`; it is reported when a query is made.
  auto config = NewHPCReviewerQueryConfig(Backend(hpc::slurm::New()), nullptr);
  sandbox::RunOutcome out = config.run(Context::Background(), {}, "squeue", {});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "scheduler query executor is not configured");

  // The arguments are quoted for the shell, a leading tilde included.
  auto runner = std::make_shared<RecordingRunner>();
  config = NewHPCReviewerQueryConfig(Backend(hpc::slurm::New()), runner);
  // Calling `run` directly skips the tool's allow-list, so this checks the rendering alone.
  // Unquoted, "%i %j" would split into two arguments and "~x" could be expanded by the shell.
  out = config.run(Context::Background(), {}, "squeue", {"-o", "%i %j", "~x"});
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(runner->lines.at(0), "squeue -o '%i %j' '~x'");
}

// The scheduler's real programs answer the reviewer's queries.
TEST(HPCReviewerSlurmClusterTest, QueriesRunAgainstTheCluster) {
  auto cluster = ::korvanth::testing::SlurmCluster::Start();
  if (!cluster) {
    // The cluster depends on the machine, so failing to start it skips the test and does not fail
    // it.
    GTEST_SKIP() << "the one-node Slurm cluster could not start: " << cluster.error().message();
  }
  // SLURM_CONF travels in the backend's runtime environment, which points the scheduler's programs
  // at the fixture's cluster and not at a configuration of the machine.
  auto backend =
      Backend(hpc::slurm::New(), {.env = hpc::StringMap{{"SLURM_CONF", (*cluster)->conf_path()}}});
  ::korvanth::testing::TempDir dir("taskreview_slurm_");
  sandbox::ExecutionContext ctx;
  ctx.workdir = dir.path();
  auto tools = NewHPCReviewerToolBuilder(sandbox::NewExecutor(nullptr), backend)(ctx);
  auto query = Find(tools, "hpc_query");
  ASSERT_NE(query, nullptr);
  // The description tells the model which commands it may use, so the backend's allow-list must
  // show up in it.
  EXPECT_NE(query->description.find("scontrol show, sinfo"), std::string::npos)
      << query->description;

  // -h drops the header and %N prints node names, so the output is just the names.
  ct::ToolResult nodes = CallTool(*query, {{"command", "sinfo -h -N -o %N"}});
  ASSERT_FALSE(nodes.is_error) << Text(nodes);
  EXPECT_NE(Text(nodes).find((*cluster)->node_name()), std::string::npos) << Text(nodes);

  // Allowed and run: the scheduler itself answers that there is no job 42.
  ct::ToolResult job = CallTool(*query, {{"command", "scontrol show job 42"}});
  EXPECT_EQ(Text(job).find("command rejected"), std::string::npos) << Text(job);
  // The exit code in the text shows that the program ran and failed by itself, unlike the update
  // below, which is turned away before anything runs.
  EXPECT_NE(Text(job).find("[exit 1]"), std::string::npos) << Text(job);

  ct::ToolResult update = CallTool(*query, {{"command", "scontrol update NodeName=x State=DOWN"}});
  EXPECT_TRUE(update.is_error);
  EXPECT_NE(Text(update).find("command rejected"), std::string::npos) << Text(update);
}

}  // namespace
}  // namespace korvanth::worker::taskreview
