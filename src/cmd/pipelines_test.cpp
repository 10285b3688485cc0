/*
 * Tests the pipeline scaffold and the create command against real temporary directories. The main
 * test writes a scaffold, extends it by hand, loads it through the registry and compares the
 * printed list and details, so it ties the template texts to what the loader accepts. The others
 * check which step an error names, where a new pipeline is placed and that an existing one is
 * refused.
 */
#include "cmd/pipelines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

// Setting the paths keeps PipelineSearchDirs from falling back to the workspace directory, so the
// tests stay inside their temporary one.
config::Config ConfigWithPaths(std::vector<std::string> paths) {
  config::Config cfg;
  cfg.pipelines.paths = std::move(paths);
  return cfg;
}

// The mask drops the file type bits that st_mode also carries, leaving the permissions to compare
// with values like 0755.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The scaffold loads back as a pipeline, and its details read as the user
// is told; a second stage with a script and a parameter declared as null
// show the remaining lines.
TEST(PipelineTemplateTest, ScaffoldLoadsAndShows) {
  testing::TempDir dir;
  const std::string root = dir / "pipelines/demo";
  ASSERT_TRUE(CreatePipelineTemplate(root, "demo"));
  // The umask can be read only by setting it, so it is cleared for a moment and put back at once.
  // The expected modes are then reduced by it: with 022, 0755 stays 0755.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  for (const auto& [rel, mode] :
       std::vector<std::pair<std::string, mode_t>>{{"", 0755},
                                                   {"/PIPELINE.md", 0644},
                                                   {"/stages/100-example", 0755},
                                                   {"/stages/100-example/STAGE.md", 0644},
                                                   {"/stages/100-example/pre_exec.sh", 0755},
                                                   {"/stages/100-example/post_exec.sh", 0755}}) {
    EXPECT_EQ(Mode(root + rel), mode & ~umask_now) << rel;
  }
  std::filesystem::create_directories(root + "/stages/200-more");
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // registry reads the file.
  std::ofstream(root + "/stages/200-more/STAGE.md") << "---\nname: More\n---\nDo more.\n";
  std::ofstream(root + "/stages/200-more/tidy.sh") << "true\n";
  std::string md;
  {
    std::ifstream in(root + "/PIPELINE.md");
    md.assign(std::istreambuf_iterator<char>(in), {});
  }
  // 12 is the length of "parameters:\n" with its line break. The new entry has no type or
  // description, which exercises the null branch of ParamLine.
  md.replace(md.find("parameters:\n"), 12, "parameters:\n  extra: null\n");
  std::ofstream(root + "/PIPELINE.md", std::ios::trunc) << md;

  auto registry = GetRegistry(ConfigWithPaths({dir / "pipelines"}));
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(FormatPipelineList((*registry)->List()),
            "Name  Version  Description\n"
            "----  -------  -----------\n"
            "demo  1.0.0    Description of this pipeline\n");
  auto full = (*registry)->LoadFull("demo");
  ASSERT_TRUE(full && *full);
  std::string shown = FormatPipelineDetails(**full);
  const std::string head =
      "Name: demo\nVersion: 1.0.0\nDescription: Description of this pipeline\nTags: example\n"
      "\nParameters:\n"
      "  - extra [string]: \n"
      "  - input_dir [string] (required): Input directory containing raw data\n"
      "  - output_dir [string] (required): Output directory for results\n"
      "  - threads [integer]: Number of threads to use (default: 4)\n"
      "\nStages (2):\n"
      "  1. Example Stage (100-example)\n"
      "     An example stage demonstrating the structure\n"
      "  2. More (200-more)\n"
      "     Scripts: tidy.sh\n"
      "\n--- SOP ---\n# Pipeline: demo\n";
  EXPECT_TRUE(shown.starts_with(head)) << shown;
  EXPECT_TRUE(shown.ends_with("\n\nAdd any further notes or warnings here.\n")) << shown;
}

TEST(PipelineTemplateTest, FailuresNameTheStep) {
  // A plain file stands where a parent directory is needed, so the very first step fails.
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto st = CreatePipelineTemplate(dir / "file/demo", "demo");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create pipeline directory: mkdir "))
      << st.error().message();
  // Here the earlier steps succeed, since existing directories are accepted, and the file named
  // 100-example blocks only the later one.
  std::filesystem::create_directories(dir / "p/stages");
  std::ofstream(dir / "p/stages/100-example") << "x";
  st = CreatePipelineTemplate(dir / "p", "p");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create example stage directory: "))
      << st.error().message();
}

TEST(PipelinesCreateTest, TargetAndExistingTarget) {
  testing::TempDir dir;
  // Two paths show that the first is chosen, and the custom path in the second call shows that it
  // overrides both.
  config::Config cfg = ConfigWithPaths({dir / "first", dir / "second"});
  std::ostringstream out, err;
  EXPECT_EQ(RunPipelinesCreate(cfg, "demo", "", out, err), 0) << err.str();
  EXPECT_TRUE(std::filesystem::exists(dir / "first/demo/PIPELINE.md"));
  EXPECT_EQ(RunPipelinesCreate(cfg, "demo", dir / "custom", out, err), 0) << err.str();
  EXPECT_TRUE(std::filesystem::exists(dir / "custom/demo/stages/100-example/STAGE.md"));
  // A separate stream, so that the comparison sees the text of the refused call alone.
  std::ostringstream again;
  EXPECT_EQ(RunPipelinesCreate(cfg, "demo", dir / "custom", out, again), 1);
  EXPECT_EQ(again.str(),
            "Error: pipeline 'demo' already exists at " + (dir / "custom/demo") + "\n");
}

}  // namespace
}  // namespace korvanth::cmd
