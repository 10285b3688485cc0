/*
 * Checks how a batch job's submit plan is changed when a prelude or a container image has to be
 * added, and how the files generated for it are removed later. Small helpers build the context,
 * the spec and the plan; the compose tests pass these to ComposeSubmitPlan and then read the
 * returned plan, its note and the wrapper files on disk. Two of those tests also run the wrapper
 * with real bash, so they check what the script does as well as its text. Every test that touches
 * the disk has its own temporary directory.
 */
#include "worker/hpctools/job_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "re2/re2.h"
#include "shellcmd/quote.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"

namespace korvanth::worker::hpctools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A read failure comes back as text instead of ending the test, so the mismatch printed by the
// caller's expectation shows the reason.
std::string Slurp(const std::string& path) {
  auto r = util::ReadFile(path);
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

// The stream is a temporary that is destroyed at the end of the statement, so the text is flushed
// and the file closed before the caller goes on to read or run it.
void Spit(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// Runs `bash <script>` in `cwd` and returns its exit status.
int RunBash(const std::string& script, const std::string& cwd) {
  // Single quotes let paths with blanks through, but a path holding a single quote would break the
  // line. A failed cd also gives a nonzero status, and output is discarded, so scripts must write
  // their results to a file.
  std::string line = "cd '" + cwd + "' && bash '" + script + "' >/dev/null 2>&1";
  int rc = std::system(line.c_str());
  // WEXITSTATUS has a meaning only after a normal exit; -1 for the rest can't be mistaken for the
  // expected 0.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

sandbox::ExecutionContext Ctx(std::string workdir, std::string home = "") {
  sandbox::ExecutionContext c;
  c.workdir = std::move(workdir);
  c.home_dir = std::move(home);
  return c;
}

hpc::HPCJobSpec Spec(std::string type) {
  hpc::HPCJobSpec s;
  s.scheduler_type = std::move(type);
  return s;
}

hpc::SubmitPlan Plan(std::string mode, std::string path_or_content, std::string marker = "") {
  hpc::SubmitPlan p;
  // The expectations don't look at the binary, so one name serves for every scheduler used here.
  p.binary = "qsub";
  p.script.mode = mode;
  // The second argument is a path for these two modes and script text for any other, an unknown
  // mode included; the marker is kept only with text.
  if (mode == hpc::kDeliveryPositional || mode == hpc::kDeliveryStdinRedirect) {
    p.script.path = std::move(path_or_content);
  } else {
    p.script.content = std::move(path_or_content);
    p.script.marker = std::move(marker);
  }
  return p;
}

// Whole strings are compared, which pins the order (profile, exports, directory, modules) and the
// lack of a final newline. The profile line is expected only in the cases that load modules.
TEST(JobPreludeTest, Golden) {
  struct Case {
    const char* name;
    std::function<void(hpc::HPCJobSpec&)> fill;
    const char* want;
  };
  const Case cases[] = {
      {"nothing to run", {}, ""},
      {"profile, sorted exports, quoted value, module",
       [](hpc::HPCJobSpec& s) {
         // B is given first but A is exported first, because the environment is a sorted map. Only
         // the value with a blank gets quotes.
         s.environment = {{"B", "two words"}, {"A", "x"}};
         s.modules = {"gcc/12"};
       },
       "source /etc/profile >/dev/null 2>&1 || true\nexport A=x\nexport B='two words'\n"
       "module load gcc/12"},
      {"single quote inside a value",
       [](hpc::HPCJobSpec& s) {
         // Inside single quotes bash can't escape a quote, so the text closes the quotes, adds an
         // escaped one and opens them again.
         s.environment = {{"Q", "it's"}};
       },
       "export Q='it'\\''s'"},
      {"pbs work directory before the modules",
       [](hpc::HPCJobSpec& s) {
         // The blank in the path forces quoting. With "|| exit 1" the job stops rather than
         // running in the wrong directory, and the cd comes before both module loads.
         s.scheduler_type = "pbs";
         s.work_dir = "/scratch/my job";
         s.modules = {"a", "b"};
       },
       "source /etc/profile >/dev/null 2>&1 || true\ncd -- '/scratch/my job' || exit 1\n"
       "module load a\nmodule load b"},
      {"pbs work directory of blanks",
       [](hpc::HPCJobSpec& s) {
         // A directory of blanks counts as none; a cd to it would end the job at once.
         s.scheduler_type = " PBS ";
         s.work_dir = "   ";
       },
       ""},
      {"work directory is no prelude outside pbs", [](hpc::HPCJobSpec& s) { s.work_dir = "/w"; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hpc::HPCJobSpec s = Spec("slurm");
    // The first case has an empty function, and calling that would throw, so it renders the bare
    // Slurm spec.
    if (c.fill) c.fill(s);
    EXPECT_EQ(RenderHPCJobPrelude(s), c.want);
  }
}

TEST(PBSDirectivesTest, HeaderOnly) {
  ::korvanth::testing::TempDir dir("kv_pbsdir_");
  std::string path = dir.path() + "/job.sh";
  // The header lasts until the first command, "echo go", so "-l after" is not collected. Blank
  // lines, comments and the indented directive are passed over without ending it, and the carriage
  // return after "-N one" is dropped.
  Spit(path,
       "#!/bin/bash\r\n#PBS -N one\r\n\n# a comment\n  #PBS -l indented\n#PBS -q two\necho go\n"
       "#PBS -l after\n");
  auto got = ScriptHeaderDirectives(path, "#PBS");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"#PBS -N one", "#PBS -q two"}));
  // A missing file is an error, not an empty list of directives.
  EXPECT_FALSE(ScriptHeaderDirectives(dir.path() + "/missing.sh", "#PBS"));
}

TEST(ComposeSubmitPlanTest, NothingToAddLeavesThePlanAndWritesNothing) {
  ::korvanth::testing::TempDir dir("kv_compose_");
  sandbox::ExecutionContext ctx = Ctx(dir.path());
  hpc::SubmitPlan plan = Plan(std::string(hpc::kDeliveryHeredoc), "echo hi", "__PBS_EOF__");
  auto got = ComposeSubmitPlan(Context::Background(), Spec("pbs"), nullptr, &plan, nullptr, ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->plan.script.content, "echo hi");
  EXPECT_EQ(got->note, "");
  EXPECT_FALSE(fs::exists(dir.path() + "/pipeline"));
  // A null plan is refused even when there would be nothing to add to it.
  EXPECT_EQ(ComposeSubmitPlan(Context::Background(), Spec("pbs"), nullptr, nullptr, nullptr, ctx)
                .error()
                .message(),
            "nil submit plan");
}

TEST(ComposeSubmitPlanTest, SlurmInlinePreludeIsPrepended) {
  ::korvanth::testing::TempDir dir("kv_compose_");
  hpc::HPCJobSpec s = Spec("slurm");
  s.environment = {{"X", "1"}};
  hpc::SubmitPlan plan = Plan(std::string(hpc::kDeliveryWrapArg), "srun hostname");
  auto got = ComposeSubmitPlan(Context::Background(), s, nullptr, &plan, nullptr, Ctx(dir.path()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->plan.script.mode, hpc::kDeliveryWrapArg);
  // Text delivery takes the prelude as more text, joined by one newline, so the mode stays and no
  // file is needed.
  EXPECT_EQ(got->plan.script.content, "export X=1\nsrun hostname");
  EXPECT_EQ(got->note, kPreludeNote);
  EXPECT_TRUE(got->generated.empty());
  EXPECT_EQ(plan.script.content, "srun hostname");  // the driver's plan stays as it was
}

// The wrappers of a PBS inline job, run by real bash as the compute node
// would: the prelude changes into the job directory and exports, and the
// tail runs the payload directly, through its interpreter line, or with bash.
TEST(ComposeSubmitPlanTest, PBSInlineScriptRunsThroughGeneratedWrappers) {
  ::korvanth::testing::TempDir dir("kv_compose_");
  // Nothing creates this directory beforehand; composing has to make it along with the folders
  // below it.
  const std::string stage = dir.path() + "/stage";
  const std::string job = dir.path() + "/job dir";
  // The job directory must exist before the wrapper runs, since its cd exits with 1 on failure.
  // The blank in the name tests the quoting.
  ASSERT_TRUE(util::MkdirAll(job, 0755));
  struct Case {
    const char* name;
    const char* payload;
    mode_t mode;
  };
  const Case cases[] = {
      {"executable payload", "#!/bin/bash\n#PBS -N demo\n#PBS -l walltime=1:00:00\n", 0755},
      {"interpreter line", "#!/bin/bash -e\n#PBS -N demo\n", 0644},
      {"no interpreter line", "#PBS -N demo\n", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hpc::HPCJobSpec s = Spec("pbs");
    s.work_dir = job;
    s.environment = {{"GREETING", "hello world"}};
    // The variable and pwd are expanded only when the payload runs, so the output proves both the
    // export and the cd.
    const std::string content = std::string(c.payload) + "echo \"$GREETING from $(pwd)\" > out.txt";
    hpc::SubmitPlan plan = Plan(std::string(hpc::kDeliveryHeredoc), content, "__PBS_EOF__");
    std::vector<std::string> written;
    auto got =
        ComposeSubmitPlan(Context::Background(), s, nullptr, &plan, nullptr, Ctx(stage), &written);
    ASSERT_TRUE(got) << got.error().message();
    const hpc::ScriptDelivery& d = got->plan.script;
    // The job is now a file on disk, so the heredoc becomes a path argument, and the old text and
    // marker must be emptied with it.
    EXPECT_EQ(d.mode, hpc::kDeliveryPositional);
    EXPECT_EQ(d.content, "");
    EXPECT_EQ(d.marker, "");
    EXPECT_TRUE(
        RE2::FullMatch(d.path, RE2::QuoteMeta(stage) + "/pipeline/hpc/submit-[0-9a-f]{12}\\.sh"))
        << d.path;
    // This must stop the test on failure, because the entries are indexed below. The payload comes
    // first in the list, and the caller's own list has to match it.
    ASSERT_EQ(got->generated.size(), 2u);
    EXPECT_EQ(got->generated, written);
    const std::string& payload = got->generated[0];
    EXPECT_TRUE(
        RE2::FullMatch(payload, RE2::QuoteMeta(stage) + "/pipeline/hpc/payload-[0-9a-f]{12}"));
    EXPECT_EQ(Slurp(payload), content);
    EXPECT_EQ(fs::status(d.path).permissions() & fs::perms::all, fs::perms(0755));

    std::string wrapper = Slurp(d.path);
    std::vector<std::string> lines;
    std::stringstream ss(wrapper);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#!/usr/bin/env bash");
    // PBS reads directives only above the first command, so the payload's are copied to the top of
    // the wrapper, which is the file it gets.
    EXPECT_EQ(lines[1], "#PBS -N demo");
    EXPECT_THAT(wrapper,
                HasSubstr("set -euo pipefail\nexport GREETING='hello world'\ncd -- '" + job +
                          "' || exit 1\noriginal=" + shellcmd::QuoteArg(payload) + "\n"));

    ::chmod(payload.c_str(), c.mode);
    // Without this, output left by the previous case could make a broken wrapper pass.
    fs::remove(job + "/out.txt");
    // The wrapper starts outside the job directory, so out.txt lands there only if its own cd
    // worked.
    EXPECT_EQ(RunBash(d.path, dir.path()), 0);
    EXPECT_EQ(Slurp(job + "/out.txt"), "hello world from " + job + "\n");
  }
}

TEST(ComposeSubmitPlanTest, FileDeliveryGetsAWrapperBesideTheStage) {
  ::korvanth::testing::TempDir dir("kv_compose_");
  std::string script = dir.path() + "/run.sh";
  // Both variables come from the environment alone, so the output file appears only if the exports
  // reach the bash that the wrapper starts.
  Spit(script, "#!/bin/bash\necho \"$V\" > \"$OUT\"\n");
  hpc::HPCJobSpec s = Spec("lsf");
  s.environment = {{"V", "from prelude"}, {"OUT", dir.path() + "/lsf.out"}};
  hpc::SubmitPlan plan = Plan(std::string(hpc::kDeliveryStdinRedirect), script);
  auto got = ComposeSubmitPlan(Context::Background(), s, nullptr, &plan, nullptr, {});
  ASSERT_TRUE(got) << got.error().message();  // no stage: next to the script
  EXPECT_EQ(got->plan.script.mode, hpc::kDeliveryStdinRedirect);
  EXPECT_THAT(got->plan.script.path, StartsWith(dir.path() + "/pipeline/hpc/submit-"));
  EXPECT_THAT(Slurp(got->plan.script.path),
              HasSubstr("exec bash " + shellcmd::QuoteArg(script) + "\n"));
  EXPECT_EQ(RunBash(got->plan.script.path, dir.path()), 0);
  EXPECT_EQ(Slurp(dir.path() + "/lsf.out"), "from prelude\n");

  // A bare file name has no directory to put the wrapper beside, and the context gives none
  // either, so composing fails.
  hpc::SubmitPlan bare = Plan(std::string(hpc::kDeliveryPositional), "run.sh");
  auto refused = ComposeSubmitPlan(Context::Background(), s, nullptr, &bare, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workdir is required to render hpc wrapper script");

  // A work directory is supplied this time, leaving the mode as the reason for the failure.
  hpc::SubmitPlan odd = Plan("carrier_pigeon", "x");
  auto unknown =
      ComposeSubmitPlan(Context::Background(), s, nullptr, &odd, nullptr, Ctx(dir.path()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown script delivery mode \"carrier_pigeon\"");
}

TEST(ComposeSubmitPlanTest, ContainerImageRunsTheJobInside) {
  ::korvanth::testing::TempDir dir("kv_compose_");
  env::ContainerResolver container("apptainer", "/img/tools.sif", {}, "", "");
  hpc::HPCJobSpec s = Spec("sge");
  // The job directory differs from the stage to show which one wins: the container wrapper goes
  // below the job directory, which composing must create.
  s.work_dir = dir.path() + "/job";
  // The script is never written to disk; for this scheduler composing succeeds from its path
  // alone.
  hpc::SubmitPlan plan = Plan(std::string(hpc::kDeliveryPositional), dir.path() + "/run.sh");
  auto got = ComposeSubmitPlan(Context::Background(), s, &container, &plan, nullptr,
                               Ctx(dir.path() + "/stage", dir.path()));
  ASSERT_TRUE(got) << got.error().message();
  const std::string& path = got->plan.script.path;
  EXPECT_TRUE(RE2::FullMatch(
      path, RE2::QuoteMeta(s.work_dir) + "/pipeline/hpc/submit-container-[0-9a-f]{12}\\.sh"))
      << path;
  // The note speaks of the container only, because outside PBS a work directory makes no prelude.
  EXPECT_EQ(got->note,
            "job script executes via container image \"/img/tools.sif\" using "
            "\"apptainer\"; generated wrapper \"" +
                path + "\"");
  std::string text = Slurp(path);
  EXPECT_THAT(text, StartsWith("#!/usr/bin/env bash\nset -euo pipefail\nexec apptainer exec "));
  EXPECT_THAT(text, HasSubstr("/img/tools.sif bash -c 'exec bash " + plan.script.path + "'"));
}

// A PBS job with a prelude and a container image: the prelude stands in the
// generated wrapper only, which runs inside the image, so the node runs it once.
TEST(ComposeSubmitPlanTest, PBSWithContainerRunsThePreludeOnce) {
  ::korvanth::testing::TempDir dir("kv_compose_");
  env::ContainerResolver container("apptainer", "img.sif", {}, "", "");
  hpc::HPCJobSpec s = Spec("pbs");
  s.environment = {{"ONCE", "yes"}};
  hpc::SubmitPlan plan =
      Plan(std::string(hpc::kDeliveryHeredoc), "#PBS -N c\necho $ONCE", "__PBS_EOF__");
  const std::string stage = dir.path() + "/stage";
  auto got = ComposeSubmitPlan(Context::Background(), s, &container, &plan, nullptr, Ctx(stage));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->generated.size(), 3u);  // payload, prelude wrapper, exec wrapper
  const std::string& prelude_wrapper = got->generated[1];
  // The exec wrapper is the one submitted. It starts the prelude wrapper inside the image, and
  // that one goes on to the payload.
  EXPECT_EQ(got->plan.script.path, got->generated[2]);
  EXPECT_THAT(got->note,
              StartsWith(std::string(kPreludeNote) + "; job script executes via container"));
  std::string outer = Slurp(got->plan.script.path);
  // The directive has to be repeated in this outermost file, as the scheduler reads no other.
  EXPECT_THAT(outer, StartsWith("#!/usr/bin/env bash\n#PBS -N c\nset -euo pipefail\nexec "));
  EXPECT_THAT(outer, Not(HasSubstr("export ONCE")));
  EXPECT_THAT(outer, HasSubstr("bash -c 'exec bash " + prelude_wrapper + "'"));
  EXPECT_THAT(Slurp(prelude_wrapper), HasSubstr("export ONCE=yes\n"));
}

TEST(GeneratedJobFilesTest, RemovedOnReleaseOnly) {
  ::korvanth::testing::TempDir dir("kv_genfiles_");
  std::string a = dir.path() + "/a", b = dir.path() + "/b";
  Spit(a, "x");
  Spit(b, "y");
  GeneratedJobFiles files;
  files.Adopt("7", {a, b});
  // Releasing an id that was never adopted must leave the files of job "7" in place.
  files.Release(Context::Background(), "8");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(files.Files("7"), (std::vector<std::string>{a, b}));
  files.Release(Context::Background(), "7");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(files.Files("7").empty());
  files.Release(Context::Background(), "7");  // a second release is harmless
}

}  // namespace
}  // namespace korvanth::worker::hpctools
