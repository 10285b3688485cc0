/*
 * Tests the path from listing text to snapshot response, in three layers. The parser tests pass
 * fixed scheduler output through ParseClusterResults by type name, so they cover the driver lookup
 * as well. The collection tests replace the command executor with a table of canned answers, which
 * lets them check error texts and the options passed along. The last test runs against a real
 * one-node Slurm cluster and is skipped when that cannot start.
 */
#include "worker/taskreview/cluster_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"
#include "sandbox/executor.h"
#include "tests/support/slurm_fixture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::taskreview {
namespace {

namespace v1 = ::worker::v1;
using namespace std::chrono_literals;
using hpc::NonEmptyLines;
using hpc::NormalizeNodeState;
using hpc::ParseClusterInt;
using hpc::ParseMemoryMb;

// One scheduler's listings read as a snapshot reads them.
ParsedCluster ParseListings(std::string_view type, std::string_view queues,
                            std::string_view nodes) {
  // The keys must be the ones the drivers use for their commands. The second string of each pair
  // is stderr, left empty because parsing does not use it.
  return ParseClusterResults(
      type, {{"queues", {std::string(queues), ""}}, {"nodes", {std::string(nodes), ""}}});
}
// Slurm has a single listing command, under "nodes"; its queues are derived from the partition
// column of the node lines, so the queue text is empty.
ParsedCluster ParseSlurmCluster(std::string_view nodes) {
  return ParseListings("slurm", "", nodes);
}
ParsedCluster ParseLSFCluster(std::string_view queues, std::string_view nodes) {
  return ParseListings("lsf", queues, nodes);
}
ParsedCluster ParsePBSCluster(std::string_view queues, std::string_view nodes) {
  return ParseListings("pbs", queues, nodes);
}
ParsedCluster ParseSGECluster(std::string_view queues, std::string_view nodes) {
  return ParseListings("sge", queues, nodes);
}

// Takes any range whose elements have name(), so it serves both the parsed vectors and protobuf
// repeated fields. Order is kept, which lets the tests check sorting.
std::vector<std::string> Names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name());
  return out;
}

std::vector<std::string> Queues(const v1::ClusterNode& n) {
  return {n.queue_names().begin(), n.queue_names().end()};
}

TEST(ClusterTextTest, NumbersAndStates) {
  struct Mem {
    std::string in;
    int64_t want;
  } mem[] = {{"2G", 2048}, {"512M", 512}, {"512", 512}, {"1536K", 1},  {"1.5G", 1536},
             {"-", 0},     {"1T", 0},     {"", 0},      {" 3g ", 3072}};
  // Results are whole megabytes with the fraction cut off: "1.5G" is 1.5 * 1024 = 1536, while
  // "1536K" is 1.5 and becomes 1. A bare number already counts as megabytes, the suffix may be
  // lower case, and "1T" gives 0 like unreadable text.
  for (const Mem& c : mem) EXPECT_EQ(ParseMemoryMb(c.in), c.want) << c.in;
  struct Int {
    std::string in;
    int32_t want;
  } ints[] = {{"8(null)", 8}, {" 16 ", 16}, {"n/a", 0}, {"4(none)", 4},
              {"-3", -3},     {"+2", 2},    {"", 0}};
  // A leading number with an optional sign is read and the text after it ignored, so "8(null)"
  // gives 8; without a number the result is 0.
  for (const Int& c : ints) EXPECT_EQ(ParseClusterInt(c.in), c.want) << c.in;
  struct State {
    std::string in, want;
  } states[] = {{"idle~", "idle"},          {"OK", "idle"},          {"mixed", "mixed"},
                {"allocated", "allocated"}, {"busy", "allocated"},   {"down*", "down"},
                {"unavail", "down"},        {"drained", "drained"},  {"draining", "drained"},
                {"maint", "drained"},       {"reserved", "unknown"}, {"closed_Full", "unknown"}};
  // Marks such as "~" and "*" at the end of a state do not count. Draining and maintenance both
  // become "drained", and a word outside the known set becomes "unknown" rather than being passed
  // through.
  for (const State& c : states) EXPECT_EQ(NormalizeNodeState(c.in), c.want) << c.in;
  // Lines of blanks only are dropped, but a kept line is not trimmed: "  b " retains its spaces.
  EXPECT_EQ(NonEmptyLines("a\n \n  b \n\n"), (std::vector<std::string>{"a", "  b "}));
}

