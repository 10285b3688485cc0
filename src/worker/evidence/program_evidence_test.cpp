#include "worker/evidence/program_evidence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvanth::worker::evidence {
namespace {

constexpr int64_t kStartMs = 1767225600000;  // 2026-01-01T00:00:00Z

setup::ToolTraceEvent Event(std::string kind, std::string id, std::string tool,
                            nlohmann::json arguments, int64_t at_ms) {
  setup::ToolTraceEvent e;
  e.kind = std::move(kind);
  e.invocation_id = std::move(id);
  e.name = std::move(tool);
  e.arguments = std::move(arguments);
  e.occurred_at = Time::FromUnixMilli(at_ms);
  return e;
}

TaskDispatch Dispatch() {
  TaskDispatch d;
  d.task_id = "task-1";
  d.pipeline_stages = std::vector<DispatchStage>{
      {.id = "qc", .expected_actions_json = R"({"allowed":["submit_hpc_job"]})"},
      {.id = "broken", .expected_actions_json = "{not json"},
  };
  d.run = DispatchRun{
      .run_id = "run-9",
      .application_run_id = "app-7",
      .stage_run_ids = {{"qc", "sr-qc"}, {"", "sr-none"}},
      .stage_attempt_ids = {{"qc", "sa-qc"}},
      .execution_attempt_ids = {{"qc", "ea-qc"}},
  };
  d.execution_plan_revision_id = "rev-id";
  d.execution_plan_revision = 4;
  d.execution_plan_digest = "sha256:abc";
  return d;
}

// A start and an end of a script run through bash pin every field of both
// records.
TEST(ProgramEvidenceTrackerTest, BashRunningAScriptGivesFullRecords) {
  TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  run.current_stage = " qc ";
  ProgramEvidenceTracker tracker;
  nlohmann::json args = {{"command", "python3 scripts/./a.py --token=s3cr3t <in"}, {"timeout", 30}};

  auto start = Event("start", "inv-1", "bash", args, kStartMs);
  start.attempt = 2;
  start.retry_of_invocation_id = "inv-0";
  auto started = tracker.Build(&dispatch, &run, "QC stage", start);
  ASSERT_TRUE(started.has_value());

  AuditRecord want;
  want.task_id = "task-1";
  want.run_id = "run-9";
  want.stage_name = "QC stage";
  want.tool_name = "bash";
  want.timestamp_ms = kStartMs;
  want.source_invocation_id = "inv-1";
  want.invocation_status = "STARTED";
  want.program_type = "SCRIPT";
  want.program_path = "workdir://scripts/a.py";
  want.arguments_json =
      R"({"command":"python3 scripts/./a.py --token=***REDACTED*** \u003cin","timeout":30})";
  want.working_directory = "workdir://app-7/stages/qc/";
  want.observed_at_ms = kStartMs;
  want.started_at_ms = kStartMs;
  want.attempt = 2;
  want.retry_of_invocation_id = "inv-0";
  want.required = true;
  want.required_source = "EXECUTION_PLAN_DEFAULT";
  want.stage_run_id = "sr-qc";
  want.stage_attempt_id = "sa-qc";
  want.execution_attempt_id = "ea-qc";
  want.execution_plan_revision_id = "rev-id";
  want.execution_plan_revision = 4;
  want.execution_plan_digest = "sha256:abc";
  EXPECT_EQ(*started, want);
  EXPECT_EQ(run.StageProducerInvocationID("qc"), "");

  auto end = Event("end", "inv-1", "bash", args, kStartMs + 1500);
  end.attempt = 2;
  end.retry_of_invocation_id = "inv-0";
  end.exit_code = 0;
  auto ended = tracker.Build(&dispatch, &run, "QC stage", end);
  ASSERT_TRUE(ended.has_value());
  want.invocation_status = "COMPLETED";
  want.timestamp_ms = want.observed_at_ms = want.finished_at_ms = kStartMs + 1500;
  want.exit_code = 0;
  EXPECT_EQ(*ended, want);
  EXPECT_EQ(run.StageProducerInvocationID("qc"), "inv-1");
}

TEST(ProgramEvidenceTrackerTest, EventsGiveStatusTimesAndProducer) {
  struct Case {
    std::string name;
    std::string kind;
    std::string tool;
    bool cancelled = false;
    bool preceded_by_start = false;
    std::string want_status;
    int64_t want_started;
    int64_t want_finished;
    std::string want_producer;
  };
  const int64_t t0 = kStartMs, t1 = kStartMs + 250;
  for (const auto& c : std::vector<Case>{
           {"end after start", "end", "fs_write", false, true, "COMPLETED", t0, t1, "inv"},
           {"end without start", "end", "Bash", false, false, "COMPLETED", t1, t1, "inv"},
           {"sh produces outputs", "end", "sh", false, true, "COMPLETED", t0, t1, "inv"},
           {"reading tool is no producer", "end", "fs_read", false, true, "COMPLETED", t0, t1, ""},
           {"failure", "error", "bash", false, true, "FAILED", t0, t1, ""},
           {"cancelled", "error", "bash", true, true, "CANCELLED", t0, t1, ""},
           {"unknown kind counts as started", "progress", "bash", false, true, "STARTED", t0, 0,
            ""},
       }) {
    TaskDispatch dispatch = Dispatch();
    pipeline::Run run;
    run.current_stage = "qc";
    ProgramEvidenceTracker tracker;
    if (c.preceded_by_start) {
      ASSERT_TRUE(tracker.Build(&dispatch, &run, "qc", Event("start", "inv", c.tool, {}, t0)));
    }
    auto event = Event(c.kind, "inv", c.tool, {}, t1);
    event.cancelled = c.cancelled;
    auto record = tracker.Build(&dispatch, &run, "qc", event);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->invocation_status, c.want_status) << c.name;
    EXPECT_EQ(record->started_at_ms, c.want_started) << c.name;
    EXPECT_EQ(record->finished_at_ms, c.want_finished) << c.name;
    EXPECT_EQ(run.StageProducerInvocationID("qc"), c.want_producer) << c.name;
  }
}

