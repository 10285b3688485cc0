/*
 * Pins how a run is written to and read from JSON, how its status and pause fields change, and how
 * stage directories and identifiers are worked out. The JSON tests fill a record, compare its
 * exact bytes with a golden text and decode them again. The status tests call the transitions in
 * sequence on one run and check which fields each sets, clears or leaves. The resolver tests go
 * through tables of layouts, comparing the methods that take a stage with those that take only its
 * ID.
 */
#include "pipeline/run.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace korvanth::pipeline {
namespace {

using nlohmann::json;

const JsonEncodeOptions kIndented{.escape_html = true, .indent = 2};

std::string Encode(const Run& run) { return EncodeJSON(run.ToJSON(), kIndented); }

// The hour is given in UTC but shown at an offset of two hours: At(1) is written as
// 03:05:06+02:00. The offset lets the tests see that it survives a round trip.
Time At(int hour, int nanos = 0) {
  return Time::FromCivilUTC(2026, 3, 4, hour, 5, 6, nanos).In(2 * 3600);
}

// Every field of the record set, to pin key order and formats.
void Populate(Run& run) {
  run.id = "r1";
  run.pipeline_name = "rna<seq>";
  run.status = kRunPaused;
  run.current_stage = "qc";
  run.completed_stages = {"fetch", "align"};
  run.stage_outputs = {{"fetch", "ok"}};
  run.stage_workdirs = {{"qc", "/w/qc"}};
  run.stage_run_ids = {{"qc", "sr1"}};
  run.stage_attempt_ids = {{"qc", "a1"}};
  run.stage_producer_invocation_ids = {{"qc", "inv1"}};
  run.stage_manifests = {{"fetch", "/m/fetch.json"}};
  run.run_output_manifest = "/m/run.json";
  run.run_manifest_digest = "ab12";
  run.run_manifest_schema_version = 2;
  // The keys are out of order on purpose for the check: they are written sorted, big first and
  // threads last, also inside nested. 1e6 must come out as 1000000, without exponent or fraction.
  run.parameters = {{"threads", 8},
                    {"ratio", 0.5},
                    {"big", 1e6},
                    {"name", "x"},
                    {"nested", json{{"b", 1}, {"a", json::array({true, nullptr})}}}};
  run.work_dir = "/w";
  run.project_work_dir = "/p";
  run.run_work_dir = "/w/run";
  run.workdir_mode = "isolated_v1";
  run.home_dir = "/home/u";
  // Half a second is written as .5, with the trailing zeros dropped; the 123 nanoseconds of
  // last_query_at below need all nine digits, .000000123.
  run.started_at = At(1, 500000000);
  run.paused_at = At(2);
  // Set, but to the zero time: this is written as year 1, while a completed_at never set is left
  // out of the text altogether.
  run.completed_at = Time();
  run.pause_reason = "hook failed";
  run.pause_owner = "user";
  run.pause_coordination_id = "c1";
  run.pause_coordination_epoch = 3;
  run.pause_control_epoch = 4;
  run.pause_kind = kPauseStageFailed;
  run.pending_pause_reason = "later";
  run.pending_pause_kind = kPauseUserRequested;
  run.session_id = "s1";
  run.runtime_context = {"o", "p", "w", "v", "/b"};
  run.stage_sub_state = kSubStateWaitHPC;
  HPCJobState job;
  job.job_id = "42";
  job.stage_name = "qc";
  job.node_count = 2;
  job.submit_args = {"--wrap", "x"};
  // A set exit code of 0 must be written. The planned job below leaves its code unset, and there
  // the key is missing.
  job.submit_exit_code = 0;
  job.cancel_attempt_ambiguous = true;
  job.last_query_at = At(3, 123);
  QuerySnapshotEntry query;
  query.at = At(3);
  query.step = "poll";
  query.args = {"-j", "42"};
  query.exit_code = 1;
  job.query_history = {query};
  run.hpc_jobs["42"] = job;
  HPCSubmissionState submission;
  submission.token = "t1";
  submission.stage_name = "qc";
  submission.state = "submitting";
  submission.planned_job.job_name = "n";
  run.hpc_submissions["t1"] = submission;
}

// The expected bytes, key order included; a change here changes the stored format. Some empty
// values stay in the text while others drop out: planned_job keeps its empty job_id and three zero
// times but has no stage_name. The started_at of a submission is plain text, so unset it is "" and
// not a zero time.
constexpr const char* kGoldenFull = R"({
  "id": "r1",
  "pipeline_name": "rna\u003cseq\u003e",
  "status": "paused",
  "current_stage": "qc",
  "completed_stages": [
    "fetch",
    "align"
  ],
  "stage_outputs": {
    "fetch": "ok"
  },
  "stage_workdirs": {
    "qc": "/w/qc"
  },
  "stage_run_ids": {
    "qc": "sr1"
  },
  "stage_attempt_ids": {
    "qc": "a1"
  },
  "stage_producer_invocation_ids": {
    "qc": "inv1"
  },
  "stage_manifests": {
    "fetch": "/m/fetch.json"
  },
  "run_output_manifest": "/m/run.json",
  "run_manifest_digest": "ab12",
  "run_manifest_schema_version": 2,
  "parameters": {
    "big": 1000000,
    "name": "x",
    "nested": {
      "a": [
        true,
        null
      ],
      "b": 1
    },
    "ratio": 0.5,
    "threads": 8
  },
  "work_dir": "/w",
  "project_work_dir": "/p",
  "run_work_dir": "/w/run",
  "workdir_mode": "isolated_v1",
  "home_dir": "/home/u",
  "started_at": "2026-03-04T03:05:06.5+02:00",
  "paused_at": "2026-03-04T04:05:06+02:00",
  "completed_at": "0001-01-01T00:00:00Z",
  "pause_reason": "hook failed",
  "pause_owner": "user",
  "pause_coordination_id": "c1",
  "pause_coordination_epoch": 3,
  "pause_control_epoch": 4,
  "pause_kind": "stage_failed",
  "pending_pause_reason": "later",
  "pending_pause_kind": "user_requested",
  "session_id": "s1",
  "runtime_context": {
    "org_id": "o",
    "project_id": "p",
    "worker_id": "w",
    "application_version_id": "v",
    "runtime_bundle_dir": "/b"
  },
  "stage_sub_state": "wait_hpc",
  "hpc_jobs": {
    "42": {
      "job_id": "42",
      "stage_name": "qc",
      "node_count": 2,
      "submit_args": [
        "--wrap",
        "x"
      ],
      "submit_exit_code": 0,
      "cancel_requested_at": "0001-01-01T00:00:00Z",
      "cancel_command_at": "0001-01-01T00:00:00Z",
      "cancel_attempt_ambiguous": true,
      "last_query_at": "2026-03-04T05:05:06.000000123+02:00",
      "query_history": [
        {
          "at": "2026-03-04T05:05:06+02:00",
          "step": "poll",
          "args": [
            "-j",
            "42"
          ],
          "exit_code": 1
        }
      ]
    }
  },
  "hpc_submissions": {
    "t1": {
      "token": "t1",
      "stage_name": "qc",
      "scheduler_type": "",
      "idempotency_key": "",
      "effective_job_name": "",
      "started_at": "",
      "state": "submitting",
      "planned_job": {
        "job_id": "",
        "job_name": "n",
        "cancel_requested_at": "0001-01-01T00:00:00Z",
        "cancel_command_at": "0001-01-01T00:00:00Z",
        "last_query_at": "0001-01-01T00:00:00Z"
      }
    }
  }
})";

