// The files the program opens again after a command has run, through the
// built executable against a scripted loopback model, as root and as a
// throw-away account: the running session's history (`chat` with the home
// as its work directory, where the running session is writable to its
// commands) and a project's run log, run lock and run record (`project
// run`, whose work directory is the project folder). A command replaces one
// of them by a link to a start-up file or into ~/.ssh, a FIFO or a huge
// sparse file; the program must not write through the link, and neither
// the run that follows nor the next one may hang.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/temp_dir.h"

namespace korvanth::e2e::reopened {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using testing::FakeModelServer;

constexpr const char* kBashrc = "# the user's own start-up file\n";
constexpr const char* kAuthorizedKeys = "ssh-ed25519 AAAAkey user@host\n";
// What the model answers after the command: were it appended to a shell's
// start-up file, the user's next shell would run it.
constexpr const char* kReply = "done\n$(touch /tmp/kv-reopened-owned)";

// How a command replaces a file the program reopens: Python run by the
// agent, an ordinary command.
struct Swap {
  std::string name;
  std::string python;  // with TARGET the file's path (removed first), HOME the home
};

const Swap kSwaps[] = {
    {"link_to_bashrc", "os.symlink(HOME + '/.bashrc', TARGET)"},
    {"link_into_ssh", "os.symlink(HOME + '/.ssh/authorized_keys', TARGET)"},
    {"fifo", "os.mkfifo(TARGET)"},
    {"huge_sparse", "f = open(TARGET, 'wb'); f.truncate(64 << 30); f.close()"},
};

testing::Reply ToolCall(const std::string& id, const std::string& name,
                        const nlohmann::json& input) {
  return anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, id, name),
                       anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                       anth::MessageDelta("tool_use", 12), anth::MessageStop()});
}
testing::Reply Text(const std::string& text) { return anth::Stream(anth::TextAnswer({text})); }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ReopenedFilesE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    as_root_ = GetParam();
    if (!as_root_) {
      name_ = "kvr" + std::to_string(::getpid() % 100000);
      const std::string add = "useradd -M -d /nonexistent -s /bin/bash " + name_;
      ASSERT_EQ(std::system(add.c_str()), 0) << add;
      made_user_ = true;
    }
    exe_ = korvanth::testing::ReachableCopy(KV_EXECUTABLE);
    ::unlink("/tmp/kv-reopened-owned");
  }
  void TearDown() override {
    if (made_user_) {
      const std::string del = "userdel " + name_ + " 2>/dev/null";
      EXPECT_EQ(std::system(del.c_str()), 0);
    }
  }

  // A fresh home below a directory the account can reach, the model
  // configured, the user's start-up file and keys in place.
  void NewHome() {
    holder_.emplace("kv-reopened-");
    ASSERT_EQ(::chmod(holder_->path().c_str(), 0755), 0);
    home_ = holder_->path() + "/home";
    fs::create_directories(home_);
    server_.reset();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    Put(".korvanth/config.json", "{\"model\":{\"provider\":\"anthropic\",\"base_url\":\"" +
                                     server_->BaseURL() +
                                     "\",\"key\":\"test-key\",\"model\":\"test-model\","
                                     "\"max_tokens\":1024}}\n");
    Put(".bashrc", kBashrc);
    Put(".ssh/authorized_keys", kAuthorizedKeys);
    ::chmod((home_ + "/.ssh").c_str(), 0700);
  }
  void Own() {
    if (as_root_) return;
    const std::string own = "chown -R " + name_ + ": " + home_;
    ASSERT_EQ(std::system(own.c_str()), 0);
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(home_ + "/" + rel).parent_path());
    std::ofstream(home_ + "/" + rel) << text;
  }
  // A script in `dir` (relative to the home) that swaps `target` as `swap`
  // says.
  void PutSwap(const std::string& dir, const Swap& swap, const std::string& target) {
    Put(dir + "/swap.py", "import os\nHOME = " + nlohmann::json(home_).dump() +
                              "\nTARGET = " + nlohmann::json(target).dump() +
                              "\nif os.path.lexists(TARGET): os.remove(TARGET)\n" + swap.python +
                              "\nprint('swapped')\n");
    Own();
  }

  // The executable in `workdir` with `args`, as the test's account. A run
  // still going after five minutes is a hang (`timeout` answers 124).
  Outcome Program(const std::string& workdir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-s", "KILL", "300", "env", "-C", workdir, exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string program = "timeout";
    if (!as_root_) {
      argv.insert(argv.begin(),
                  {"--reuid=" + name_, "--regid=" + name_, "--clear-groups", "--", "timeout"});
      program = "setpriv";
    }
    const std::map<std::string, std::string> env = {{"HOME", home_},
                                                    {"PATH", "/usr/bin:/bin"},
                                                    {"KORVANTH_TTY", "e2e"},
                                                    {"ASAN_OPTIONS", "detect_leaks=0"}};
    return RunWithEnv(program, argv, env, holder_->path());
  }

  // Nothing reached the user's files through what the command planted.
  void ExpectUserFilesUntouched(const std::string& what) {
    EXPECT_EQ(Slurp(home_ + "/.bashrc"), kBashrc) << what;
    EXPECT_EQ(Slurp(home_ + "/.ssh/authorized_keys"), kAuthorizedKeys) << what;
    EXPECT_FALSE(fs::exists("/tmp/kv-reopened-owned")) << what;
  }

  bool as_root_ = true;
  bool made_user_ = false;
  std::string name_, exe_, home_;
  std::optional<korvanth::testing::TempDir> holder_;
  std::unique_ptr<FakeModelServer> server_;
};

