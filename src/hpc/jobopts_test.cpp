/*
 * Drives the option tables of the four scheduler drivers through the readers declared in
 * jobopts.h, with no scheduler command run. The first test feeds extra arguments and script
 * directives to ReadJobAsScheduler and compares the job it returns, or the refusal it gives. The
 * other two check job ids in dependency texts, job-changing commands in scripts and the time limit
 * forms. Two tests are tables of rows, so a new case is mostly one more row.
 */
#include "hpc/jobopts.h"

#include <gtest/gtest.h>

#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"

namespace korvanth::hpc {
namespace {

// What each scheduler reads from extra arguments and script directives, and
// the job the limits then see.
TEST(JobOptions, EachSchedulerReadsItsDirectivesAndExtraArguments) {
  // Rows are filled by position, so the order of the fields matters: a new one belongs at the end
  // with a default. A row may stop at the last value it sets. The defaults left behind are still
  // compared, so a short row also demands that nothing else was folded into the job.
  struct Case {
    std::string name;
    std::shared_ptr<const SchedulerDriver> driver;
    std::vector<std::string> extra;
    std::string script;
    std::string refusal{};  // "" when read
    std::string queue{};
    int64_t nodes = 0, tasks_per_node = 0, gpus = 0, minutes = 0;
    std::string array{};
    // Counts dependency texts, not the job ids inside them.
    size_t dependencies = 0;
  };
  // The local may share its name with the namespace, because a name before "::" is looked up among
  // namespaces, types and templates only.
  auto slurm = slurm::New();
  auto pbs = pbs::New();
  auto sge = sge::New();
  auto lsf = lsf::New();
  // The expected numbers are totals in the units of the spec. The PBS select line asks for 250+250
  // = 500 nodes and 250*2 = 500 GPUs, since its second chunk has none. Its 48:00:00 is 48*60 =
  // 2880 minutes, and 2-00:00:00 in the Slurm row comes to the same. A node range counts with its
  // upper end, so "3-9" gives 9.
  const std::vector<Case> cases = {
      {"slurm long and short",
       slurm,
       {"--partition=other", "-N", "500", "--array=1-50000"},
       "",
       "",
       "other",
       500,
       0,
       0,
       0,
       "1-50000"},
      {"slurm abbreviated", slurm, {"--part=gpu", "--nodes=3-9"}, "", "", "gpu", 9},
      {"slurm ambiguous prefix", slurm, {"--nod=3"}, "", "ambiguous"},
      {"slurm attached short", slurm, {"-pother", "-N2"}, "", "", "other", 2},
      {"slurm bundled flags", slurm, {"-Hvpother"}, "", "", "other"},
      {"slurm directives",
       slurm,
       {},
       "#!/bin/bash\n#SBATCH --nodes=500\n#SBATCH --time=2-00:00:00 --gres=gpu:a100:4\necho hi\n",
       "",
       "",
       500,
       0,
       4,
       2880},
      {"slurm total tasks", slurm, {"--ntasks=5000"}, "", "", "", 0, 5000},
      {"slurm uid", slurm, {"--uid=nobody"}, "", "changes who the job runs as"},
      {"slurm gid in script", slurm, {}, "#SBATCH --gid 0\n", "changes who the job runs as"},
      {"slurm get-user-env prefix", slurm, {"--get-user"}, "", "changes who the job runs as"},
      {"slurm wrap", slurm, {"--wrap=id"}, "", "is not accepted"},
      {"slurm other cluster", slurm, {"-M", "other"}, "", "is not accepted"},
      {"slurm unknown", slurm, {"--frobnicate"}, "", "is not accepted"},
      {"slurm ambiguous", slurm, {"--gpu=4"}, "", "ambiguous"},
      {"slurm positional", slurm, {"evil.sh"}, "", "only options"},
      {"slurm double dash", slurm, {"--", "evil.sh"}, "", "is not accepted"},
      {"slurm pbs directive", slurm, {}, "#PBS -l nodes=500\n", "directives are not accepted"},
      {"slurm unlimited", slurm, {"--time=UNLIMITED"}, "", "unlimited"},
      {"slurm dependency", slurm, {"--dependency=afterok:5000"}, "", "", "", 0, 0, 0, 0, "", 1},
      {"slurm conflict", slurm, {"--partition=debug", "-p", "other"}, "", "conflicts"},
      {"pbs select and walltime",
       pbs,
       {},
       "#PBS -q other\n#PBS -l select=250:ncpus=4:ngpus=2+250:ncpus=4,walltime=48:00:00\n",
       "",
       "other",
       500,
       0,
       500,
       2880},
      {"pbs nodes ppn attached",
       pbs,
       {},
       "#PBS -lnodes=4:ppn=8\n#PBS -J 1-50000\n",
       "",
       "",
       4,
       8,
       0,
       0,
       "1-50000"},
      {"pbs user list", pbs, {}, "#PBS -u root\n", "changes who the job runs as"},
      {"pbs group list", pbs, {}, "#PBS -W group_list=wheel\n", "changes who the job runs as"},
      {"pbs depend", pbs, {}, "#PBS -W depend=afterok:77.server\n", "", "", 0, 0, 0, 0, "", 1},
      {"pbs stagein", pbs, {}, "#PBS -W stagein=/x@host:/etc/shadow\n", "is not accepted"},
      {"pbs extra args", pbs, {"-q", "other"}, "", "", "other"},
      {"sge pe and array",
       sge,
       {},
       "#$ -pe mpi 5000\n#$ -t 1-50000\n#$ -l h_rt=100:00:00,gpu=8\n#$ -q other\n",
       "",
       "other",
       0,
       5000,
       8,
       6000,
       "1-50000"},
      {"sge queue by resource", sge, {}, "#$ -l q=other\n", "", "other"},
      {"sge hold", sge, {}, "#$ -hold_jid 5000\n", "", "", 0, 0, 0, 0, "", 1},
      {"sge prefix", sge, {}, "#$ -C '#X'\n", "is not accepted"},
      {"lsf name array and slots",
       lsf,
       {},
       "#BSUB -J \"big[1-50000]%10\"\n#BSUB -n 5000\n#BSUB -W 72:00\n#BSUB -q other\n",
       "",
       "other",
       0,
       5000,
       0,
       4320,
       "1-50000%10"},
      {"lsf gpu", lsf, {}, "#BSUB -gpu \"num=16:mode=shared\"\n", "", "", 0, 0, 16},
      {"lsf user group", lsf, {}, "#BSUB -G admins\n", "changes who the job runs as"},
      {"lsf dependency", lsf, {}, "#BSUB -w \"done(5000)\"\n", "", "", 0, 0, 0, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The named fields for queue, nodes, time and the like stay unset, so whatever the view holds
    // was read from options. The conflict row therefore sets two options against each other, not
    // an option against a field.
    HPCJobSpec spec;
    spec.script = c.script;
    spec.extra_args = c.extra;
    auto view = ReadJobAsScheduler(c.driver->SubmitOptions(), spec, c.script);
    // Only a part of the message is compared, which pins the reason for a refusal while leaving
    // the wording around it free.
    if (!c.refusal.empty()) {
      // ASSERT leaves the whole test here, as error() is read next and needs a failed result. The
      // rows after a failing one are then not run.
      ASSERT_FALSE(view);
      EXPECT_NE(view.error().message().find(c.refusal), std::string::npos)
          << view.error().message();
      continue;
    }
    ASSERT_TRUE(view) << view.error().message();
    // Compared through EffectiveQueue, so it does not matter whether the option was folded into
    // queue or into partition.
    EXPECT_EQ(view->spec.EffectiveQueue(), c.queue);
    EXPECT_EQ(view->spec.nodes, c.nodes);
    EXPECT_EQ(view->spec.ntasks_per_node, c.tasks_per_node);
    EXPECT_EQ(view->spec.gpus, c.gpus);
    EXPECT_EQ(view->spec.walltime_minutes, c.minutes);
    EXPECT_EQ(view->spec.array, c.array);
    EXPECT_EQ(view->dependencies.size(), c.dependencies);
  }
}

// The positive and negative cases belong together: ids and harmless lines must pass just as surely
// as names, wildcards and job-changing commands must be caught.
TEST(JobOptions, DependenciesNameJobsAndScriptsMayNotChangeJobs) {
  const SubmitOptionTable& slurm = slurm::New()->SubmitOptions();
  const SubmitOptionTable& sge = sge::New()->SubmitOptions();
  // One text may hold several conditions, each with several ids. The ids come back as one flat
  // list in the order written, without the condition words.
  auto ids = DependencyJobIDs(slurm, "afterok:12:13,afterany:14");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"12", "13", "14"}));
  // A text that names no job at all is refused, rather than read as an empty list of ids.
  EXPECT_FALSE(DependencyJobIDs(slurm, "singleton"));
  EXPECT_FALSE(DependencyJobIDs(sge, "*"));
  EXPECT_FALSE(DependencyJobIDs(sge, "otherjob"));