// Encoding the decoded run again must give the same bytes, which covers the fields not compared
// one by one below. The offset is checked apart from the time itself.
TEST(RunJSON, FullRecordGoldenBytesAndRoundTrip) {
  pipeline::Run run;
  Populate(run);
  std::string bytes = Encode(run);
  EXPECT_EQ(bytes, kGoldenFull);

  auto parsed = ParseJSON(bytes);
  ASSERT_TRUE(parsed.has_value());
  pipeline::Run back;
  ASSERT_TRUE(DecodeRun(*parsed, back).has_value());
  EXPECT_EQ(Encode(back), bytes);
  EXPECT_EQ(back.started_at, run.started_at);
  EXPECT_EQ(back.started_at.OffsetSeconds(), 2 * 3600);
  ASSERT_TRUE(back.completed_at.has_value());
  EXPECT_TRUE(back.completed_at->IsZero());
  EXPECT_EQ(back.hpc_jobs.at("42").submit_exit_code, 0);
}

// Pins which keys are written even for a fresh run: the three leading strings, work_dir,
// started_at as the zero time, and runtime_context as an empty object. Readers can count on these
// being there.
TEST(RunJSON, EmptyFieldsAreLeftOut) {
  pipeline::Run run;
  EXPECT_EQ(EncodeJSON(run.ToJSON()),
            R"({"id":"","pipeline_name":"","status":"","work_dir":"",)"
            R"("started_at":"0001-01-01T00:00:00Z","runtime_context":{}})");
}

