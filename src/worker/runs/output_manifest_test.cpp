/*
 * Checks the manifests byte for byte, the refusal of bad declarations, and how the state store and
 * the restore step use them. Each test starts from a Fixture, an isolated run with one stage over
 * a temporary directory, and adds files or run fields before it calls the code. Expected texts are
 * built from literals plus computed digests and sizes, so a change of field order, escaping or
 * indentation makes them fail.
 */
#include "worker/runs/output_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pipeline/state.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"
#include "worker/runs/paths.h"
#include "worker/runs/state_store.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {
namespace {

using korvanth::testing::TempDir;

// Parent directories are made first, because ofstream does not create them; the path must contain
// a slash. A failed assertion here leaves only this helper, not the test that called it.
void ManifestTestWrite(const std::string& path, const std::string& text) {
  ASSERT_TRUE(util::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  std::ofstream(path) << text;
}

// Gives the text as a JSON string literal, quotes and escapes included, as needed for a manifest
// embedded in another.
std::string Quoted(const std::string& text) { return util::EncodeJSON(nlohmann::json(text)); }

// An isolated run with one stage "qc" (stage run sr1, attempt a1).
struct Fixture {
  TempDir tmp;
  pipeline::Run run;
  std::string root, outputs;
  // The stage workdir entry holds the stage root, while the files an agent would write go below
  // attempts/a1/outputs. The attempt's system directory is not made here, although tests later
  // read files from it.
  Fixture() {
    run.id = "r1";
    run.workdir_mode = "isolated_v1";
    run.run_work_dir = tmp.Sub("run");
    run.project_work_dir = tmp.Sub("project");
    root = tmp.Sub("run/stages/0001-qc");
    outputs = root + "/attempts/a1/outputs";
    run.stage_workdirs["qc"] = root;
    run.stage_run_ids["qc"] = "sr1";
    run.stage_attempt_ids["qc"] = "a1";
    run.stage_producer_invocation_ids["qc"] = "inv1";
    EXPECT_TRUE(util::MkdirAll(outputs, 0755));
    EXPECT_TRUE(util::MkdirAll(tmp.Sub("run/runtime/manifests"), 0755));
  }
};

// Follows one stage from reported object to run manifest and compares both forms of each.
TEST(StageOutputManifest, GoldenManifestAndRunOutput) {
  Fixture f;
  ManifestTestWrite(f.outputs + "/results/a.tsv", "A");
  // The link 0.tsv sorts before a.tsv and points outside the stage. It has to be refused and the
  // search has to go on, so the expected manifest names a.tsv.
  ManifestTestWrite(f.tmp.Sub("elsewhere.tsv"), "E");
  ASSERT_EQ(::symlink(f.tmp.Sub("elsewhere.tsv").c_str(), (f.outputs + "/results/0.tsv").c_str()),
            0);
  ManifestTestWrite(f.root + "/attempts/a1/logs/hook.stdout.log", "out");
  // The "<", ">" and "&" in the note and the output name exercise escaping in values and keys, and
  // the double star exercises the reduction to "*".
  const std::string output =
      R"({"run_id":"r1","note":"a<b","outputs":{"t<>&":{"scope":"stage","path":"results/**.tsv",)"
      R"("media_type":"text/tab-separated-values"}}})";
  Result<std::string> compact = FinalizeStageOutput(&f.run, "qc", output);
  ASSERT_TRUE(compact) << compact.error().message();

  // Keys are in alphabetical order rather than as reported, and the path keeps its double star:
  // the stored result repeats the declaration, and only the reference is resolved.
  const std::string result_file =
      "{\n  \"note\": \"a\\u003cb\",\n  \"outputs\": {\n    \"t\\u003c\\u003e\\u0026\": {\n"
      "      \"media_type\": \"text/tab-separated-values\",\n      \"path\": \"results/**.tsv\",\n"
      "      \"scope\": \"stage\"\n    }\n  },\n  \"run_id\": \"r1\"\n}\n";
  EXPECT_EQ(*util::ReadFile(f.root + "/attempts/a1/system/stage-result.json"), result_file);
  // The stage result comes first because "_" sorts before "t". It has no producer, as only
  // declared outputs get one. Sizes are plain byte counts: 1 for "A" and 3 for "out".
  const std::string want =
      R"({"schema_version":2,"run_id":"r1","stage_run_id":"sr1","attempt_id":"a1","complete":true,)"
      R"("outputs":{"_quorvel_stage_result":{"scope":"stage","path":"attempts/a1/system/stage-result.json",)"
      R"("sha256":")" +
      Sha256Hex(result_file) + R"(","media_type":"application/json","size":)" +
      std::to_string(result_file.size()) +
      R"(},"t\u003c\u003e\u0026":{"scope":"stage","path":"attempts/a1/outputs/results/a.tsv",)"
      R"("sha256":")" +
      Sha256Hex("A") +
      R"(","media_type":"text/tab-separated-values","size":1,"producer_invocation_id":"inv1"}},)"
      R"("logs":{"hook.stdout.log":{"scope":"stage","path":"attempts/a1/logs/hook.stdout.log",)"
      R"("sha256":")" +
      Sha256Hex("out") + R"(","media_type":"text/plain","size":3}}})";
  EXPECT_EQ(*compact, want);
  Result<std::string> file = util::ReadFile(f.root + "/attempts/a1/system/stage-output.json");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("{\n  \"schema_version\": 2,\n  \"run_id\": \"r1\",\n"));
  EXPECT_TRUE(file->ends_with("}\n"));
  // Parsing with key order kept and encoding again must give the compact text, which shows that
  // the two forms differ in whitespace only.
  EXPECT_EQ(util::EncodeJSON(*util::ParseOrderedJSON(*file)), want);

  // FinalizeStageOutput does not touch the run, so the test records the completion, the manifest
  // and the status itself.
  f.run.completed_stages = {"qc"};
  f.run.stage_manifests["qc"] = *compact;
  f.run.status = "completed";
  Result<std::string> run_output = FinalizeRunOutput(&f.run);
  ASSERT_TRUE(run_output) << run_output.error().message();
  EXPECT_EQ(
      *run_output,
      R"({"schema_version":2,"run_id":"r1","status":"completed","complete":true,"stages":{"qc":)"
      R"({"stage_run_id":"sr1","attempt_id":"a1","manifest_sha256":")" +
          Sha256Hex(want) + R"(","manifest_json":)" + Quoted(want) + "}}}");
  EXPECT_NE(run_output->find("\\\\u003c"), std::string::npos);
  Result<std::string> run_file = util::ReadFile(f.tmp.Sub("run/runtime/manifests/run-output.json"));
  ASSERT_TRUE(run_file);
  EXPECT_EQ(util::EncodeJSON(*util::ParseOrderedJSON(*run_file)), *run_output);

  // Both entries trim to "qc", and the stored manifest is valid for each, so only the duplicate
  // check can fail.
  f.run.completed_stages = {"qc", " qc"};
  run_output = FinalizeRunOutput(&f.run);
  ASSERT_FALSE(run_output);
  EXPECT_EQ(run_output.error().message(), "completed stage qc is duplicated");
}

// A blank report is accepted. The manifest then has an empty outputs object and, as there is no
// log directory, no logs key.
TEST(StageOutputManifest, NoReportedObjectGivesEmptyOutputs) {
  Fixture f;
  Result<std::string> compact = FinalizeStageOutput(&f.run, "qc", "  ");
  ASSERT_TRUE(compact) << compact.error().message();
  EXPECT_EQ(*compact, R"({"schema_version":2,"run_id":"r1","stage_run_id":"sr1","attempt_id":"a1",)"
                      R"("complete":true,"outputs":{}})");
  // Without a reported object there is nothing to store, so the result file must not appear.
  EXPECT_NE(::access((f.root + "/attempts/a1/system/stage-result.json").c_str(), F_OK), 0);
}

TEST(StageOutputManifest, RefusedOutputs) {
  // An empty want means the output must be accepted; otherwise want is the start of the expected
  // error, which lets the array case ignore the parser's own detail. The numeric run id is
  // accepted because a value that is no string counts as not reported.
  struct Case {
    std::string name, output, want;
  } cases[] = {
      {"array", "[1]", "stage output must be a JSON object: "},
      {"other run", R"({"run_id":"r2"})",
       "stage output run_id \"r2\" does not match current run \"r1\""},
      {"numeric run id", R"({"run_id":5})", ""},
      {"other attempt", R"({"attempt_id":"a9"})",
       "stage output attempt_id \"a9\" does not match \"a1\""},
      {"reserved name", R"({"outputs":{"_quorvel_extra":{"scope":"stage","path":"f.txt"}}})",
       "output _quorvel_extra: reserved output name"},
      {"reserved path", R"({"outputs":{"o":{"scope":"stage","path":"_quorvel/x"}}})",
       "output o: pipeline.output.reserved_path: path uses reserved system directory \"_quorvel\""},
      {"reserved glob match", R"({"outputs":{"o":{"scope":"stage","path":"_quorve?/x"}}})",
       "output o: path glob \"_quorve?/x\" matched no valid output file: "
       "pipeline.output.reserved_path: path uses reserved system directory \"_quorvel\""},
      {"shared scope", R"({"outputs":{"o":{"scope":"run","path":"f.txt"}}})",
       "output o: pipeline.output.shared_scope_requires_publish: isolated Stage outputs must use "
       "stage scope"},
      {"bad scope", R"({"outputs":{"o":{"scope":"disk","path":"f.txt"}}})",
       "output o: invalid scope \"disk\""},
      {"escape", R"({"outputs":{"o":{"scope":"stage","path":"../f.txt"}}})",
       "output o: invalid relative path"},
      {"not an object", R"({"outputs":{"o":"f.txt"}})", "output o: reference must be an object"},
      {"directory", R"({"outputs":{"o":{"scope":"stage","path":"dir"}}})",
       "output o: pipeline.output: securefile.not_regular"},
      {"no match", R"({"outputs":{"o":{"scope":"stage","path":"none/*.x"}}})",
       "output o: path glob \"none/*.x\" matched no files"},
      {"absolute root",
       R"({"outputs":{"o":{"scope":"stage","path":"f.txt","root":"${PARAM_ABS}"}}})",
       "output o: pipeline.output.root: parameter \"abs\" must be a safe relative path"},
      {"unset root", R"({"outputs":{"o":{"scope":"stage","path":"f.txt","root":"$PARAM_NOPE"}}})",
       "output o: pipeline.output.root: parameter \"nope\" is not set"},
      {"bad root", R"({"outputs":{"o":{"scope":"stage","path":"f.txt","root":"$OUT"}}})",
       "output o: pipeline.output.root: must be $PARAM_NAME or ${PARAM_NAME}"},
      {"root parameter",
       R"({"outputs":{"o":{"scope":"stage","path":"f.txt","root":"${PARAM_OUTDIR}"}}})", ""},
  };
  for (const Case& c : cases) {
    // A new run and directory for each case, so that files and fields from one cannot affect the
    // next.
    Fixture f;
    ManifestTestWrite(f.outputs + "/f.txt", "F");
    ManifestTestWrite(f.outputs + "/sub/f.txt", "S");
    // This file really exists, so the "_quorve?/x" case finds a match and must be stopped by the
    // reserved-path check, not by an empty glob. The directory made next serves the not-regular
    // case in the same way.
    ManifestTestWrite(f.outputs + "/_quorvel/x", "X");
    ASSERT_TRUE(util::MkdirAll(f.outputs + "/dir", 0755));
    f.run.parameters["abs"] = "/tmp/x";
    // f.txt exists both directly in outputs and in sub, so the path check below proves that the
    // root parameter was applied.
    f.run.parameters["outdir"] = "sub";
    Result<std::string> got = FinalizeStageOutput(&f.run, "qc", c.output);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      if (c.name == "root parameter") {
        EXPECT_NE(got->find(R"("path":"attempts/a1/outputs/sub/f.txt")"), std::string::npos);
      }
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << c.name << ": " << got.error().message();
  }
}

// Every identity field matches the run, which leaves the schema version as the only reason for
// refusal. It also shows that a stored manifest is not replaced just because it is old.
TEST(StageOutputManifest, CompletenessPassRefusesOldSchema) {
  Fixture f;
  f.run.completed_stages = {"qc"};
  f.run.stage_manifests["qc"] =
      R"({"schema_version":1,"run_id":"r1","stage_run_id":"sr1","attempt_id":"a1","complete":true})";
  Result<std::string> got = FinalizeRunOutput(&f.run);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "completed stage manifest qc has invalid identity");

  // A missing manifest is rebuilt and kept.
  f.run.stage_manifests.clear();
  ASSERT_TRUE(EnsureCompletedStageManifests(&f.run));
  EXPECT_TRUE(f.run.stage_manifests["qc"].starts_with(R"({"schema_version":2)"));
}

// The manifest must be built before the state is saved or announced; a failed build has to stop
// both.
TEST(MirroringStore, FailedManifestBuildBlocksStateFile) {
  Fixture f;
  std::unique_ptr<pipeline::StateManager> sm =
      pipeline::NewStateManagerAtDir(f.tmp.Sub("state"), f.run.run_work_dir);
  std::vector<::worker::v1::TaskStatusUpdate> sent;
  // The store works on the state manager and the vector by pointer and reference, so both are
  // declared before it and outlive it.
  GrpcStateStore store({.task_id = "t1",
                        .run_id = "r1",
                        .local = sm.get(),
                        .send_status = [&](auto u) { sent.push_back(std::move(u)); },
                        .send_log = {},
                        .completed = 0});
  f.run.status = "running";
  f.run.completed_stages = {"qc"};
  // An array is valid JSON but no object, so building the manifest fails.
  f.run.stage_outputs["qc"] = "[]";
  Status saved = store.Save(&f.run);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("stage output must be a JSON object"));
  EXPECT_NE(::access(f.tmp.Sub("state/state.json").c_str(), F_OK), 0);
  EXPECT_TRUE(sent.empty());

  // With a valid output the manifest is built, saved and announced once.
  f.run.stage_outputs["qc"] = R"({"run_id":"r1"})";
  ASSERT_TRUE(store.Save(&f.run));
  EXPECT_EQ(::access(f.tmp.Sub("state/state.json").c_str(), F_OK), 0);
  // One save sends two updates: the completed stage with its manifest, then the status of the run.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status(), "stage_completed");
  EXPECT_EQ(sent[0].metadata().at("stage_output_manifest"), f.run.stage_manifests["qc"]);
  EXPECT_EQ(sent[0].metadata().at("attempt_id"), "a1");
  EXPECT_EQ(sent[1].status(), "running");
  ASSERT_TRUE(store.Save(&f.run));
  // The repeated save adds only the run status, making three updates; the stage is not announced
  // again.
  EXPECT_EQ(sent.size(), 3u);

  // An ended run carries its output manifest.
  f.run.status = "completed";
  ASSERT_TRUE(store.Save(&f.run));
  // The same text must be in the update and in the run, so the save has also stored it there.
  EXPECT_EQ(sent.back().metadata().at("run_output_manifest"), f.run.run_output_manifest);
  EXPECT_EQ(::access(f.tmp.Sub("run/runtime/manifests/run-output.json").c_str(), F_OK), 0);
}

// Saves one run as persisted state and restores it into a second run that stands for the
// dispatched one, then makes the two disagree in several ways.
TEST(RestorePersistedRun, CarriesOverMatchingStages) {
  Fixture f;
  std::unique_ptr<pipeline::StateManager> sm =
      pipeline::NewStateManagerAtDir(f.tmp.Sub("state"), f.run.run_work_dir);
  auto persisted = std::make_unique<pipeline::Run>();
  persisted->id = "r1";
  persisted->workdir_mode = "isolated_v1";
  persisted->completed_stages = {"qc", "other"};
  // The trailing slash on the persisted workdir must not count as a difference.
  persisted->stage_workdirs = {{"qc", f.root + "/"}, {"other", "x"}};
  persisted->stage_run_ids = {{"qc", "sr1"}, {"other", "old"}};
  persisted->stage_attempt_ids = {{"qc", "a1"}, {"other", "a1"}};
  persisted->stage_outputs = {{"qc", R"({"run_id":"r1"})"}};
  ASSERT_TRUE(sm->Save(persisted.get()));
  f.run.stage_workdirs["other"] = "x";
  // The persisted stage run is "old", so "other" does not match. The dispatch does not list it as
  // completed, so it is left out without an error.
  f.run.stage_run_ids["other"] = "new";
  f.run.stage_attempt_ids["other"] = "a1";
  ASSERT_TRUE(RestorePersistedRunEvidence(&f.run, sm.get()));
  EXPECT_EQ(f.run.completed_stages, std::vector<std::string>{"qc"});
  EXPECT_EQ(f.run.stage_outputs["qc"], R"({"run_id":"r1"})");
  // No manifest was set in either run, so a value here shows that restoring also builds it.
  EXPECT_FALSE(f.run.stage_manifests["qc"].empty());

  // Listed as completed by the dispatch, the conflicting stage fails.
  f.run.completed_stages = {"other"};
  // The same mismatch is now an error, because the run claims the stage as completed and its
  // evidence cannot be carried over.
  Status s = RestorePersistedRunEvidence(&f.run, sm.get());
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message(),
      "persisted completed stage other stage_run_id \"old\" conflicts with dispatched \"new\"");

  // With no completed stage listed, the earlier conflict no longer applies, and the differing
  // output of "qc" is what fails.
  f.run.completed_stages.clear();
  f.run.stage_outputs["qc"] = R"({"x":1})";
  s = RestorePersistedRunEvidence(&f.run, sm.get());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "persisted stage qc output conflicts with dispatched state");

  // The conflicting output is still in place, yet the run ID is reported, so the ID is checked
  // before the stages.
  f.run.id = "r2";
  s = RestorePersistedRunEvidence(&f.run, sm.get());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "persisted run r1 does not match dispatched run r2");
}

}  // namespace
}  // namespace korvanth::worker::runs
