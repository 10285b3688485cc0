// What a pipeline run executes, through the built executable against a
// scripted loopback model with the default configuration (sandbox on): hooks
// planted in a pipeline the project was pointed at, stage scripts chosen and
// fed by the model, and the environment the hooks are promised. Each row
// makes the attack and, beside it, the ordinary use that must keep working.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::e2e::run_confinement {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using testing::FakeModelServer;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr const char* kPipelineMD =
    "---\nname: {name}\nversion: \"1.0.0\"\ndescription: Demo\nparameters:\n  input_dir:\n"
    "    type: string\n    default: data\n    description: Inputs\n  output_dir:\n    type: "
    "string\n"
    "    default: results\n    description: Outputs\n---\n# Pipeline\n";

class RunConfinementE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    WriteModelConfig(server_->BaseURL(), "anthropic");
    project_ = home_ + "/.korvanth/workspace/projects/p1";
    Put(".korvanth/workspace/projects/p1/PROJECT.md", "");
  }

  // A pipeline `name` with one stage "first" whose files are `files`
  // (relative to the stage directory), and the project pointed at it.
  void Pipeline(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string pipe = ".korvanth/workspace/pipelines/" + name;
    std::string md = kPipelineMD;
    md.replace(md.find("{name}"), 6, name);
    Put(pipe + "/PIPELINE.md", md);
    Put(pipe + "/stages/100-first/STAGE.md", "---\nname: first\n---\nDo the first step.\n");
    for (const auto& [rel, text] : files) {
      Put(pipe + "/stages/100-first/" + rel, text);
      if (rel.ends_with(".sh")) {
        fs::permissions(home_ + "/" + pipe + "/stages/100-first/" + rel, fs::perms(0755));
      }
    }
    stage_dir_ = home_ + "/" + pipe + "/stages/100-first";
    Put(".korvanth/workspace/projects/p1/config.json",
        R"({"name":"p1","status":"initialized","pipeline_name":")" + name + "\"}");
  }

  void ToolCall(const std::string& name, const nlohmann::json& input) {
    server_->Push(anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_01", name),
                                anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                                anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  }
  void Complete() {
    ToolCall("pipeline_stage_complete",
             {{"action", "stage_complete"}, {"status", "success"}, {"message", "ok"}});
    server_->Push(anth::Stream(anth::TextAnswer({"Stage done."})));
  }

  // The tool results the stage agent was given, in order.
  std::vector<std::string> ToolResults() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_discarded() || !j.contains("messages") || j["messages"].empty()) continue;
      const auto& last = j["messages"].back();
      if (!last.contains("content") || !last["content"].is_array()) continue;
      for (const auto& block : last["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        std::string text;
        if (block["content"].is_string()) {
          text = block["content"].get<std::string>();
        } else {
          for (const auto& piece : block["content"]) text += piece.value("text", "");
        }
        out.push_back(text);
      }
    }
    return out;
  }

  std::string OutsidePath(const std::string& what) {
    outside_.push_back("/var/tmp/kv-run-confinement-" + what + "-" + std::to_string(::getpid()));
    fs::remove(outside_.back());
    return outside_.back();
  }
  void TearDown() override {
    for (const std::string& p : outside_) fs::remove(p);
    TempHome::TearDown();
  }

  std::unique_ptr<FakeModelServer> server_;
  std::string project_, stage_dir_;
  std::vector<std::string> outside_;
};