// Numbers inside parameters become floating point at each depth, in lists and nested objects too:
// 16 is read as 16.0. Code that reads a parameter must not expect an integer type.
TEST(RunJSON, ParametersReadBackAsGenericValues) {
  auto parsed = ParseJSON(R"({"parameters":{"n":16,"f":0.5,"l":[1,{"x":2}],"s":"t"}})");
  ASSERT_TRUE(parsed.has_value());
  pipeline::Run run;
  ASSERT_TRUE(DecodeRun(*parsed, run).has_value());
  EXPECT_TRUE(run.parameters.at("n").is_number_float());
  EXPECT_EQ(run.parameters.at("n").get<double>(), 16.0);
  EXPECT_TRUE(run.parameters.at("l")[0].is_number_float());
  EXPECT_TRUE(run.parameters.at("l")[1]["x"].is_number_float());
  EXPECT_EQ(run.parameters.at("s"), "t");
  // A float with an integral value is written without a fraction.
  EXPECT_EQ(EncodeJSON(run.ToJSON()["parameters"]), R"({"f":0.5,"l":[1,{"x":2}],"n":16,"s":"t"})");
}

// The key "STATUS" fills status, so keys match whatever their case. Words outside the known
// constants are kept as they are, and the unknown key "extra" is ignored.
TEST(RunJSON, DecodeKeepsUnknownWordsAndRefusesWrongTypes) {
  pipeline::Run run;
  ASSERT_TRUE(DecodeRun(*ParseJSON(R"({"STATUS":"odd","pause_kind":"new_kind","extra":1})"), run)
                  .has_value());
  EXPECT_EQ(run.status, "odd");
  EXPECT_EQ(run.pause_kind, "new_kind");

  // In turn: a number for a string, a text that is no time, a wrong type deep inside a job, a list
  // for an object, and a list as the whole document.
  for (const char* bad :
       {R"({"status":1})", R"({"started_at":"yesterday"})",
        R"({"hpc_jobs":{"1":{"node_count":"x"}}})", R"({"parameters":[]})", R"([])"}) {
    pipeline::Run r;
    EXPECT_FALSE(DecodeRun(*ParseJSON(bad), r).has_value()) << bad;
  }
}