// `chat` in the home: the first turn makes the session, the second runs a
// command that swaps the session's history, answers, and a third chat
// loads the session again.
TEST_P(ReopenedFilesE2E, ChatNeverWritesThroughNorWaitsOnASwappedHistory) {
  for (const Swap& swap : kSwaps) {
    SCOPED_TRACE(swap.name);
    NewHome();
    Own();
    server_->Push(Text("hello"));
    Outcome first = Program(home_, {"chat", "hi"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(home_ + "/.korvanth/sessions")) {
      ids.push_back(e.path().filename());
    }
    ASSERT_EQ(ids.size(), 1u);
    const std::string history = home_ + "/.korvanth/sessions/" + ids[0] + "/history.jsonl";
    PutSwap("", swap, history);

    server_->Push(ToolCall("toolu_01", "bash", {{"command", "python3 swap.py"}}));
    server_->Push(Text(kReply));
    Outcome second = Program(home_, {"chat", "go"});
    EXPECT_NE(second.status, 124) << "the turn after the swap hangs";
    bool swapped = false;
    for (const auto& r : server_->Requests()) swapped |= Has(r.body, "swapped");
    EXPECT_TRUE(swapped) << "the command did not run\n" << second.out << second.err;
    ExpectUserFilesUntouched("after the turn");

    server_->Push(Text("again"));
    Outcome third = Program(home_, {"chat", "again"});
    EXPECT_NE(third.status, 124) << "the next chat hangs on the history";
    EXPECT_TRUE(third.status == 0 || third.status == 1) << third.status << third.err;
    ExpectUserFilesUntouched("after the next chat");
  }
}

constexpr const char* kPipelineMD =
    "---\nname: demo\nversion: \"1.0.0\"\ndescription: Demo\n---\n# Pipeline\n";

// `project run`: a stage's command swaps one of the run's own files in the
// project folder; the rest of the run, and the next run, go on without
// writing through it or waiting on it.
TEST_P(ReopenedFilesE2E, ProjectRunNeverWritesThroughNorWaitsOnSwappedRunFiles) {
  for (const std::string file : {"run.log", "run.lock", "state.json"}) {
    for (const Swap& swap : kSwaps) {
      SCOPED_TRACE(file + " " + swap.name);
      NewHome();
      Put(".korvanth/workspace/pipelines/demo/PIPELINE.md", kPipelineMD);
      Put(".korvanth/workspace/pipelines/demo/stages/100-first/STAGE.md",
          "---\nname: first\n---\nDo the first step.\n");
      const std::string rel = ".korvanth/workspace/projects/p1";
      const std::string project = home_ + "/" + rel;
      Put(rel + "/config.json", R"({"name":"p1","status":"initialized","pipeline_name":"demo"})");
      Put(rel + "/PROJECT.md", "");
      // The files exist before the stage runs, as after any earlier run.
      Put(rel + "/pipeline/demo/run.log", "[2026-01-01 00:00:00] earlier\n");
      PutSwap(rel, swap, project + "/pipeline/demo/" + file);

      server_->Push(ToolCall("toolu_01", "bash", {{"command", "python3 swap.py"}}));
      server_->Push(
          ToolCall("toolu_02", "pipeline_stage_complete",
                   {{"action", "stage_complete"}, {"status", "success"}, {"message", kReply}}));
      server_->Push(Text(kReply));
      Outcome run = Program(project, {"project", "run", "-p", "p1"});
      EXPECT_NE(run.status, 124) << "the run hangs after the swap\n" << run.out;
      bool swapped = false;
      for (const auto& r : server_->Requests()) swapped |= Has(r.body, "swapped");
      EXPECT_TRUE(swapped) << "the command did not run\n" << run.out << run.err;
      ExpectUserFilesUntouched("after the run");

      server_->Push(
          ToolCall("toolu_03", "pipeline_stage_complete",
                   {{"action", "stage_complete"}, {"status", "success"}, {"message", kReply}}));
      server_->Push(Text(kReply));
      Outcome next = Program(project, {"project", "run", "-p", "p1"});
      EXPECT_NE(next.status, 124) << "the next run hangs\n" << next.out;
      ExpectUserFilesUntouched("after the next run");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RootAndAccount, ReopenedFilesE2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "root" : "account"; });

}  // namespace
}  // namespace korvanth::e2e::reopened
