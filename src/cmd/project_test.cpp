/*
 * Compares the pipeline names gathered for a project, and the status text formatted for one
 * pipeline, with expected values. The names come from a temporary directory tree combined with an
 * optional project config; the status text comes from JSON records built in memory plus a flag for
 * the run lock. The two tests share no state.
 */
#include "cmd/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

using nlohmann::json;

TEST(CollectProjectPipelineNamesTest, ConfigAndRunDirectoriesOnceSorted) {
  testing::TempDir dir;
  // x and y must come back sorted whatever order the file system lists them in, and the dot
  // directory must be left out.
  for (const char* sub : {"pipeline/y", "pipeline/x", "pipeline/.hidden"}) {
    std::filesystem::create_directories(dir / sub);
  }
  std::ofstream(dir / "pipeline/file") << "not a directory";
  struct Case {
    const char* name;
    std::string project_dir;
    // nullopt and an empty pipeline_name both add no name; "x" as config name and as directory
    // still gives one x.
    std::optional<project::Config> config;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"config names one of the run dirs",
       dir.path(),
       project::Config{.pipeline_name = "x"},
       {"x", "y"}},
      {"config names another", dir.path(), project::Config{.pipeline_name = "a"}, {"a", "x", "y"}},
      {"no config", dir.path(), std::nullopt, {"x", "y"}},
      {"missing run dir", dir / "absent", project::Config{.pipeline_name = "z"}, {"z"}},
      {"nothing at all", dir / "absent", project::Config{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CollectProjectPipelineNames(c.project_dir, c.config), c.want) << c.name;
  }
}

TEST(FormatPipelineStatusTest, EachRecordGivesItsBlock) {
  const std::string head = "\n--- Pipeline: demo ---\n";
  // The start time is expected as 05:06:07: the half second is dropped and the clock time stays as
  // written, not moved to UTC by the +02:00.
  json paused = {{"id", "run-1"},
                 {"pipeline_name", "demo"},
                 {"status", "paused"},
                 {"current_stage", "align"},
                 {"completed_stages", {"qc", "trim"}},
                 {"started_at", "2026-03-04T05:06:07.5+02:00"},
                 {"pause_reason", "hook failed"}};
  // A start time in year 1 counts as none, so the expected text has no Started line.
  json completed = {
      {"id", "run-2"}, {"status", "completed"}, {"started_at", "0001-01-01T00:00:00Z"}};
  struct Case {
    const char* name;
    // Holds one of three outcomes: a load error, an empty optional for a pipeline not started, or
    // the record itself.
    Result<std::optional<json>> record;
    std::string want;
    // With false, a running record is shown as interrupted and gets the resume hint, while a
    // paused one stays paused.
    bool held = true;  // whether a process holds the run lock
  };
  const Case cases[] = {
      {"unreadable", Fail(Error("open x: permission denied")),
       head + "Status: failed to load status: open x: permission denied\n"},
      {"not started", std::optional<json>(),
       head + "Status: not started\n\nTo start: ruvazadozod project run --project p1 "
              "--pipeline demo\n"},
      {"paused", std::optional<json>(paused),
       head + "Status: paused\nRun ID: run-1\nStarted: 2026-03-04 05:06:07\n"
              "Current Stage: align\nCompleted Stages: qc -> trim\nReason: hook failed\n"
              "\nTo resume: ruvazadozod project run --project p1\n"},
      {"completed without a start time", std::optional<json>(completed),
       head + "Status: completed\nRun ID: run-2\n\nCompleted. Run again: ruvazadozod project "
              "run --project p1 --pipeline demo\n"},
      {"running", std::optional<json>(json{{"id", "r"}, {"status", "running"}}),
       head + "Status: running\nRun ID: r\n\nCurrently running.\n"},
      {"running without a lock holder",
       std::optional<json>(json{{"id", "r"}, {"status", "running"}}),
       head + "Status: interrupted\nRun ID: r\n\nTo resume: ruvazadozod project run --project p1\n",
       false},
      {"paused without a lock holder", std::optional<json>(json{{"id", "r"}, {"status", "paused"}}),
       head + "Status: paused\nRun ID: r\n\nTo resume: ruvazadozod project run --project p1\n",
       false},
      {"cancelled has no hint", std::optional<json>(json{{"id", "r"}, {"status", "cancelled"}}),
       head + "Status: cancelled\nRun ID: r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPipelineStatus("p1", "demo", c.record, c.held), c.want) << c.name;
  }
  // A numeric id must end up as a failure in the returned text, not as an escaping exception; only
  // the start of the message is pinned.
  std::string wrong =
      FormatPipelineStatus("p1", "demo", std::optional<json>(json{{"id", 5}}), true);
  EXPECT_TRUE(wrong.starts_with(head + "Status: failed to load status: parse pipeline status: "))
      << wrong;
}

}  // namespace
}  // namespace korvanth::cmd