// The entry of an invocation goes with its first event after the start: a
// later event of the same id starts afresh, and a repeated start replaces the
// stored time.
TEST(ProgramEvidenceTrackerTest, StartTimesLiveUntilTheNextOtherEvent) {
  TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  ProgramEvidenceTracker tracker;
  auto at = [&](std::string kind, int64_t ms) {
    return tracker.Build(&dispatch, &run, "", Event(std::move(kind), "x", "bash", {}, ms))
        ->started_at_ms;
  };
  EXPECT_EQ(at("start", 100), 100);
  EXPECT_EQ(at("start", 200), 200);
  EXPECT_EQ(at("end", 300), 200);
  EXPECT_EQ(at("error", 400), 400);
  EXPECT_EQ(at("start", 500), 500);
  EXPECT_EQ(at("error", 600), 500);
}

TEST(ProgramEvidenceTrackerTest, RequirementAndPathPerTool) {
  struct Case {
    std::string name;
    std::string stage;
    std::string tool;
    nlohmann::json arguments;
    std::optional<bool> event_required;
    std::string event_source;
    std::string want_type;
    std::string want_path;
    std::optional<bool> want_required;
    std::string want_source;
    std::string want_arguments_json;
  };
  for (
      const auto& c : std::vector<Case>{
          {"reading a relative path",
           "qc",
           "fs_read",
           {{"path", "data/../in.csv"}},
           {},
           "",
           "EXECUTABLE",
           "workdir://in.csv",
           false,
           "HOUSEKEEPING_DEFAULT",
           R"({"path":"data/../in.csv"})"},
          {"absolute program in a command",
           "qc",
           "bash",
           {{"command", "/usr/bin/env FOO=1 x"}},
           {},
           "",
           "SCRIPT",
           "program://env",
           true,
           "EXECUTION_PLAN_DEFAULT",
           ""},
          {"no path argument",
           "qc",
           "poll_wait",
           {{"seconds", 5}},
           {},
           "",
           "EXECUTABLE",
           "program://poll_wait",
           {},
           "",
           R"({"seconds":5})"},
          {"no arguments at all",
           "qc",
           "pwd",
           nullptr,
           {},
           "",
           "EXECUTABLE",
           "program://pwd",
           false,
           "HOUSEKEEPING_DEFAULT",
           "{}"},
          {"batch submission allowed by the stage",
           "qc",
           "submit_hpc_job",
           {{"script", "~/job.sh"}},
           {},
           "",
           "HPC_SUBMISSION",
           "program://job.sh",
           false,
           "STAGE_DEFINITION",
           ""},
          {"batch submission in a stage without contract",
           "other",
           "submit_hpc_job",
           {},
           {},
           "",
           "HPC_SUBMISSION",
           "program://submit_hpc_job",
           true,
           "EXECUTION_PLAN_DEFAULT",
           ""},
          {"broken expected actions decide nothing",
           "broken",
           "bash",
           {{"cmd", "ls"}},
           {},
           "",
           "SCRIPT",
           "workdir://ls",
           {},
           "",
           ""},
          {"the event's own requirement wins",
           "qc",
           "bash",
           {},
           false,
           "",
           "SCRIPT",
           "program://bash",
           false,
           "",
           ""},
          {"the event's source is copied",
           "qc",
           "ls",
           {},
           true,
           "EXECUTION_PLAN",
           "EXECUTABLE",
           "program://ls",
           true,
           "EXECUTION_PLAN",
           ""},
          {"path leaving the work directory",
           "qc",
           "fs_write",
           {{"path", "../../x/out.txt"}},
           {},
           "",
           "EXECUTABLE",
           "program://out.txt",
           true,
           "EXECUTION_PLAN_DEFAULT",
           ""},
          {"sensitive argument redacted before the path is taken",
           "qc",
           "download",
           {{"url", "https://u:p@h/f"}, {"file", "out/f.bin"}, {"api_key", "k"}},
           {},
           "",
           "EXTERNAL_API",
           "workdir://out/f.bin",
           {},
           "",
           R"({"api_key":"***REDACTED***","file":"out/f.bin","url":"https://***REDACTED***@h/f"})"},
      }) {
    TaskDispatch dispatch = Dispatch();
    pipeline::Run run;
    run.current_stage = c.stage;
    ProgramEvidenceTracker tracker;
    auto event = Event("start", "inv", c.tool, c.arguments, kStartMs);
    event.required = c.event_required;
    event.required_source = c.event_source;
    auto record = tracker.Build(&dispatch, &run, c.stage, event);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->program_type, c.want_type) << c.name;
    EXPECT_EQ(record->program_path, c.want_path) << c.name;
    EXPECT_EQ(record->required, c.want_required) << c.name;
    EXPECT_EQ(record->required_source, c.want_source) << c.name;
    if (!c.want_arguments_json.empty()) {
      EXPECT_EQ(record->arguments_json, c.want_arguments_json) << c.name;
    }
  }
}

