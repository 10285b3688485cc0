/*
 * Checks how the SGE driver plans status queries and reads the answers, with no SGE program being
 * run. The plan test covers which qstat and qacct commands a set of job references turns into. The
 * parsing tests feed hand-written output to ParseQueryOutput and look the job up by its id. Two
 * things matter in each parsed state: the native status, and whether the observation is complete,
 * meaning no further query is needed. The helpers build the expected command strings and the fake
 * output blocks, so a case shows little more than the values that differ.
 */
#include <gtest/gtest.h>

#include "hpc/sge/driver.h"

namespace korvanth::hpc::sge {
namespace {

// Reduces each command to its binary and first two arguments, which is enough to tell which tool
// is asked about which id. The checked at() makes a command with fewer than two arguments fail the
// test instead of reading past the end.
std::vector<std::string> Targets(const QueryStep& step) {
  std::vector<std::string> out;
  for (const QueryCommand& c : step.commands)
    out.push_back(c.binary + " " + c.args.at(0) + " " + c.args.at(1));
  return out;
}

// A small array is asked for task by task in the qstat step, so "1-3" gives 4712.1 to 4712.3,
// while the qacct fallback asks once for the whole job. Plain jobs get one command in either step.
TEST(SGEQuery, Plan) {
  using V = std::vector<std::string>;
  Driver d;
  auto plan =
      d.QueryPlan({{.id = "4711"}, {.id = "4712", .array_spec = "1-3", .array_expected_count = 3}});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].purpose, "primary");
  EXPECT_EQ(plan->steps[1].purpose, "fallback:qstat-miss");
  EXPECT_EQ(Targets(plan->steps[0]),
            (V{"qstat -j 4711", "qstat -j 4712.1", "qstat -j 4712.2", "qstat -j 4712.3"}));
  EXPECT_EQ(Targets(plan->steps[1]), (V{"qacct -j 4711", "qacct -j 4712"}));
  // The command asks for task 4712.3, yet its reference keeps the array's own id. That is how the
  // answers of separate task queries come together under 4712.
  EXPECT_EQ(plan->steps[0].commands[3].refs.at(0).id, "4712");
  // The C locale keeps the tools' output untranslated, which parsing by field name depends on.
  EXPECT_EQ(plan->steps[1].commands[1].env, (StringMap{{"LANG", "C"}, {"LC_ALL", "C"}}));
  // At 600 tasks the per-task expansion is dropped and one qstat covers the job. An expected count
  // of 0 means none was given: the size comes from the spec alone and no cardinality check is
  // made, unlike the 3 against 4 case below.
  for (int64_t expected : {0, 600}) {
    auto big =
        d.QueryPlan({{.id = "4712", .array_spec = "1-600", .array_expected_count = expected}});
    ASSERT_TRUE(big);
    EXPECT_EQ(Targets(big->steps[0]), (V{"qstat -j 4712"}));
  }
  // No references is a valid request that yields a plan without steps, not an error.
  EXPECT_TRUE(d.QueryPlan({})->steps.empty());
  struct Bad {
    JobRef ref;
    std::string want;
  } bad[] = {
      {{.id = "04711"}, "invalid SGE job ID \"04711\""},
      {{.id = "4711 "}, "invalid SGE job ID \"4711 \""},
      {{.id = "4712", .array_spec = "1-3", .array_expected_count = 4},
       "SGE array cardinality for job 4712 is 3, want 4"},
      {{.id = "4712", .array_spec = "3-1"}, "invalid SGE array for job 4712: "},
  };
  // Only the start of the message is compared, because the reversed range "3-1" ends in detail
  // that the case doesn't spell out.
  for (const Bad& b : bad) {
    auto p = d.QueryPlan({b.ref});
    ASSERT_FALSE(p) << b.want;
    EXPECT_TRUE(p.error().message().starts_with(b.want)) << p.error().message();
  }
}