  // The result is the bare command word, without its arguments.
  EXPECT_EQ(ScriptJobCommand(slurm, "srun ./a\nscancel 5000\n"), "scancel");
  EXPECT_EQ(ScriptJobCommand(slurm, "scontrol update JobId=5000 Priority=1\n"), "scontrol");
  EXPECT_EQ(ScriptJobCommand(slurm, "python -c 'import os; os.system(\"scancel 1\")'\n"),
            "scancel");
  // The counterpart of the update case above: the word after scontrol decides, so a job may still
  // look at itself.
  EXPECT_EQ(ScriptJobCommand(slurm, "srun hostname\nscontrol show job $SLURM_JOB_ID\n"),
            std::nullopt);
  EXPECT_EQ(ScriptJobCommand(sge, "qdel 5000\n"), "qdel");
  // A command inside a longer hyphenated word is no match, so the search goes by whole words and
  // not by substrings.
  EXPECT_EQ(ScriptJobCommand(slurm, "my-scancel-notes\n"), std::nullopt);
}

TEST(JobOptions, WalltimesInEachForm) {
  struct Case {
    WalltimeForm form;
    std::string text;
    int64_t minutes;  // -1: refused
  };
  // A bare number depends on the form: "90" is 90 minutes for Slurm, while "3600" is seconds for
  // the clock form and gives 60. Slurm's "1:30" is minutes and seconds, so 1.5 is rounded up to 2.
  // "1-2:30" is a day, two hours and 30 minutes: 1440+120+30 = 1590. The day form is refused under
  // kClock.
  for (const Case& c : std::vector<Case>{{WalltimeForm::kSlurm, "90", 90},
                                         {WalltimeForm::kSlurm, "1:30", 2},
                                         {WalltimeForm::kSlurm, "01:00:00", 60},
                                         {WalltimeForm::kSlurm, "3-0", 4320},
                                         {WalltimeForm::kSlurm, "1-2:30", 1590},
                                         {WalltimeForm::kSlurm, "infinite", -1},
                                         {WalltimeForm::kClock, "3600", 60},
                                         {WalltimeForm::kClock, "48:00:00", 2880},
                                         {WalltimeForm::kClock, "1-00", -1},
                                         {WalltimeForm::kLSF, "72:00", 4320},
                                         {WalltimeForm::kLSF, "30/host", 30},
                                         {WalltimeForm::kLSF, "x", -1}}) {
    SCOPED_TRACE(c.text);
    auto m = ParseWalltimeMinutes(c.form, c.text);
    if (c.minutes < 0) {
      EXPECT_FALSE(m);
    } else {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, c.minutes);
    }
  }
}

}  // namespace
}  // namespace korvanth::hpc
