/*
 * Drives the pipeline tools through their handlers against real files and a real bash, with a
 * recording reviewer in the command route to show which lines were put up for review. The fixture
 * builds a fresh pipeline, run, control and tool set for each of its tests, and tests change the
 * run or the control directly to play the reconciler's part. Most tests are tables that compare
 * the exact text an agent would see together with the error flag. The parsing and encoding
 * functions are tested on their own, without the fixture.
 */
#include "pipeline/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/route_test_support.h"
#include "sandbox/config.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "tests/support/temp_dir.h"
#include "tools/fs.h"
#include "util/json.h"

namespace korvanth::pipeline {
namespace {

using core::tools::Request;
using core::tools::Tool;
using core::tools::ToolResult;

// Creates the parent directories, so a test can name a path such as scripts/echo.sh without
// preparing it. An existing file is overwritten. The stream is a temporary that closes at the end
// of its statement, so the content is in place before a script starts.
void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Reads the first content item only, and gives an empty text for a result without content instead
// of indexing into nothing.
std::string Text(const ToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// A pipeline of two stages in a temporary directory, a run in a second one
// whose current stage is the first, and the four tools over both.
class PipelineToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled through a pointer to a mutable Pipeline, because the member it ends up in points to a
    // const one.
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->name = "rnaseq";
    pipeline->base_path = tmp_ / "pipeline";
    auto align = std::make_shared<Stage>();
    align->id = align->name = "align";
    align->dir_name = "01-align";
    align->description = "Align reads";
    // Set by hand as the loader would: the two plain scripts are listed and the hook pre_exec.sh,
    // written below, is not. The env.sh file in scripts/ needs no entry here.
    align->scripts = {"align.sh", "fail.sh"};
    align->base_path = pipeline->base_path + "/stages/01-align";
    // Makes report.txt a required output of this stage, which is what the success reports in
    // StageCompleteChecksInOrder are held to.
    align->output_mapping = R"({"report": "report.txt"})";
    auto call = std::make_shared<Stage>();
    call->id = call->name = "call";
    call->dir_name = "02-call";
    // This stage gets neither a description nor an output mapping: the list shows an empty
    // description for it, and a success report with an empty object is accepted.
    call->base_path = pipeline->base_path + "/stages/02-call";
    pipeline->stages = {align, call};
    pipeline_ = pipeline;

    // Writes to both streams in turn, so a test can tell whether they come back separated or
    // interleaved. It also shows the argument count, the first two arguments, the directory it
    // runs in and the path it was started by.
    WriteFile(align->base_path + "/align.sh",
              "echo \"args:$#:$1|$2\"; echo \"pwd:$PWD\"; echo err >&2; echo after\n"
              "echo \"zero:$0\" >&2; echo last\n");
    // Prints before it fails, so that both the exit status and the output have to appear in the
    // error.
    WriteFile(align->base_path + "/fail.sh", "echo oops\nexit 3\n");
    WriteFile(align->base_path + "/pre_exec.sh", "echo hook\n");
    // The form ${PARAM_X-none} prints "none" only when the variable is unset, and an empty line
    // part if it is set but empty. The run has a parameter x below, so a parameter passed on to
    // the script would show up as 1.
    WriteFile(align->base_path + "/scripts/env.sh",
              "echo \"$RUN_ID|$RUN_WORKDIR|${PARAM_X-none}|${STAGE_NAME-none}|$HOME\"\n");

    run_->id = "run-1";
    run_->run_work_dir = tmp_ / "run";
    run_->current_stage = "align";
    run_->parameters = {{"x", "1"}};
    run_->home_dir = tmp_ / "home";
    std::filesystem::create_directories(run_->run_work_dir);
    // The control keeps its own idea of the stage in progress, so it is given the same key as
    // current_stage.
    control_->BeginStage("align");
    route_ = testing::UnwrappedRoute(reviewer_, run_->run_work_dir);
    for (Tool& t : NewPipelineTools(run_, pipeline_, control_, route_)) {
      // Kept by name, so tests of behaviour do not depend on the order of the tools; GoldenSchemas
      // checks that order.
      tools_.insert_or_assign(t.name, std::move(t));
    }
  }

