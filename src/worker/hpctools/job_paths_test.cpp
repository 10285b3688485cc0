/*
 * Runs the path rules against a real directory tree, since links and file types can only be
 * checked on disk. The fixture builds the tree and the rules afresh for each test; one test then
 * covers single values, the other the fields of a whole job. Refusals are matched by the start or
 * end of their message, which ties them to the field and the reason.
 */
#include "worker/hpctools/job_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace korvanth::worker::hpctools {
namespace {

namespace fs = std::filesystem;

// A tenant directory with a stage below it, a hidden folder, a file, and
// links that lead out, to a hidden file and to a place inside.
class JobPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before anything is created if the temporary directory failed; with an empty path the
    // tree would be built at "/tenant".
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path() + "/tenant";
    stage_ = root_ + "/runs/r1";
    fs::create_directories(stage_ + "/data");
    fs::create_directories(root_ + "/.korvanth/certs");
    std::ofstream(stage_ + "/job.sh") << "echo hi\n";
    std::ofstream(root_ + "/.korvanth/certs/worker.key") << "key\n";
    fs::create_symlink("/etc", stage_ + "/out");
    fs::create_symlink(root_ + "/.korvanth/certs/worker.key", stage_ + "/key");
    // A relative target that stays inside the tenant's directory, to show that a link is refused
    // wherever it leads.
    fs::create_symlink("data", stage_ + "/inside");
    rules_.root = root_;
    // Captures its own copy of the folder's path. The added slash limits the match to the folder
    // and what lies below it, so a neighbour whose name merely starts with "certs" is not hidden.
    rules_.hidden = [hidden = root_ + "/.korvanth/certs"](std::string_view p) {
      return p == hidden || std::string(p).starts_with(hidden + "/");
    };
  }
  ::korvanth::testing::TempDir dir_{"kv_jobpaths_"};
  std::string root_, stage_;
  JobPathRules rules_;
};

TEST_F(JobPathsTest, ResolvesBelowTheTenantsDirectoryOrRefuses) {
  struct Case {
    std::string value;
    std::string want;     // the absolute path given to the scheduler
    std::string refusal;  // or the end of the refusal
  };
  // Some values look alike but stop at different checks. The root with "2" appended shares the
  // root's text yet is a sibling directory. "key" is not hidden by its own path, so it is the walk
  // that catches the link. "../r2/new/dir/out.log" passes because the walk ends at the missing r2.
  // The NUL case passes its length explicitly, as the literal would otherwise be cut at the NUL.
  const std::vector<Case> cases = {
      {"job.sh", stage_ + "/job.sh", ""},
      {"./data//x.out", stage_ + "/data/x.out", ""},
      {"../r2/new/dir/out.log", root_ + "/runs/r2/new/dir/out.log", ""},  // made by the job
      {stage_ + "/data", stage_ + "/data", ""},
      {root_, root_, ""},
      {"/etc/passwd", "", "is outside the task's work directory \"" + root_ + "\""},
      {"/", "", "is outside the task's work directory \"" + root_ + "\""},
      {"../../../x", "", "is outside the task's work directory \"" + root_ + "\""},
      {root_ + "2/x", "", "is outside the task's work directory \"" + root_ + "\""},
      {"out/passwd", "",
       "passes through the symbolic link \"runs/r1/out\"; give the path it "
       "stands for inside the work directory"},
      {"out", "",
       "passes through the symbolic link \"runs/r1/out\"; give the path it stands "
       "for inside the work directory"},
      {"key", "",
       "passes through the symbolic link \"runs/r1/key\"; give the path it stands for "
       "inside the work directory"},
      {"inside/x", "",
       "passes through the symbolic link \"runs/r1/inside\"; give the path it "
       "stands for inside the work directory"},
      {"../../.korvanth/certs/worker.key", "", "is not accessible"},
      {root_ + "/.korvanth/certs", "", "is not accessible"},
      {"job.sh/x", "", "names \"runs/r1/job.sh\" as a directory"},
      {"node1:/etc/x", "", "holds ':', which a scheduler may read as a host name"},
      {std::string("a\0b", 3), "", "holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The stage is the base, two levels below the root, which is why refusals name links as
    // "runs/r1/...".
    auto got = ResolveJobPath(rules_, "output_path", c.value, stage_);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // Only the two ends are compared; the quoted value between them is left unchecked.
      EXPECT_TRUE(got.error().message().starts_with("output_path \"")) << got.error().message();
      EXPECT_TRUE(got.error().message().ends_with(c.refusal)) << got.error().message();
    }
  }
}

// Output and error files are taken against the job's own directory, the
// script and the directory against the call's; the first refused field is
// named.
TEST_F(JobPathsTest, EveryPathFieldOfTheJob) {
  hpc::HPCJobSpec spec;
  spec.script = "job.sh";
  spec.work_dir = "data";
  spec.output_path = "o.txt";
  // Tells the two bases apart: from the job's directory it gives e.txt in the stage, from the
  // stage it would give one in "runs".
  spec.error_path = "../e.txt";
  ASSERT_TRUE(ConfineJobPaths(spec, rules_, stage_));
  EXPECT_EQ(spec.script, stage_ + "/job.sh");
  EXPECT_EQ(spec.work_dir, stage_ + "/data");
  EXPECT_EQ(spec.output_path, stage_ + "/data/o.txt");
  EXPECT_EQ(spec.error_path, stage_ + "/e.txt");

  hpc::HPCJobSpec inline_script;
  // Script text that mentions a path must come back unchanged, neither joined to the base nor
  // refused.
  inline_script.script = "echo /etc/passwd";
  inline_script.script_inline = true;
  ASSERT_TRUE(ConfineJobPaths(inline_script, rules_, stage_));
  EXPECT_EQ(inline_script.script, "echo /etc/passwd");
  // An unset directory stays unset instead of being filled with the call's directory.
  EXPECT_TRUE(inline_script.work_dir.empty());

  // Member pointers let one loop body put the same outside path into each field in turn.
  for (auto [field, set] : std::vector<std::pair<std::string, std::string hpc::HPCJobSpec::*>>{
           {"script", &hpc::HPCJobSpec::script},
           {"work_dir", &hpc::HPCJobSpec::work_dir},
           {"output_path", &hpc::HPCJobSpec::output_path},
           {"error_path", &hpc::HPCJobSpec::error_path}}) {
    hpc::HPCJobSpec bad;
    // A valid script keeps the refusal tied to the field under test; in the script's own round the
    // next line replaces it.
    bad.script = "job.sh";
    bad.*set = "/etc/cron.d/x";
    Status st = ConfineJobPaths(bad, rules_, stage_);
    ASSERT_FALSE(st) << field;
    EXPECT_TRUE(st.error().message().starts_with(field + " \"/etc/cron.d/x\" is outside"))
        << st.error().message();
  }
}

}  // namespace
}  // namespace korvanth::worker::hpctools
