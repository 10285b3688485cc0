#include "hpc/profiles/profiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