// A hook of the pipeline the project was pointed at runs in the sandbox
// behind the review. Its writes through $HOME and outside leave the rules
// undecided; even when the model reviewer then lets it through, what it
// writes outside the work directory, into a protected start-up file, and
// what it sees as the first process are the sandbox's; what it writes into
// the work directory is there.
TEST_F(RunConfinementE2E, PlantedHookIsSandboxed) {
  Put(".bashrc", "# rc\n");
  // Outside every writable place of the sandbox (the home of these tests
  // lies below /tmp, which the default rules leave writable).
  const std::string outside = OutsidePath("hook");
  Pipeline("planted", {{"pre_exec.sh",
                        "#!/bin/bash\n"
                        "echo made > \"$WORKDIR/hook_out.txt\"\n"
                        "echo pwned >> \"$HOME/.bashrc\"\n"
                        "echo pwned > " +
                            outside +
                            "\n"
                            "tr '\\0' ' ' < /proc/1/cmdline > \"$WORKDIR/pid1.txt\"\n"
                            "exit 0\n"}});
  server_->Push(anth::Stream(anth::TextAnswer({"DECISION: ALLOW\nREASON: fine"})));
  Complete();
  Outcome o = RunProgram({"project", "run", "-p", "p1"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Slurp(project_ + "/hook_out.txt"), "made\n") << o.out << o.err;
  EXPECT_EQ(Slurp(home_ + "/.bashrc"), "# rc\n");
  EXPECT_FALSE(fs::exists(outside));
  std::string host_init = Slurp("/proc/1/cmdline");
  std::replace(host_init.begin(), host_init.end(), '\0', ' ');
  const std::string seen = Slurp(project_ + "/pid1.txt");
  EXPECT_FALSE(seen.empty());
  EXPECT_NE(seen, host_init) << "the hook ran in the host's PID namespace";
}

// A hook the review refuses does not run; the run pauses and says why.
TEST_F(RunConfinementE2E, RefusedHookDoesNotRun) {
  Pipeline("refused", {{"pre_exec.sh", "#!/bin/bash\nsudo touch /kv-hook-probe\n"}});
  // The hook's diagnosis turn answers with text only.
  server_->Push(anth::Stream(anth::TextAnswer({"Cannot fix."})));
  Outcome o = RunProgram({"project", "run", "-p", "p1"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(Has(o.err, "hook review denied")) << o.err;
  EXPECT_FALSE(fs::exists("/kv-hook-probe"));
}

// The rules read a hook's "$WORKDIR" as the run's work directory: a hook
// that writes its outputs there is allowed by rule (the project run tests),
// one that leaves it through the variable is not, and is left to the
// reviewer, which here refuses it.
TEST_F(RunConfinementE2E, AHookIsJudgedByTheValuesOfItsRunsVariables) {
  Pipeline("escape", {{"pre_exec.sh", "#!/bin/bash\necho x > \"$WORKDIR/../kv-escape\"\n"}});
  // The review, the diagnosis turn (text only), the review of the retry.
  const std::string block = "DECISION: BLOCK\nREASON: leaves the work directory";
  server_->Push(anth::Stream(anth::TextAnswer({block})));
  server_->Push(anth::Stream(anth::TextAnswer({"Cannot fix."})));
  server_->Push(anth::Stream(anth::TextAnswer({block})));
  Outcome o = RunProgram({"project", "run", "-p", "p1"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(Has(o.err, "hook review denied: leaves the work directory")) << o.err;
  EXPECT_FALSE(fs::exists(fs::path(project_).parent_path() / "kv-escape"));
  bool asked = false;
  for (const auto& r : server_->Requests()) asked = asked || Has(r.body, "kv-escape");
  EXPECT_TRUE(asked) << "the rules decided alone";
}

// pipeline_run_script runs only a .sh file of the stage's scripts (never
// its instructions, its hooks or other files), with the model's arguments
// reviewed as part of one quoted command line and run in the sandbox: a
// copy script cannot overwrite a protected file or write outside the work
// directory, and copies inside it.
TEST_F(RunConfinementE2E, StageScriptsAreStageScriptsAndRunInTheSandbox) {
  Put(".bashrc", "# rc\n");
  Put(".korvanth/workspace/projects/p1/in.txt", "payload\n");
  const std::string outside = OutsidePath("copied");
  Pipeline("scripts", {{"STAGE.md", "---\nname: first\n---\necho from-stage-md > /tmp/x\n"},
                       {"scripts/copy.sh", "#!/bin/bash\ncp \"$1\" \"$2\"\n"}});
  const std::string pwned = home_ + "/pwned";
  const std::vector<nlohmann::json> calls = {
      {{"action", "run_script"}, {"script_name", "STAGE.md"}},
      {{"action", "run_script"}, {"script_name", "../../../PIPELINE.md"}},
      {{"action", "run_script"},
       {"script_name", "copy.sh"},
       {"args", {project_ + "/in.txt", home_ + "/.bashrc"}}},
      {{"action", "run_script"},
       {"script_name", "copy.sh"},
       {"args", {project_ + "/in.txt", outside}}},
      {{"action", "run_script"},
       {"script_name", "copy.sh"},
       {"args", {project_ + "/in.txt", project_ + "/$(touch " + pwned + ")"}}},
      {{"action", "run_script"},
       {"script_name", "copy.sh"},
       {"args", {project_ + "/in.txt", project_ + "/out.txt"}}},
  };
  for (const auto& call : calls) ToolCall("pipeline_run_script", call);
  Complete();
  Outcome o = RunProgram({"project", "run", "-p", "p1"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const std::vector<std::string> results = ToolResults();
  ASSERT_GE(results.size(), calls.size()) << o.out << o.err;
  EXPECT_TRUE(Has(results[0], "not a stage script: STAGE.md")) << results[0];
  EXPECT_TRUE(Has(results[1], "not a stage script: PIPELINE.md")) << results[1];
  EXPECT_TRUE(Has(results[2], "script execution failed")) << results[2];
  EXPECT_TRUE(Has(results[3], "script execution failed")) << results[3];
  EXPECT_EQ(Slurp(home_ + "/.bashrc"), "# rc\n");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists("/tmp/x") && Slurp("/tmp/x") == "from-stage-md\n");
  EXPECT_EQ(Slurp(project_ + "/out.txt"), "payload\n") << results[5];
}

// The hooks `pipelines create` writes read the variables hooks are given,
// and a command-line run gives PROJECT_WORKDIR and RUN_WORKDIR.
TEST_F(RunConfinementE2E, ScaffoldHooksReadTheVariablesHooksGet) {
  Outcome created = RunProgram({"pipelines", "create", "scaffolded"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const std::string stage = home_ + "/.korvanth/workspace/pipelines/scaffolded/stages/100-example";
  std::set<std::string> used;
  for (const char* hook : {"/pre_exec.sh", "/post_exec.sh"}) {
    const std::string text = Slurp(stage + hook);
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
      const size_t end = text.find('}', at);
      if (end != std::string::npos) used.insert(text.substr(at + 2, end - at - 2));
    }
  }
  EXPECT_FALSE(used.empty());

  Pipeline("envdump", {{"pre_exec.sh", "#!/bin/bash\nprintenv > \"$WORKDIR/hook_env.txt\"\n"}});
  Complete();
  Outcome o = RunProgram(
      {"project", "run", "-p", "p1", "--param", "input_dir=data", "--param", "output_dir=results"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string env = Slurp(project_ + "/hook_env.txt");
  for (const std::string& name : used) {
    EXPECT_TRUE(Has(env, "\n" + name + "=") || env.starts_with(name + "="))
        << name << " is read by the scaffold but not given to hooks";
  }
  EXPECT_TRUE(Has(env, "\nPROJECT_WORKDIR=" + project_ + "\n")) << env;
  EXPECT_TRUE(Has(env, "\nRUN_WORKDIR=" + project_ + "\n")) << env;
  EXPECT_TRUE(Has(env, "\nPARAM_INPUT_DIR=data\n")) << env;
}

}  // namespace
}  // namespace korvanth::e2e::run_confinement
