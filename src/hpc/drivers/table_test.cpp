/*
 * Checks the four drivers through the table and the SchedulerDriver interface, so that each
 * scheduler's differences stand side by side. Every test takes its drivers from Shared and
 * compares their answers with the profile or with a row of expected values. The listing test feeds
 * sample command output to the parsers and compares nodes and queues as short strings made by the
 * Rendered helpers. No scheduler command is run.
 */
#include "hpc/drivers/table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hpc/profiles/profiles.h"

namespace korvanth::hpc::drivers {
namespace {

// Every known scheduler has a driver that reports the same type and hands
// out the profile the profile table has.
TEST(DriverTable, OneDriverPerProfile) {
  for (const char* type : {"slurm", "lsf", "pbs", "sge"}) {
    std::shared_ptr<const SchedulerDriver> d = Shared(type);
    // ASSERT leaves the test on null, because the lines below dereference the pointer.
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(d->Type(), type);
    // Addresses are compared, so a driver that hands out an equal copy of the profile fails.
    EXPECT_EQ(&d->Profile(), profiles::Find(type)) << type;
    EXPECT_EQ(Shared(type), d) << "one value per type";
  }
  // The lookup neither folds case nor trims, and an empty type finds nothing.
  for (const char* type : {"", "SLURM", " lsf", "cray"}) EXPECT_EQ(Shared(type), nullptr) << type;
}

// A scheduler's cancellations and submission names follow its profile's
// traits: only one that confirms cancellations settles a job after an
// accepted cancel, and only one whose names carry the token changes a name.
TEST(DriverTable, CancellationAndNamingFollowTheProfile) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  for (const char* type : {"slurm", "lsf", "pbs", "sge"}) {
    SCOPED_TRACE(type);
    std::shared_ptr<const SchedulerDriver> d = Shared(type);
    ASSERT_NE(d, nullptr);
    const SchedulerProfile& p = d->Profile();
    // The native status a driver records for an accepted cancellation is fed back into its own
    // outcome rule, so the two must agree: an empty answer leaves the job unsettled, and a
    // confirming scheduler must answer "cancelled".
    const std::string settled = d->CancellationOutcome(d->CancelledNativeStatus());
    EXPECT_EQ(settled.empty(), !p.confirms_cancellation) << settled;
    if (p.confirms_cancellation) {
      EXPECT_EQ(settled, kStatusCancelled);
    }
    auto name = d->SubmissionJobName("align reads", token);
    ASSERT_TRUE(name) << name.error().message();
    if (p.submission_name_carries_token) {
      // The first 12 characters of the token are enough, so a name that carries a shortened token
      // passes too.
      EXPECT_NE(name->find(token.substr(0, 12)), std::string::npos) << *name;
    } else {
      EXPECT_EQ(*name, "align reads");
    }
  }
}

// Name, state, CPU count and memory in MiB, then the queue names in stored order, as in "h1
// allocated 8 2048 all.q".
std::string Rendered(const ClusterNode& n) {
  std::string out = n.name + " " + n.state + " " + std::to_string(n.cpu_total) + " " +
                    std::to_string(n.memory_total_mb);
  for (const std::string& q : n.queue_names) out += " " + q;
  return out;
}

// The counts read total/idle/allocated/down, so "batch active 1/1/0/0" is a queue with one node,
// which is idle.
std::vector<std::string> Rendered(const std::vector<ClusterQueue>& queues) {
  std::vector<std::string> out;
  for (const ClusterQueue& q : queues) {
    out.push_back(q.name + " " + q.state + " " + std::to_string(q.total_nodes) + "/" +
                  std::to_string(q.idle_nodes) + "/" + std::to_string(q.allocated_nodes) + "/" +
                  std::to_string(q.down_nodes));
  }
  return out;
}

// Each driver lists its cluster with its own programs under bin_path and
// reads both listings by their keys.
TEST(DriverTable, ClusterListings) {
  struct Row {
    const char* type;
    std::map<std::string, std::string> binaries;  // by key
    ClusterListing listing;
    // Expected values in the form the Rendered helpers give. The slurm row has no queue listing,
    // so its queue and counts come from the node line, with the star taken off "batch*". The other
    // rows name queues from the "queues" text and keep zero counts, even for pbs, where n1 itself
    // carries workq. In the sge row the node line names no queue: all.q reaches h1 through
    // "all.q@h1", and 2G becomes 2048.
    std::vector<std::string> nodes, queues;
  } rows[] = {
      {"slurm",
       {{"nodes", "/opt/bin/sinfo"}},
       {{"nodes", "n1|batch*|idle|8|32000|\n"}},
       {"n1 idle 8 32000 batch"},
       {"batch active 1/1/0/0"}},
      {"lsf",
       {{"nodes", "/opt/bin/bhosts"}, {"queues", "/opt/bin/bqueues"}},
       {{"nodes", "HOST_NAME STATUS JL/U MAX\nh1 ok - 16\n"},
        {"queues", "QUEUE_NAME PRIO\nnormal 30\n"}},
       {"h1 idle 16 0"},
       {"normal active 0/0/0/0"}},
      {"pbs",
       {{"nodes", "/opt/bin/pbsnodes"}, {"queues", "/opt/bin/qstat"}},
       {{"nodes", "n1:\n  state = job-busy\n  resources_available.ncpus = 4\n  queue = workq\n"},
        {"queues", "Queue Max\nworkq 0\n"}},
       {"n1 allocated 4 0 workq"},
       {"workq active 0/0/0/0"}},
      {"sge",
       {{"nodes", "/opt/bin/qhost"}, {"queues", "/opt/bin/qstat"}},
       {{"nodes", "h1 lx-amd64 8 0.01 2G 1G\n"}, {"queues", "all.q@h1 BIP 0/1/8 0.01 lx\n"}},
       {"h1 allocated 8 2048 all.q"},
       {"all.q active 0/0/0/0"}},
  };
  for (const Row& r : rows) {
    std::shared_ptr<const SchedulerDriver> d = Shared(r.type);
    ASSERT_NE(d, nullptr) << r.type;
    std::map<std::string, std::string> binaries;
    // The trailing slash in the path must not show up doubled in the expected names. Collecting by
    // key checks the keys and the programs in one comparison.
    for (const auto& [key, command] : d->ClusterListingCommands("/opt/bin/")) {
      binaries[key] = command.binary;
    }
    EXPECT_EQ(binaries, r.binaries) << r.type;
    ClusterState state = d->ParseClusterListing(r.listing);
    std::vector<std::string> nodes;
    for (const ClusterNode& n : state.nodes) nodes.push_back(Rendered(n));
    EXPECT_EQ(nodes, r.nodes) << r.type;
    EXPECT_EQ(Rendered(state.queues), r.queues) << r.type;
    // With no entries at all, a parser must treat a missing key as empty output and return no
    // nodes.
    EXPECT_TRUE(d->ParseClusterListing({}).nodes.empty()) << r.type;
  }
}

// The worker's per-scheduler rules are the drivers' answers.
TEST(DriverTable, WorkerRules) {
  // The task counts add up: one queued and one running make the two expected, and both were
  // observed. Only the pbs row below takes this as settling the job without a fallback query.
  const JobState array{.job_id = "1[]",
                       .native_status = "R",
                       .metadata = {{"array_expected", "2"},
                                    {"array_observed", "2"},
                                    {"array_queued", "1"},
                                    {"array_running", "1"},
                                    {"array_paused", "0"},
                                    {"array_done", "0"},
                                    {"array_failed", "0"},
                                    {"array_cancelled", "0"}}};
  struct Row {
    const char* type;
    std::vector<std::string> queue_names;  // from "debug*\nbatch\n"; empty: not discovered
    bool array_resolved, unavailable_error, enters_work_dir, repeats_header;
  } rows[] = {
      {"slurm", {"debug", "batch"}, false, false, false, false},
      {"lsf", {}, false, false, false, false},
      {"pbs", {}, true, true, true, true},
      {"sge", {}, false, false, false, false},
  };
  for (const Row& r : rows) {
    std::shared_ptr<const SchedulerDriver> d = Shared(r.type);
    ASSERT_NE(d, nullptr) << r.type;
    EXPECT_EQ(d->QueueNamesCommand().has_value(), !r.queue_names.empty()) << r.type;
    // The star is removed and the listed order kept, so "debug" stays before "batch". Drivers that
    // discover no queues return an empty list for the same text.
    EXPECT_EQ(d->ParseQueueNamesOutput("debug*\nbatch\n"), r.queue_names) << r.type;
    EXPECT_EQ(d->ArrayObservationResolved(array), r.array_resolved) << r.type;
    EXPECT_EQ(!d->QueryUnavailableMessage().empty(), r.unavailable_error) << r.type;
    EXPECT_EQ(d->PreludeEntersWorkDir(), r.enters_work_dir) << r.type;
    EXPECT_EQ(d->WrapperRepeatsScriptHeader(), r.repeats_header) << r.type;
  }
  std::optional<ClusterCommand> sinfo = Shared("slurm")->QueueNamesCommand();
  ASSERT_TRUE(sinfo);
  // This command carries the bare program name, unlike the listing commands above, which are built
  // with a path.
  EXPECT_EQ(sinfo->binary, "sinfo");
  EXPECT_EQ(sinfo->args, (std::vector<std::string>{"-h", "-o", "%P"}));
  // The counts still add up to two, so only the native status "F" can make the answer false.
  JobState finished = array;
  finished.native_status = "F";
  EXPECT_FALSE(Shared("pbs")->ArrayObservationResolved(finished)) << "a finished array is not";
}

}  // namespace
}  // namespace korvanth::hpc::drivers