TEST(ClusterCommandsTest, ExecutablesAndArguments) {
  // The doubled slash at the end checks that all trailing slashes go before "/sinfo" is added.
  ClusterCommands slurm = ClusterCommandsFor("slurm", "/opt/slurm/bin//");
  // One command is enough for Slurm, because each of its lines names both the node and its
  // partition.
  ASSERT_EQ(slurm.size(), 1u);
  EXPECT_EQ(slurm["nodes"].binary, "/opt/slurm/bin/sinfo");
  EXPECT_EQ(slurm["nodes"].args, (std::vector<std::string>{"-N", "-h", "-o", "%N|%P|%T|%c|%m|%G"}));
  ClusterCommands lsf = ClusterCommandsFor("lsf", "");
  EXPECT_EQ(lsf["nodes"].binary, "bhosts");
  EXPECT_EQ(lsf["queues"].args, (std::vector<std::string>{"-w"}));
  ClusterCommands sge = ClusterCommandsFor("sge", "/sge");
  EXPECT_EQ(sge["nodes"].binary, "/sge/qhost");
  EXPECT_TRUE(sge["nodes"].args.empty());
  EXPECT_EQ(ClusterCommandsFor("pbs", "")["queues"].args, (std::vector<std::string>{"-Q"}));
  EXPECT_TRUE(ClusterCommandsFor("condor", "").empty());
}

