/*
 * Checks the evidence builder against records, paths and requirements written out by hand. Event
 * and Dispatch make the inputs, and TraitsOf picks the traits from the tool's name, so the
 * expected type, requirement and producer of a case follow from that name. The tracker's tables
 * make a new tracker and run for each row, so no start time or producer passes from one row to the
 * next. The tests of start times and of threads share one tracker on purpose, since what it
 * remembers between calls is what they check.
 */
#include "worker/evidence/program_evidence.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/platform/audit_json.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::evidence {
namespace {

namespace v1 = ::worker::v1;
namespace ct = core::tools;

constexpr int64_t kStartMs = 1767225600000;  // 2026-01-01T00:00:00Z

// What the tools these cases call say of themselves; any other name is a tool
// that claims nothing.
ct::ToolTraits TraitsOf(const std::string& tool) {
  using ct::Effect, ct::Evidence, ct::Program, ct::Progress;
  // Output-producing evidence has two effects here: the default requirement is true, and an end
  // event names the call as the stage's producer.
  const ct::ToolTraits producer(Effect::kMutating, Evidence::kProducesOutputs, Program::kExecutable,
                                Progress::kArguments);
  // Differs from producer, as far as the records go, in the program kind alone: SCRIPT in place of
  // EXECUTABLE.
  const ct::ToolTraits script(Effect::kMutating, Evidence::kProducesOutputs, Program::kScript,
                              Progress::kCommand);
  // Housekeeping evidence makes the default requirement an explicit false, which is not the same
  // as having none.
  const ct::ToolTraits reader(Effect::kReadOnly, Evidence::kHousekeeping, Program::kExecutable,
                              Progress::kArguments);
  // Only bash and python carry the script traits. The entry for sh is a plain producer, although
  // the path code counts sh among the interpreters: the two decisions do not depend on each other.
  const std::map<std::string, ct::ToolTraits> tools = {
      {"bash", script},
      {"python", script},
      {"sh", producer},
      {"fs_write", producer},
      {"fs_read", reader},
      {"ls", reader},
      {"pwd", reader},
      {"submit_hpc_job",
       {Effect::kMutating, Evidence::kRunsJobs, Program::kBatchJob, Progress::kArguments}},
      {"download",
       {Effect::kMutating, Evidence::kNone, Program::kExternalAPI, Progress::kArguments}},
  };
  auto it = tools.find(tool);
  // The cases with poll_wait rely on this fallback: they expect EXECUTABLE and no requirement at
  // all.
  return it == tools.end() ? ct::kReadOnly : it->second;
}

// Leaves cancelled, exit_code, required, attempt and the retry id at their defaults for the test
// to set. Arguments given as {} arrive as JSON null, which Build turns into an empty object.
setup::ToolTraceEvent Event(std::string kind, std::string id, std::string tool,
                            nlohmann::json arguments, int64_t at_ms) {
  setup::ToolTraceEvent e;
  e.kind = std::move(kind);
  e.invocation_id = std::move(id);
  // The traits are looked up before the next line moves the name away.
  e.traits = TraitsOf(tool);
  e.name = std::move(tool);
  e.arguments = std::move(arguments);
  e.occurred_at = Time::FromUnixMilli(at_ms);
  return e;
}

// Stages keep the order of the calls, which matters when an id is added twice: the lookup takes
// the first.
void AddStage(v1::TaskDispatch& d, std::string id, std::string expected_actions_json) {
  v1::StageDefinition* stage = d.mutable_pipeline()->add_stages();
  stage->set_id(std::move(id));
  stage->set_expected_actions_json(std::move(expected_actions_json));
}

// The stage "qc" has a readable contract and "broken" an unreadable one. The protocol version is
// left unset, so full records are built. The stage run ids also hold an entry under the empty key,
// which the two attempt maps lack; the test of the empty stage needs that difference.
v1::TaskDispatch Dispatch() {
  v1::TaskDispatch d;
  d.set_task_id("task-1");
  // A tool that is listed as allowed is known to the contract but not required, so submit_hpc_job
  // gets false here in spite of its trait default of true.
  AddStage(d, "qc", R"({"allowed":["submit_hpc_job"]})");
  AddStage(d, "broken", "{not json");
  v1::RunContext* run = d.mutable_run();
  run->set_run_id("run-9");
  run->set_application_run_id("app-7");
  (*run->mutable_stage_run_ids())["qc"] = "sr-qc";
  (*run->mutable_stage_run_ids())[""] = "sr-none";
  (*run->mutable_stage_attempt_ids())["qc"] = "sa-qc";
  (*run->mutable_execution_attempt_ids())["qc"] = "ea-qc";
  d.set_execution_plan_revision_id("rev-id");
  d.set_execution_plan_revision(4);
  d.set_execution_plan_digest("sha256:abc");
  return d;
}

// Field by field, so that a failure names the fields that differ and a field
// set to its zero value differs from one left unset where the field has
// presence (exit_code, required).
::testing::AssertionResult SameRecord(const v1::AuditSync& got, const v1::AuditSync& want) {
  google::protobuf::util::MessageDifferencer differ;
  std::string report;
  // Has to be set before Compare, which writes the differences into report as it finds them.
  differ.ReportDifferencesToString(&report);
  if (differ.Compare(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report;
}

// Keeps an unset field apart from a false one; reading required() alone would give false for both.
std::optional<bool> Required(const v1::AuditSync& record) {
  return record.has_required() ? std::optional<bool>(record.required()) : std::nullopt;
}

// A start and an end of a script run through bash pin every field of both
// records.
TEST(ProgramEvidenceTrackerTest, BashRunningAScriptGivesFullRecords) {
  v1::TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  // The blanks must not reach the record: the directory and the id lookups below expect "qc". The
  // stage name is a separate argument and is copied as given.
  run.current_stage = " qc ";
  ProgramEvidenceTracker tracker;
  nlohmann::json args = {{"command", "python3 scripts/./a.py --token=s3cr3t <in"}, {"timeout", 30}};

  auto start = Event("start", "inv-1", "bash", args, kStartMs);
  start.attempt = 2;
  start.retry_of_invocation_id = "inv-0";
  auto started = tracker.Build(&dispatch, &run, "QC stage", start);
  ASSERT_TRUE(started.has_value());

  v1::AuditSync want;
  want.set_task_id("task-1");
  want.set_run_id("run-9");
  want.set_stage_name("QC stage");
  want.set_tool_name("bash");
  want.set_timestamp_ms(kStartMs);
  want.set_source_invocation_id("inv-1");
  want.set_invocation_status("STARTED");
  want.set_program_type("SCRIPT");
  want.set_program_path("workdir://scripts/a.py");
  want.set_arguments_json(
      R"({"command":"python3 scripts/./a.py --token=***REDACTED*** \u003cin","timeout":30})");
  want.set_working_directory("workdir://app-7/stages/qc/");
  want.set_observed_at_ms(kStartMs);
  want.set_started_at_ms(kStartMs);
  want.set_attempt(2);
  want.set_retry_of_invocation_id("inv-0");
  // The contract of "qc" does not name bash, so the trait default decides.
  want.set_required(true);
  want.set_required_source("EXECUTION_PLAN_DEFAULT");
  want.set_stage_run_id("sr-qc");
  want.set_stage_attempt_id("sa-qc");
  want.set_execution_attempt_id("ea-qc");
  want.set_execution_plan_revision_id("rev-id");
  want.set_execution_plan_revision(4);
  want.set_execution_plan_digest("sha256:abc");
  EXPECT_TRUE(SameRecord(*started, want));
  // A start does not name a producer, since the call may still fail.
  EXPECT_EQ(run.StageProducerInvocationID("qc"), "");

  auto end = Event("end", "inv-1", "bash", args, kStartMs + 1500);
  end.attempt = 2;
  end.retry_of_invocation_id = "inv-0";
  end.exit_code = 0;
  auto ended = tracker.Build(&dispatch, &run, "QC stage", end);
  ASSERT_TRUE(ended.has_value());
  // The end record is the start record with these fields changed. The started time stays at
  // kStartMs, which shows that the tracker remembered it.
  want.set_invocation_status("COMPLETED");
  want.set_timestamp_ms(kStartMs + 1500);
  want.set_observed_at_ms(kStartMs + 1500);
  want.set_finished_at_ms(kStartMs + 1500);
  // Set although it is zero, because the comparison tells an exit code of 0 from an unset one.
  want.set_exit_code(0);
  EXPECT_TRUE(SameRecord(*ended, want));
  EXPECT_EQ(run.StageProducerInvocationID("qc"), "inv-1");
}

// Each row builds one event at t1, after a start at t0 where the row asks for it, and checks the
// status, both times and the producer noted in the run.
TEST(ProgramEvidenceTrackerTest, EventsGiveStatusTimesAndProducer) {
  struct Case {
    std::string name;
    std::string kind;
    std::string tool;
    // Read for error events alone, where it chooses CANCELLED over FAILED.
    bool cancelled = false;
    // Without a start the tracker has no earlier time, so the event's own time, t1, is expected as
    // the start.
    bool preceded_by_start = false;
    std::string want_status;
    int64_t want_started;
    // 0 when the call has not finished, as the field is then not filled.
    int64_t want_finished;
    // Empty when the event must not name a producer for "qc".
    std::string want_producer;
  };
  const int64_t t0 = kStartMs, t1 = kStartMs + 250;
  for (const auto& c : std::vector<Case>{
           {"end after start", "end", "fs_write", false, true, "COMPLETED", t0, t1, "inv"},
           {"end without start", "end", "bash", false, false, "COMPLETED", t1, t1, "inv"},
           {"sh produces outputs", "end", "sh", false, true, "COMPLETED", t0, t1, "inv"},
           {"reading tool is no producer", "end", "fs_read", false, true, "COMPLETED", t0, t1, ""},
           {"failure", "error", "bash", false, true, "FAILED", t0, t1, ""},
           {"cancelled", "error", "bash", true, true, "CANCELLED", t0, t1, ""},
           {"unknown kind counts as started", "progress", "bash", false, true, "STARTED", t0, 0,
            ""},
       }) {
    v1::TaskDispatch dispatch = Dispatch();
    pipeline::Run run;
    run.current_stage = "qc";
    ProgramEvidenceTracker tracker;
    if (c.preceded_by_start) {
      // Uses the same id and tool as the event below; the id is what links the two in the tracker.
      ASSERT_TRUE(tracker.Build(&dispatch, &run, "qc", Event("start", "inv", c.tool, {}, t0)));
    }
    auto event = Event(c.kind, "inv", c.tool, {}, t1);
    event.cancelled = c.cancelled;
    auto record = tracker.Build(&dispatch, &run, "qc", event);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->invocation_status(), c.want_status) << c.name;
    EXPECT_EQ(record->started_at_ms(), c.want_started) << c.name;
    EXPECT_EQ(record->finished_at_ms(), c.want_finished) << c.name;
    EXPECT_EQ(run.StageProducerInvocationID("qc"), c.want_producer) << c.name;
  }
}

// The entry of an invocation goes with its first event after the start: a
// later event of the same id starts afresh, and a repeated start replaces the
// stored time.
TEST(ProgramEvidenceTrackerTest, StartTimesLiveUntilTheNextOtherEvent) {
  v1::TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  ProgramEvidenceTracker tracker;
  // The optional can be read without a check, because a full-protocol event with a dispatch and a
  // run gives a record whatever its kind.
  auto at = [&](std::string kind, int64_t ms) {
    return tracker.Build(&dispatch, &run, "", Event(std::move(kind), "x", "bash", {}, ms))
        ->started_at_ms();
  };
  EXPECT_EQ(at("start", 100), 100);
  EXPECT_EQ(at("start", 200), 200);
  // The end reports the time of the second start and removes the entry, so the error at 400 finds
  // nothing and reports its own time.
  EXPECT_EQ(at("end", 300), 200);
  EXPECT_EQ(at("error", 400), 400);
  // The error at 400 left no entry behind, so this start is stored afresh and the error at 600
  // reports 500.
  EXPECT_EQ(at("start", 500), 500);
  EXPECT_EQ(at("error", 600), 500);
}

// The rows cover where the answers come from: the event itself, the stage contract, the trait
// default, or nothing.
TEST(ProgramEvidenceTrackerTest, RequirementAndPathPerTool) {
  struct Case {
    std::string name;
    std::string stage;
    std::string tool;
    nlohmann::json arguments;
    // Absent leaves the decision to the stage contract and the traits; a value, even false, is
    // copied to the record with event_source.
    std::optional<bool> event_required;
    std::string event_source;
    std::string want_type;
    std::string want_path;
    // Absent means the record's field must be unset, not false.
    std::optional<bool> want_required;
    std::string want_source;
    // Empty skips the check, for rows where the encoded arguments are not the point.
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
    v1::TaskDispatch dispatch = Dispatch();
    pipeline::Run run;
    // The stage "other" is not in the dispatch, so no contract applies and submit_hpc_job falls
    // back to its trait default, true; in "qc" the same tool gets false.
    run.current_stage = c.stage;
    ProgramEvidenceTracker tracker;
    // A start event is enough, since type, path, requirement and arguments do not depend on the
    // kind.
    auto event = Event("start", "inv", c.tool, c.arguments, kStartMs);
    event.required = c.event_required;
    event.required_source = c.event_source;
    auto record = tracker.Build(&dispatch, &run, c.stage, event);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->program_type(), c.want_type) << c.name;
    EXPECT_EQ(record->program_path(), c.want_path) << c.name;
    EXPECT_EQ(Required(*record), c.want_required) << c.name;
    EXPECT_EQ(record->required_source(), c.want_source) << c.name;
    if (!c.want_arguments_json.empty()) {
      EXPECT_EQ(record->arguments_json(), c.want_arguments_json) << c.name;
    }
  }
}

// The record as the audit outbox stores it: an exit code of 0 and a "not
// required" are facts the platform must see, so they are written although
// they are zero values; a call without them carries neither key.
TEST(ProgramEvidenceTrackerTest, StoredFormKeepsExitCodeAndRequirementWhenZero) {
  struct Case {
    std::string name;
    std::string kind;
    std::string tool;
    std::optional<int> exit_code;
    std::string want_json;
  };
  // The 64-bit numbers are written as JSON strings and the 32-bit exit code as a number. Unfilled
  // fields are absent: the start row has no finishedAtMs, and neither row has isError. The attempt
  // of 1 is the event's own default.
  for (const auto& c : std::vector<Case>{
           {"zero exit, not required", "end", "fs_read", 0,
            R"({"taskId":"task-1","runId":"run-9","stageName":"qc","toolName":"fs_read",)"
            R"("timestampMs":"1767225600250","sourceInvocationId":"inv",)"
            R"("invocationStatus":"COMPLETED","programType":"EXECUTABLE",)"
            R"("programPath":"program://fs_read","argumentsJson":"{}",)"
            R"("workingDirectory":"workdir://app-7/stages/qc/","observedAtMs":"1767225600250",)"
            R"("startedAtMs":"1767225600250","finishedAtMs":"1767225600250","exitCode":0,)"
            R"("attempt":1,"required":false,"requiredSource":"HOUSEKEEPING_DEFAULT",)"
            R"("stageRunId":"sr-qc","stageAttemptId":"sa-qc","executionAttemptId":"ea-qc",)"
            R"("executionPlanRevisionId":"rev-id","executionPlanRevision":"4",)"
            R"("executionPlanDigest":"sha256:abc"})"},
           {"no exit code, no requirement", "start", "poll_wait", std::nullopt,
            R"({"taskId":"task-1","runId":"run-9","stageName":"qc","toolName":"poll_wait",)"
            R"("timestampMs":"1767225600250","sourceInvocationId":"inv",)"
            R"("invocationStatus":"STARTED","programType":"EXECUTABLE",)"
            R"("programPath":"program://poll_wait","argumentsJson":"{}",)"
            R"("workingDirectory":"workdir://app-7/stages/qc/","observedAtMs":"1767225600250",)"
            R"("startedAtMs":"1767225600250","attempt":1,"stageRunId":"sr-qc",)"
            R"("stageAttemptId":"sa-qc","executionAttemptId":"ea-qc",)"
            R"("executionPlanRevisionId":"rev-id","executionPlanRevision":"4",)"
            R"("executionPlanDigest":"sha256:abc"})"},
       }) {
    v1::TaskDispatch dispatch = Dispatch();
    pipeline::Run run;
    run.current_stage = "qc";
    ProgramEvidenceTracker tracker;
    // kStartMs + 250 is the 1767225600250 of the expected texts. No start comes before it, so the
    // started time of the end row is that same number.
    auto event = Event(c.kind, "inv", c.tool, {}, kStartMs + 250);
    event.exit_code = c.exit_code;
    auto record = tracker.Build(&dispatch, &run, "qc", event);
    ASSERT_TRUE(record.has_value()) << c.name;
    // The conversion can fail, so its result is checked before the text is compared.
    auto stored = platform::AuditSyncToJson(*record);
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(*stored, c.want_json) << c.name;
  }
}

TEST(ProgramEvidenceTrackerTest, EmptyStageUsesBaseDirectoryAndEmptyKey) {
  v1::TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  // Blanks trim to the empty stage id. The directory then has no "stages/" part, but the maps are
  // still asked with the empty key: the stage run id is found under it and the attempt id is not.
  run.current_stage = "  ";
  ProgramEvidenceTracker tracker;
  auto record = tracker.Build(&dispatch, &run, "", Event("end", "i", "bash", {}, kStartMs));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_directory(), "workdir://app-7/");
  EXPECT_EQ(record->stage_run_id(), "sr-none");
  EXPECT_EQ(record->stage_attempt_id(), "");
  // An end of bash would name a producer in a real stage; with an empty stage id nothing is
  // stored.
  EXPECT_TRUE(run.stage_producer_invocation_ids.empty());
}