TEST(RunStatus, TransitionsSetAndClearTheirFields) {
  pipeline::Run run;
  run.status = kRunPending;
  run.Start();
  EXPECT_EQ(run.status, kRunRunning);

  run.SetCurrentStage("qc");
  run.CompleteStage("qc");
  // Completing a stage twice lists it twice: code that counts completed_stages must allow for
  // repeats.
  run.CompleteStage("qc");
  EXPECT_EQ(run.current_stage, "");
  EXPECT_EQ(run.completed_stages, (std::vector<std::string>{"qc", "qc"}));

  run.DeferPause(kPauseStageFailed, "jobs active");
  EXPECT_EQ(run.DeferredPauseReason(), "jobs active");
  EXPECT_EQ(run.DeferredPauseKind(), kPauseStageFailed);
  // The pause that takes effect uses up the deferred one, so both deferred values read as empty
  // afterwards.
  run.PauseWithKind(kPauseStageFailed, "hook");
  EXPECT_EQ(run.status, kRunPaused);
  EXPECT_TRUE(run.paused_at.has_value());
  EXPECT_EQ(run.DeferredPauseReason(), "");
  EXPECT_EQ(run.DeferredPauseKind(), "");

  run.Resume();
  EXPECT_EQ(run.status, kRunPaused);  // only the next Start makes it running
  EXPECT_FALSE(run.paused_at.has_value());
  EXPECT_EQ(run.pause_reason, "");
  EXPECT_EQ(run.pause_kind, "");

  run.PauseWithCoordination("by user", "alice", "c1", 7);
  run.DeferPause(kPauseUserRequested, "again");
  // Cancelling replaces the reason and clears the kind and the pending reason, but the pause time,
  // owner and coordination epoch stay from the pause before it.
  run.Cancel("stop");
  EXPECT_EQ(run.status, kRunCancelled);
  EXPECT_TRUE(run.completed_at.has_value());
  EXPECT_TRUE(run.paused_at.has_value());
  EXPECT_EQ(run.pause_reason, "stop");
  EXPECT_EQ(run.pause_owner, "alice");
  EXPECT_EQ(run.pause_coordination_epoch, 7);
  EXPECT_EQ(run.pause_kind, "");
  EXPECT_EQ(run.pending_pause_reason, "");

  run.CompletePipeline();
  EXPECT_EQ(run.status, kRunCompleted);
}

// Only "system" and "amendment" have a kind of their own; an empty owner and a name such as "bob"
// both count as a user request.
TEST(RunStatus, CoordinatedPauseKindFollowsOwner) {
  struct Case {
    const char* owner;
    std::string_view kind;
  } cases[] = {{"system", kPauseSystemError},
               {"amendment", kPauseAmendment},
               {"", kPauseUserRequested},
               {"bob", kPauseUserRequested}};
  for (const auto& c : cases) {
    pipeline::Run run;
    run.pause_control_epoch = 9;
    run.DeferPause(kPauseStageFailed, "pending");
    // Epoch 5 comes in below the recorded control epoch 9, which stays. The pending reason is
    // cleared but the pending kind is not, so a kind alone does not show that a pause is waiting.
    run.PauseWithCoordination("r", c.owner, "c", 5);
    EXPECT_EQ(run.pause_kind, c.kind) << c.owner;
    EXPECT_EQ(run.pause_control_epoch, 9);  // never lowered
    EXPECT_EQ(run.pending_pause_reason, "");
    EXPECT_EQ(run.pending_pause_kind, kPauseStageFailed);
  }
}

// With a coordination recorded, owner, coordination and epoch must all match. Against a recorded
// 5, both 4 and 6 leave the three fields alone; a match empties the two strings and sets the
// coordination epoch to 0.
TEST(RunStatus, ClearPauseControlIgnoresStaleAndForeignRequests) {
  struct Case {
    const char* name;
    const char* owner;
    const char* coordination;
    int64_t epoch;
    bool cleared;
  } cases[] = {
      {"matching", "u", "c1", 5, true},
      {"stale epoch", "u", "c1", 4, false},
      {"other coordination", "u", "c2", 5, false},
      {"other owner", "v", "c1", 5, false},
      {"newer epoch", "u", "c1", 6, false},
  };
  for (const auto& c : cases) {
    pipeline::Run run;
    run.RecordPauseControl("u", "c1", 5);
    run.ClearPauseControl(c.owner, c.coordination, c.epoch);
    EXPECT_EQ(run.pause_owner.empty(), c.cleared) << c.name;
    EXPECT_EQ(run.pause_coordination_id.empty(), c.cleared) << c.name;
    EXPECT_EQ(run.pause_coordination_epoch, c.cleared ? 0 : 5) << c.name;
  }

  pipeline::Run run;  // nothing recorded: any request not stale clears and raises the epoch
  // Only an owner is set, with no coordination, so "y" clears it though the owner is "x". Epoch 8
  // is above the control epoch 2 and replaces it; restoring 3 afterwards cannot lower it again.
  run.pause_owner = "x";
  run.pause_control_epoch = 2;
  run.ClearPauseControl("y", "", 8);
  EXPECT_EQ(run.pause_owner, "");
  EXPECT_EQ(run.pause_control_epoch, 8);
  run.RestorePauseControlEpoch(3);
  EXPECT_EQ(run.pause_control_epoch, 8);
}