TEST(ClusterParsersTest, Slurm) {
  // The input is out of order on purpose: n2 comes before n1, yet the nodes are expected sorted by
  // name. n1 appears once per partition and must become one node with two queues. The last line
  // has six fields but no node name and must add neither a node nor a count.
  ParsedCluster c = ParseSlurmCluster(
      "n2|batch*|mixed|16|64000|(null)\n"
      "n1|batch*|idle~|8(null)|32000|gpu:2\n"
      "n1|gpu|idle|99|1|\n"
      "n3|batch|drained|4|100|\n"
      "n4|batch|draining|4|100|\n"
      "n5|batch|reserved|4|100|\n"
      "n6|batch|down*|4|100\n"  // five parts: skipped
      "|batch|idle|1|1|\n");
  ASSERT_EQ(Names(c.nodes), (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  EXPECT_EQ(Queues(c.nodes[0]), (std::vector<std::string>{"batch", "gpu"}));
  EXPECT_EQ(c.nodes[0].state(), "idle");
  EXPECT_EQ(c.nodes[0].cpu_total(), 8) << "the first line of a node decides";
  EXPECT_EQ(c.nodes[0].memory_total_mb(), 32000);
  // The "*" after a partition name, Slurm's mark for the default partition, is removed; otherwise
  // "batch*" and "batch" would be two queues.
  ASSERT_EQ(Names(c.queues), (std::vector<std::string>{"batch", "gpu"}));
  const v1::ClusterQueue& batch = c.queues[0];
  EXPECT_EQ(batch.state(), "active");
  // The five are n1 to n5. n1 is idle, the mixed n2 counts as allocated, and n3 and n4, drained
  // and draining, count as down. The reserved n5 is in the total only, so the three counts add up
  // to 4, not 5.
  EXPECT_EQ(batch.total_nodes(), 5);
  EXPECT_EQ(batch.idle_nodes(), 1);
  EXPECT_EQ(batch.allocated_nodes(), 1);
  EXPECT_EQ(batch.down_nodes(), 2);
  // n1 is counted again here: a node adds to the total of every partition it is listed in.
  EXPECT_EQ(c.queues[1].total_nodes(), 1);
  EXPECT_EQ(c.cluster_name, "");
}

TEST(ClusterParsersTest, LSFAndPBS) {
  ParsedCluster lsf = ParseLSFCluster(
      "QUEUE_NAME PRIO STATUS\nnormal 30 Open:Active\n-----\nbig 20 Open:Active\nlonely\n",
      "HOST_NAME STATUS JL/U MAX NJOBS\nh2 ok - 16 0\nh1 unavail - - 0\nh3 closed_Full - 8 8\n");
  // The header, the dashed line and the one-word line "lonely" yield no queue, and the rest is
  // sorted by name, unlike the LSF nodes below.
  EXPECT_EQ(Names(lsf.queues), (std::vector<std::string>{"big", "normal"}));
  // Neither LSF listing links hosts to queues, so the node count stays 0 and the nodes carry no
  // queue names.
  EXPECT_EQ(lsf.queues[0].total_nodes(), 0);
  ASSERT_EQ(Names(lsf.nodes), (std::vector<std::string>{"h2", "h1", "h3"})) << "output order";
  EXPECT_EQ(lsf.nodes[0].state(), "idle");
  // Taken from the MAX column, the fourth field of "h2 ok - 16 0".
  EXPECT_EQ(lsf.nodes[0].cpu_total(), 16);
  EXPECT_EQ(lsf.nodes[1].state(), "down");
  EXPECT_EQ(lsf.nodes[2].state(), "unknown");
  EXPECT_TRUE(lsf.nodes[0].queue_names().empty());

  ParsedCluster pbs = ParsePBSCluster(
      "Queue Max Tot\n----- --- ---\nworkq 0 3\n",
      "ignored = before\nnodeb:\n  state = job-busy\n  resources_available.ncpus = 12\n"
      "  queue = workq long\n  note=nothing\nnodea:\n  state = free\n");
  EXPECT_EQ(Names(pbs.queues), (std::vector<std::string>{"workq"}));
  // A line ending in a colon opens a node and the attribute lines after it belong to that node, so
  // "ignored = before", which comes ahead of the first one, is lost. The nodes keep their output
  // order.
  ASSERT_EQ(Names(pbs.nodes), (std::vector<std::string>{"nodeb", "nodea"}));
  EXPECT_EQ(pbs.nodes[0].state(), "allocated");
  EXPECT_EQ(pbs.nodes[0].cpu_total(), 12);
  // The attribute value is split at blanks. "long" is kept on the node although the queue listing
  // does not have it, so the two lists need not agree.
  EXPECT_EQ(Queues(pbs.nodes[0]), (std::vector<std::string>{"workq", "long"}));
  EXPECT_EQ(pbs.nodes[1].state(), "unknown") << "free is not a known state word";
  // Without a line that ends in a colon there are no nodes, but the queues stay.
  ParsedCluster no_nodes = ParsePBSCluster("workq 0 3\n", "node1\n  state = free\n");
  EXPECT_TRUE(no_nodes.nodes.empty());
  EXPECT_EQ(Names(no_nodes.queues), (std::vector<std::string>{"workq"}));
}

TEST(ClusterParsersTest, SGE) {
  ParsedCluster c = ParseSGECluster(
      "queuename qtype resv/used/tot. load_avg arch states\n"
      "---------------------------------\n"
      "all.q@hb BIP 0/2/8 0.01 lx-amd64\n"
      "all.q@ha BIP 0/0/4 0.01 lx-amd64\n"
      "gpu.q@hz BIP 0/1/4 0.01 lx-amd64\n"
      "long.q@hy BIP 0/0/4 0.01 lx-amd64\n"
      "    17 0.555 job.sh user r 01/01/2026 1\n",
      "HOSTNAME ARCH NCPU LOAD MEMTOT MEMUSE\n"
      "-------------------------------\n"
      "global - - - - -\n"
      "ha lx-amd64 4 0.01 7.6G 1.0G\n"
      "hb lx-amd64 2 0.01\n"
      "hb lx-amd64 8 0.01 512M 1M\n");
  // The nodes are the union of both listings, sorted: ha and hb are in the host listing, hy and hz
  // only in the queue listing. The "global" line of the host listing does not become a node.
  ASSERT_EQ(Names(c.nodes), (std::vector<std::string>{"ha", "hb", "hy", "hz"}));
  EXPECT_EQ(c.nodes[0].state(), "idle");
  EXPECT_EQ(c.nodes[0].cpu_total(), 4);
  // 7.6G is 7.6 * 1024 = 7782.4, cut to 7782.
  EXPECT_EQ(c.nodes[0].memory_total_mb(), 7782);
  EXPECT_EQ(c.nodes[1].cpu_total(), 8) << "a later line of a host replaces the earlier";
  EXPECT_EQ(c.nodes[1].memory_total_mb(), 512);
  // The state comes from the used slots, the middle number of "0/2/8": 2 are in use, so hb is
  // allocated, whereas ha with "0/0/4" is idle.
  EXPECT_EQ(c.nodes[1].state(), "allocated");
  EXPECT_EQ(Queues(c.nodes[1]), (std::vector<std::string>{"all.q"}));
  EXPECT_EQ(c.nodes[2].state(), "unknown") << "listed by qstat only";
  // Used slots are enough to call a host allocated: hz has "0/1/4" and no line in the host
  // listing. hy, also without one but with no slot in use, stays unknown.
  EXPECT_EQ(c.nodes[3].state(), "allocated");
  EXPECT_EQ(Names(c.queues), (std::vector<std::string>{"17", "all.q", "gpu.q", "long.q"}));
}

// A runner that answers every command from a table keyed by its line.
class TableRunner final : public hpcjobs::HPCExecutor {
 public:
  // The key is the whole rendered command line, such as "qstat -f", so a change in arguments or
  // quoting makes the lookup miss. A missing line fails the way a command that cannot be started
  // does.
  std::map<std::string, sandbox::CommandResult> answers;
  std::vector<sandbox::ExecOptions> seen;
  Result<sandbox::CommandResult> RunDirect(const Context&, std::string_view line,
                                           const sandbox::ExecOptions& options) override {
    // Recorded before the lookup, so commands that fail are counted in seen too.
    seen.push_back(options);
    auto it = answers.find(std::string(line));
    if (it == answers.end()) return Fail("no such program");
    return it->second;
  }
  // Forwards to RunDirect, so the answers and the record are the same whichever method is called.
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& options) override {
    return RunDirect(ctx, line, options);
  }
};

std::shared_ptr<const hpc::SchedulerBackend> SnapshotBackend(
    std::shared_ptr<const hpc::SchedulerDriver> d, hpc::SchedulerRuntimeConfig rt = {}) {
  // The 9 s query timeout is there to be recognised later in the options the runner receives.
  auto b = hpc::SchedulerBackend::New(std::move(d), std::move(rt), {.query = 9s}, false);
  EXPECT_TRUE(b) << b.error().message();
  // A backend that cannot be built is reported by the EXPECT above and returned as null, because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  return b ? std::shared_ptr<const hpc::SchedulerBackend>(std::move(*b)) : nullptr;
}

TEST(CollectClusterSnapshotTest, FailuresAndOptions) {
  v1::ClusterSnapshotResponse r = CollectClusterSnapshot(
      Context::Background(), "req-1", {.runtime_error = Error("bad hpc config")});
  EXPECT_EQ(r.request_id(), "req-1");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error_code(), "scheduler_unavailable");
  EXPECT_EQ(r.error_message(), "bad hpc config");
  r = CollectClusterSnapshot(Context::Background(), "req-2", {});
  EXPECT_EQ(r.error_message(), "scheduler is not configured");
  EXPECT_EQ(r.scheduler_type(), "");

  auto runner = std::make_shared<TableRunner>();
  ClusterSnapshotSource src{.backend = SnapshotBackend(hpc::sge::New()),
                            .runner = runner,
                            .data_root = "/var/lib/w",
                            .home_dir = "/root"};
  r = CollectClusterSnapshot(Context::Background(), "req-3", src);
  EXPECT_EQ(r.scheduler_type(), "sge");
  EXPECT_EQ(r.error_code(), "query_failed");
  // With an empty table the first command already fails. The message names "nodes", which shows
  // that this listing runs before "queues" and that the first failure ends the run.
  EXPECT_EQ(r.error_message(), "nodes: no such program");

  // A default CommandResult counts as success with no output, so the next request gets past
  // "nodes" and fails at "queues".
  runner->answers["qhost"] = sandbox::CommandResult{};
  sandbox::CommandResult failed;
  failed.exit_code = 1;
  runner->answers["qstat -f"] = failed;
  r = CollectClusterSnapshot(Context::Background(), "req-4", src);
  EXPECT_EQ(r.error_message(), "queues: ") << "an empty stderr leaves the key and the colon";

  // Empty output on success: a successful snapshot with empty lists.
  runner->answers["qstat -f"] = sandbox::CommandResult{};
  // The two earlier requests left three entries, one from req-3 and two from req-4; without
  // clearing, the size check below would see 5.
  runner->seen.clear();
  r = CollectClusterSnapshot(Context::Background(), "req-5", src);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.error_code(), "");
  EXPECT_EQ(r.queues_size() + r.nodes_size(), 0);
  ASSERT_EQ(runner->seen.size(), 2u);
  EXPECT_EQ(runner->seen[0].workdir, "/var/lib/w");
  EXPECT_EQ(runner->seen[0].home_dir, "/root");
  EXPECT_EQ(runner->seen[0].timeout, 9s);
  EXPECT_TRUE(runner->seen[0].capture_machine_output);
  EXPECT_EQ(runner->seen[0].machine_output_byte_limit, kClusterCaptureLimit);
}

