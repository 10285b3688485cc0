// The command line as a new user meets it, through the built executable:
// words that name commands inside messages and arguments, exit statuses of
// failed and interrupted commands, the options of the chosen command after
// the root's, a stage agent's file tools outside the project, the status of
// a run whose process was killed, "~" in configured paths, an interrupted
// skill download, and errors that say where.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/model_requests.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using testing::FakeModelServer;

bool CliHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

testing::Reply CliToolCall(const std::string& name, const nlohmann::json& input) {
  return anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_01", name),
                       anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                       anth::MessageDelta("tool_use", 12), anth::MessageStop()});
}

// Polls `done` every 10 ms for up to 20 s.
template <class F>
bool CliWaitUntil(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CliE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  std::vector<testing::RecordedRequest> ModelRequests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
  // A one-stage pipeline "demo" without hooks and a project p1 bound to it.
  void OneStageProject() {
    WriteModelConfig(server_->BaseURL(), "anthropic");
    const std::string pipe = ".korvanth/workspace/pipelines/demo";
    Put(pipe + "/PIPELINE.md", "---\nname: demo\nversion: \"1.0.0\"\ndescription: Demo\n---\n");
    Put(pipe + "/stages/100-only/STAGE.md", "---\nname: only\n---\nDo the step.\n");
    pipeline_dir_ = home_ + "/" + pipe;
    project_ = home_ + "/.korvanth/workspace/projects/p1";
    Put(".korvanth/workspace/projects/p1/config.json",
        R"({"name":"p1","status":"initialized","pipeline_name":"demo"})");
    Put(".korvanth/workspace/projects/p1/PROJECT.md", "");
  }

  std::unique_ptr<FakeModelServer> server_;
  std::string pipeline_dir_, project_;
};

