/*
 * Checks the driver's job queries from both ends: the commands QueryPlan builds for a list of
 * jobs, and the job states ParseQueryOutput reads back from bjobs and bhist text. Nothing is
 * executed; plans are compared as argument lists, and the outputs are literal strings. The output
 * tests are tables whose cases go through ExpectStates, which wants the exact set of job ids as
 * well as each state. An array is named by its parent id plus an index expression, and its element
 * rows must come back folded into one state under the parent id.
 */
#include <gtest/gtest.h>

#include "hpc/lsf/driver.h"
#include "util/text.h"

namespace korvanth::hpc::lsf {
namespace {

JobRef Single(std::string id) { return JobRef{.id = std::move(id)}; }
// A count of 0 leaves the expected size open, as for job 500 below. A positive count must equal
// the number of elements in the expression.
JobRef Array(std::string id, std::string spec, int64_t count = 0) {
  return JobRef{.id = std::move(id), .array_spec = std::move(spec), .array_expected_count = count};
}

TEST(LSFQueryPlan, PrimaryAndHistorySteps) {
  Driver d;
  auto plan = d.QueryPlan(
      {Single("12"), Array("4711", "1-3", 3), Single("9"), Single("100"), Array("500", "1-10%2")});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].purpose, "primary");
  ASSERT_EQ(plan->steps[0].commands.size(), 1u);
  const QueryCommand& bjobs = plan->steps[0].commands[0];
  EXPECT_EQ(bjobs.logical_binary, "bjobs");
  EXPECT_EQ(bjobs.binary, "bjobs");
  // Targets are sorted as text, not as numbers, so "100" comes before "12" and "9" comes last
  // whatever order the jobs were given in. bjobs takes a whole array as one bracketed target. The
  // "%2" of job 500 limits how many elements run at once and selects none, so it is not passed on.
  EXPECT_EQ(bjobs.args, (std::vector<std::string>{"-a", "-noheader", "-o",
                                                  "jobid job_name stat exit_code delimiter='|'",
                                                  "100", "12", "4711[1-3]", "500[1-10]", "9"}));
  EXPECT_EQ(bjobs.refs.size(), 5u);
  EXPECT_EQ(bjobs.refs[0].id, "100");
  EXPECT_EQ(plan->steps[1].purpose, "fallback:bjobs-miss");
  ASSERT_EQ(plan->steps[1].commands.size(), 1u);
  const QueryCommand& bhist = plan->steps[1].commands[0];
  EXPECT_EQ(bhist.binary, "bhist");
  // bhist gets each array element as its own target, in numeric order within the array. The five
  // jobs become 2 + 3 + 10 + 1 = 16 targets after "-l".
  std::vector<std::string> want = {"-l", "100", "12", "4711[1]", "4711[2]", "4711[3]"};
  for (int i = 1; i <= 10; ++i) want.push_back("500[" + std::to_string(i) + "]");
  want.push_back("9");
  EXPECT_EQ(bhist.args, want);
  // The refs name the jobs asked for, not the targets, so there are still five.
  EXPECT_EQ(bhist.refs.size(), 5u);

  // No jobs is a valid request that yields a plan without steps, not an error.
  auto empty = d.QueryPlan({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->steps.empty());
}

// A history command is closed by whichever limit comes first: 100 targets or 8192 rendered bytes.
// The three parts below reach the target count with single jobs, the target count inside one
// array, and the byte limit.
TEST(LSFQueryPlan, HistoryBatches) {
  Driver d;
  std::vector<JobRef> refs;
  for (int i = 1; i <= 250; ++i) refs.push_back(Single(std::to_string(1000 + i)));
  auto plan = d.QueryPlan(refs);
  ASSERT_TRUE(plan) << plan.error().message();
  const auto& cmds = plan->steps[1].commands;
  ASSERT_EQ(cmds.size(), 3u);
  // The ids 1001 to 1250 all have four digits, so text order equals numeric order and the commands
  // start at 1001, 1101 and 1201.
  size_t expected_first = 1001;
  for (size_t c = 0; c < 3; ++c) {
    const size_t want = c < 2 ? 100 : 50;
    // The extra argument is the leading "-l", which is also why the first target is args[1].
    EXPECT_EQ(cmds[c].args.size(), want + 1) << c;
    ASSERT_EQ(cmds[c].refs.size(), want) << c;
    EXPECT_EQ(cmds[c].refs.front().id, std::to_string(expected_first)) << c;
    EXPECT_EQ(cmds[c].args[1], std::to_string(expected_first)) << c;
    expected_first += want;
  }

  // An array spread over two commands is listed by both.
  refs.assign({Array("7", "1-150", 150)});
  plan = d.QueryPlan(refs);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps[1].commands.size(), 2u);
  // The first command holds elements 1 to 100, so the second starts at 101. Elements follow their
  // numeric order here; text order would have put 7[100] right after 7[10].
  EXPECT_EQ(plan->steps[1].commands[1].args[1], "7[101]");
  // The 50 elements in this command all belong to job 7, which is listed once.
  EXPECT_EQ(plan->steps[1].commands[1].refs.size(), 1u);

