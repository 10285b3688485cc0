/*
 * Checks, without running a program, which commands the PBS driver plans for a set of job
 * references and how it reads the text they return. One test inspects the plan; the others feed
 * literal qstat or tracejob text to ParseQueryOutput and look at the map of job states it gives
 * back. In that map a job without an entry was not found in the text, while an entry whose
 * observation_complete is false was found but has no settled outcome yet.
 */
#include <gtest/gtest.h>

#include "hpc/pbs/driver.h"

namespace korvanth::hpc::pbs {
namespace {

using States = std::map<std::string, JobState>;

// Joins the program and its arguments into one list, so an expectation covers the option order as
// well as the values.
std::vector<std::string> Line(const QueryCommand& c) {
  std::vector<std::string> out{c.binary};
  out.insert(out.end(), c.args.begin(), c.args.end());
  return out;
}

// The array gets a qstat call of its own because it needs -t, which lists the subjobs.
TEST(PBSQuery, Plan) {
  Driver d;
  std::vector<JobRef> refs = {
      {.id = "1234.pbs01"}, {.id = "1235[].pbs01", .array_spec = "1-3", .array_expected_count = 3}};
  auto plan = d.QueryPlan(refs);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].purpose, "primary");
  EXPECT_EQ(plan->steps[1].purpose, "fallback:qstat-miss");
  using V = std::vector<std::string>;
  ASSERT_EQ(plan->steps[0].commands.size(), 2u);
  EXPECT_EQ(Line(plan->steps[0].commands[0]), (V{"qstat", "-x", "-f", "1234.pbs01"}));
  EXPECT_EQ(Line(plan->steps[0].commands[1]), (V{"qstat", "-x", "-t", "-f", "1235[].pbs01"}));
  EXPECT_EQ(Line(plan->steps[1].commands[0]), (V{"tracejob", "1234.pbs01"}));
  EXPECT_EQ(Line(plan->steps[1].commands[1]), (V{"tracejob", "1235[].pbs01"}));
  // Commands follow the order of the input, so both steps can be indexed like refs. The C locale
  // matters because the tracejob parser looks for English phrases such as "Job Run".
  for (const QueryStep& step : plan->steps) {
    for (size_t i = 0; i < step.commands.size(); ++i) {
      ASSERT_EQ(step.commands[i].refs.size(), 1u);
      EXPECT_EQ(step.commands[i].refs[0].id, refs[i].id);
      EXPECT_EQ(step.commands[i].env, (StringMap{{"LANG", "C"}, {"LC_ALL", "C"}}));
    }
  }
  // No references give a plan without steps rather than an error.
  EXPECT_TRUE(d.QueryPlan({})->steps.empty());
  // want is the start of the message, as the text after "invalid PBS array" is left open. In the
  // second case 1-3 holds three indices where four are expected; in the third the range runs
  // backwards.
  struct Bad {
    JobRef ref;
    std::string want;
  } bad[] = {
      {{.id = "abc"}, "invalid PBS job ID \"abc\""},
      {{.id = "1235[].pbs01", .array_spec = "1-3", .array_expected_count = 4},
       "PBS array cardinality for job 1235[].pbs01 is 3, want 4"},
      {{.id = "1235[]", .array_spec = "3-1"}, "invalid PBS array for job 1235[]: "},
  };
  for (const Bad& b : bad) {
    // The valid job "1" comes first: one bad reference must fail the whole plan, not just drop out
    // of it.
    auto p = d.QueryPlan({{.id = "1"}, b.ref});
    ASSERT_FALSE(p) << b.want;
    EXPECT_TRUE(p.error().message().starts_with(b.want)) << p.error().message();
  }
}