TEST(ProgramEvidenceTrackerTest, EmptyStageUsesBaseDirectoryAndEmptyKey) {
  TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  run.current_stage = "  ";
  ProgramEvidenceTracker tracker;
  auto record = tracker.Build(&dispatch, &run, "", Event("end", "i", "bash", {}, kStartMs));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_directory, "workdir://app-7/");
  EXPECT_EQ(record->stage_run_id, "sr-none");
  EXPECT_EQ(record->stage_attempt_id, "");
  EXPECT_TRUE(run.stage_producer_invocation_ids.empty());
}

TEST(ProgramEvidenceTrackerTest, LegacyProtocolGivesMinimalRecords) {
  TaskDispatch dispatch = Dispatch();
  dispatch.evidence_protocol_version = " LEGACY ";
  pipeline::Run run;
  run.current_stage = "qc";
  ProgramEvidenceTracker tracker;
  EXPECT_FALSE(tracker.Build(&dispatch, &run, "qc", Event("start", "i", "bash", {}, kStartMs)));
  auto record = tracker.Build(&dispatch, &run, "qc",
                              Event("error", "i", "bash", {{"command", "x"}}, kStartMs + 5));
  ASSERT_TRUE(record.has_value());
  AuditRecord want;
  want.task_id = "task-1";
  want.run_id = "run-9";
  want.stage_name = "qc";
  want.tool_name = "bash";
  want.timestamp_ms = kStartMs + 5;
  want.is_error = true;
  EXPECT_EQ(*record, want);
  auto ended = tracker.Build(&dispatch, &run, "qc", Event("end", "j", "bash", {}, kStartMs));
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->is_error);
  EXPECT_TRUE(run.stage_producer_invocation_ids.empty());
}