// Covers a single job's qstat block. States that can still change, such as r, qw and T, leave the
// observation incomplete, while dr and Eqw settle it. When job_state is missing, a usage line
// decides: with one the job reads as r, without one as qw.
TEST(SGEQuery, QstatBlocks) {
  struct Case {
    std::string name, out, native;
    bool found, complete;
  } cases[] = {
      {"running", "==============\njob_number: 4711\njob_state: r\n", "r", true, false},
      {"deleting", "job_number:   4711\njob_state:  dr\n", "dr", true, true},
      {"error", "job_number: 4711\njob_state: Eqw\nexit_status: 1\n", "Eqw", true, true},
      {"suspended by threshold", "job_number: 4711\njob_state: T\n", "T", true, false},
      // The packaged qstat leaves job_state out for live jobs.
      {"no state, waiting", "job_number: 4711\nowner: me\n", "qw", true, false},
      {"no state, running", "job_number: 4711\nusage    1:   cpu=00:00:01, mem=0.0\n", "r", true,
       false},
      // A state line before the block is not the block's: the job reads as waiting.
      {"lines before the block", "job_state: r\njob_number: 4711\n", "qw", true, false},
      {"later block wins", "job_number: 4711\njob_state: qw\njob_number: 4711\njob_state: r\n", "r",
       true, false},
  };
  Driver d;
  for (const Case& c : cases) {
    auto states = d.ParseQueryOutput("qstat", c.out, {{.id = "4711"}});
    ASSERT_TRUE(states) << c.name;
    auto it = states->find("4711");
    ASSERT_EQ(it != states->end(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(it->second.native_status, c.native) << c.name;
    EXPECT_EQ(it->second.observation_complete, c.complete) << c.name;
  }
  auto error = d.ParseQueryOutput("qstat", "job_number: 4711\njob_state: Eqw\nexit_status: 1\n",
                                  {{.id = "4711"}});
  // The native code is kept as qstat printed it, and turning Eqw into "failed" is a separate step.
  // The metadata holds the exit status but not the job number or state.
  EXPECT_EQ(d.NormalizeStatus(error->at("4711").native_status), "failed");
  EXPECT_EQ(error->at("4711").metadata, (StringMap{{"exit_status", "1"}}));
  // qdel is an SGE program but not a query tool, so asking to parse its output is an error, not an
  // empty result.
  auto bad = d.ParseQueryOutput("qdel", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown query binary for SGE driver: \"qdel\"");
}

// Writes one block per task, each with its own "4712.<index>" job number, in the order given.
std::string Tasks(const std::vector<std::pair<std::string, std::string>>& tasks) {
  std::string out;
  for (const auto& [index, code] : tasks) {
    out += "==========\njob_number: 4712." + index + "\njob_state: " + code + "\n";
  }
  return out;
}

// Several task states fold into one state for 4712. A running task outweighs queued and deleted
// ones, so r with qw gives r. Two Eqw tasks give F:1, and held tasks count as qw. Task 3 of "1-2"
// and the index "01" match no task, so they produce no entry at all.
TEST(SGEQuery, ArrayFolds) {
  struct Case {
    std::string name, spec;
    int64_t expected;
    std::string out, native;
    bool found, complete;
    // Lists just the counters a case cares about. In the whole-block case, the usage line for task
    // 2 makes one of three tasks running and leaves the other two queued.
    StringMap counts;
  } cases[] = {
      {"running and queued, one absent",
       "1-3",
       3,
       Tasks({{"1", "r"}, {"2", "qw"}}),
       "r",
       true,
       false,
       {{"array_total", "3"},
        {"array_observed", "2"},
        {"array_running", "1"},
        {"array_queued", "1"},
        {"array_paused", "0"},
        {"array_done", "0"},
        {"array_failed", "0"},
        {"array_cancelled", "0"}}},
      {"all deleted", "1-2", 0, Tasks({{"1", "dr"}, {"2", "dr"}}), "d", true, true, {}},
      {"deleted and running", "1-2", 0, Tasks({{"1", "dr"}, {"2", "r"}}), "r", true, false, {}},
      {"both errors",
       "1-2",
       2,
       Tasks({{"1", "Eqw"}, {"2", "Eqw"}}),
       "F:1",
       true,
       true,
       {{"array_failed", "2"}}},
      {"codes outside the table",
       "1-2",
       2,
       Tasks({{"1", "zz"}, {"2", "zz"}}),
       "",
       true,
       false,
       {{"array_observed", "2"}}},
      {"held", "1-2", 0, Tasks({{"1", "hqw"}, {"2", "h"}}), "qw", true, false, {}},
      {"only other tasks", "1-2", 0, Tasks({{"3", "r"}, {"01", "r"}}), "", false, false, {}},
      {"none", "1-2", 0, "", "", false, false, {}},
      // What the packaged qstat prints for "qstat -j 4712.<task>": the whole
      // job, with a usage line per running task.
      {"whole job block, one task running",
       "1-3",
       3,
       "==========\njob_number:                 4712\njob-array tasks:            1-3:1\n"
       "usage         2:            cpu=00:00:01, mem=0.0 GBs\n",
       "r",
       true,
       false,
       {{"array_observed", "3"}, {"array_running", "1"}, {"array_queued", "2"}}},
      {"whole job block, none running",
       "1-2",
       2,
       "job_number:                 4712\njob-array tasks:            1-2:1\n",
       "qw",
       true,
       false,
       {{"array_queued", "2"}}},
  };
  Driver d;
  for (const Case& c : cases) {
    JobRef ref{.id = "4712", .array_spec = c.spec, .array_expected_count = c.expected};
    auto states = d.ParseQueryOutput("qstat", c.out, {ref});
    ASSERT_TRUE(states) << c.name;
    auto it = states->find("4712");
    ASSERT_EQ(it != states->end(), c.found) << c.name;
    // A job that wasn't found leaves the iterator at the end, so it must not be dereferenced
    // below.
    if (!c.found) continue;
    EXPECT_EQ(it->second.native_status, c.native) << c.name;
    EXPECT_EQ(it->second.observation_complete, c.complete) << c.name;
    // The eight counters are present in every fold, zeros included, even where a case names only
    // one of them.
    EXPECT_EQ(it->second.metadata.size(), 8u) << c.name;
    for (const auto& [k, v] : c.counts) EXPECT_EQ(it->second.metadata.at(k), v) << c.name << k;
  }
}

// Builds one qacct record. An empty task or exit leaves that whole line out, which is how the
// missing-field cases are made.
std::string Record(std::string_view job, std::string_view task, std::string_view exit,
                   std::string_view failed = "0") {
  std::string out = "==============================================================\n";
  out += "qname        all.q\nhostname     node1\njobnumber    " + std::string(job) + "\n";
  if (!task.empty()) out += "taskid       " + std::string(task) + "\n";
  out += "failed       " + std::string(failed) + "\n";
  if (!exit.empty()) out += "exit_status  " + std::string(exit) + "\n";
  return out;
}

// For a single job the last record counts, so exits 0 then 1 give F:1. For an array a failure
// sticks, so exits 2, 0, 0 give F:2. A record without a numeric exit status yields no entry, even
// when its failed field is 1.
TEST(SGEQuery, Qacct) {
  struct Case {
    std::string name;
    JobRef ref;
    std::string out, native;
    bool found, complete;
    std::string exit;
  } cases[] = {
      {"single done", {.id = "4711"}, Record("4711", "undefined", "0"), "F:0", true, true, "0"},
      {"later record wins",
       {.id = "4711"},
       Record("4711", "", "0") + Record("4711", "", "1"),
       "F:1",
       true,
       true,
       "1"},
      // A job ended by a signal: the leading number is the status.
      {"killed",
       {.id = "4711"},
       Record("4711", "undefined", "137 (Killed)", "100 : assumedly after job"),
       "F:137",
       true,
       true,
       "137"},
      {"missing exit status", {.id = "4711"}, Record("4711", "", "", "1"), "", false, false, ""},
      {"exit status not a number", {.id = "4711"}, Record("4711", "", "x"), "", false, false, ""},
      {"other job", {.id = "4711"}, Record("4712", "", "0"), "", false, false, ""},
      // An earlier failed task is not hidden by a later good one.
      {"array, failed task first",
       {.id = "4712", .array_spec = "1-3"},
       Record("4712", "1", "2") + Record("4712", "2", "0") + Record("4712", "3", "0"),
       "F:2",
       true,
       true,
       "2"},
      {"array, all good",
       {.id = "4712", .array_spec = "1-2"},
       Record("4712", "1", "0") + Record("4712", "2", "0"),
       "F:0",
       true,
       true,
       "0"},
      // Tasks without a record are still running: the array is not settled.
      {"array, tasks missing",
       {.id = "4712", .array_spec = "1-3", .array_expected_count = 3},
       Record("4712", "1", "0") + Record("4712", "1", "0"),
       "F:0",
       true,
       false,
       "0"},
  };
  Driver d;
  for (const Case& c : cases) {
    auto states = d.ParseQueryOutput("qacct", c.out, {c.ref});
    ASSERT_TRUE(states) << c.name;
    auto it = states->find(c.ref.id);
    ASSERT_EQ(it != states->end(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(it->second.native_status, c.native) << c.name;
    EXPECT_EQ(it->second.observation_complete, c.complete) << c.name;
    EXPECT_EQ(it->second.metadata.at("exit_status"), c.exit) << c.name;
  }
  auto failed = d.ParseQueryOutput("qacct", Record("4711", "", "137", "100 : assumedly after job"),
                                   {{.id = "4711"}});
  // The failed field keeps its full text, whereas exit_status is cut down to its leading number.
  EXPECT_EQ(failed->at("4711").metadata.at("failed"), "100 : assumedly after job");
}

}  // namespace
}  // namespace korvanth::hpc::sge