TEST(ProgramEvidenceTrackerTest, LegacyProtocolGivesMinimalRecords) {
  v1::TaskDispatch dispatch = Dispatch();
  // The capitals and the blanks check that the version is compared without regard to either.
  dispatch.set_evidence_protocol_version(" LEGACY ");
  pipeline::Run run;
  run.current_stage = "qc";
  ProgramEvidenceTracker tracker;
  EXPECT_FALSE(tracker.Build(&dispatch, &run, "qc", Event("start", "i", "bash", {}, kStartMs)));
  auto record = tracker.Build(&dispatch, &run, "qc",
                              Event("error", "i", "bash", {{"command", "x"}}, kStartMs + 5));
  ASSERT_TRUE(record.has_value());
  // The status, path, arguments, directory and ids stay unset in a legacy record, so the
  // comparison fails if one of them is filled.
  v1::AuditSync want;
  want.set_task_id("task-1");
  want.set_run_id("run-9");
  want.set_stage_name("qc");
  want.set_tool_name("bash");
  want.set_timestamp_ms(kStartMs + 5);
  want.set_is_error(true);
  EXPECT_TRUE(SameRecord(*record, want));
  // This id had no start. A legacy end still gives a record, with the error flag false.
  auto ended = tracker.Build(&dispatch, &run, "qc", Event("end", "j", "bash", {}, kStartMs));
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->is_error());
  // With full records this end of bash in "qc" would have named a producer; the legacy branch
  // returns before that step.
  EXPECT_TRUE(run.stage_producer_invocation_ids.empty());
}