  // The rendered length closes a command before the target count does.
  const std::string long_a = "1" + std::string(4100, '0');
  // Each id has 4101 characters. Two of them make 8202, over the 8192 limit, so each gets its own
  // command although the target count is only two.
  const std::string long_b = "2" + std::string(4100, '0');
  plan = d.QueryPlan({Single(long_a), Single(long_b)});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->steps[1].commands.size(), 2u);
  // These 8191 digits are one short of the limit and are still refused, so the rendered size
  // counts more than the bare id. A single target cannot be split, hence an error rather than
  // another command.
  const std::string too_long = "1" + std::string(8190, '0');
  auto refused = d.QueryPlan({Single(too_long)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "LSF history target \"" + too_long + "\" exceeds 8192 rendered argument bytes");
}

// Each case pairs a valid job with one bad reference, and the whole plan must be refused. A spec
// of one blank counts as no spec.
TEST(LSFQueryPlan, Refusals) {
  struct Case {
    std::string name;
    JobRef ref;
    // Compared as a prefix, so the "bad spec" case can leave out the detail that follows the
    // colon.
    std::string want;
  } cases[] = {
      {"element id", Single("4711[2]"), "LSF query job ID \"4711[2]\" must be a parent ID"},
      {"malformed id", Single("x1"), "invalid LSF job ID \"x1\""},
      {"negative count", Array("4711", "", -1),
       "LSF array expected count for job 4711 must not be negative"},
      {"count without spec", Array("4711", " ", 2),
       "LSF array spec for job 4711 is required when expected count is set"},
      {"count above maximum", Array("4711", "1-3", 1001),
       "LSF array expected count for job 4711 exceeds maximum 1000"},
      {"cardinality", Array("4711", "1-3", 4), "LSF array cardinality for job 4711 is 3, want 4"},
      {"bad spec", Array("4711", "3-1"), "invalid LSF array for job 4711: "},
  };
  Driver d;
  for (const Case& c : cases) {
    auto plan = d.QueryPlan({Single("1"), c.ref});
    ASSERT_FALSE(plan) << c.name;
    EXPECT_TRUE(plan.error().message().starts_with(c.want))
        << c.name << ": " << plan.error().message();
  }
}

// The expected part of a JobState. In these tables an incomplete observation goes with an empty
// native status: the job was seen, but its state could not be settled.
struct StateWant {
  std::string native;
  bool complete;
  StringMap metadata;
};

void ExpectStates(const std::string& name, const std::map<std::string, JobState>& got,
                  const std::map<std::string, StateWant>& want) {
  // Equal sizes plus every wanted id being found make the two key sets equal, so an unexpected job
  // fails too. A failed ASSERT leaves only this helper, and the calling loop goes on to its next
  // case.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (const auto& [id, w] : want) {
    auto it = got.find(id);
    ASSERT_NE(it, got.end()) << name << ": " << id;
    EXPECT_EQ(it->second.job_id, id) << name;
    EXPECT_EQ(it->second.native_status, w.native) << name << ": " << id;
    EXPECT_EQ(it->second.observation_complete, w.complete) << name << ": " << id;
    EXPECT_EQ(it->second.metadata, w.metadata) << name << ": " << id;
  }
}

// The five class counts need not add up to the observed count: an element with an unknown status
// is observed but falls in no class.
StringMap ArrayCounts(int total, int observed, int queued, int running, int paused, int done,
                      int failed) {
  return {{"array_total", std::to_string(total)},   {"array_observed", std::to_string(observed)},
          {"array_queued", std::to_string(queued)}, {"array_running", std::to_string(running)},
          {"array_paused", std::to_string(paused)}, {"array_done", std::to_string(done)},
          {"array_failed", std::to_string(failed)}};
}

StringMap With(StringMap m, StringMap extra) {
  // insert keeps a key that is already present, so extra can add entries but not replace a count.
  m.insert(extra.begin(), extra.end());
  return m;
}