TEST(PBSQuery, QstatRecords) {
  // State F needs an Exit_status and state X a comment; without them the entry has an empty status
  // and complete is false. A line starting with a tab or eight blanks continues the previous value
  // without its indentation, so "Job run at" and "node1" become "Job run atnode1". After four
  // blanks the line counts as a new attribute and, lacking "=", is skipped. A job is found only if
  // a record with exactly its id holds a job_state.
  struct Case {
    std::string name, out, native;
    bool found, complete;
    StringMap metadata;
  } cases[] = {
      {"finished ok",
       "Job Id: 1234.pbs01\n    job_state = F\n    Exit_status = 0\n",
       "F:0",
       true,
       true,
       {{"exit_status", "0"}}},
      {"finished 271",
       "Job Id: 1234.pbs01\n    job_state = F\n    Exit_status = 271\n",
       "F:271",
       true,
       true,
       {{"exit_status", "271"}}},
      {"finished, no exit", "Job Id: 1234.pbs01\n    job_state = F\n", "", true, false, {}},
      {"deleted",
       "Job Id: 1234.pbs01\n    job_state = X\n    comment = Job terminated by user\n",
       "CANCELLED",
       true,
       true,
       {{"comment", "Job terminated by user"}}},
      {"X, no comment", "Job Id: 1234.pbs01\n    job_state = X\n", "", true, false, {}},
      {"running, case kept",
       "Job Id: 1234.pbs01\r\n    job_state = r\r\n    exec_host = n1/0\r\n",
       "r",
       true,
       true,
       {{"exec_host", "n1/0"}}},
      {"tab continuation",
       "Job Id: 1234.pbs01\n    job_state = R\n    comment = Job run at\n\tnode1\n",
       "R",
       true,
       true,
       {{"comment", "Job run atnode1"}}},
      {"four blanks skipped",
       "Job Id: 1234.pbs01\n    job_state = R\n    comment = Job run at\n    node1\n",
       "R",
       true,
       true,
       {{"comment", "Job run at"}}},
      {"eight blanks continue",
       "Job Id: 1234.pbs01\n    job_state = Q\n    comment = a\n        b\n",
       "Q",
       true,
       true,
       {{"comment", "ab"}}},
      {"no job_state", "Job Id: 1234.pbs01\n    comment = x\n", "", false, false, {}},
      {"other server", "Job Id: 1234.pbs01.head\n    job_state = R\n", "", false, false, {}},
      {"lines before the record", "job_state = R\nJob Id: 1234.pbs01\n", "", false, false, {}},
  };
  Driver d;
  for (const Case& c : cases) {
    auto states = d.ParseQueryOutput("qstat", c.out, {{.id = "1234.pbs01"}});
    ASSERT_TRUE(states) << c.name;
    auto it = states->find("1234.pbs01");
    ASSERT_EQ(it != states->end(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(it->second.native_status, c.native) << c.name;
    EXPECT_EQ(it->second.observation_complete, c.complete) << c.name;
    EXPECT_EQ(it->second.metadata, c.metadata) << c.name;
  }
  // Without references every record is returned under its own id.
  auto all =
      d.ParseQueryOutput("qstat", "Job Id: 1.a\n job_state = Q\nJob Id: 2.a\n job_state = R\n", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("2.a").native_status, "R");
  // The program name is matched with its case, and an unknown one is an error even when there is
  // no text to parse.
  auto bad = d.ParseQueryOutput("QSTAT", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown query binary for PBS driver: \"QSTAT\"");
}

// Imitates qstat -t for an array: the parent record in state B, then one record per subjob. A body
// must end in a newline because the next header is appended directly.
std::string Subjobs(const std::vector<std::pair<std::string, std::string>>& jobs) {
  std::string out = "Job Id: 1235[].pbs01\n    job_state = B\n";
  for (const auto& [index, body] : jobs) {
    out += "Job Id: 1235[" + index + "].pbs01\n" + body;
  }
  return out;
}

TEST(PBSQuery, ArrayFolds) {
  const std::string done = "    job_state = F\n    Exit_status = 0\n";
  const std::string failed = "    job_state = F\n    Exit_status = 2\n";
  const std::string deleted = "    job_state = X\n    comment = Job deleted\n";
  const std::string open = "    job_state = F\n";
  // Exits 0 and 2 plus a deleted subjob give F:1 with 3 observed and 1 done: done counts exit 0
  // alone, and the 1 in F:1 is not the failing subjob's own status. Two finished subjobs of three
  // give Q and stay incomplete, since the third was not seen. Indices 4 and 07 lie outside 1-3,
  // and the parent's B alone proves nothing, so those cases have no entry.
  struct Case {
    std::string name, out, native;
    bool found, complete;
    std::string observed, done;
  } cases[] = {
      {"all done", Subjobs({{"1", done}, {"2", done}, {"3", done}}), "F:0", true, true, "3", "3"},
      {"one failed", Subjobs({{"1", done}, {"2", failed}, {"3", deleted}}), "F:1", true, true, "3",
       "1"},
      {"all cancelled", Subjobs({{"1", deleted}, {"2", deleted}, {"3", deleted}}), "CANCELLED",
       true, true, "3", "0"},
      {"running and queued", Subjobs({{"1", "    job_state = R\n"}, {"2", "    job_state = Q\n"}}),
       "R", true, false, "2", "0"},
      {"two of three done", Subjobs({{"1", done}, {"2", done}}), "Q", true, false, "2", "2"},
      {"outcomes open", Subjobs({{"1", open}, {"2", open}, {"3", open}}), "", true, false, "3",
       "0"},
      {"outside the expression", Subjobs({{"4", done}, {"07", done}}), "", false, false, "", ""},
      {"no subjobs", Subjobs({}), "", false, false, "", ""},
  };
  Driver d;
  JobRef ref{.id = "1235[].pbs01", .array_spec = "1-3", .array_expected_count = 3};
  for (const Case& c : cases) {
    auto states = d.ParseQueryOutput("qstat", c.out, {ref});
    ASSERT_TRUE(states) << c.name;
    auto it = states->find(ref.id);
    ASSERT_EQ(it != states->end(), c.found) << c.name;
    if (!c.found) continue;
    const JobState& st = it->second;
    EXPECT_EQ(st.native_status, c.native) << c.name;
    EXPECT_EQ(st.observation_complete, c.complete) << c.name;
    // Each found case carries nine metadata entries, whatever the outcome.
    EXPECT_EQ(st.metadata.size(), 9u) << c.name;
    EXPECT_EQ(st.metadata.at("array_observed"), c.observed) << c.name;
    EXPECT_EQ(st.metadata.at("array_done"), c.done) << c.name;
    EXPECT_EQ(st.metadata.at("array_expected"), "3") << c.name;
  }
  // Parsing checks the array expression too, so a bad one fails even where the text holds no
  // subjob.
  auto bad = d.ParseQueryOutput("qstat", Subjobs({}), {{.id = "1235[]", .array_spec = "x"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid PBS array for job 1235[]: "));
}

// The text is a log of events: with Queued, Run and Exit_status=0 in it the result must be the
// end, F:0. An exit without a readable number gives F and stays incomplete, unlike qstat, where
// the status is then empty.
TEST(PBSQuery, Tracejob) {
  struct Case {
    std::string name, out, native;
    bool found, complete;
  } cases[] = {
      {"exit 0",
       "Job Queued at request of a user\nJob Run at request of Scheduler\n"
       "Exit_status=0 resources_used.walltime=00:01:02\n",
       "F:0", true, true},
      {"deleted", "Job Run at request of Scheduler\nJob deleted at request of a user\n",
       "CANCELLED", true, true},
      {"running", "Job Run at request of Scheduler\n", "R", true, true},
      {"queued", "job queued\n", "Q", true, true},
      {"exit without status", "Job Run\njob exit\n", "F", true, false},
      {"unreadable status", "exit_status=abc\n", "F", true, false},
      {"nothing known", "some other text\n", "", false, false},
  };
  Driver d;
  for (const Case& c : cases) {
    auto states = d.ParseQueryOutput("tracejob", c.out, {{.id = "1234.pbs01"}});
    ASSERT_TRUE(states) << c.name;
    auto it = states->find("1234.pbs01");
    ASSERT_EQ(it != states->end(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(it->second.native_status, c.native) << c.name;
    EXPECT_EQ(it->second.observation_complete, c.complete) << c.name;
  }
  // The "Job:" headers divide the text. The deletion of 9999.pbs01 must not reach 1234.pbs01,
  // which ends as F:3, and 5678.pbs01 has no section, so it gets no entry.
  auto two = d.ParseQueryOutput("tracejob",
                                "Job: 1234.pbs01\nJob Run at request of Scheduler\nExit_status=3\n"
                                "Job: 9999.pbs01\nJob deleted at request of a user\n",
                                {{.id = "1234.pbs01"}, {.id = "5678.pbs01"}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ(two->at("1234.pbs01").native_status, "F:3");
  EXPECT_EQ(two->at("1234.pbs01").metadata.at("exit_status"), "3");
}

}  // namespace
}  // namespace korvanth::hpc::pbs