TEST(ProgramEvidenceTrackerTest, NoRecordWithoutDispatchOrRun) {
  v1::TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  ProgramEvidenceTracker tracker;
  auto event = Event("end", "i", "bash", {}, kStartMs);
  EXPECT_FALSE(tracker.Build(nullptr, &run, "qc", event));
  EXPECT_FALSE(tracker.Build(&dispatch, nullptr, "qc", event));

  v1::TaskDispatch bare;  // no run, no pipeline
  auto record = tracker.Build(&bare, &run, "qc", event);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->run_id(), "");
  EXPECT_EQ(record->working_directory(), "workdir:///");
  EXPECT_EQ(record->required_source(), "EXECUTION_PLAN_DEFAULT");
}

// The tool calls of one turn build their records at once while the run moves
// from stage to stage; run under ThreadSanitizer this shows that the current
// stage is read under the run's lock.
TEST(ProgramEvidenceTrackerTest, ConcurrentBuildsWhileTheStageMoves) {
  // The tracker and the run are shared by all threads; the dispatch is shared too but only read.
  v1::TaskDispatch dispatch = Dispatch();
  pipeline::Run run;
  run.current_stage = "qc";
  ProgramEvidenceTracker tracker;
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<bool> stop{false};
  // The threads count mismatches here and the test asserts once after they have ended.
  std::atomic<int> mismatches{0};
  {
    // Declared before callers and stopped by the flag, not by a stop token: the flag must be set
    // before this scope ends, or the join in the destructor would wait forever.
    std::jthread mover([&] {
      for (int i = 0; !stop.load(); ++i) run.SetCurrentStage(i % 2 == 0 ? "qc" : "other");
    });
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop changes it while the thread runs; what is
      // captured by reference outlives the threads.
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Unique for each thread and call, so two calls cannot share a start entry and each
          // expected time is exact.
          std::string id = "inv-" + std::to_string(t) + "-" + std::to_string(i);
          int64_t begin = kStartMs + i;
          auto s = tracker.Build(&dispatch, &run, "s",
                                 Event("start", id, "bash", {{"command", "python3 a.py"}}, begin));
          auto e = tracker.Build(&dispatch, &run, "s", Event("end", id, "bash", {}, begin + 7));
          // The empty optionals are tested first, so the later parts do not read a missing record.
          // A start time other than begin would mean that the entry was lost or mixed up with
          // another call's.
          if (!s || !e || e->started_at_ms() != begin || e->finished_at_ms() != begin + 7 ||
              s->program_path() != "workdir://a.py") {
            mismatches.fetch_add(1);
          }
        }
      });
    }
    // Joining the callers before the flag is set keeps the stage moving for as long as records are
    // being built.
    callers.clear();  // joins
    stop.store(true);
  }
  EXPECT_EQ(mismatches.load(), 0);
  // Which stage an end falls into depends on timing, so the two answers are joined and only their
  // both being empty is a failure.
  std::string producer =
      run.StageProducerInvocationID("qc") + run.StageProducerInvocationID("other");
  EXPECT_NE(producer, "");
  // Every entry went with its end event: a fresh end starts at its own time.
  auto late =
      tracker.Build(&dispatch, &run, "s", Event("end", "inv-0-0", "bash", {}, kStartMs + 9));
  ASSERT_TRUE(late.has_value());
  // An entry left over from the threads would give kStartMs here, the time at which inv-0-0
  // started.
  EXPECT_EQ(late->started_at_ms(), kStartMs + 9);
}

