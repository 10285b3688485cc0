// The bytes of state.json and of the stage logs, and what a load makes of
// files written by hand or by older versions. Hooks, people and older
// versions read these files, so a saved record must keep its exact bytes, and
// a load must give what the nlohmann decode of the same text gives.
#include <fcntl.h>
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

HPCJobState AwkwardJob(const std::string& id, const std::string& awkward) {
  HPCJobState job;
  job.job_id = id;
  job.run_id = "r<1>";
  job.stage_name = awkward;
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
  job.submit_args = {"--wrap", "", awkward};
  job.submit_stdout = "4100000\n";
  job.submit_exit_code = -2;
  job.cancel_state = "requested";
  job.cancel_requested_at = Zoned(3, 0, 0);
  job.cancel_command_at = Zoned(4, 1, -(3 * 3600 + 30 * 60));
  job.cancel_attempt_ambiguous = true;
  job.last_cancel_args = {"scancel", id};
  job.last_query_at = Zoned(5, 120000000, 5 * 3600 + 45 * 60);
  job.last_query_stdout = awkward;
  job.last_query_step = "poll";
  QuerySnapshotEntry first;
  first.at = Zoned(5, 999999999, 0);
  first.step = "poll";
  first.command = "squeue -j " + id;
  first.args = {"-j", id};
  first.timeout_millis = 5000;
  first.stdout_text = "JOBID STATE\n" + id + " RUNNING\n";
  first.stderr_text = awkward;
  first.exit_code = 1;
  job.query_history = {first, QuerySnapshotEntry{}};
  return job;
}

// Every kind of field, set, empty and left out, with awkward text in values,
// map keys and list items.
void AwkwardRun(Run& run, const std::string& awkward = kAwkward) {
  run.id = "0b7c6a4e-3f1d-4c1e-9d7e-2f9a6b1c8e00";
  run.pipeline_name = awkward;
  run.status = "running";
  run.completed_stages = {"fetch", "", awkward};
  run.stage_outputs = {{"fetch", "ok"}, {awkward, awkward}, {"", "empty key"}};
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
      {"nested", {{"z", {1, 2.5, "<&>"}}, {"a", {{"deep", {{"er", awkward}}}}}}},
      {awkward, awkward},
  };
  run.work_dir = "/work/\xe6\x97\xa5";
  run.home_dir = "/home/u";
  run.started_at = Zoned(1, 123456789, 2 * 3600);
  run.completed_at = Time();
  run.pause_reason = awkward;
  run.pause_control_epoch = 3;
  run.runtime_context.worker_id = "w<1>";
  run.stage_sub_state = "wait_hpc";
  run.hpc_jobs["4100000"] = AwkwardJob("4100000", awkward);
  run.hpc_jobs[awkward] = AwkwardJob(awkward, awkward);
  run.hpc_jobs["bare"] = HPCJobState{};
  HPCSubmissionState submission;
  submission.token = "t<1>";
  submission.state = "submitted";
  submission.job_id = "4100000";
  submission.last_error = awkward;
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

// The kinds of the numbers in a decoded value, which its text does not show:
// every number read back into the parameters must be a double.
std::string NumberKinds(const nlohmann::json& value) {
  if (value.is_number_float()) return "f";
  if (value.is_number()) return "i";
  std::string out;
  if (value.is_structured()) {
    for (const auto& item : value) out += NumberKinds(item);
  }
  return out;
}

// What a load makes of `text`: the record written out with the kinds of its
// parameters, or the error.
std::string Outcome(const Result<std::unique_ptr<pipeline::Run>>& loaded) {
  if (!loaded) return "error: " + loaded.error().message();
  if (*loaded == nullptr) return "none";
  std::string kinds;
  for (const auto& [key, value] : (*loaded)->parameters) {
    kinds += key + "=" + NumberKinds(value) + " ";
  }
  return EncodeJSON((*loaded)->ToJSON()) + "\n" + kinds;
}