TEST(ProgramEvidenceTrackerTest, NoRecordWithoutDispatchOrRun) {
  TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  ProgramEvidenceTracker tracker;
  auto event = Event("end", "i", "bash", {}, kStartMs);
  EXPECT_FALSE(tracker.Build(nullptr, &run, "qc", event));
  EXPECT_FALSE(tracker.Build(&dispatch, nullptr, "qc", event));

  TaskDispatch bare;  // no run, no pipeline
  auto record = tracker.Build(&bare, &run, "qc", event);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->run_id, "");
  EXPECT_EQ(record->working_directory, "workdir:///");
  EXPECT_EQ(record->required_source, "EXECUTION_PLAN_DEFAULT");
}

// The tool calls of one turn build their records at once while the run moves
// from stage to stage; run under ThreadSanitizer this shows that the current
// stage is read under the run's lock.
TEST(ProgramEvidenceTrackerTest, ConcurrentBuildsWhileTheStageMoves) {
  TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  run.current_stage = "qc";
  ProgramEvidenceTracker tracker;
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  {
    std::jthread mover([&] {
      for (int i = 0; !stop.load(); ++i) run.SetCurrentStage(i % 2 == 0 ? "qc" : "other");
    });
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string id = "inv-" + std::to_string(t) + "-" + std::to_string(i);
          int64_t begin = kStartMs + i;
          auto s = tracker.Build(&dispatch, &run, "s",
                                 Event("start", id, "bash", {{"command", "python3 a.py"}}, begin));
          auto e = tracker.Build(&dispatch, &run, "s", Event("end", id, "bash", {}, begin + 7));
          if (!s || !e || e->started_at_ms != begin || e->finished_at_ms != begin + 7 ||
              s->program_path != "workdir://a.py") {
            mismatches.fetch_add(1);
          }
        }
      });
    }
    callers.clear();  // joins
    stop.store(true);
  }
  EXPECT_EQ(mismatches.load(), 0);
  std::string producer =
      run.StageProducerInvocationID("qc") + run.StageProducerInvocationID("other");
  EXPECT_NE(producer, "");
  // Every entry went with its end event: a fresh end starts at its own time.
  auto late =
      tracker.Build(&dispatch, &run, "s", Event("end", "inv-0-0", "bash", {}, kStartMs + 9));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->started_at_ms, kStartMs + 9);
}

TEST(ProgramEvidenceClassesTest, Table) {
  struct Case {
    std::string tool;
    bool outputs, execution, housekeeping;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {"bash", true, false, false, "SCRIPT"},
           {" SH ", true, false, false, "EXECUTABLE"},
           {"shell", true, false, false, "EXECUTABLE"},
           {"python3", true, false, false, "SCRIPT"},
           {"pipeline_run_script", true, false, false, "SCRIPT"},
           {"fs_write", true, false, false, "EXECUTABLE"},
           {"write_file", true, false, false, "EXECUTABLE"},
           {"submit_hpc_job", false, true, false, "HPC_SUBMISSION"},
           {"slurm_status", false, false, false, "HPC_SUBMISSION"},
           {"pbs_query", false, false, false, "HPC_SUBMISSION"},
           {"FS_READ", false, false, true, "EXECUTABLE"},
           {"find", false, false, true, "EXECUTABLE"},
           {"download", false, false, false, "EXTERNAL_API"},
           {"mcp_call", false, false, false, "EXTERNAL_API"},
           {"http_get", false, false, false, "EXTERNAL_API"},
           {"python_api", false, false, false, "SCRIPT"},
           {"", false, false, false, "EXECUTABLE"},
       }) {
    EXPECT_EQ(ProgramEvidenceCanProduceOutputs(c.tool), c.outputs) << c.tool;
    EXPECT_EQ(ProgramEvidenceIsExecutionTool(c.tool), c.execution) << c.tool;
    EXPECT_EQ(ProgramEvidenceIsHousekeepingTool(c.tool), c.housekeeping) << c.tool;
    EXPECT_EQ(ProgramEvidenceType(c.tool), c.type) << c.tool;
  }
}