  ToolResult Call(const std::string& tool, nlohmann::json args) {
    auto r = tools_.at(tool).handler(Context::Background(), Request{std::move(args), "s"});
    // A refusal has to arrive as a result with is_error set. An error value from the handler is a
    // test failure in itself, and an empty result is then returned so that the test can go on.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }

  // Declared first and therefore destroyed last, after the tools, the route and the run that refer
  // to paths inside it.
  korvanth::testing::TempDir tmp_;
  std::shared_ptr<pipeline::Run> run_ = std::make_shared<pipeline::Run>();
  std::shared_ptr<const Pipeline> pipeline_;
  std::shared_ptr<StageControl> control_ = NewStageControl();
  // Lets each command through and remembers it, so a test can compare the reviewed line with what
  // was run.
  std::shared_ptr<testing::RecordingReviewer> reviewer_ =
      std::make_shared<testing::RecordingReviewer>(sandbox::Decision::kAllow);
  std::shared_ptr<CommandRoute> route_;
  std::map<std::string, Tool> tools_;
};

// Compares whole schemas as encoded text, so a changed description, enum value or required list
// fails here. These texts are what the agent's model is given, which makes their wording part of
// the interface.
TEST_F(PipelineToolsTest, GoldenSchemas) {
  struct Case {
    std::string name, description, schema;
    std::map<std::string, std::string> annotations;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"pipeline_list_stages", "List all stages in the current pipeline",
       R"j({"properties":{"action":{"description":"Action to perform","enum":["list"],"type":"string"}},"required":["action"],"type":"object"})j",
       {}},
      {"pipeline_get_current_stage", "Get information about the current stage",
       R"j({"properties":{"action":{"description":"Action to perform","enum":["get_current_stage"],"type":"string"}},"required":["action"],"type":"object"})j",
       {}},
      {"pipeline_run_script", "Execute a script in the current stage directory",
       R"j({"properties":{"action":{"description":"Action to perform","enum":["run_script"],"type":"string"},"args":{"description":"Arguments to pass to the script as a string array. Legacy string input is still accepted.","items":{"type":"string"},"type":"array"},"script_name":{"description":"Name of the script to run (e.g., 'align.sh')","type":"string"}},"required":["action","script_name"],"type":"object"})j",
       {}},
      {"pipeline_stage_complete",
       "Report the current stage agent-side result to the pipeline reconciler. If active HPC "
       "jobs remain, the UI stage and pipeline can stay running while the reconciler tracks "
       "scheduler completion.",
       R"j({"properties":{"action":{"description":"Action to perform","enum":["stage_complete"],"type":"string"},"message":{"description":"Optional message about the completion","type":"string"},"output":{"additionalProperties":true,"description":"Optional native JSON object, not an encoded string.","properties":{},"type":"object"},"status":{"description":"Status of the stage completion","enum":["success","failed"],"type":"string"}},"required":["action","status"],"type":"object"})j",
       {{"terminal", "true"}}},
  };
  // clang-format on
  std::vector<Tool> tools = NewPipelineTools(run_, pipeline_, nullptr);
  // An assertion, because the loop indexes both vectors by the same position and must not run past
  // the shorter one.
  ASSERT_EQ(tools.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tools[i].name, cases[i].name);
    EXPECT_EQ(tools[i].description, cases[i].description);
    EXPECT_EQ(tools[i].annotations, cases[i].annotations) << cases[i].name;
    EXPECT_EQ(util::EncodeJSON(tools[i].GetParameters()), cases[i].schema) << cases[i].name;
  }
}