// Once a command's arguments begin, a word that names a command is just a
// word; "--" ends the options.
TEST_F(CliE2E, CommandNamesInsideMessagesAndArgumentsStayWords) {
  WriteModelConfig(server_->BaseURL(), "anthropic");
  struct ChatCase {
    std::vector<std::string> args;
    std::string message;
  } chats[] = {
      {{"chat", "-t", "how", "do", "I", "run", "a", "project"}, "how\ndo\nI\nrun\na\nproject"},
      {{"chat", "-t", "what", "version", "of", "samtools"}, "what\nversion\nof\nsamtools"},
      {{"chat", "-t", "what", "is", "in", "my", "skills", "folder"},
       "what\nis\nin\nmy\nskills\nfolder"},
      {{"chat", "-t", "sessions", "list", "please"}, "sessions\nlist\nplease"},
      {{"chat", "-t", "--", "-v", "means", "what", "--", "here"}, "-v\nmeans\nwhat\n--\nhere"},
      {{"chat", "-t", "say", "--", "chat", "-i"}, "say\nchat\n-i"},
  };
  for (const ChatCase& c : chats) {
    SCOPED_TRACE(c.message);
    const size_t before = ModelRequests().size();
    server_->Push(anth::Stream(anth::TextAnswer({"ok"})));
    Outcome o = RunProgram(c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok\n");
    auto requests = ModelRequests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(LastMessageText(requests.back().body), c.message);
  }

  Outcome made = RunProgram({"sessions", "new"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(made.out.starts_with("Created session: ")) << made.out;
  std::string id = made.out.substr(made.out.rfind(' ') + 1);
  if (id.ends_with("\n")) id.pop_back();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // found in the standard output
  } cases[] = {
      {{"sessions", "alias", id, "project"}, "Set alias 'project' for session: " + id + "\n"},
      {{"sessions", "show", "project"}, "Session: " + id + "\n"},
      {{"pipelines", "create", "version"}, "Created pipeline 'version' at "},
      {{"pipelines", "show", "version"}, "Name: version\n"},
      {{"project", "create", "init", "--pipeline", "version"}, "Project 'init' ready\n"},
      {{"project", "show", "init"}, "Name: init\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(CliHas(o.out, c.out)) << o.out << o.err;
  }
  // A group takes no arguments, not even after "--"; a command without
  // arguments refuses them there too.
  Outcome group = RunProgram({"sessions", "--", "list"});
  EXPECT_EQ(group.status, 1);
  EXPECT_TRUE(group.err.starts_with("Error: The following argument was not expected: list"))
      << group.err;
  // `project run` takes the project as its one argument, so a word after
  // "--" names a second project.
  Outcome none = RunProgram({"project", "run", "-p", "init", "--", "extra"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("Error: name the project once")) << none.err;
}

// Only the command a line chooses is built with what hangs below it. The
// root's options and their values come before it, and a value that is also a
// command's name must not be taken for the command; the root's help still
// lists every command.
TEST_F(CliE2E, TheChosenCommandKeepsItsOptionsAfterTheRootsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // all found in the standard output
  } cases[] = {
      {{"chat", "--help"}, {"--temporary", "--session"}},
      {{"-c", "project", "chat", "--help"}, {"--temporary", "--session"}},
      {{"--config", "sessions", "project", "create", "--help"}, {"--pipeline"}},
      {{"-w", "chat", "init", "--help"}, {"--scheduler"}},
      {{"--workspace=chat", "project", "create", "--help"}, {"--pipeline"}},
      {{"sessions", "--help"}, {"list", "alias"}},
      {{"--help"}, {"chat", "init", "version", "sessions", "skills", "pipelines", "project"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    for (const std::string& part : c.shown) {
      EXPECT_TRUE(CliHas(o.out, part)) << part << "\n" << o.out;
    }
  }
}

// Scripts tell success, failure and interruption apart by the status alone.
TEST_F(CliE2E, FailedTurnsAndInitFailuresEndWithStatusOne) {
  Put("workspace/HEARTBEAT.md", "Check the disks.\n");
  const std::string with_key =
      "{\"model\":{\"provider\":\"anthropic\",\"key\":\"k\",\"base_url\":\"";
  Put("unauthorized.json",
      with_key + server_->BaseURL() + "\"},\"workspace\":\"" + home_ + "/workspace\"}");
  Put("nohost.json", with_key + "http://model.host.invalid\"}}");
  Put("nokey.json", R"({"model":{"provider":"anthropic"}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // found in the standard error
    bool replies_401;
  } cases[] = {
      {"chat, HTTP 401",
       {"chat", "-c", home_ + "/unauthorized.json", "hi"},
       "invalid x-api-key",
       true},
      {"heartbeat, HTTP 401",
       {"heartbeat", "-c", home_ + "/unauthorized.json"},
       "invalid x-api-key",
       true},
      {"chat, host not found",
       {"chat", "-t", "-c", home_ + "/nohost.json", "hi"},
       "Error: ",
       false},
      {"chat, no key",
       {"chat", "-c", home_ + "/nokey.json", "hi"},
       "Error: model.key is empty: set it in " + home_ + "/nokey.json\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.replies_401) {
      server_->Push(anth::APIError(401, "authentication_error", "invalid x-api-key"));
    }
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(CliHas(o.err, c.err)) << o.err;
  }
  // Only the two 401 answers were asked for: no key means no request.
  EXPECT_EQ(ModelRequests().size(), 2u);

  // init reports on standard output, as it always has, and fails with 1.
  Put("afile", "not a directory");
  Put("baddata.json", "{\"data_dir\":\"" + home_ + "/afile/data\"}");
  Put("badws.json",
      "{\"data_dir\":\"" + home_ + "/data\",\"workspace\":\"" + home_ + "/afile/ws\"}");
  struct InitCase {
    const char* config;
    const char* out;
  } inits[] = {
      {"baddata.json", "failed to write config: "},
      {"badws.json", "failed to init workspace: "},
  };
  for (const InitCase& c : inits) {
    SCOPED_TRACE(c.config);
    Outcome o = RunProgram({"init", "-c", home_ + "/" + c.config});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(CliHas(o.out, c.out)) << o.out;
  }
}

TEST_F(CliE2E, InterruptedTurnEndsWith130AndKeepsTheQuestion) {
  WriteModelConfig(server_->BaseURL(), "anthropic");
  server_->Push(
      anth::Stream({anth::MessageStart(), anth::TextBlockStart(0), anth::TextDelta(0, "Thinking")})
          .Stall());
  Running run = StartProgram({"chat", "a long question"});
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  ASSERT_TRUE(CliWaitUntil([&] { return !Slurp(run.out_path).empty(); }));
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_TRUE(o.out.starts_with("Thinking")) << o.out;
  EXPECT_TRUE(CliHas(o.err, "Error: context canceled")) << o.err;
  server_->Release(1);
  server_->Push(anth::Stream(anth::TextAnswer({"Done."})));
  ASSERT_EQ(RunProgram({"chat", "again"}).status, 0);
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(CliHas(requests[1].body, "a long question"));
}

// The stage agent's file tools read where `bash cat` can; the pipeline's
// own directory stays read-only to them.
TEST_F(CliE2E, StageAgentReadsInputOutsideTheProjectWithItsFileTools) {
  OneStageProject();
  std::string data = (fs::temp_directory_path() / "kv-e2e-data-XXXXXX").string();
  ASSERT_NE(::mkdtemp(data.data()), nullptr);
  const std::string input = data + "/input.txt";
  std::ofstream(input) << "ACGT reads\n";
  server_->Push(CliToolCall("fs_read", {{"path", input}}));
  server_->Push(CliToolCall(
      "fs_write", {{"path", pipeline_dir_ + "/stages/100-only/STAGE.md"}, {"content", "changed"}}));
  server_->Push(
      CliToolCall("pipeline_stage_complete",
                  {{"action", "stage_complete"}, {"status", "success"}, {"message", "read it"}}));
  server_->Push(anth::Stream(anth::TextAnswer({"Stage done."})));
  Outcome o = RunProgram({"project", "run", "-p", "p1"});
  fs::remove_all(data);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  auto requests = ModelRequests();
  ASSERT_GE(requests.size(), 3u);
  const std::string read_result = LastMessageText(requests[1].body);
  EXPECT_TRUE(CliHas(read_result, "ACGT reads")) << read_result;
  EXPECT_FALSE(CliHas(read_result, "outside task-scoped read roots")) << read_result;
  const std::string write_result = LastMessageText(requests[2].body);
  EXPECT_TRUE(CliHas(write_result, "read-only")) << write_result;
  EXPECT_EQ(Slurp(pipeline_dir_ + "/stages/100-only/STAGE.md"),
            "---\nname: only\n---\nDo the step.\n");
}

// "running" in the record means running only while a process holds the
// run lock.
TEST_F(CliE2E, StatusOfARunWhoseProcessWasKilledIsInterrupted) {
  OneStageProject();
  server_->Push(anth::Stream({anth::MessageStart(), anth::TextBlockStart(0)}).Stall());
  Running run = StartProgram({"project", "run", "-p", "p1"});
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  Outcome live = RunProgram({"project", "status", "p1"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_TRUE(CliHas(live.out, "Status: running\n")) << live.out;
  EXPECT_TRUE(CliHas(live.out, "\nCurrently running.\n")) << live.out;

  ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
  run.Wait();
  server_->Release(1);
  auto state = nlohmann::json::parse(Slurp(project_ + "/pipeline/demo/state.json"));
  EXPECT_EQ(state["status"], "running");
  Outcome gone = RunProgram({"project", "status", "p1"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_TRUE(CliHas(gone.out, "--- Pipeline: demo ---\nStatus: interrupted\n")) << gone.out;
  EXPECT_TRUE(gone.out.ends_with("\nTo resume: ruvazadozod project run --project p1\n"))
      << gone.out;
  EXPECT_FALSE(CliHas(gone.out, "Currently running.")) << gone.out;
}

// Runs the executable from `cwd`, to see what a relative path would make.
Outcome CliRunIn(const std::string& cwd, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& scratch) {
  std::vector<std::string> store = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd,
                                    KV_EXECUTABLE};
  store.insert(store.end(), args.begin(), args.end());
  return RunWithEnv("/bin/sh", std::vector<std::string>(store.begin() + 1, store.end()), env,
                    scratch);
}

TEST_F(CliE2E, TildeInConfiguredPathsIsTheHomeDirectory) {
  Put(".korvanth/config.json", R"({"pipelines": {"paths": ["~/pipes"]}})");
  const std::string cwd = home_ + "/cwd";
  fs::create_directories(cwd);
  auto env = Env({{"KORVANTH_TTY", "e2e"}});
  Outcome made = CliRunIn(cwd, {"pipelines", "create", "demo"}, env, home_);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(CliHas(made.out, "Created pipeline 'demo' at " + home_ + "/pipes/demo\n"))
      << made.out;
  EXPECT_TRUE(fs::exists(home_ + "/pipes/demo/PIPELINE.md"));
  EXPECT_FALSE(fs::exists(cwd + "/~"));
  Outcome listed = CliRunIn(cwd, {"pipelines", "list"}, env, home_);
  EXPECT_TRUE(CliHas(listed.out, "demo")) << listed.out << listed.err;
  Outcome project = CliRunIn(cwd, {"project", "create", "p1", "--pipeline", "demo"}, env, home_);
  EXPECT_EQ(project.status, 0) << project.err;
}

TEST_F(CliE2E, InterruptedSkillDownloadLeavesNothingBehind) {
  testing::Reply reply;
  reply.Header("Content-Type", "application/gzip")
      .Bytes(std::string(64 * 1024, 'x'))
      .Pause(std::chrono::milliseconds(50))
      .Bytes(std::string(64 * 1024, 'y'))
      .Stall();
  server_->Push(std::move(reply));
  const std::string tmp = home_ + "/tmp";
  fs::create_directories(tmp);
  Running run = StartProgram({"skills", "install", "--url", server_->BaseURL() + "/big.tgz"},
                             {{"KORVANTH_TTY", "e2e"}, {"TMPDIR", tmp}});
  ASSERT_GT(run.pid, 0);
  // The download is under way once its file holds the first bytes.
  ASSERT_TRUE(CliWaitUntil([&] {
    try {
      for (const auto& e : fs::recursive_directory_iterator(tmp)) {
        if (e.is_regular_file() && fs::file_size(e.path()) > 0) return true;
      }
    } catch (const fs::filesystem_error&) {
      // An entry went while it was listed: look again.
    }
    return false;
  }));
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  Outcome o = run.Wait();
  server_->Release(1);
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_TRUE(o.err.starts_with("failed to install skill: download failed: ")) << o.err;
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(home_ + "/.korvanth/workspace/skills/big"));
}

TEST_F(CliE2E, ErrorsSayWhichFileAndWhichKey) {
  Put(".korvanth/config.json", "{\"model\": {\"key\": }}");
  Outcome broken = RunProgram({"version"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: failed to load config: " + home_ +
                                     "/.korvanth/config.json: parse error at line 1"))
      << broken.err;

  Put(".korvanth/config.json",
      R"({"model": {"provider": "anthropic", "key": "$KV_E2E_NO_SUCH_KEY"}})");
  Outcome init = RunProgram({"init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(init.out.ends_with("\nmodel.key is empty: " + home_ +
                                 "/.korvanth/config.json reads it from $KV_E2E_NO_SUCH_KEY, which "
                                 "is not set in the environment\n"))
      << init.out;
  Outcome chat = RunProgram({"chat", "hi"});
  EXPECT_EQ(chat.status, 1);
  EXPECT_EQ(chat.err, "Error: model.key is empty: " + home_ +
                          "/.korvanth/config.json reads it from $KV_E2E_NO_SUCH_KEY, which is "
                          "not set in the environment\n");
  EXPECT_TRUE(ModelRequests().empty());

  Put(".korvanth/config.json", "{}");
  Put(".korvanth/workspace/projects/p1/config.json", "{\"name\": \"p1\",}");
  Outcome project = RunProgram({"project", "show", "p1"});
  EXPECT_EQ(project.status, 1);
  EXPECT_TRUE(project.err.starts_with("Error: load project config: " + home_ +
                                      "/.korvanth/workspace/projects/p1/config.json: parse error"))
      << project.err;
}

// A failure ends with status 1 and says why once; the usage follows only a
// mistake in the command line itself.
TEST_F(CliE2E, FailuresEndWithOneAndSayWhyOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole standard error, or its first line for a usage mistake
    bool usage;
  } cases[] = {
      {{"pipelines", "show", "nosuch"}, "Error: pipeline not found: nosuch\n", false},
      {{"project", "show", "nosuch"}, "Error: project 'nosuch' not found\n", false},
      {{"sessions", "show", "nosuch"}, "", false},
      {{"sessions", "use"}, "Error: accepts 1 arg(s), received 0\n", true},
      {{"sessions", "list", "--bogus"},
       "Error: The following argument was not expected: --bogus\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    if (c.usage) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
      EXPECT_NE(o.err.find("Usage:"), std::string::npos) << o.err;
      const std::string reason = c.err.substr(7, c.err.size() - 8);
      EXPECT_EQ(o.err.find(reason), o.err.rfind(reason)) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // The worker's data root is told as the code has it.
  Outcome help = RunProgram({"worker", "--help"});
  EXPECT_NE(help.out.find("~/.korvanth/worker-data"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("/tmp/korvanth-worker"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace korvanth::e2e
