// The driver's plans, prepared by a backend whose bin_path holds stand-ins
// for the PBS programs, run through bash as the job orchestration renders
// them. The stand-ins record their arguments, locale and script and print
// what the test gives them in the formats the PBS programs use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hpc/backend.h"
#include "hpc/fake_tools_test.h"
#include "hpc/pbs/driver.h"
#include "internal/procexec/procexec.h"
#include "shellcmd/quote.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"

namespace korvanth::hpc::pbs {
namespace {

using testing_tools::FakeToolsTest;
using testing_tools::Output;
using testing_tools::Read;
using testing_tools::Write;

// Gives the shared fixture a PBS driver and the names of the four programs to stand in for; dir_,
// backend_, Answer, Submit, QueryStep and Recorded come from that base.
class PBSToolsTest : public FakeToolsTest {
 protected:
  PBSToolsTest() : FakeToolsTest(New(), {"qsub", "qstat", "tracejob", "qdel"}, "kv_pbs_") {}
};

TEST_F(PBSToolsTest, SubmitDeliversTheScript) {
  const std::string file = dir_.path() + "/job.sh";
  Write(file, "#!/bin/bash\necho from file\n");
  HPCJobSpec inline_spec;
  // Bash would alter the $HOME and the backticks if it expanded the here-document. The recorded
  // script must equal this text plus the newline that ends the here-document.
  inline_spec.script = "echo \"$HOME\" 'it''s' `date`\n\tdone";
  inline_spec.script_inline = true;
  inline_spec.queue = "workq";
  HPCJobSpec file_spec;
  file_spec.script = file;
  file_spec.queue = "workq";
  file_spec.nodes = 2;
  // 1500 minutes are 25 hours and render as 25:00:00; the hours do not roll over into days.
  file_spec.walltime_minutes = 1500;
  // args is the locale line followed by one argument per line. The inline case has no file name
  // there, because qsub reads that script from standard input, while the file case ends with the
  // path.
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string args, script;
  } cases[] = {
      {"here-document", inline_spec, "LC_ALL=C LANG=C\n-q\nworkq\n", inline_spec.script + "\n"},
      {"script file", file_spec,
       "LC_ALL=C LANG=C\n-q\nworkq\n-l\nselect=2\n-l\nwalltime=25:00:00\n" + file + "\n",
       "#!/bin/bash\necho from file\n"},
  };
  for (const Case& c : cases) {
    Answer("qsub", "1234.pbs01\n");
    Output o = Submit(c.spec);
    ASSERT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(backend_->Driver()->ExtractJobID(o.out).value_or("?"), "1234.pbs01") << c.name;
    EXPECT_EQ(Recorded("qsub"), c.args) << c.name;
    EXPECT_EQ(Recorded("qsub", "script"), c.script) << c.name;
  }
}

TEST_F(PBSToolsTest, RefusedSubmissionIsClassified) {
  // The answer consists of standard output, standard error and the exit code, and Submit must hand
  // all three on for ClassifyError to judge.
  Answer("qsub", "", "qsub: Unknown queue\n", 170);
  HPCJobSpec spec;
  spec.script = "/bin/true";
  spec.queue = "nosuch";
  Output o = Submit(spec);
  ASSERT_EQ(o.code, 170);
  SchedulerError e = backend_->Driver()->ClassifyError("qsub", o.out, o.err, o.code);
  EXPECT_EQ(e.kind, kQueueNotFound);
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(e.message, "qsub: Unknown queue\nHint: verify the PBS queue name with 'qstat -Q'.");
}

TEST_F(PBSToolsTest, QueryAndFallback) {
  const JobRef single{.id = "1234.pbs01"};
  const JobRef array{.id = "1235[].pbs01", .array_spec = "1-2", .array_expected_count = 2};
  // Both qstat commands of step 0 get this same text, so the driver has to pick out the records
  // that belong to the references asked about. Subjobs 1 (R) and 2 (Q) fold into R with two
  // observed.
  Answer("qstat",
         "Job Id: 1234.pbs01\n"
         "    Job_Name = align\n"
         "    job_state = F\n"
         "    comment = Job run at Mon Jan 01 at 10:00 on (node1:ncpus=1) and finished\n"
         "    exec_host = node1/0\n"
         "    Exit_status = 0\n"
         "\n"
         "Job Id: 1235[].pbs01\n"
         "    job_state = B\n"
         "\n"
         "Job Id: 1235[1].pbs01\n"
         "    job_state = R\n"
         "\n"
         "Job Id: 1235[2].pbs01\n"
         "    job_state = Q\n");
  auto states = QueryStep({single, array}, 0);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at(single.id).native_status, "F:0");
  EXPECT_EQ(states.at(single.id).metadata.at("exec_host"), "node1/0");
  EXPECT_EQ(states.at(array.id).native_status, "R");
  EXPECT_EQ(states.at(array.id).metadata.at("array_observed"), "2");
  // The single job was asked about first, so the record left is that of the later call, the one
  // for the array.
  EXPECT_EQ(Recorded("qstat"), "LC_ALL=C LANG=C\n-x\n-t\n-f\n1235[].pbs01\n");

  // Date, time and a letter come before the message here, so the parser must find its phrases
  // inside a line and not just at the start.
  Answer("tracejob",
         "\nJob: 1234.pbs01\n\n"
         "01/01/2024 10:00:00  S    Job Queued at request of user@login, owner = user@login\n"
         "01/01/2024 10:00:01  S    Job Run at request of Scheduler@head on exec_vnode (node1)\n"
         "01/01/2024 10:01:03  S    Exit_status=137 resources_used.cput=00:00:01\n");
  states = QueryStep({single}, 1);
  EXPECT_EQ(states.at(single.id).native_status, "F:137");
  EXPECT_TRUE(states.at(single.id).observation_complete);
  EXPECT_EQ(backend_->Driver()->NormalizeStatus("F:137"), "failed");
  EXPECT_EQ(Recorded("tracejob"), "LC_ALL=C LANG=C\n1234.pbs01\n");
}

TEST_F(PBSToolsTest, CancelPassesIdsUnchanged) {
  // Both ids share one qdel call. Bash reads the brackets as a pattern, so they must be quoted to
  // arrive literally, and 99 must not gain a server name.
  auto plan = backend_->Driver()->CancelPlan({"1235[].pbs01", "99"});
  ASSERT_TRUE(plan);
  auto prepared = backend_->PrepareCancel(&*plan);
  ASSERT_TRUE(prepared);
  // The arguments come out of PrepareCancel quoted, the program does not. Quoting the arguments
  // again would pass the quote characters on to qdel.
  std::string line = shellcmd::QuoteArg(prepared->binary);
  for (const std::string& a : prepared->args) line += " " + a;  // already quoted
  Answer("qdel", "");
  ASSERT_EQ(Bash(line, prepared->env).code, 0);
  EXPECT_EQ(Recorded("qdel"), "LC_ALL=C LANG=C\n1235[].pbs01\n99\n");
}

}  // namespace
}  // namespace korvanth::hpc::pbs