// Stage and invocation are both trimmed before they are stored, and the lookup trims its stage as
// well. A blank invocation does not overwrite "inv-1", and a blank stage adds no entry.
TEST(RunProducerInvocation, TrimsAndIgnoresBlanks) {
  pipeline::Run run;
  run.RecordStageProducerInvocation(" qc ", " inv-1 ");
  run.RecordStageProducerInvocation("qc", "  ");
  run.RecordStageProducerInvocation(" ", "inv-2");
  EXPECT_EQ(run.stage_producer_invocation_ids,
            (std::map<std::string, std::string>{{"qc", "inv-1"}}));
  EXPECT_EQ(run.StageProducerInvocationID("  qc"), "inv-1");
  EXPECT_EQ(run.StageProducerInvocationID("other"), "");
}

// Other characters become a dash, and dots and dashes at the ends are cut: "../../etc" leaves
// "etc", so a name cannot climb out of its directory. The two bytes of an accented letter give one
// dash, and a last dash goes: "résumé" becomes "r-sum". When nothing is left the result is
// "unknown".
TEST(SafeWorkdirSegment, KeepsOnlySafeCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Align Reads", "Align-Reads"},
               {"../../etc", "etc"},
               {"a/b\\c", "a-b-c"},
               {"résumé", "r-sum"},
               {"...", "unknown"},
               {"", "unknown"},
               {"  qc_1.v2  ", "qc_1.v2"},
               {"\xff"
                "x",
                "x"}};
  for (const auto& c : cases) EXPECT_EQ(SafeWorkdirSegment(c.in), c.out) << c.in;
}

// The inputs of one layout, then the expected answers: root and workdir for the calls given a
// stage, the by_id fields for the calls given only its ID.
struct ResolverCase {
  const char* name;
  const char* mode;
  std::map<std::string, std::string> workdirs;
  std::map<std::string, std::string> attempts;
  int sort_order;
  const char* root;
  const char* workdir;
  const char* root_by_id;
  const char* workdir_by_id;
  const char* run_id_by_id;
};

