// The driver's plans, prepared by a backend whose bin_path holds stand-ins
// for the SGE programs, run through bash as the job orchestration renders
// them. The stand-ins record their arguments, locale and script and print
// what the test gives them in the formats the SGE programs use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hpc/backend.h"
#include "hpc/fake_tools_test.h"
#include "hpc/sge/driver.h"
#include "internal/procexec/procexec.h"
#include "shellcmd/quote.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"

namespace korvanth::hpc::sge {
namespace {

using testing_tools::FakeToolsTest;
using testing_tools::Output;
using testing_tools::Read;
using testing_tools::Write;

class SGEToolsTest : public FakeToolsTest {
 protected:
  SGEToolsTest() : FakeToolsTest(New(), {"qsub", "qstat", "qacct", "qdel"}, "kv_sge_") {}
};

// Covers both ways a script reaches qsub: inline text through standard input, and a file as the
// last argument.
TEST_F(SGEToolsTest, SubmitDeliversTheScript) {
  const std::string file = dir_.path() + "/job.sh";
  Write(file, "#!/bin/bash\necho from file\n");
  HPCJobSpec inline_spec;
  // The variable, quotes, backticks and tab would all be altered if bash expanded the
  // here-document. The recorded script must match this text exactly, plus the newline that ends
  // the here-document.
  inline_spec.script = "echo \"$HOME\" 'it''s' `date`\n\tdone";
  inline_spec.script_inline = true;
  inline_spec.queue = "all.q";
  inline_spec.array = "1-3";
  HPCJobSpec file_spec;
  file_spec.script = file;
  file_spec.queue = "all.q";
  // 90 minutes becomes h_rt=01:30:00 in the expected arguments.
  file_spec.walltime_minutes = 90;
  struct Case {
    std::string name;
    HPCJobSpec spec;
    // The args string starts with the locale line and then holds one argument per line, so a
    // wrongly split argument shows up as an extra line.
    std::string answer, id, args, script;
  } cases[] = {
      {"array as a here-document", inline_spec,
       "Your job-array 4712.1-3:1 (\"STDIN\") has been submitted\n", "4712",
       "LC_ALL=C LANG=C\n-q\nall.q\n-t\n1-3\n", inline_spec.script + "\n"},
      {"script file", file_spec, "Your job 4711 (\"job.sh\") has been submitted\n", "4711",
       "LC_ALL=C LANG=C\n-q\nall.q\n-l\nh_rt=01:30:00\n" + file + "\n",
       "#!/bin/bash\necho from file\n"},
  };
  for (const Case& c : cases) {
    Answer("qsub", c.answer);
    Output o = Submit(c.spec);
    ASSERT_EQ(o.code, 0) << c.name << o.err;
    // A failed extraction turns into "?", which matches no case, so it fails the comparison. For
    // the array answer "4712.1-3:1" only 4712 is the id.
    EXPECT_EQ(backend_->Driver()->ExtractJobID(o.out).value_or("?"), c.id) << c.name;
    EXPECT_EQ(Recorded("qsub"), c.args) << c.name;
    EXPECT_EQ(Recorded("qsub", "script"), c.script) << c.name;
  }
}

// The exit code is 1 in every case, so the error text alone has to decide the kind. Only the lost
// connection to qmaster is worth a retry; a bad queue or request would fail again.
TEST_F(SGEToolsTest, FailedSubmissionsAreClassified) {
  struct Case {
    std::string err;
    std::string_view kind;
    bool retryable;
  } cases[] = {
      {"error: commlib error: got select error (Connection refused)\n"
       "unable to send message to qmaster using port 6444 on host \"head\": got send error\n",
       kSchedulerUnavailable, true},
      {"Unable to run job: Job was rejected because job requests unknown queue \"nosuch\".\n"
       "Exiting.\n",
       kQueueNotFound, false},
      {"Unable to run job: error: no suitable queues.\nExiting.\n", kInvalidJobSpec, false},
  };
  HPCJobSpec spec;
  spec.script = "/bin/true";
  spec.queue = "nosuch";
  for (const Case& c : cases) {
    Answer("qsub", "", c.err, 1);
    Output o = Submit(spec);
    ASSERT_EQ(o.code, 1);
    SchedulerError e = backend_->Driver()->ClassifyError("qsub", o.out, o.err, o.code);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.retryable, c.retryable) << c.err;
  }
}

TEST_F(SGEToolsTest, QueryAndFallback) {
  const JobRef array{.id = "4712", .array_spec = "1-2", .array_expected_count = 2};
  Answer("qstat",
         "==============================================================\n"
         "job_number:                 4712.1\n"
         "owner:                      user\n"
         "job_state:                  r\n"
         "==============================================================\n"
         "job_number:                 4712.2\n"
         "job_state:                  qw\n");
  // Step 0 is the qstat step. One task running and one queued make the array r and still open.
  auto states = QueryStep({array}, 0);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("4712").native_status, "r");
  EXPECT_FALSE(states.at("4712").observation_complete);
  // Each task has its own qstat call and the record shows the later one, so only 4712.2 appears
  // here.
  EXPECT_EQ(Recorded("qstat"), "LC_ALL=C LANG=C\n-j\n4712.2\n");

  auto record = [](std::string_view task, std::string_view exit) {
    return "==============================================================\n"
           "qname        all.q\nhostname     node1\ngroup        users\nowner        user\n"
           "jobname      arr\njobnumber    4712\ntaskid       " +
           std::string(task) + "\nfailed       0\nexit_status  " + std::string(exit) + "\n";
  };
  // Both tasks now have a record, so the array is settled, and task 1's failure decides the status
  // although task 2 ended well.
  Answer("qacct", record("1", "1") + record("2", "0"));
  states = QueryStep({array}, 1);
  EXPECT_EQ(states.at("4712").native_status, "F:1");
  EXPECT_TRUE(states.at("4712").observation_complete);
  // Unlike qstat, qacct is asked once, for the base id without a task suffix.
  EXPECT_EQ(Recorded("qacct"), "LC_ALL=C LANG=C\n-j\n4712\n");
}

// Cancels a whole job and a single array task in one qdel call; the task suffix in 4712.3 must
// survive, or the whole array would be deleted.
TEST_F(SGEToolsTest, CancelPassesIdsUnchanged) {
  auto plan = backend_->Driver()->CancelPlan({"4711", "4712.3"});
  ASSERT_TRUE(plan);
  auto prepared = backend_->PrepareCancel(&*plan);
  ASSERT_TRUE(prepared);
  // The binary is still a raw path here, so it needs quoting before it joins the shell line, while
  // quoting the arguments a second time would change them.
  std::string line = shellcmd::QuoteArg(prepared->binary);
  for (const std::string& a : prepared->args) line += " " + a;  // already quoted
  Answer("qdel", "user has registered the job 4711 for deletion\n");
  ASSERT_EQ(Bash(line, prepared->env).code, 0);
  EXPECT_EQ(Recorded("qdel"), "LC_ALL=C LANG=C\n4711\n4712.3\n");
}

}  // namespace
}  // namespace korvanth::hpc::sge
