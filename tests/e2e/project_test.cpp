// The pipelines and project commands of the built executable.
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "tests/e2e/e2e_util.h"

namespace korvanth::e2e {
namespace {

// The commands of a test are separate processes that share nothing but the files under home_, so
// their order within a test matters: a list is checked while empty, then after a create. Files
// written with Put between commands stand in for what a pipeline run would have left.
class ProjectE2E : public TempHome {
 protected:
  std::string Workspace() const { return home_ + "/.korvanth/workspace"; }
  std::string ProjectDir(const std::string& name) const {
    return Workspace() + "/projects/" + name;
  }
  // The day `path` was last changed, in the local zone as the program shows it.
  static std::string LocalDate(const std::string& path) {
    // The struct is zeroed so that a failed stat formats time 0 rather than stray memory. EXPECT
    // is used because an ASSERT cannot return from a function that has a value to give. The zone
    // matters for the day: 23:30 UTC is already the next day one hour further east.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    struct tm tm {};
    localtime_r(&st.st_mtime, &tm);
    // A date such as 2026-03-04 takes 10 characters and the terminator, so 16 bytes are enough.
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  // This returns void because ASSERT needs it. The tests that call it want the pipeline as setup;
  // the create command's own output is checked elsewhere.
  void CreateDemo() {
    Outcome o = RunProgram({"pipelines", "create", "demo"});
    ASSERT_EQ(o.status, 0) << o.err;
  }
};

TEST_F(ProjectE2E, PipelinesCreateListAndShow) {
  // This must run before the first create, and it shows that a new home has no pipelines of its
  // own.
  Outcome empty = RunProgram({"pipelines", "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No pipelines found\n");

  const std::string target = Workspace() + "/pipelines/demo";
  Outcome created = RunProgram({"pipelines", "create", "demo"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "Created pipeline 'demo' at " + target +
                             "\n\nDirectory structure:\n  demo/\n  ├── PIPELINE.md\n"
                             "  └── stages/\n      └── 100-example/\n          ├── STAGE.md\n"
                             "          ├── pre_exec.sh\n          └── post_exec.sh\n"
                             "\nEdit PIPELINE.md to define your pipeline parameters and SOP.\n");
  Outcome again = RunProgram({"pipelines", "create", "demo"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: pipeline 'demo' already exists at " + target + "\n");

  Outcome list = RunProgram({"pipelines", "list"});
  EXPECT_EQ(list.status, 0);
  // Columns are as wide as their longest cell plus two spaces: "1.0.0" is padded by four to fill
  // the 7 of "Version" and the gap.
  EXPECT_EQ(list.out,
            "Name  Version  Description\n"
            "----  -------  -----------\n"
            "demo  1.0.0    Description of this pipeline\n");

  Outcome show = RunProgram({"pipelines", "show", "demo"});
  EXPECT_EQ(show.status, 0) << show.err;
  // The comparison stops at the SOP's heading, so the rest of the scaffold's text can change
  // without breaking the test.
  EXPECT_TRUE(show.out.starts_with(
      "Name: demo\nVersion: 1.0.0\nDescription: Description of this pipeline\nTags: example\n"
      "\nParameters:\n"
      "  - input_dir [string] (required): Input directory containing raw data\n"
      "  - output_dir [string] (required): Output directory for results\n"
      "  - threads [integer]: Number of threads to use (default: 4)\n"
      "\nStages (1):\n"
      "  1. Example Stage (100-example)\n"
      "     An example stage demonstrating the structure\n"
      "\n--- SOP ---\n# Pipeline: demo\n"))
      << show.out;

  // The hooks the scaffold writes run as they are.
  for (const char* hook : {"pre_exec.sh", "post_exec.sh"}) {
    // Handing the script to bash tests its contents and not its executable bit. No extra variables
    // are passed, so the hook must succeed without a run's parameters.
    Outcome ran = RunWithEnv("bash", {target + "/stages/100-example/" + hook}, Env(), home_);
    EXPECT_EQ(ran.status, 0) << hook << ": " << ran.err;
  }

  Outcome unknown = RunProgram({"pipelines", "show", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: pipeline not found: nope\n");

  // The name demo is already taken in the workspace, yet this succeeds: the check for an existing
  // pipeline looks at the target directory, not at the name alone.
  Outcome custom = RunProgram({"pipelines", "create", "demo", "-p", home_ + "/elsewhere"});
  EXPECT_EQ(custom.status, 0) << custom.err;
  EXPECT_TRUE(std::filesystem::exists(home_ + "/elsewhere/demo/stages/100-example/STAGE.md"));
}

TEST_F(ProjectE2E, CreateNeedsAPipeline) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"project", "create", "p1"},
       "Error: --pipeline is required\nUsage: ruvazadozod project create p1 --pipeline <name>\n"},
      {{"project", "create", "p1", "--pipeline", "nope"}, "Error: pipeline 'nope' not found\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // Both cases use p1, so this is checked inside the loop: a directory left by the first would
    // change what the second tests.
    EXPECT_FALSE(std::filesystem::exists(ProjectDir("p1")));
  }
}

// The test follows one project from an empty list through creation to a paused run. Its config
// keeps saying "initialized" throughout, while the list and the pipeline section of the status
// take their word from the run's record once there is one.
TEST_F(ProjectE2E, CreateListShowAndStatus) {
  CreateDemo();
  Outcome none = RunProgram({"project", "list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "No projects found\n\nCreate a new project with: ruvazadozod project create <name>\n");

  const std::string dir = ProjectDir("p1");
  Outcome created = RunProgram({"project", "create", "p1", "--pipeline", "demo"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "Project 'p1' ready\nProject directory: " + dir +
                             "\nPipeline: demo\n\nEdit the project file to add your "
                             "requirements:\n  vi " +
                             dir +
                             "/PROJECT.md\n\nThen run the pipeline:\n"
                             "  ruvazadozod project run --project p1\n");

  Outcome list = RunProgram({"project", "list"});
  EXPECT_EQ(list.status, 0);
  // The STATUS column is 11 wide for "initialized" plus a gap of two, while the dashes keep the
  // length of the header. Further down "paused" is no longer than the header, so the same column
  // shrinks to 6.
  EXPECT_EQ(list.out,
            "NAME  STATUS       CREATED\n----  ------       -------\np1    initialized  " +
                LocalDate(dir) + "\n");

  Outcome show = RunProgram({"project", "show", "p1"});
  EXPECT_EQ(show.status, 0) << show.err;
  // The match ends at the space after the date, so whatever follows on that line is not compared.
  EXPECT_TRUE(show.out.starts_with("Name: p1\nDirectory: " + dir +
                                   "\nStatus: initialized\nCreated: " + LocalDate(dir) + " "))
      << show.out;
  // The expected text is read from the file itself, so the scaffold's wording is not repeated
  // here.
  EXPECT_TRUE(show.out.ends_with("\n--- PROJECT.md ---\n" + Slurp(dir + "/PROJECT.md") + "\n"))
      << show.out;

  Outcome fresh = RunProgram({"project", "status", "p1"});
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out,
            "Project: p1\nStatus: initialized\n\n--- Pipeline: demo ---\nStatus: not started\n"
            "\nTo start: ruvazadozod project run --project p1 --pipeline demo\n");

  // A paused run of the configured pipeline, an unreadable record of
  // another, and the session the project is bound to.
  Put(".korvanth/workspace/projects/p1/pipeline/demo/state.json",
      R"({"id":"run-1","pipeline_name":"demo","status":"paused",)"
      R"("started_at":"2026-03-04T05:06:07Z","completed_stages":["Example Stage"],)"
      R"("pause_reason":"post_exec hook failed"})");
  // One unreadable record must not hide the others: the status command reports the parse failure
  // under this pipeline's heading, still shows demo, and exits with 0 and an empty stderr.
  Put(".korvanth/workspace/projects/p1/pipeline/broken/state.json", "{not json");
  // The trailing newline must be trimmed when the id is shown; otherwise an extra blank line would
  // come before the first pipeline heading.
  Put(".korvanth/workspace/projects/p1/session", "sess-42\n");
  // The list tells what the run left.
  Outcome paused = RunProgram({"project", "list"});
  // The date is read again because the files just put into the project directory change its
  // modification time.
  EXPECT_EQ(paused.out,
            "NAME  STATUS  CREATED\n----  ------  -------\np1    paused  " + LocalDate(dir) + "\n");
  Outcome status = RunProgram({"project", "status", "p1"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.err, "");
  // The match stops before the JSON parser's own message, whose wording belongs to the library.
  EXPECT_TRUE(status.out.starts_with(
      "Project: p1\nStatus: initialized\nSession ID: sess-42\n"
      "\n--- Pipeline: broken ---\nStatus: failed to load status: parse pipeline status: "))
      << status.out;
  // The stored 05:06:07Z is expected as 05:06:07, with no shift to the local zone, unlike the
  // creation date above.
  EXPECT_TRUE(status.out.ends_with(
      "\n--- Pipeline: demo ---\nStatus: paused\nRun ID: run-1\nStarted: 2026-03-04 05:06:07\n"
      "Completed Stages: Example Stage\nReason: post_exec hook failed\n"
      "\nTo resume: ruvazadozod project run --project p1\n"))
      << status.out;
}

// A stage that does not load is no stage left out: the pipeline is not
// shown nor run without it, and the error names the file and why.
TEST_F(ProjectE2E, AStageThatDoesNotLoadMakesThePipelineInvalid) {
  CreateDemo();
  // The project is created while the pipeline is still valid. The bad stage is added afterwards,
  // so it is the run that meets it.
  ASSERT_EQ(RunProgram({"project", "create", "p1", "--pipeline", "demo"}).status, 0);
  const std::string stage = Workspace() + "/pipelines/demo/stages/200-align/STAGE.md";
  Put(".korvanth/workspace/pipelines/demo/stages/200-align/STAGE.md",
      "---\nname: align\ndescription: the alignment\n# the closing line is missing\n");
  // Both commands must give this same reason, each behind its own prefix; the run adds "load
  // pipeline: " in front of "load stages: ".
  const std::string why = stage + ": frontmatter not properly closed";
  Outcome show = RunProgram({"pipelines", "show", "demo"});
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(show.err, "Error: load stages: stage 200-align: " + why + "\n");
  Outcome run = RunProgram({"project", "run", "--project", "p1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error loading pipeline: load pipeline: load stages: stage 200-align: " + why + "\n");
  // The pipeline is loaded before any run state is written, so the failure leaves nothing to
  // resume.
  EXPECT_FALSE(std::filesystem::exists(ProjectDir("p1") + "/pipeline/demo/state.json"));
}

TEST_F(ProjectE2E, ArchiveAndRestore) {
  CreateDemo();
  ASSERT_EQ(RunProgram({"project", "create", "p1", "--pipeline", "demo"}).status, 0);
  EXPECT_EQ(RunProgram({"project", "archived"}).out, "No archived projects\n");

  Outcome archived = RunProgram({"project", "archive", "p1"});
  EXPECT_EQ(archived.status, 0) << archived.err;
  EXPECT_EQ(archived.out,
            "Archived project 'p1'\n\nTo restore: ruvazadozod project unarchive p1\n");
  const std::string moved = Workspace() + "/projects/archived/p1";
  Outcome listed = RunProgram({"project", "archived"});
  EXPECT_EQ(listed.status, 0);
  // The last column is padded too: the header's 8 characters get two spaces to match the 10 of the
  // date, while the dashes are left unpadded.
  EXPECT_EQ(listed.out, "NAME  ARCHIVED  \n----  --------\np1    " + LocalDate(moved) +
                            "\n\nTo restore: ruvazadozod project unarchive <name>\n");

  Outcome restored = RunProgram({"project", "unarchive", "p1"});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out,
            "Restored project 'p1'\n\nUse it with:\n"
            "  ruvazadozod chat --project p1 \"your message\"\n"
            "  ruvazadozod project run --project p1\n");
  // The config file is looked for, not just the directory, to show that the contents came back.
  EXPECT_TRUE(std::filesystem::exists(ProjectDir("p1") + "/config.json"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These depend on the steps above. p1 has just been restored, so a second unarchive finds
  // nothing, and "switch" is refused although p1 exists, because the command itself is gone.
  const Case failures[] = {
      {{"project", "unarchive", "p1"}, "Error: archived project 'p1' not found\n"},
      {{"project", "archive", "zz"}, "Error: project 'zz' not found\n"},
      {{"project", "show", "zz"}, "Error: project 'zz' not found\n"},
      {{"project", "status", "zz"}, "Error: project 'zz' not found\n"},
      {{"project", "switch", "p1"},
       "Error: 'ruvazadozod project switch' has been removed. Use --project on commands like "
       "'chat' and 'project run'.\n"},
  };
  for (const Case& c : failures) {
    Outcome o = RunProgram(c.args);
    // The second argument is the subcommand, which tells the cases apart in a failure message.
    EXPECT_EQ(o.status, 1) << c.args[1];
    EXPECT_EQ(o.out, "") << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

}  // namespace
}  // namespace korvanth::e2e
