// The scheduler query tool against a real one-node Slurm cluster and the
// small LSF, PBS and SGE stand-ins under testdata/hpcbin.
#include "review/hpc_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sandbox/executor.h"
#include "tests/support/slurm_fixture.h"

namespace korvanth::review {
namespace {

namespace ct = core::tools;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two parts of a tool result that the tests compare. A refused command arrives as an ordinary
// result with is_error set, not as a failed Result.
struct QueryOut {
  std::string text;
  bool is_error = false;
};

// Calls the tool's handler directly with "command" as its one argument. A Result without a value
// fails the expectation and yields an empty QueryOut, so the caller's own comparisons still run
// instead of dereferencing a missing value.
QueryOut Query(const ct::Tool& tool, std::string command) {
  korvanth::Result<ct::ToolResult> r =
      tool.handler(Context::Background(), {.arguments = {{"command", std::move(command)}}});
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->content.at(0).text, r->is_error};
}

// The two strings are joined at compile time, so KV_TEST_DATA_DIR must be a string literal.
std::string FakeBinDir() { return KV_TEST_DATA_DIR "/hpcbin"; }

// One cluster for the whole suite: starting it costs a few seconds.
class SlurmQueryTest : public ::testing::Test {
 protected:
  // Leaves either cluster_ or skip_reason_ set; SetUp relies on the reason being there whenever
  // the cluster is not.
  static void SetUpTestSuite() {
    auto started = ::korvanth::testing::SlurmCluster::Start();
    if (started) {
      // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
      cluster_ = std::move(*started).release();
    } else {
      skip_reason_ = new std::string("the one-node Slurm cluster could not start: " +
                                     started.error().message());
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so it does not matter which of the two was set.
    delete cluster_;
    cluster_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once: exec_ and config_ stay unset, and the test body does
    // not run.
    if (cluster_ == nullptr) GTEST_SKIP() << *skip_reason_;
    exec_ = sandbox::NewExecutor(nullptr);
    // The empty bin_dir leaves the program lookup to PATH, and the cluster's own environment entry
    // goes along with the queries.
    config_ = DefaultHPCReviewerQueryConfig(
        "slurm",
        NewDirectHPCQueryRunner(exec_, std::chrono::seconds(20), "", {cluster_->ConfEnv()}));
  }
  // Builds a new tool from a copy of config_ on each call, with an empty execution context.
  ct::Tool Tool() { return NewReviewerHPCQueryTool(config_, {}); }

  // Static because the suite's set-up runs before a fixture object exists.
  static ::korvanth::testing::SlurmCluster* cluster_;
  static std::string* skip_reason_;
  std::shared_ptr<sandbox::Executor> exec_;
  HPCReviewerQueryConfig config_;
};
::korvanth::testing::SlurmCluster* SlurmQueryTest::cluster_ = nullptr;
std::string* SlurmQueryTest::skip_reason_ = nullptr;

TEST_F(SlurmQueryTest, ReadOnlyQueriesRun) {
  // Only success is checked here; the text serves as the failure message.
  QueryOut squeue = Query(Tool(), "squeue -h -o %i");
  EXPECT_FALSE(squeue.is_error) << squeue.text;
  // The quotes keep "%N %T" one argument despite its space. The exact output shows that the word
  // reached sinfo whole.
  QueryOut sinfo = Query(Tool(), "sinfo -h -N -o '%N %T'");
  EXPECT_FALSE(sinfo.is_error) << sinfo.text;
  EXPECT_EQ(sinfo.text, cluster_->node_name() + " idle\n");
  // scontrol is listed only with the prefix "show"; the words after the prefix are free.
  QueryOut show = Query(Tool(), "scontrol show partition " + cluster_->partition());
  EXPECT_FALSE(show.is_error) << show.text;
  EXPECT_THAT(show.text, HasSubstr("PartitionName=" + cluster_->partition()));
}

TEST_F(SlurmQueryTest, WritesAndPathsAreRefused) {
  // The names come in alphabetical order because the allowed commands are held in a std::map.
  const std::string list = "(sacct, scontrol show, sinfo, sprio, squeue, sshare, sstat). Got ";
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"scontrol update NodeName=x State=DOWN",
       "command rejected: only single read-only slurm queries are allowed " + list +
           "\"scontrol update NodeName=x State=DOWN\""},
      {"scontrol", "command rejected: only single read-only slurm queries are allowed " + list +
                       "\"scontrol\""},
      {"/usr/bin/squeue", "command rejected: only single read-only slurm queries are allowed " +
                              list + "\"/usr/bin/squeue\""},
      {"SQUEUE",
       "command rejected: only single read-only slurm queries are allowed " + list + "\"SQUEUE\""},
      {"squeue | sh", "command rejected: only simple command invocations are allowed"},
      {"", "command is required"},
  };
  // The first four cases fail the list: "scontrol" alone has no "show", a path is no listed name,
  // and case counts. The pipe and the empty command get messages of their own, without the list.
  for (const Case& c : cases) {
    QueryOut out = Query(Tool(), c.command);
    EXPECT_TRUE(out.is_error) << c.command;
    EXPECT_EQ(out.text, c.error) << c.command;
  }
  // The node is still up: nothing was changed.
  EXPECT_EQ(Query(Tool(), "sinfo -h -N -o %T").text, "idle\n");
}