TEST(ProgramEvidencePathTest, Table) {
  struct Case {
    std::string tool;
    nlohmann::json arguments;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"bash", {{"command", "python3 scripts/a.py --n 3"}}, "workdir://scripts/a.py"},
           {"bash", {{"command", "  bash\t./run.sh"}}, "workdir://run.sh"},
           {"bash", {{"command", "Python3 a.py"}}, "workdir://Python3"},
           {"bash", {{"command", "python3"}}, "workdir://python3"},
           {"bash", {{"command", "/opt/bin/tool -x"}}, "program://tool"},
           {"bash", {{"command", "cd .. && ls"}}, "workdir://cd"},
           {"t", {{"path", "  "}, {"script", 3}, {"file", "f.txt"}}, "workdir://f.txt"},
           {"t", {{"cmd", "x"}, {"path", "p"}}, "workdir://p"},
           {"t", {{"command", "workdir://keep/../me"}}, "workdir://keep/../me"},
           {"t", {{"path", "."}}, "program://."},
           {" tool ", nlohmann::json::object(), "program://tool"},
           {"tool", nlohmann::json::array({"path"}), "program://tool"},
       }) {
    EXPECT_EQ(ProgramEvidencePath(c.tool, c.arguments), c.want) << c.arguments.dump();
  }
}

TEST(ProgramEvidenceRequiredTest, Table) {
  TaskDispatch dispatch = Dispatch();
  dispatch.pipeline_stages->push_back(
      {.id = "qc", .expected_actions_json = R"({"required":["ls"]})"});  // a later duplicate
  dispatch.pipeline_stages->push_back(
      {.id = "strict",
       .expected_actions_json = R"({"required":["fs_read"],"bash":{"required":false}})"});
  struct Case {
    const TaskDispatch* dispatch;
    std::string stage;
    std::string tool;
    EvidenceRequirement want;
  };
  for (const auto& c : std::vector<Case>{
           {&dispatch, "qc", "", {}},
           {&dispatch, "qc", "SUBMIT_HPC_JOB", {false, "STAGE_DEFINITION"}},
           {&dispatch, "qc", "ls", {false, "HOUSEKEEPING_DEFAULT"}},  // first stage of the id
           {&dispatch, "strict", "fs_read", {true, "STAGE_DEFINITION"}},
           {&dispatch, "strict", "bash", {false, "STAGE_DEFINITION"}},
           {&dispatch, "strict", "python", {true, "EXECUTION_PLAN_DEFAULT"}},
           {&dispatch, " strict", "fs_read", {false, "HOUSEKEEPING_DEFAULT"}},  // exact id only
           {&dispatch, "broken", "bash", {}},
           {&dispatch, "", "bash", {true, "EXECUTION_PLAN_DEFAULT"}},
           {&dispatch, "qc", "poll_wait", {}},
           {nullptr, "qc", "fs_write", {true, "EXECUTION_PLAN_DEFAULT"}},
       }) {
    EXPECT_EQ(ProgramEvidenceRequired(c.dispatch, c.stage, c.tool), c.want)
        << c.stage << " " << c.tool;
  }
}

}  // namespace
}  // namespace korvanth::worker::evidence