// Calls the path function directly, so the arguments are used as given, without the redaction that
// Build does first.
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
  v1::TaskDispatch dispatch = Dispatch();
  AddStage(dispatch, "qc", R"({"required":["ls"]})");  // a later duplicate
  // Two ways of naming a tool in one contract: a list of required tools, and an entry of its own
  // with a flag. Here python appears in neither and keeps its trait default.
  AddStage(dispatch, "strict", R"({"required":["fs_read"],"bash":{"required":false}})");
  struct Case {
    // A pointer, because a missing dispatch is one of the cases.
    const v1::TaskDispatch* dispatch;
    std::string stage;
    std::string tool;
    // {} stands for no decision: no requirement and an empty source.
    EvidenceRequirement want;
  };
  // The contract matches SUBMIT_HPC_JOB without regard to case, while TraitsOf does not know that
  // spelling, so the false can only come from the contract. Stage ids are compared exactly, so "
  // strict" finds no stage; it is Build that trims the id beforehand.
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
    // Compares the requirement together with its source, so a right answer reached for the wrong
    // reason fails too.
    EXPECT_EQ(ProgramEvidenceRequired(c.dispatch, c.stage, c.tool, TraitsOf(c.tool).evidence),
              c.want)
        << c.stage << " " << c.tool;
  }
}

}  // namespace
}  // namespace korvanth::worker::evidence
