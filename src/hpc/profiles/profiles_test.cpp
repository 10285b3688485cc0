#include "hpc/profiles/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/types.h"
#include "util/filepath.h"

namespace korvanth::hpc::profiles {
namespace {

TEST(Profiles, FindAndParse) {
  struct Case {
    std::string text;
    std::string found;   // Find: written exactly; "" for none
    std::string parsed;  // Parse: a name as a user writes it
  };
  const std::vector<Case> cases = {
      {"slurm", "slurm", "slurm"}, {"lsf", "lsf", "lsf"}, {"pbs", "pbs", "pbs"},
      {"sge", "sge", "sge"},       {"  LSF ", "", "lsf"}, {"SGE", "", "sge"},
      {"openpbs", "", ""},         {"", "", ""},          {"sl urm", "", ""},
  };
  for (const Case& c : cases) {
    const SchedulerProfile* found = Find(c.text);
    EXPECT_EQ(found != nullptr ? found->type : "", c.found) << "Find " << c.text;
    const SchedulerProfile* parsed = Parse(c.text);
    EXPECT_EQ(parsed != nullptr ? parsed->type : "", c.parsed) << "Parse " << c.text;
  }
  EXPECT_EQ(Default().type, "slurm");
}

// The sandbox masks its fixed scheduler paths without asking the drivers (it
// sits below them): each masked program is one a profile names, and every
// scheduler's submit program is masked in both places the list covers.
TEST(Profiles, TheSandboxMasksOnlyTheProfilesPrograms) {
  std::set<std::string> programs, masked;
  for (const SchedulerProfile* p : {&Slurm(), &LSF(), &PBS(), &SGE()}) {
    for (std::string& name : ProgramNames(*p)) programs.insert(std::move(name));
  }
  for (const std::string& path : sandbox::DeniedExecutablePaths()) {
    const std::string name = util::filepath::Base(path);
    EXPECT_TRUE(programs.contains(name)) << path;
    masked.insert(path);
  }
  for (const SchedulerProfile* p : {&Slurm(), &LSF(), &PBS(), &SGE()}) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
      EXPECT_TRUE(masked.contains(dir + std::string(p->submit_command))) << p->type << " " << dir;
    }
  }
}

// The programs `init` adds to the sandbox allow list, and whether it writes
// a configuration entry of its own.
TEST(DriverTable, InitProfiles) {
  struct Case {
    std::string type;
    std::vector<std::string> allow;
    bool entry;
  };
  const std::vector<Case> cases = {
      {"slurm", {}, false},
      {"lsf", {"bjobs", "bhosts", "bqueues", "bparams", "bsub", "bkill", "bacct"}, true},
      {"pbs", {"qstat", "qnodes", "qsub", "qdel", "qmgr"}, true},
      {"sge", {"qstat", "qhost", "qconf", "qsub", "qmod", "qdel", "qacct"}, true},
  };
  for (const Case& c : cases) {
    const SchedulerProfile& p = *Find(c.type);
    EXPECT_EQ(p.allow_commands, c.allow) << c.type;
    EXPECT_EQ(p.init_defaults.has_value(), c.entry) << c.type;
    EXPECT_FALSE(p.reviewer_prompt.empty()) << c.type;
    EXPECT_FALSE(p.submit_command.empty()) << c.type;
  }
}

// Every scheduler words each tool text of its own; a blank one would leave a
// sentence of the tools' descriptions half written.
TEST(Profiles, ToolTextsComplete) {
  for (const char* type : {"slurm", "lsf", "pbs", "sge"}) {
    const SchedulerProfile& p = *Find(type);
    const SchedulerToolTexts& t = p.tool_texts;
    for (std::string_view text :
         {t.job_id, t.cancel_first, t.cancel_binary, t.cancel_mistakes, t.cancel_closing,
          t.wait_first, t.wait_second, t.review_tail, t.next_step, p.submit_schema.description,
          p.submit_schema.nodes, p.submit_schema.job_name, p.submit_schema.array}) {
      EXPECT_FALSE(text.empty()) << type;
    }
    // The texts of the paths only some schedulers take, where they take them.
    EXPECT_EQ(t.cancel_awaiting.empty(), !p.confirms_cancellation) << type;
    EXPECT_EQ(t.unmatched_submission.empty(), !p.submission_name_carries_token) << type;
    // Exactly one of queue and partition names where a job runs.
    EXPECT_NE(p.submit_schema.queue.empty(), p.submit_schema.partition.empty()) << type;
    EXPECT_EQ(p.submit_schema.native_options.empty(), p.submit_schema.native_option_fields.empty())
        << type;
  }
}

// The reviewer's words in each scheduler's vocabulary: left to right, the
// first pair that matches wins, so "queue/partition" is not read as
// "queue/" and "partition".
TEST(Profiles, UserTerms) {
  struct Case {
    std::string type;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"slurm", "Slurm partition via squeue", "Slurm partition via squeue"},
      {"lsf", "Slurm partition via squeue", "IBM Spectrum LSF queue via bjobs"},
      {"lsf", "queue/partition: sacct, scontrol", "queue: bhist, bhist"},
      {"pbs", "Partition slurm sacct", "Queue OpenPBS tracejob"},
      {"sge", "Queue/partition scontrol", "Queue qconf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InUserTerms(*Find(c.type), c.text), c.want) << c.type << ": " << c.text;
  }
  EXPECT_TRUE(Slurm().user_terms.empty());
}

TEST(Profiles, ReviewerQueryForms) {
  EXPECT_TRUE(ValidateReadOnlyPBSNodesArgs({"-a", "-jlvx", "node[01-04]"}));
  EXPECT_FALSE(ValidateReadOnlyPBSNodesArgs({"n1", "n2"}));
  EXPECT_FALSE(ValidateReadOnlyPBSNodesArgs({"-r", "n1"}));
  EXPECT_TRUE(ValidateReadOnlyQmgrArgs({"-c", "print queue workq"}));
  EXPECT_FALSE(ValidateReadOnlyQmgrArgs({"-c", "list server; delete queue x"}));
  EXPECT_FALSE(ValidateReadOnlyQmgrArgs({"-c", "list job"}));
  EXPECT_FALSE(ValidateReadOnlyQmgrArgs({"-c", "list queue a b"}));
  EXPECT_TRUE(ValidateSGEReviewerQuery("qconf", {"-sql"}));
  EXPECT_TRUE(ValidateSGEReviewerQuery("qconf", {"-s"}));
  EXPECT_FALSE(ValidateSGEReviewerQuery("qconf", {"-mq"}));
  EXPECT_FALSE(ValidateSGEReviewerQuery("qsub", {}));
}

}  // namespace
}  // namespace korvanth::hpc::profiles