// The name column may itself contain bars, so status and exit code have to be found from the
// right: "4711|name|with|bar|EXIT|2" is EXIT with code 2. In the array case the elements end as 1
// DONE, 2 RUN and 3 PEND; the row whose id says 3 and whose name says 2 must not turn element 2
// into DONE.
TEST(LSFQueryOutput, Bjobs) {
  struct Case {
    std::string name, out;
    std::vector<JobRef> refs;
    // A job missing from this map must be missing from the result. That differs from ZOMBI and
    // UNKWN, where the job is present with an incomplete observation.
    std::map<std::string, StateWant> want;
  } cases[] = {
      {"single jobs",
       "4711|align|DONE|0\n12|x|EXIT|2\n13|y|RUN|-\n",
       {Single("4711"), Single("12"), Single("13")},
       {{"4711", {"DONE", true, {{"exit_code", "0"}}}},
        {"12", {"EXIT", true, {{"exit_code", "2"}}}},
        {"13", {"RUN", true, {}}}}},
      {"name with bars",
       "4711|name|with|bar|EXIT|2",
       {Single("4711")},
       {{"4711", {"EXIT", true, {{"exit_code", "2"}}}}}},
      {"trailing bar and unreadable exit code",
       "4711|a|run|x|",
       {Single("4711")},
       {{"4711", {"RUN", true, {}}}}},
      {"last row of a job wins",
       "4711|a|PEND|-\n4711|a|RUN|-",
       {Single("4711")},
       {{"4711", {"RUN", true, {}}}}},
      {"zombie and unknown stay unresolved",
       "1|a|ZOMBI|-\n2|b|UNKWN*|-",
       {Single("1"), Single("2")},
       {{"1", {"", false, {}}}, {"2", {"", false, {}}}}},
      {"status dash skipped, other parents ignored", "1|a|-|-\n3|c|RUN|-", {Single("1")}, {}},
      {"no rows", "No unfinished job found\n", {Single("1")}, {}},
      {"plain table",
       "JOBID USER STAT QUEUE\n4711 alice run normal\n4712 bob PEND normal\n",
       {Single("4711"), Single("4712")},
       {{"4711", {"RUN", true, {}}}, {"4712", {"PEND", true, {}}}}},
      {"plain rows without a header",
       "\n4711 RUN\n4711 DONE\n4712\nabc PEND\n",
       {Single("4711"), Single("4712")},
       {{"4711", {"DONE", true, {}}}}},
      {"array elements by name",
       "4711|align[2]|RUN|-\n4711|align[1]|DONE|0\n4711[3]|align[2]|DONE|0\n"
       "4711|align|DONE|0\n4711|3|PEND|-",
       {Array("4711", "1-3", 3)},
       {{"4711", {"RUN", true, ArrayCounts(3, 3, 1, 1, 0, 1, 0)}}}},
      {"array job row is not the array", "4711|align|DONE|0", {Array("4711", "1-3")}, {}},
      {"single job row",
       "4711|align|DONE|0",
       {Single("4711")},
       {{"4711", {"DONE", true, {{"exit_code", "0"}}}}}},
  };
  Driver d;
  for (const Case& c : cases) {
    auto got = d.ParseQueryOutput("bjobs", c.out, c.refs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ExpectStates(c.name, *got, c.want);
  }
}

// An unseen or unknown element leaves the whole array incomplete, though the counts are still
// reported. Otherwise running beats suspended, suspended or queued beats finished, and one failure
// among finished elements gives EXIT. With codes 3 and 1 in elements 2 and 4, the first nonzero
// code is 3.
TEST(LSFQueryOutput, ArrayFolding) {
  struct Case {
    std::string name;
    std::vector<std::string> rows;  // "index status exit"
    JobRef ref;
    StateWant want;
  } cases[] = {
      {"three done two failed",
       {"1 DONE 0", "2 EXIT 3", "3 DONE 0", "4 EXIT 1", "5 DONE 0"},
       Array("7", "1-5", 5),
       {"EXIT", true, With(ArrayCounts(5, 5, 0, 0, 0, 3, 2), {{"first_nonzero_exit_code", "3"}})}},
      {"one element unseen",
       {"1 DONE 0", "2 EXIT 3", "3 DONE 0", "4 DONE 0"},
       Array("7", "1-5", 5),
       {"", false, With(ArrayCounts(5, 4, 0, 0, 0, 3, 1), {{"first_nonzero_exit_code", "3"}})}},
      {"all done",
       {"2 DONE 0", "1 POST_DONE 0"},
       Array("7", "1-2"),
       {"DONE", true, ArrayCounts(2, 2, 0, 0, 0, 2, 0)}},
      {"running wins over suspended",
       {"1 RUN -", "2 SSUSP -"},
       Array("7", "1-2"),
       {"RUN", true, ArrayCounts(2, 2, 0, 1, 1, 0, 0)}},
      {"suspended word kept",
       {"1 DONE 0", "2 SSUSP -", "3 PSUSP -"},
       Array("7", "1-3"),
       {"SSUSP", true, ArrayCounts(3, 3, 0, 0, 2, 1, 0)}},
      {"queued",
       {"1 EXIT 1", "2 PEND -"},
       Array("7", "1-2"),
       {"PEND", true, With(ArrayCounts(2, 2, 1, 0, 0, 0, 1), {{"first_nonzero_exit_code", "1"}})}},
      {"unknown element",
       {"1 DONE 0", "2 UNKWN -"},
       Array("7", "1-2"),
       {"", false, ArrayCounts(2, 2, 0, 0, 0, 1, 0)}},
      {"elements outside the expression dropped",
       {"1 DONE 0", "9 EXIT 1"},
       Array("7", "1"),
       {"DONE", true, ArrayCounts(1, 1, 0, 0, 0, 1, 0)}},
  };
  Driver d;
  for (const Case& c : cases) {
    std::string out;
    for (const std::string& r : c.rows) {
      std::vector<std::string> f = Fields(r);
      // The index goes into the job name and the id column stays the bare parent, so "1 DONE 0"
      // becomes "7|job[1]|DONE|0".
      out += "7|job[" + f[0] + "]|" + f[1] + "|" + f[2] + "\n";
    }
    auto got = d.ParseQueryOutput("bjobs", out, {c.ref});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ExpectStates(c.name, *got, {{"7", c.want}});
  }
  // Parsing checks the array size as planning does, so a mismatch is refused even though the row
  // itself is readable.
  auto refused = d.ParseQueryOutput("bjobs", "7|job[1]|DONE|0", {Array("7", "1-3", 4)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "LSF array cardinality for job 7 is 3, want 4");
  auto unknown = d.ParseQueryOutput("bstatus", "", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown query binary for lsf driver: \"bstatus\"");
}

TEST(LSFQueryOutput, BhistEvents) {
  // An event line needs this exact shape: a time without a year, then a colon and a blank. The
  // "not event lines" case breaks it with a year, with no blank, and with no time at all.
  const std::string kPrefix = "Mon Jan  2 10:01:00: ";
  struct Case {
    std::string name, out;
    std::vector<JobRef> refs;
    // "Done successfully" yields exit code 0 although the text shows no number. A signal is
    // reported without an exit code, and a bare "Exited" without either.
    std::map<std::string, StateWant> want;
  } cases[] = {
      {"exit code",
       "Job <4711>, User <u>\n" + kPrefix + "Exited with exit code 3. The CPU time\n",
       {Single("4711")},
       {{"4711", {"EXIT", true, {{"exit_code", "3"}}}}}},
      {"signal",
       "Job <4711>, User <u>\n" + kPrefix + "Exited by signal 9.\n",
       {Single("4711")},
       {{"4711", {"EXIT", true, {{"signal", "9"}}}}}},
      {"named job",
       "Job <4711>, Job Name <align>, User <u>, Project <default>\n" + kPrefix +
           "Done successfully. The CPU time used is 0.1 seconds.\r\n",
       {Single("4711")},
       {{"4711", {"DONE", true, {{"exit_code", "0"}}}}}},
      {"completed with a code",
       "Job <4711>\n" + kPrefix + "Completed <exit_code=0>.\nJob <12>\n" + kPrefix +
           "Completed <exit_code=4>.\n",
       {Single("4711"), Single("12")},
       {{"4711", {"DONE", true, {{"exit_code", "0"}}}},
        {"12", {"EXIT", true, {{"exit_code", "4"}}}}}},
      {"bare exit",
       "Job <4711>, User <u>\n" + kPrefix + "Exited; job has been forced to exit\n",
       {Single("4711")},
       {{"4711", {"EXIT", true, {}}}}},
      {"not event lines",
       "Job <4711>, User <u>\nMon Jan  2 10:01:00 2027: Done successfully.\n"
       "Mon Jan  2 10:01:00:Done successfully.\n    Done successfully.\n",
       {Single("4711")},
       {}},
      {"not-found line ends the job",
       "Job <4711>, User <u>\nJob <4711> is not found\n" + kPrefix + "Done successfully.\n",
       {Single("4711")},
       {}},
      {"elements",
       "Job <4711[1]>, User <u>\n" + kPrefix +
           "Done successfully.\nJob <4711[2]>, "
           "User <u>\n" +
           kPrefix + "Exited with exit code 1.\n",
       {Array("4711", "1-2", 2)},
       {{"4711",
         {"EXIT", true,
          With(ArrayCounts(2, 2, 0, 0, 0, 1, 1), {{"first_nonzero_exit_code", "1"}})}}}},
  };
  Driver d;
  for (const Case& c : cases) {
    auto got = d.ParseQueryOutput("bhist", c.out, c.refs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ExpectStates(c.name, *got, c.want);
  }
}

}  // namespace
}  // namespace korvanth::hpc::lsf
