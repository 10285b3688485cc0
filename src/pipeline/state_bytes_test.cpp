// The bytes of state.json and of the stage logs, and what a load makes of
// files written by hand or by older versions. Hooks, people and older
// versions read these files, so a saved record must keep its exact bytes, and
// a load must give what the nlohmann decode of the same text gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/run.h"
#include "pipeline/state.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"

namespace korvanth::pipeline {
namespace {

using korvanth::testing::TempDir;
using namespace std::string_literals;

// Control bytes, quotes, backslashes, HTML, non-ASCII text, the two line
// separators JavaScript cannot hold, DEL, a NUL and invalid UTF-8.
const std::string kAwkward =
    "a\x01\x1f\t\n\r\b\f\a\v\"\\/<b>&amp;</b> \xc3\xbc \xe6\x97\xa5 \xf0\x9f\x98\x80"
    " \xe2\x80\xa8\xe2\x80\xa9\x7f"s +
    std::string(1, '\0') + "\xff\xc3(\xed\xa0\x80z";

Time Zoned(int hour, int nanos, int offset_seconds) {
  return Time::FromCivilUTC(2026, 12, 16, hour, 4, 5, nanos).In(offset_seconds);
}

HPCJobState AwkwardJob(const std::string& id) {
  HPCJobState job;
  job.job_id = id;
  job.run_id = "r<1>";
  job.stage_name = kAwkward;
  job.scheduler_type = "slurm";
  job.job_name = "align & \"sort\"";
  job.native_status = "RUNNING";
  job.normalized_status = "running";
  job.submitted_at = "2026-12-16T03:00:00.123456789Z";
  job.stdout_path = "/w/\xc3\xa9t\xc3\xa9/out";
  job.requested_memory = "4G";
  job.node_count = 2;
  job.gpu_count = -1;
  job.walltime_minutes = std::numeric_limits<int64_t>::max();
  job.array_spec = "1-10%2";
  job.array_expected_count = 10;
  job.array_failed_count = std::numeric_limits<int64_t>::min();
  job.submitted_command = "sbatch --wrap='echo <x> && exit 1'";
  job.submit_timeout_millis = 30000;
  job.submit_args = {"--wrap", "", kAwkward};
  job.submit_stdout = "4100000\n";
  job.submit_exit_code = -2;
  job.cancel_state = "requested";
  job.cancel_requested_at = Zoned(3, 0, 0);
  job.cancel_command_at = Zoned(4, 1, -(3 * 3600 + 30 * 60));
  job.cancel_attempt_ambiguous = true;
  job.last_cancel_args = {"scancel", id};
  job.last_query_at = Zoned(5, 120000000, 5 * 3600 + 45 * 60);
  job.last_query_stdout = kAwkward;
  job.last_query_step = "poll";
  QuerySnapshotEntry first;
  first.at = Zoned(5, 999999999, 0);
  first.step = "poll";
  first.command = "squeue -j " + id;
  first.args = {"-j", id};
  first.timeout_millis = 5000;
  first.stdout_text = "JOBID STATE\n" + id + " RUNNING\n";
  first.stderr_text = kAwkward;
  first.exit_code = 1;
  job.query_history = {first, QuerySnapshotEntry{}};
  return job;
}

// Every kind of field, set, empty and left out, with awkward text in values,
// map keys and list items.
void AwkwardRun(Run& run) {
  run.id = "0b7c6a4e-3f1d-4c1e-9d7e-2f9a6b1c8e00";
  run.pipeline_name = kAwkward;
  run.status = "running";
  run.completed_stages = {"fetch", "", kAwkward};
  run.stage_outputs = {{"fetch", "ok"}, {kAwkward, kAwkward}, {"", "empty key"}};
  run.stage_workdirs = {{"qc", ""}};
  run.stage_manifests = {{"a<b>", "/m/a&b.json"}};
  run.run_manifest_schema_version = -7;
  run.parameters = {
      {"threads", 8},
      {"ratio", 0.1},
      {"tiny", 1e-7},
      {"huge", 1e21},
      {"wide", 12345678901234567000.0},
      {"negative_zero", -0.0},
      {"not_a_number", std::nan("")},
      {"largest", std::numeric_limits<uint64_t>::max()},
      {"smallest", std::numeric_limits<int64_t>::min()},
      {"none", nullptr},
      {"flag", false},
      {"empty_list", nlohmann::json::array()},
      {"empty_object", nlohmann::json::object()},
      {"nested", {{"z", {1, 2.5, "<&>"}}, {"a", {{"deep", {{"er", kAwkward}}}}}}},
      {kAwkward, kAwkward},
  };
  run.work_dir = "/work/\xe6\x97\xa5";
  run.home_dir = "/home/u";
  run.started_at = Zoned(1, 123456789, 2 * 3600);
  run.completed_at = Time();
  run.pause_reason = kAwkward;
  run.pause_control_epoch = 3;
  run.runtime_context.worker_id = "w<1>";
  run.stage_sub_state = "wait_hpc";
  run.hpc_jobs["4100000"] = AwkwardJob("4100000");
  run.hpc_jobs[kAwkward] = AwkwardJob(kAwkward);
  run.hpc_jobs["bare"] = HPCJobState{};
  HPCSubmissionState submission;
  submission.token = "t<1>";
  submission.state = "submitted";
  submission.job_id = "4100000";
  submission.last_error = kAwkward;
  submission.planned_job.job_name = "align";
  submission.planned_job.submit_args = {"--parsable"};
  run.hpc_submissions["t<1>"] = submission;
  run.hpc_submissions[""] = HPCSubmissionState{};
}

// The files as the encoder that built an nlohmann document and printed it
// wrote them.
std::string Golden(std::string_view name) {
  auto bytes = ReadFile(std::string(KV_TEST_DATA_DIR "/") + std::string(name));
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

TEST(StateFileBytes, AwkwardRecordKeepsItsBytes) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  pipeline::Run run;
  AwkwardRun(run);
  ASSERT_TRUE(manager.Save(&run).has_value());
  auto bytes = ReadFile(manager.StateFile());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Golden("awkward_state.json"));

  // An empty record writes the members that are never left out.
  pipeline::Run empty;
  ASSERT_TRUE(manager.Save(&empty).has_value());
  EXPECT_EQ(*ReadFile(manager.StateFile()), R"({
  "id": "",
  "pipeline_name": "",
  "status": "",
  "work_dir": "",
  "started_at": "0001-01-01T00:00:00Z",
  "runtime_context": {}
})");
}

TEST(StateFileBytes, StageLogKeepsItsBytes) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  StageLog log{.stage_name = "qc <1> & \xc3\xbc",
               .started_at = Zoned(1, 5, 3600),
               .completed_at = Time(),
               .status = "failed",
               .output = kAwkward,
               .error = ""};
  ASSERT_TRUE(manager.SaveStageLog(log).has_value());
  auto bytes = ReadFile(dir / "state/stages" + "/" + log.stage_name + ".json");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Golden("awkward_stage_log.json"));
}

}  // namespace
}  // namespace korvanth::pipeline