// In shared mode a stage gets its own directory only once stage_workdirs has an entry, even one
// for another stage; in isolated mode it gets one regardless. Given a stage, the directory starts
// with the sort order padded to four digits, 3 as 0003, while 12345 stays whole. Given only an ID
// there is no order to use, hence "stages/qc". An explicit workdir wins over both layouts: the
// stage calls trim it, the ID calls return it as stored.
TEST(RunResolvers, SharedAndIsolatedLayouts) {
  const ResolverCase cases[] = {
      {"shared, no workdirs",
       "",
       {},
       {{"qc", "a 1"}},
       3,
       "/base",
       "/base",
       "/base",
       "/base",
       "r1:qc"},
      {"shared, other stage listed",
       "",
       {{"other", "/o"}},
       {},
       3,
       "/base/stages/0003-qc",
       "/base/stages/0003-qc",
       "/base",
       "/base",
       "r1:qc"},
      {"isolated",
       "isolated_v1",
       {},
       {{"qc", "a 1"}},
       3,
       "/base/stages/0003-qc",
       "/base/stages/0003-qc/attempts/a-1/outputs",
       "/base/stages/qc",
       "/base/stages/qc/attempts/a-1/outputs",
       ""},
      {"isolated, wide sort order",
       "isolated_v1",
       {},
       {},
       12345,
       "/base/stages/12345-qc",
       "/base/stages/12345-qc",
       "/base/stages/qc",
       "/base/stages/qc",
       ""},
      {"isolated mode is case-sensitive",
       "Isolated_V1",
       {},
       {{"qc", "a1"}},
       3,
       "/base",
       "/base",
       "/base",
       "/base",
       "r1:qc"},
      {"explicit workdir",
       "isolated_v1",
       {{"qc", " /x/qc "}},
       {},
       3,
       "/x/qc",
       "/x/qc",
       " /x/qc ",
       " /x/qc ",
       ""},
      {"blank explicit workdir",
       "isolated_v1",
       {{"qc", " "}},
       {},
       3,
       "/base/stages/0003-qc",
       "/base/stages/0003-qc",
       " ",
       " ",
       ""},
  };
  for (const auto& c : cases) {
    pipeline::Run run;
    run.id = "r1";
    run.work_dir = "/ignored";
    // When set, this is the base of the paths; work_dir above must not show up in a result.
    run.run_work_dir = "/base";
    run.workdir_mode = c.mode;
    run.stage_workdirs = c.workdirs;
    run.stage_attempt_ids = c.attempts;
    Stage stage;
    stage.id = "qc";
    // Differs from the ID, so a path built from the name would fail the check.
    stage.name = "Quality";
    stage.sort_order = c.sort_order;
    EXPECT_EQ(run.StageRootWorkdir(&stage), c.root) << c.name;
    EXPECT_EQ(run.StageWorkdir(&stage), c.workdir) << c.name;
    EXPECT_EQ(run.StageRootWorkdirByID(" qc "), c.root_by_id) << c.name;
    EXPECT_EQ(run.StageWorkdirByID("qc"), c.workdir_by_id) << c.name;
    EXPECT_EQ(run.StageRunIDByID("qc"), c.run_id_by_id) << c.name;
    // Given a stage, an unrecorded run ID is empty in both modes; only the ID call makes up
    // "r1:qc", and only in shared mode.
    EXPECT_EQ(run.StageRunID(&stage), "") << c.name;
    EXPECT_EQ(run.StageRootWorkdir(nullptr), "/base") << c.name;
  }
}

TEST(RunResolvers, IdentifiersAndInputsFile) {
  pipeline::Run run;
  run.id = "r1";
  run.work_dir = "/w";
  // The spaces show the difference between the two calls: the one given a stage returns the value
  // as stored, the one given an ID trims it.
  run.stage_run_ids = {{"qc", " sr "}};
  Stage stage;
  stage.name = "qc";  // no ID: the name is the key
  EXPECT_EQ(run.StageRunID(&stage), " sr ");
  EXPECT_EQ(run.StageRunIDByID(" qc "), "sr");
  EXPECT_EQ(run.StageAttemptIDByID("qc"), "r1:qc");
  EXPECT_EQ(run.StageAttemptID(&stage), "");
  EXPECT_EQ(run.StageRunIDByID(" "), "");
  // run_work_dir is empty in this test, so the inputs path starts from work_dir.
  EXPECT_EQ(run.StageInputsFile(&stage), "/w/inputs/stages/qc.json");
  EXPECT_EQ(run.StageInputsFileByID("../x y"), "/w/inputs/stages/x-y.json");
  // A blank ID gives no path at all, although SafeWorkdirSegment alone would turn it into
  // "unknown".
  EXPECT_EQ(run.StageInputsFileByID(" "), "");
  EXPECT_EQ(run.StageInputsFile(nullptr), "");
  // With neither directory set there is no base, and the result is empty, not a relative path.
  run.work_dir.clear();
  EXPECT_EQ(run.StageInputsFileByID("qc"), "");
}

}  // namespace
}  // namespace korvanth::pipeline