// The decode the loader had before: the whole text parsed by nlohmann, then
// the record read from the document.
Result<std::unique_ptr<pipeline::Run>> ReferenceLoad(std::string_view text) {
  Result<nlohmann::json> value = ParseJSON(text);
  if (!value) return Fail(Error::Wrap("parse state file", value.error()));
  auto run = std::make_unique<pipeline::Run>();
  if (auto decoded = DecodeRun(*value, *run); !decoded) {
    return Fail(Error::Wrap("parse state file", decoded.error()));
  }
  return run;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Files as hand edits, older versions and other writers leave them: other
// key cases, unknown members at every level, repeated keys, nulls, numbers
// in other forms, wrong types, escapes, invalid UTF-8 and deep nesting. The
// load must give exactly what the reference decode gives, record or error.
TEST(StateFileLoad, AgreesWithTheReferenceDecode) {
  const std::vector<std::string> texts = {
      Golden("awkward_state.json"),
      "{}",
      "  {}\n",
      "\xef\xbb\xbf{}",
      "",
      "{",
      "[]",
      "null",
      "\"run\"",
      R"({"id":"a"} {})",
      // Other cases of the keys match; unknown members are ignored.
      R"({"ID":"a","Pipeline_Name":"p","HPC_JOBS":{"1":{"JOB_ID":"1","Node_Count":3,)"
      R"("Query_History":[{"AT":"2026-01-01T00:00:00Z","Exit_Code":2}]}},)"
      R"("Runtime_Context":{"WORKER_ID":"w"}})",
      R"({"id":"a","extra":{"deep":[1,{"x":null}]},"runtime_context":{"region":"eu"},)"
      R"("hpc_jobs":{"1":{"job_id":"1","new_field":"x","query_history":[{"at":)"
      R"("2026-01-01T00:00:00Z","later":[1,2]}]}},"hpc_submissions":{"t":{"token":"t",)"
      R"("state":"submitting","planned_job":{"job_name":"n","future":true},"kept":1}}})",
      // Keys that fold to a member's name only under Unicode case folding.
      R"({"\u017ftatus":"odd","wor\u212a_dir":"/w"})",
      R"({"status":"a","\u017ftatus":"b"})",
      // Repeated keys, also differing only in case, at every level.
      R"({"id":"a","id":"b"})",
      R"({"id":"a","ID":"b"})",
      R"({"stage_outputs":{"a":"1","a":"2","A":"3"}})",
      R"({"hpc_jobs":{"1":{"job_id":"1"},"1":{"job_id":"2"}}})",
      R"({"hpc_jobs":{"1":{"job_id":"1","Job_Id":"2"}}})",
      R"({"parameters":{"p":{"k":1,"k":2}}})",
      // Nulls: a scalar keeps its value, a list or map empties, an item is empty.
      R"({"id":null,"completed_stages":null,"stage_outputs":null,"parameters":null,)"
      R"("started_at":null,"paused_at":null,"runtime_context":null,"hpc_jobs":null,)"
      R"("hpc_submissions":null,"pause_control_epoch":null})",
      R"({"completed_stages":[null,"a"],"stage_outputs":{"a":null},"hpc_jobs":{"1":null,)"
      R"("2":{"job_id":"2","submit_exit_code":null,"submit_args":null,"query_history":[null]}},)"
      R"("hpc_submissions":{"t":{"token":"t","planned_job":null}}})",
      // Numbers in other forms, in range and out of it.
      R"({"run_manifest_schema_version":2.0,"hpc_jobs":{"1":{"node_count":1e2,)"
      R"("submit_exit_code":-1.0}}})",
      R"({"hpc_jobs":{"1":{"submit_exit_code":3000000000}}})",
      R"({"pause_control_epoch":9223372036854775807})",
      R"({"pause_control_epoch":9223372036854775808})",
      R"({"pause_control_epoch":-9223372036854775808})",
      R"({"pause_control_epoch":1.5})",
      R"({"parameters":{"n":16,"f":0.5,"z":-0,"nz":-0.0,"big":18446744073709551615,)"
      R"("e":1e300,"t":1E-7,"nested":{"b":[1,{"x":2}],"a":"\u00fc"},"s":"t","b":true,)"
      R"("nil":null,"huge":123456789012345678901234567890}})",
      // Wrong types.
      R"({"status":1})",
      R"({"started_at":"yesterday"})",
      R"({"started_at":"2026-02-30T00:00:00Z"})",
      R"({"paused_at":5})",
      R"({"hpc_jobs":{"1":{"node_count":"x"}}})",
      R"({"hpc_jobs":{"1":{"cancel_attempt_ambiguous":"yes"}}})",
      R"({"hpc_jobs":{"1":{"query_history":{}}}})",
      R"({"hpc_jobs":{"1":{"query_history":[{"at":1}]}}})",
      R"({"hpc_jobs":[]})",
      R"({"hpc_jobs":{"1":[]}})",
      R"({"hpc_submissions":{"t":{"planned_job":[]}}})",
      R"({"parameters":[]})",
      R"({"completed_stages":"a"})",
      R"({"completed_stages":[1]})",
      R"({"stage_outputs":{"a":1}})",
      R"({"stage_outputs":[]})",
      R"({"runtime_context":"x"})",
      R"({"runtime_context":{"org_id":7}})",
      // Escapes, and bytes that are not UTF-8.
      R"({"id":"a\u0000b\ud83d\ude00\"\\\/\t","stage_outputs":{"\u003c":"\u2028"}})",
      R"({"id":"\ud800"})",
      "{\"id\":\"\xff\",\"pipeline_name\":\"\xc3(\"}",
      "{\"stage_outputs\":{\"\xff\":\"x\"}}",
      // Nesting deeper than the fast reader goes, and deeper than anyone may.
      R"({"extra":)" + Nested(2000) + R"(,"id":"deep"})",
      R"({"extra":)" + Nested(10001) + "}",
  };
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  ASSERT_TRUE(manager.EnsureStateDir().has_value());
  for (const std::string& text : texts) {
    ASSERT_TRUE(WriteAll(UniqueFd(::creat(manager.StateFile().c_str(), 0644)).get(), text, "x"));
    EXPECT_EQ(Outcome(manager.Load()), Outcome(ReferenceLoad(text))) << text.substr(0, 300);
  }
}