TEST(CollectClusterSnapshotTest, TheResponseGoesOutAsAControlMessage) {
  std::vector<v1::ControlWorkerMessage> sent;
  // Returns a failure on purpose: the handler must neither send again nor report it, so exactly
  // one message is expected.
  auto send = [&](v1::ControlWorkerMessage m) {
    sent.push_back(std::move(m));
    return Status(Fail("stream closed"));  // not looked at
  };
  HandleClusterSnapshotRequest(Context::Background(), nullptr, {}, send);
  EXPECT_TRUE(sent.empty());
  v1::ClusterSnapshotRequest req;
  req.set_request_id("r-9");
  // An empty source is enough here, since the unavailable response is also an answer and needs no
  // runner.
  HandleClusterSnapshotRequest(Context::Background(), &req, {}, send);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_cluster_snapshot_response());
  EXPECT_EQ(sent[0].cluster_snapshot_response().request_id(), "r-9");
  EXPECT_EQ(sent[0].cluster_snapshot_response().error_code(), "scheduler_unavailable");
}

// The real sinfo of a one-node cluster, through a command executor made from
// the sandbox defaults as a snapshot makes it.
TEST(CollectClusterSnapshotSlurmTest, ShowsTheNodePartitionAndCPUs) {
  auto cluster = ::korvanth::testing::SlurmCluster::Start();
  if (!cluster) {
    GTEST_SKIP() << "the one-node Slurm cluster could not start: " << cluster.error().message();
  }
  ::korvanth::testing::TempDir root("taskreview_snapshot_");
  // No runner and no sandbox section are given, so the collector builds its own executor from the
  // defaults. SLURM_CONF reaches sinfo through the backend's runtime environment and points it at
  // the test cluster rather than one the machine may belong to.
  ClusterSnapshotSource src{
      .backend = SnapshotBackend(hpc::slurm::New(),
                                 {.env = hpc::StringMap{{"SLURM_CONF", (*cluster)->conf_path()}}}),
      .data_root = root.path()};
  v1::ClusterSnapshotResponse r = CollectClusterSnapshot(Context::Background(), "req-s", src);
  ASSERT_TRUE(r.success()) << r.error_code() << ": " << r.error_message();
  EXPECT_EQ(r.scheduler_type(), "slurm");
  ASSERT_EQ(r.nodes_size(), 1);
  const v1::ClusterNode& node = r.nodes(0);
  EXPECT_EQ(node.name(), (*cluster)->node_name());
  EXPECT_EQ(Queues(node), (std::vector<std::string>{(*cluster)->partition()}));
  // The CPU count depends on the machine running the test, so only a positive number can be
  // expected.
  EXPECT_GT(node.cpu_total(), 0);
  EXPECT_EQ(node.state(), "idle");
  ASSERT_EQ(r.queues_size(), 1);
  EXPECT_EQ(r.queues(0).name(), (*cluster)->partition());
  EXPECT_EQ(r.queues(0).total_nodes(), 1);
  EXPECT_EQ(r.queues(0).idle_nodes(), 1);
}

}  // namespace
}  // namespace korvanth::worker::taskreview