TEST_F(SlurmQueryTest, FailedQueryIsAnErrorWithTaggedOutput) {
  // The query itself is permitted; scontrol runs and fails on an unknown job, so the error text is
  // the tagged result and not a rejection.
  QueryOut out = Query(Tool(), "scontrol show job 424242");
  EXPECT_TRUE(out.is_error);
  EXPECT_THAT(out.text, StartsWith("[exit 1]\n[stdout]\n"));
  EXPECT_THAT(out.text, HasSubstr("\n[stderr]\n"));
  EXPECT_THAT(out.text, HasSubstr("Invalid job id"));
}

TEST(HPCQuery, DescriptionAndBuilder) {
  auto exec = sandbox::NewExecutor(nullptr);
  HPCReviewerQueryConfig config =
      DefaultHPCReviewerQueryConfig("slurm", NewDirectHPCQueryRunner(exec));
  ct::Tool tool = NewReviewerHPCQueryTool(config, {});
  EXPECT_EQ(tool.name, "hpc_query");
  EXPECT_THAT(tool.description, StartsWith("Query the slurm cluster for scheduling information."));
  EXPECT_THAT(
      tool.description,
      HasSubstr("Available commands: sacct, scontrol show, sinfo, sprio, squeue, sshare, sstat."));
  ToolBuilder builder = HPCReviewerToolBuilder(exec, config);
  config.allowed.clear();  // the builder kept its own copy
  core::agents::ToolList tools = builder({});
  // Four investigation tools come first and hpc_query last, hence index 4. Without a runner only
  // the four remain.
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[4]->name, "hpc_query");
  EXPECT_EQ(
      HPCReviewerToolBuilder(exec, DefaultHPCReviewerQueryConfig("slurm", nullptr))({}).size(), 4u);

  // A runner alone is enough for a tool. With no scheduler type and nothing allowed, the texts
  // fall back to "configured scheduler" and an empty list, and even squeue is refused.
  HPCReviewerQueryConfig empty;
  empty.run = NewDirectHPCQueryRunner(exec);
  ct::Tool none = NewReviewerHPCQueryTool(empty, {});
  EXPECT_THAT(none.description, StartsWith("Query the configured scheduler cluster"));
  EXPECT_THAT(none.description, HasSubstr("Available commands: ."));
  EXPECT_EQ(Query(none, "squeue").text,
            "command rejected: only single read-only configured scheduler queries are allowed (). "
            "Got \"squeue\"");
}

// LSF, PBS and SGE through their stand-in programs.
TEST(HPCQuery, OtherSchedulers) {
  auto exec = sandbox::NewExecutor(nullptr);
  auto tool = [&](std::string type) {
    return NewReviewerHPCQueryTool(
        DefaultHPCReviewerQueryConfig(
            type, NewDirectHPCQueryRunner(exec, std::chrono::seconds(10), FakeBinDir())),
        {});
  };
  // Two kinds of refusal appear here. bsub is not listed at all, while "pbsnodes -o", "qmgr -c
  // 'set ...'" and "qconf -mq" use a listed command and are stopped by the validator, with a
  // different message. That message shows the parsed words joined by spaces, so the quotes around
  // "set server x=1" are gone.
  struct Case {
    std::string type;
    std::string command;
    bool is_error;
    std::string text;  // prefix
  } cases[] = {
      {"lsf", "bjobs -u all", false, "JOBID   USER"},
      {"lsf", "bsub job.sh", true, "command rejected: only single read-only lsf queries"},
      {"pbs", "qstat -a", false, "Job id"},
      {"pbs", "qstat -f 999", true,
       "[exit 1]\n[stdout]\n\n[stderr]\nqstat: Unknown Job Id 999.server"},
      {"pbs", "pbsnodes -av", false, "node01"},
      {"pbs", "pbsnodes -o node01", true,
       "command rejected: \"pbsnodes -o node01\" is not a permitted read-only pbs query"},
      {"pbs", "qmgr -c 'list server'", false, "Server server"},
      {"pbs", "qmgr -c 'set server x=1'", true,
       "command rejected: \"qmgr -c set server x=1\" is not"},
      {"sge", "qconf -sql", false, "all.q\ngpu.q\n"},
      {"sge", "qconf -mq all.q", true,
       "command rejected: \"qconf -mq all.q\" is not a permitted read-only sge query"},
  };
  for (const Case& c : cases) {
    QueryOut out = Query(tool(c.type), c.command);
    EXPECT_EQ(out.is_error, c.is_error) << c.command << ": " << out.text;
    EXPECT_THAT(out.text, StartsWith(c.text)) << c.command;
  }
}

// Covers the plain form and the tagged one. Exit code 0 is not enough for the plain form: the
// noisy result also has stderr text and a cut stdout.
TEST(HPCQuery, ResultFormat) {
  sandbox::CommandResult clean;
  clean.stdout_text = "out\n";
  EXPECT_EQ(FormatReviewerHPCQueryResult(clean), "out\n");
  sandbox::CommandResult noisy;
  noisy.stdout_text = "o";
  noisy.stderr_text = "warn";
  noisy.stdout_truncated = true;
  EXPECT_EQ(FormatReviewerHPCQueryResult(noisy),
            "[exit 0]\n[stdout]\no\n[stdout truncated]\n[stderr]\nwarn");
  sandbox::CommandResult late;
  late.stderr_text = "Command timed out";
  late.exit_code = 124;
  late.timed_out = true;
  // An empty stdout still gets its tag, followed by an empty line, and the time-out line comes
  // before the exit code.
  EXPECT_EQ(FormatReviewerHPCQueryResult(late),
            "[timed out]\n[exit 124]\n[stdout]\n\n[stderr]\nCommand timed out");
}

}  // namespace
}  // namespace korvanth::review