TEST(ShellSplitTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a 'b c' d", {"a", "b c", "d"}},
      {"x'y z'w", {"xy zw"}},
      {"it''s", {"its"}},
      {"\\ b", {"\\", "b"}},
      {"'a b", {"a b"}},
      {"   \t ", {}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\tb\nc", {"a", "b\nc"}},
      {"'' \"\" x", {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellSplit(c.text), c.want) << c.text;
}

TEST(ParseScriptArgsTest, Table) {
  struct Case {
    nlohmann::json value;  // a discarded value stands for an absent argument
    std::vector<std::string> want;
    bool fails = false;
  };
  // The braces build different JSON: {"-n", "4 x"} is an array of two texts, while {{"k", "v"}} is
  // an object with one member, because each of its elements is a pair that starts with a text. The
  // first two cases are a missing argument and a JSON null.
  const std::vector<Case> cases = {
      {nlohmann::json(nlohmann::json::value_t::discarded), {}},
      {nullptr, {}},
      {nlohmann::json::array(), {}},
      {{"-n", "4 x"}, {"-n", "4 x"}},
      {" \t", {}},
      {" a 'b c'", {"a", "b c"}},
      {{"a", 1}, {}, true},
      {7, {}, true},
      {{{"k", "v"}}, {}, true},
  };
  for (const Case& c : cases) {
    // Turns the discarded marker into a null pointer, the form in which Argument reports an absent
    // argument.
    auto got = ParseScriptArgs(c.value.is_discarded() ? nullptr : &c.value);
    if (c.fails) {
      // Asserted rather than expected, since the error read on the next line exists only in a
      // failed result.
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_EQ(got.error().message(), "args must be a string array");
    } else {
      ASSERT_TRUE(got) << c.value.dump();
      EXPECT_EQ(*got, c.want) << c.value.dump();
    }
  }
}

TEST_F(PipelineToolsTest, ListsAndDescribesStages) {
  // "align" is both current and completed, which shows that running takes precedence; "call" is
  // only completed.
  run_->completed_stages = {"align", "call"};
  EXPECT_EQ(Text(Call("pipeline_list_stages", {})),
            "Pipeline: rnaseq\n\nStages:\n- 01-align (align): Align reads [running]\n"
            "- 02-call (call):  [completed]");
  EXPECT_EQ(Text(Call("pipeline_get_current_stage", {{"action", "get_current_stage"}})),
            "Current Stage: align\nDirectory: 01-align\nDescription: Align reads\n"
            "Available Scripts: align.sh, fail.sh\n\nRun Working Directory: " +
                run_->run_work_dir + "\nStage Working Directory: " + run_->run_work_dir +
                "\nStage Definition Directory: " + pipeline_->stages[0]->base_path + "\n");

  // Without stages the list still succeeds with nothing after its heading, while the current stage
  // fails, because the run's key "align" matches no stage. The tools are reached by position here,
  // and an empty request is enough for both.
  auto empty = std::make_shared<Pipeline>();
  empty->name = "none";
  auto tools = NewPipelineTools(run_, empty, nullptr);
  auto list = tools[0].handler(Context::Background(), Request{});
  EXPECT_EQ(Text(*list), "Pipeline: none\n\nStages:\n");
  auto current = tools[1].handler(Context::Background(), Request{});
  EXPECT_TRUE(current->is_error);
  EXPECT_EQ(Text(*current), "current stage not found: align");
}

TEST_F(PipelineToolsTest, RunsStageScriptsWithRealBash) {
  struct Case {
    nlohmann::json args;
    std::string want;
    bool is_error;
  };
  // The script writes "err" before "after", yet the expected text has it behind "last": the
  // streams are joined whole, not in the order of writing. The line "args:3:a|b c" shows that "b
  // c" arrived as one argument and that three were passed.
  const std::string base = pipeline_->stages[0]->base_path;
  // Standard output first, then standard error.
  const std::string out = "args:3:a|b c\npwd:" + run_->run_work_dir +
                          "\nafter\nlast\nerr\nzero:" + base + "/align.sh\n";
  const std::string not_script =
      " (a stage script is a .sh file of the stage's scripts/ directory)";
  // The first two cases expect the same text: the array and the quoted string give the same three
  // words, and "../x/align.sh" is cut down to "align.sh". The refusals differ by cause:
  // pre_exec.sh exists but is a hook, the two .md names have the wrong ending, and nothere.sh
  // matches no file.
  const std::vector<Case> cases = {
      {{{"script_name", "align.sh"}, {"args", {"a", "b c", "d"}}}, out, false},
      {{{"script_name", "../x/align.sh"}, {"args", "a 'b c' d"}}, out, false},
      {{{"script_name", "fail.sh"}},
       "script execution failed: exit status 3\nOutput: oops\n",
       true},
      // Hooks, the stage's instructions and other files are no scripts.
      {{{"script_name", "pre_exec.sh"}, {"args", nullptr}},
       "not a stage script: pre_exec.sh" + not_script,
       true},
      {{{"script_name", "STAGE.md"}}, "not a stage script: STAGE.md" + not_script, true},
      {{{"script_name", "../../PIPELINE.md"}},
       "not a stage script: PIPELINE.md" + not_script,
       true},
      // The run's own variables, but not the hooks' parameters and names.
      {{{"script_name", "env.sh"}},
       "run-1|" + run_->run_work_dir + "|none|none|" + tmp_.path() + "/home\n",
       false},
      {{{"script_name", "nothere.sh"}}, "script not found: nothere.sh", true},
      {{{"script_name", ""}}, "invalid script name", true},
      {{{"script_name", "a/.."}}, "invalid script name", true},
      {{{"script_name", 5}}, "script_name is required", true},
      {{{"script_name", "align.sh"}, {"args", {"a", 1}}}, "args must be a string array", true},
  };
  for (const Case& c : cases) {
    ToolResult r = Call("pipeline_run_script", c.args);
    EXPECT_EQ(Text(r), c.want) << c.args.dump();
    // Checked beside the text because the output of a failing script could otherwise pass for a
    // normal answer.
    EXPECT_EQ(r.is_error, c.is_error) << c.args.dump();
  }
  // Comes after the table since it changes the run the cases depend on. The name is a valid one,
  // so the missing stage alone causes the refusal.
  run_->current_stage = "";
  EXPECT_EQ(Text(Call("pipeline_run_script", {{"script_name", "align.sh"}})),
            "no current stage set");
  // The reviewer saw each script with its arguments quoted, as one line.
  const std::vector<std::string> seen = reviewer_->Seen();
  // Guards the index below. The first entry belongs to the first case of the table, whose plain
  // words "a" and "d" stay unquoted while "b c" gets quotes.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "bash " + base + "/align.sh a 'b c' d");
}

// The script's arguments are words of the reviewed line, never shell code;
// a script reached through a link, or a stage without a route, runs nothing;
// a refused line comes back as the refusal.
TEST_F(PipelineToolsTest, ScriptRefusalsAndQuoting) {
  const std::string base = pipeline_->stages[0]->base_path;
  // Prints each argument on a line of its own, so an argument that was split or expanded on the
  // way would change the output.
  WriteFile(base + "/scripts/echo.sh", "printf '%s\\n' \"$@\"\n");
  const std::string pwned = tmp_ / "pwned";
  // The first argument would create a file if a shell evaluated it, and the second would end the
  // command at the semicolon. The test looks at both the echoed text and the absent file.
  ToolResult quoted = Call("pipeline_run_script", {{"script_name", "echo.sh"},
                                                   {"args", {"$(touch " + pwned + ")", "a;b"}}});
  EXPECT_FALSE(quoted.is_error) << Text(quoted);
  EXPECT_EQ(Text(quoted), "$(touch " + pwned + ")\na;b\n");
  EXPECT_FALSE(std::filesystem::exists(pwned));
  // The last entry is the line just run; both arguments stand in single quotes, and the script
  // path needs none.
  EXPECT_EQ(reviewer_->Seen().back(),
            "bash " + base + "/scripts/echo.sh '$(touch " + pwned + ")' 'a;b'");

  // The link points at a script in the same directory that has just run, so the refusal can only
  // come from the link itself.
  std::filesystem::create_symlink(base + "/scripts/echo.sh", base + "/scripts/linked.sh");
  ToolResult linked = Call("pipeline_run_script", {{"script_name", "linked.sh"}});
  EXPECT_TRUE(linked.is_error);
  EXPECT_TRUE(
      Text(linked).starts_with("not a stage script: linked.sh (securefile.symlink_forbidden"))
      << Text(linked);

  // Two more tool sets over the same run: one whose reviewer blocks with the reason "no", and one
  // built without a route, which gets the deferred one.
  auto blocker = std::make_shared<testing::RecordingReviewer>(sandbox::Decision::kBlock, "no");
  std::map<std::string, Tool> blocked, unrouted;
  for (Tool& t : NewPipelineTools(run_, pipeline_, control_,
                                  testing::UnwrappedRoute(blocker, run_->run_work_dir))) {
    blocked.insert_or_assign(t.name, std::move(t));
  }
  for (Tool& t : NewPipelineTools(run_, pipeline_, control_))
    unrouted.insert_or_assign(t.name, std::move(t));
  // The same valid request goes to both sets, so the difference in the answers comes from their
  // routes.
  const Request req{{{"script_name", "echo.sh"}, {"args", {"x"}}}, "s"};
  auto refused = blocked.at("pipeline_run_script").handler(Context::Background(), req);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  // The block is reported as a failed run, with the reviewer's reason in the output part, so the
  // agent learns why the command did not run.
  EXPECT_EQ(Text(*refused), "script execution failed: permission denied\nOutput: BLOCKED: no");
  auto none = unrouted.at("pipeline_run_script").handler(Context::Background(), req);
  ASSERT_TRUE(none);
  EXPECT_EQ(Text(*none),
            "script execution failed: pipeline command executor is unavailable\nOutput: ");
}

TEST_F(PipelineToolsTest, CancelledScriptIsStopped) {
  // The exec replaces bash with sleep, so the process to be stopped is the sleeping one itself and
  // not a child of the shell.
  WriteFile(pipeline_->stages[0]->base_path + "/scripts/slow.sh", "echo started\nexec sleep 30\n");
  // Room for a loaded machine to start the script before its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  // The sleep of 30 seconds is far longer than the deadline of 3, so the deadline ends the script.
  // The word "started" in the expected text shows that output written before the stop is kept.
  auto r = tools_.at("pipeline_run_script").handler(ctx, Request{{{"script_name", "slow.sh"}}, ""});
  EXPECT_TRUE(
      Text(*r).starts_with("script execution failed: context deadline exceeded\nOutput: started\n"))
      << Text(*r);
}

TEST_F(PipelineToolsTest, StageCompleteChecksInOrder) {
  struct Case {
    nlohmann::json args;
    std::string want;
    bool is_error;
  };
  // Each case gets past the checks that come before the one it aims at. A null output is refused
  // even for a failed stage, so its type is checked whatever the status. The last case sends no
  // output at all, and the contract of "align" cannot decode the empty text.
  const std::vector<Case> cases = {
      {{{"message", "x"}}, "status is required", true},
      {{{"status", 1}}, "status is required", true},
      {{{"status", "success"}, {"message", nullptr}}, "message must be a string", true},
      {{{"status", "success"}, {"output", "{\"a\":1}"}},
       "output must be a native JSON object, not a JSON-encoded string, array, scalar, or null",
       true},
      {{{"status", "failed"}, {"output", nullptr}},
       "output must be a native JSON object, not a JSON-encoded string, array, scalar, or null",
       true},
      {{{"status", "Success"}}, "status must be 'success' or 'failed'", true},
      // The output contract refuses, nothing is recorded; the corrected
      // report (its file now exists) is accepted.
      {{{"status", "success"}, {"output", {{"outputs", {{"report", "report.txt"}}}}}},
       "required output \"report.txt\" does not exist beneath the stage output root",
       true},
      {{{"status", "success"}, {"message", "done"}}, "decode stage output: ", true},
  };
  for (const Case& c : cases) {
    ToolResult r = Call("pipeline_stage_complete", c.args);
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args.dump() << ": " << Text(r);
    EXPECT_EQ(r.is_error, c.is_error);
    // Looked at after each case, since a refused report that was recorded all the same would block
    // the corrected one further down.
    EXPECT_FALSE(control_->Snapshot().called) << c.args.dump();
  }

  // The output is the one refused in the table; only the file is new, so its existence is what
  // turns the refusal into acceptance.
  WriteFile(run_->run_work_dir + "/report.txt", "r");
  nlohmann::json good = {{"status", "success"},
                         {"message", "all done"},
                         {"output", {{"outputs", {{"report", "report.txt"}}}}}};
  EXPECT_EQ(Text(Call("pipeline_stage_complete", good)),
            "Stage handoff accepted as success: all done");
  StageCompletion snap = control_->Snapshot();
  // The control holds the encoded text, not the JSON value the agent sent.
  EXPECT_EQ(snap.output, R"({"outputs":{"report":"report.txt"}})");
  EXPECT_EQ(snap.message, "all done");
  // A stage reports once: the second call is refused by the control although its arguments are
  // valid.
  EXPECT_EQ(Text(Call("pipeline_stage_complete", {{"status", "failed"}})),
            "stage align already reported completion");

  // Both records have to move on together: the control decides whether a report is still open, and
  // current_stage decides which stage the tools speak for.
  control_->BeginStage("call");
  run_->current_stage = "call";
  // While a hook diagnosis runs a report is answered but dropped.
  std::function<void()> restore = control_->DisableDuringDiagnosis();
  EXPECT_EQ(Text(Call("pipeline_stage_complete", {{"status", "failed"}, {"message", "m"}})),
            "Stage handoff accepted as failed: m");
  // From here on reports count again. The snapshot shows that the one answered in between left no
  // trace, and so the next report is accepted as the first.
  restore();
  EXPECT_FALSE(control_->Snapshot().called);
  // An empty object satisfies "call", which maps no outputs, and is stored as "{}" rather than as
  // an empty text.
  EXPECT_EQ(Text(Call("pipeline_stage_complete",
                      {{"status", "success"}, {"output", nlohmann::json::object()}})),
            "Stage handoff accepted as success");
  EXPECT_EQ(control_->Snapshot().output, "{}");
  // Beginning the same stage again reopens it, so a new report is accepted.
  control_->BeginStage("call");
  EXPECT_EQ(Text(Call("pipeline_stage_complete", {{"status", "failed"}})),
            "Stage handoff accepted as failed");
  // The control still has a stage begun, so this shows that the handler looks at the run before
  // anything else.
  run_->current_stage = "";
  EXPECT_EQ(Text(Call("pipeline_stage_complete", {{"status", "failed"}})), "no current stage set");
}

TEST_F(PipelineToolsTest, OutputLimitCountsEncodedBytes) {
  // {"k":"<value>"} with each "&" written as \u0026: 6 + 6 * 10921 + n + 2.
  const std::string amps(10921, '&');
  struct Case {
    std::string value;
    size_t encoded;
    bool accepted;
  };
  // The fixed part is 6 + 65526 + 2 = 65534 bytes, so two more letters reach the limit of 65536
  // exactly and are accepted, and a third goes one byte over.
  const std::vector<Case> cases = {
      {amps + "xx", 65536, true},
      {amps + "xxx", 65537, false},
  };
  // With "failed" as the status the output contract is not consulted, which leaves the size as the
  // only thing that can refuse the report.
  run_->current_stage = "call";
  for (const Case& c : cases) {
    // Needed in each round: without it the second report would meet a stage that has already
    // reported.
    control_->BeginStage("call");
    nlohmann::json output = {{"k", c.value}};
    // Confirms the arithmetic of the table first, so a change in escaping shows up here and not as
    // a puzzling refusal below.
    ASSERT_EQ(EncodeStageOutput(output).size(), c.encoded);
    ToolResult r = Call("pipeline_stage_complete", {{"status", "failed"}, {"output", output}});
    EXPECT_EQ(r.is_error, !c.accepted) << c.encoded;
    if (!c.accepted) {
      EXPECT_EQ(Text(r),
                "output exceeds 65536 bytes after JSON encoding; provide a compact object");
    }
    EXPECT_EQ(control_->Snapshot().called, c.accepted);
  }
}

TEST(EncodeStageOutputTest, Bytes) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {R"({"b": {"z": 1, "a": [1.50, 2e0]}, "a": "<&>\u2028\u2029"})",
       R"({"a":"\u003c\u0026\u003e\u2028\u2029","b":{"a":[1.5,2],"z":1}})"},
      {R"({"big": 12345678901234567890, "small": 0.0000001, "e": 1e21})",
       R"({"big":12345678901234567000,"e":1e+21,"small":1e-7})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeStageOutput(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

// The pipeline directory is read-only to the stage agent: the agent's own
// fs_write cannot plant a script that pipeline_run_script would then run
// unreviewed. The same write succeeds once the directory is not read-only.
TEST_F(PipelineToolsTest, AgentCannotWriteScriptsIntoPipelineDirectory) {
  // The pipeline lies inside the agent's work directory, so only the
  // read-only entry stands between the agent and the scripts.
  sandbox::Config config = sandbox::DefaultConfig();
  // Removes the write paths of the default configuration, so that they cannot be what allows the
  // second case to succeed.
  config.sandbox.filesystem.write.clear();
  auto exec = sandbox::NewExecutor(std::make_shared<const sandbox::Config>(config));
  // Placed directly in the directory of the current stage, among the files that the script tool
  // looks at.
  const std::string script = pipeline_->stages[0]->base_path + "/planted.sh";
  struct Case {
    std::vector<std::string> read_only;
    std::string want_prefix;
    bool written;
  };
  // The refused case has to come first: the second one creates the file, after which its absence
  // could no longer be checked.
  const std::vector<Case> cases = {
      {{pipeline_->base_path}, "path is read-only in task policy", false},
      {{}, "Successfully wrote", true},
  };
  for (const Case& c : cases) {
    sandbox::ExecutionContext ctx;
    ctx.workdir = tmp_.path();
    ctx.home_dir = tmp_ / "home";
    // The only setting that differs between the two cases; work directory, home, executor and
    // request are the same.
    ctx.read_only_paths = c.read_only;
    std::optional<Tool> fs_write;
    for (Tool& t : tools::NewFsTools(exec, nullptr, ctx)) {
      // NewFsTools returns its tools as a list, so the one needed is picked by name; the assertion
      // after the loop catches a missing or renamed tool before it is used.
      if (t.name == "fs_write") fs_write = std::move(t);
    }
    ASSERT_TRUE(fs_write);
    auto r = fs_write->handler(Context::Background(),
                               Request{{{"path", script}, {"content", "echo planted\n"}}, ""});
    ASSERT_TRUE(r);
    EXPECT_NE(Text(*r).find(c.want_prefix), std::string::npos) << Text(*r);
    EXPECT_EQ(r->is_error, !c.written);
    // Looks at the disk as well as at the answer, since a write that was refused in words but
    // carried out would pass the two checks above.
    EXPECT_EQ(std::filesystem::exists(script), c.written);
  }
}

}  // namespace
}  // namespace korvanth::pipeline