// A record saved and loaded again is the same record, down to the bytes of
// its next save, and a record loaded from the older encoder's file saves as
// the reference decode of that file does.
TEST(StateFileLoad, SavedRecordsComeBackWhole) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  pipeline::Run run;
  // Text the encoder writes as it is or escapes, but has no reason to
  // change: valid UTF-8; numbers that read back as the same doubles.
  AwkwardRun(run, "a\x01\x1f\t\n\"\\/<b>&amp; \xc3\xbc \xf0\x9f\x98\x80 \xe2\x80\xa8\x7f"s +
                      std::string(1, '\0'));
  for (const char* inexact : {"largest", "smallest", "not_a_number", "negative_zero"}) {
    run.parameters.erase(inexact);
  }
  ASSERT_TRUE(manager.Save(&run).has_value());
  const std::string first = *ReadFile(manager.StateFile());
  auto loaded = manager.Load();
  ASSERT_TRUE(loaded.has_value() && *loaded != nullptr);
  EXPECT_EQ((*loaded)->started_at, run.started_at);
  EXPECT_EQ((*loaded)->started_at.OffsetSeconds(), 2 * 3600);
  EXPECT_EQ((*loaded)->hpc_jobs.at("4100000").cancel_command_at.OffsetSeconds(),
            -(3 * 3600 + 30 * 60));
  EXPECT_EQ((*loaded)->hpc_jobs.at("4100000").submit_exit_code, -2);
  EXPECT_FALSE((*loaded)->hpc_jobs.at("bare").submit_exit_code.has_value());
  EXPECT_EQ((*loaded)->hpc_jobs.at("4100000").query_history.size(), 2u);
  ASSERT_TRUE(manager.Save(loaded->get()).has_value());
  EXPECT_EQ(*ReadFile(manager.StateFile()), first);

  const std::string golden = Golden("awkward_state.json");
  auto reference = ReferenceLoad(golden);
  ASSERT_TRUE(reference.has_value());
  ASSERT_TRUE(WriteAll(UniqueFd(::creat(manager.StateFile().c_str(), 0644)).get(), golden, "x"));
  auto old = manager.Load();
  ASSERT_TRUE(old.has_value() && *old != nullptr);
  EXPECT_EQ((*old)->ToJSONText({.indent = 2}), EncodeJSON((*reference)->ToJSON(), {.indent = 2}));
}

}  // namespace
}  // namespace korvanth::pipeline
