// The one-shot agent commands of the built executable against a loopback
// model server: chat in both API dialects, the bash tool under bubblewrap
// behind the review gate, images, heartbeat, init and sunrise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "sandbox/pids_cgroup.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/model_requests.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "util/text.h"
#include "util/time.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
namespace oai = testing::openai;
using testing::FakeModelServer;

// A streamed Anthropic answer asking for one bash call.
testing::Reply AnthropicBashCall(const std::string& command) {
  nlohmann::json input = {{"command", command}};
  return anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_01", "bash"),
                       anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                       anth::MessageDelta("tool_use", 12), anth::MessageStop()});
}

class ChatE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  void UseAnthropic(const std::string& extra = "") {
    WriteModelConfig(server_->BaseURL(), "anthropic", extra);
  }
  std::vector<testing::RecordedRequest> ModelRequests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
  std::unique_ptr<FakeModelServer> server_;
};

TEST_F(ChatE2E, ArgumentsAndPipedInputMakeTheMessage) {
  UseAnthropic();
  server_->Push(anth::Stream(anth::TextAnswer({"Hello", " back"})));
  Outcome o = RunProgram({"chat", "hello", "world"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Hello back\n");
  ASSERT_EQ(ModelRequests().size(), 1u);
  EXPECT_EQ(ModelRequests()[0].path, "/v1/messages");
  EXPECT_EQ(LastMessageText(ModelRequests()[0].body), "hello\nworld");

  server_->Push(anth::Stream(anth::TextAnswer({"Because."})));
  Outcome piped = RunWithInput({"chat", "why"}, "data\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Because.\n");
  ASSERT_EQ(ModelRequests().size(), 2u);
  EXPECT_EQ(LastMessageText(ModelRequests()[1].body), "why\n\ndata");
  // The second call continued the terminal's current session.
  EXPECT_NE(AllMessagesText(ModelRequests()[1].body).find("hello\nworld"), std::string::npos);
}

TEST_F(ChatE2E, UsageErrorsComeBeforeAnyModelCall) {
  UseAnthropic();
  Outcome blank = RunWithInput({"chat"}, "  \n\t\n");
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err,
            "Error: no message provided\n"
            "Usage: ruvazadozod chat \"your message\"\n"
            "   or: echo \"your message\" | ruvazadozod chat\n"
            "   or: cat file.txt | ruvazadozod chat \"your question\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"chat", "-s", "abc", "-i", "--image", "/missing.png", "x"},
       "Error: --session cannot be used with --isolate, --temporary, or --project\n"},
      {{"chat", "-s", "abc", "-p", "proj", "x"},
       "Error: --session cannot be used with --isolate, --temporary, or --project\n"},
      {{"chat", "-i", "-t", "-p", "proj", "x"},
       "Error: --isolate and --temporary cannot be used together\n"},
      {{"chat", "-i", "-p", "proj", "x"}, "Error: --project cannot be used with --isolate\n"},
      {{"chat", "-t", "-p", "proj", "x"}, "Error: --project cannot be used with --temporary\n"},
      // An empty message is reported before any flag conflict.
      {{"chat", "-i", "-t"}, "Error: no message provided\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
  }
  EXPECT_TRUE(ModelRequests().empty());
}

TEST_F(ChatE2E, BashToolRunsInTheSandboxAndItsOutputReachesTheModel) {
  UseAnthropic();
  server_->Push(AnthropicBashCall("echo $((6*7))"));
  server_->Push(anth::Stream(anth::TextAnswer({"The answer is 42."})));
  Outcome o = RunProgram({"chat", "compute"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("The answer is 42."), std::string::npos) << o.out;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(LastMessageText(requests[1].body).find("42"), std::string::npos) << requests[1].body;
}

// The directory a command's pids cgroup is made in: below this process's
// own group of the pids hierarchy (a child starts in its parent's group), or
// none where no group can be made there (no such hierarchy, not root, a
// cgroup2 parent that cannot hand the controller on).
std::optional<std::string> PidsGroupsDir() {
  Result<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  Result<std::string> cgroups = ReadFile("/proc/self/cgroup");
  if (!mountinfo || !cgroups) return std::nullopt;
  std::optional<sandbox::PidsHierarchy> where = sandbox::FindPidsHierarchy(*mountinfo, *cgroups);
  if (!where || !sandbox::PidsCgroup::CreateIn(*where, 8)) return std::nullopt;
  return where->own_dir;
}

// Whether the child has ended (exited, not yet collected), left for Wait to collect.
bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::vector<std::string> GroupsOf(const std::string& dir, pid_t pid) {
  std::vector<std::string> out;
  const std::string prefix = "korvanth-cmd-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// A command that leaves a process behind ends with its sandbox, and its pids
// cgroup goes with the chat: none of the chat's groups is left once it has
// exited, though the last of the command's processes is released only after
// the command has returned.
TEST_F(ChatE2E, ACommandsCgroupIsGoneWhenTheChatEnds) {
  const std::optional<std::string> groups = PidsGroupsDir();
  if (!groups) GTEST_SKIP() << "no pids cgroup can be made here";
  const std::string go = (fs::current_path() / ("go-" + std::to_string(::getpid()))).string();
  fs::remove(go);
  UseAnthropic();
  server_->Push(
      AnthropicBashCall("sleep 30 & while [ ! -e " + go + " ]; do sleep 0.05; done; echo started"));
  server_->Push(anth::Stream(anth::TextAnswer({"Done."})));
  Running chat = StartWithEnv(KV_EXECUTABLE, {"chat", "go"}, Env({{"KORVANTH_TTY", "e2e"}}), home_);
  ASSERT_GT(chat.pid, 0);
  // The group is there while the command waits (unless the chat has ended
  // without running it).
  bool seen = false;
  while (!seen && !ChildEnded(chat.pid)) {
    seen = !GroupsOf(*groups, chat.pid).empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ofstream(go) << "";
  Outcome o = chat.Wait();
  fs::remove(go);
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(seen) << "the command ran in no group of its own";
  EXPECT_EQ(GroupsOf(*groups, chat.pid), std::vector<std::string>{});
}

// The file syscalls of one run under strace: each line "<pid> call(args) = result", with the
// path of every descriptor shown (-y).
std::vector<std::string> TracedCalls(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(trace));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A chat that runs a command syncs its session at two points only: once the user's message is
// written (before the model is asked), and when the reply is complete. Making the session, its
// alias and the terminal's pointer to it, and the steps in between (the tool call, its result)
// sync nothing, and the day's log is not synced at exit; the new session's directory entries
// are synced with its first point.
TEST_F(ChatE2E, ASessionReachesTheDiskAtItsTwoPointsOnly) {
  UseAnthropic();
  server_->Push(AnthropicBashCall("echo $((6*7))"));
  server_->Push(anth::Stream(anth::TextAnswer({"The answer is 42."})));
  const std::string trace = home_ + "/.trace";
  // LeakSanitizer cannot stop the threads of a traced process: it stays off for this run.
  Outcome o = RunWithEnv("/usr/bin/strace",
                         {"-f", "-qq", "-y", "-s", "256", "-o", trace, "-e",
                          "trace=fsync,fdatasync,write,pwrite64", KV_EXECUTABLE, "chat", "compute"},
                         Env({{"KORVANTH_TTY", "e2e"}, {"ASAN_OPTIONS", "detect_leaks=0"}}), home_);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("The answer is 42."), std::string::npos) << o.out;
  ASSERT_EQ(ModelRequests().size(), 2u);

  const std::string sessions = home_ + "/.korvanth/sessions";
  const std::string logs = home_ + "/.korvanth/logs";
  std::map<std::string, int> synced;  // by path
  std::optional<size_t> user_message;
  const std::vector<std::string> calls = TracedCalls(trace);
  ASSERT_FALSE(calls.empty());
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    const size_t open = call.find('<'), close = call.find('>', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string path = call.substr(open + 1, close - open - 1);
    const bool sync =
        call.find(" fsync(") != std::string::npos || call.find(" fdatasync(") != std::string::npos;
    if (!sync) {
      if (!user_message && path.ends_with("/history.jsonl") &&
          call.find("compute") != std::string::npos) {
        user_message = i;
      }
      continue;
    }
    EXPECT_FALSE(path.starts_with(logs)) << "the log is synced: " << call;
    EXPECT_TRUE(path.starts_with(sessions)) << "only the session store syncs: " << call;
    EXPECT_TRUE(user_message) << "a sync before the user's message was written: " << call;
    ++synced[path];
  }
  ASSERT_TRUE(user_message) << Slurp(trace);
  std::string history, record, session_dir;
  for (const auto& [path, n] : synced) {
    SCOPED_TRACE(path);
    EXPECT_LE(n, 2);
    if (path.ends_with("/history.jsonl")) history = path;
    if (path.ends_with("/session.json")) record = path;
    if (path.starts_with(sessions + "/") &&
        path.find('/', sessions.size() + 1) == std::string::npos) {
      session_dir = path;
    }
  }
  EXPECT_FALSE(history.empty()) << "the history was never synced";
  EXPECT_FALSE(record.empty()) << "the record was never synced";
  EXPECT_FALSE(session_dir.empty()) << "the new session's directory was never synced";
  EXPECT_EQ(synced.count(sessions), 1u) << "the base directory was never synced";
}

TEST_F(ChatE2E, RefusedCommandIsReportedToTheModelAndTheTurnEnds) {
  UseAnthropic();
  server_->Push(AnthropicBashCall("sudo id"));
  server_->Push(anth::Stream(anth::TextAnswer({"I may not use sudo here."})));
  Outcome o = RunProgram({"chat", "who am i really"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("I may not use sudo here."), std::string::npos) << o.out;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  std::string result = LastMessageText(requests[1].body);
  EXPECT_EQ(result.find("uid="), std::string::npos) << result;
  EXPECT_NE(result.find("BLOCKED: sudo/su is not allowed"), std::string::npos) << result;
}

TEST_F(ChatE2E, OpenAICompatibleDialect) {
  WriteModelConfig(server_->BaseURL() + "/v1", "openai");
  nlohmann::json input = {{"command", "echo $((6*7))"}};
  server_->Push(
      oai::Stream({oai::RoleChunk(),
                   oai::ToolCallChunk(
                       {{.index = 0, .id = "call_1", .name = "bash", .arguments = input.dump()}}),
                   oai::FinishChunk("tool_calls"), oai::UsageChunk({20, 5})}));
  server_->Push(
      oai::Stream({oai::RoleChunk(), oai::ContentChunk("Forty"), oai::ContentChunk("-two."),
                   oai::FinishChunk("stop"), oai::UsageChunk({30, 3})}));
  Outcome o = RunProgram({"chat", "compute"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Forty-two."), std::string::npos) << o.out;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_NE(LastMessageText(requests[1].body).find("42"), std::string::npos) << requests[1].body;
}

TEST_F(ChatE2E, FailedTurnPrintsTheErrorAndEndsWithOne) {
  UseAnthropic();
  server_->Push(anth::APIError(400, "invalid_request_error", "bad things"));
  Outcome o = RunProgram({"chat", "hi"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("bad things"), std::string::npos) << o.err;
}

TEST_F(ChatE2E, InterruptStopsTheTurnAndKeepsTheSession) {
  UseAnthropic();
  // The answer starts, then the stream stalls until the server stops.
  server_->Push(anth::Stream({anth::MessageStart(), anth::TextBlockStart(0),
                              anth::TextDelta(0, "Thinking it over")})
                    .Stall());
  Running run = StartProgram({"chat", "a long question"});
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  // The first piece has reached the terminal before the interrupt.
  for (int i = 0; i < 12000 && Slurp(run.out_path).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  // The answer's line is ended before the error gets a line of its own.
  EXPECT_EQ(o.out, "Thinking it over\n");
  EXPECT_EQ(o.err, "Error: context canceled\n");

  // The next call continues the same session, question and the part of the
  // answer that arrived included; the part is marked as cut short.
  server_->Release(1);
  server_->Push(anth::Stream(anth::TextAnswer({"Done."})));
  Outcome next = RunProgram({"chat", "again"});
  ASSERT_EQ(next.status, 0) << next.err;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string sent = AllMessagesText(requests[1].body);
  EXPECT_NE(sent.find("a long question"), std::string::npos) << requests[1].body;
  EXPECT_NE(sent.find("Thinking it over"), std::string::npos) << requests[1].body;
  const std::string id(util::TrimSpace(Slurp(home_ + "/.korvanth/current_e2e")));
  const std::string history = Slurp(home_ + "/.korvanth/sessions/" + id + "/history.jsonl");
  size_t kept = 0;
  std::istringstream lines(history);
  for (std::string line; std::getline(lines, line);) {
    auto m = nlohmann::json::parse(line, nullptr, false);
    if (m.is_object() && m.value("role", "") == "assistant" &&
        m.value("content", "") == "Thinking it over\n\n[interrupted before completion]") {
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1u) << history;
}

// On a terminal, the error of an interrupted answer starts a line of its
// own instead of running on from the answer's last word.
TEST_F(ChatE2E, InterruptOnATerminalEndsTheAnswersLineFirst) {
  UseAnthropic();
  server_->Push(anth::Stream({anth::MessageStart(), anth::TextBlockStart(0),
                              anth::TextDelta(0, "The reads look fine, but si")})
                    .Stall());
  std::map<std::string, std::string> env = Env({{"KV", KV_EXECUTABLE}, {"SHELL", "/bin/bash"}});
  Running run = StartWithEnv(
      "script", {"-qec", "echo $$ > \"$HOME/pid\"; exec \"$KV\" chat 'why?'", "/dev/null"}, env,
      home_);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  for (int i = 0; i < 12000 && Slurp(run.out_path).find("but si") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t chat = std::stoi(Slurp(home_ + "/pid"));
  ASSERT_EQ(::kill(chat, SIGINT), 0);
  Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.out;
  EXPECT_EQ(o.out, "The reads look fine, but si\r\nError: context canceled\r\n");
  server_->Release(1);
}

TEST_F(ChatE2E, AClosedStandardOutputEndsThePrintingNotTheTurn) {
  UseAnthropic();
  // The answer's first piece, then a hold until the reader has gone, then
  // the rest.
  testing::Reply reply = anth::Stream({anth::MessageStart(), anth::TextBlockStart(0),
                                       anth::TextDelta(0, "The header has 25 lines; ")});
  reply.Stall();
  for (const auto& e : {anth::TextDelta(0, "the rest is the alignment."), anth::BlockStop(0),
                        anth::MessageDelta("end_turn", 9), anth::MessageStop()}) {
    reply.Bytes(anth::FormatEvent(e));
  }
  server_->Push(std::move(reply));
  // `chat ... | head -c 20`: the test is the reader that stops early.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string err_path = home_ + "/.chat-stderr";
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : Env({{"KORVANTH_TTY", "e2e"}})) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = KV_EXECUTABLE, arg1 = "chat", arg2 = "what is in x.bam?";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, KV_EXECUTABLE, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string got;
  char buf[64];
  while (got.size() < 20) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  server_->Release(1);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(got.starts_with("The header has 25 l")) << got;
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << Slurp(err_path);
  EXPECT_EQ(Slurp(err_path), "");
  // The whole answer reached the session.
  server_->Push(anth::Stream(anth::TextAnswer({"ok"})));
  ASSERT_EQ(RunProgram({"chat", "and then?"}).status, 0);
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(
      AllMessagesText(requests[1].body).find("The header has 25 lines; the rest is the alignment."),
      std::string::npos)
      << requests[1].body;
}

TEST_F(ChatE2E, ALaterTextOfTheTurnStartsOnALineOfItsOwn) {
  UseAnthropic();
  nlohmann::json input = {{"command", "echo done"}};
  server_->Push(anth::Stream({anth::MessageStart(), anth::TextBlockStart(0),
                              anth::TextDelta(0, "Running the command."), anth::BlockStop(0),
                              anth::ToolUseBlockStart(1, "toolu_01", "bash"),
                              anth::InputJSONDelta(1, input.dump()), anth::BlockStop(1),
                              anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  server_->Push(anth::Stream(anth::TextAnswer({"DONE: ", "it printed done."})));
  Outcome o = RunProgram({"chat", "run it"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Running the command.\nDONE: it printed done.\n");
  // The message keeps its own text, without the break.
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = nlohmann::json::parse(requests[1].body);
  bool found = false;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "assistant" || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.value("type", "") == "text") {
        EXPECT_EQ(block.value("text", ""), "Running the command.");
        found = true;
      }
    }
  }
  EXPECT_TRUE(found) << requests[1].body;
}

TEST_F(ChatE2E, TemporarySessionStoresNothing) {
  UseAnthropic();
  server_->Push(anth::Stream(anth::TextAnswer({"ok"})));
  Outcome o = RunProgram({"chat", "-t", "hi"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ok\n");
  fs::path sessions = home_ + "/.korvanth/sessions";
  size_t stored = 0;
  if (fs::exists(sessions)) {
    for ([[maybe_unused]] auto& e : fs::directory_iterator(sessions)) ++stored;
  }
  EXPECT_EQ(stored, 0u);
}

TEST_F(ChatE2E, HeartbeatSendsTheFileOrSaysItIsEmpty) {
  UseAnthropic();
  Put(".korvanth/workspace/HEARTBEAT.md", "  \n");
  Outcome empty = RunProgram({"heartbeat"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "HEARTBEAT.md is empty, nothing to send.\n");
  // The agent was assembled all the same, so the terminal has a session now.
  EXPECT_TRUE(fs::exists(home_ + "/.korvanth/current_e2e"));

  Put(".korvanth/workspace/HEARTBEAT.md", "Check the disks.\n");
  server_->Push(anth::Stream(anth::TextAnswer({"HEARTBEAT_OK"})));
  Outcome sent = RunProgram({"heartbeat"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Sending heartbeat...\n\nHEARTBEAT_OK\n");
  ASSERT_EQ(ModelRequests().size(), 1u);
  EXPECT_EQ(LastMessageText(ModelRequests()[0].body), "Check the disks.");
}

TEST_F(ChatE2E, InitWritesOnceAndThenReportsEverythingExists) {
  Outcome first = RunProgram({"init"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string data = home_ + "/.korvanth";
  EXPECT_NE(first.out.find("Config file created: " + data + "/config.json\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Workspace initialized at: " + data + "/workspace\n\nCreated files:\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("  MEMORY.md    - Long-term memory\n"), std::string::npos);
  // The written configuration has no model key yet: the last line says
  // which key to set and where.
  const std::string key_hint = "\nmodel.key is empty: set it in " + data + "/config.json\n";
  EXPECT_TRUE(first.out.ends_with("\nMemory directory: " + data +
                                  "/memory\n\nEdit these files to customize your AI "
                                  "assistant's behavior.\n" +
                                  key_hint))
      << first.out;
  EXPECT_EQ(fs::status(data + "/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Outcome second = RunProgram({"init", "--scheduler", "sge"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Workspace already initialized at: " + data +
                            "/workspace\nAll files already exist.\n" + key_hint);
}

TEST_F(ChatE2E, ImagesAreCheckedBeforeTheTurn) {
  UseAnthropic();
  // A JPEG signature padded to exactly the limit passes the checks.
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  jpeg.resize(5242880, '\0');
  Put("limit.jpg", jpeg);
  Put("over.jpg", jpeg + "x");
  Put("picture.bmp", std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0", 14) + std::string(64, '\0'));
  Put("empty.png", "");
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"over.jpg", "Error processing image: file too large: 5242881 bytes (max 5MB)\n"},
      {"picture.bmp", "Error processing image: unsupported image type: image/bmp\n"},
      {"empty.png", "Error processing image: EOF\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram({"chat", "--image", home_ + "/" + c.file, "look"});
    EXPECT_EQ(o.status, 1) << c.file;
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(ModelRequests().empty());

  server_->Push(anth::Stream(anth::TextAnswer({"A black square."})));
  Outcome ok = RunProgram({"chat", "--image", home_ + "/limit.jpg", "look"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  ASSERT_EQ(ModelRequests().size(), 1u);
  EXPECT_NE(ModelRequests()[0].body.find("image/jpeg"), std::string::npos);

  // A URL is passed on without being fetched.
  server_->Push(anth::Stream(anth::TextAnswer({"A remote picture."})));
  Outcome url = RunProgram({"chat", "--image", "https://example.invalid/cat.png", "look"});
  EXPECT_EQ(url.status, 0) << url.err;
  ASSERT_EQ(ModelRequests().size(), 2u);
  EXPECT_NE(ModelRequests()[1].body.find("https://example.invalid/cat.png"), std::string::npos);
}

TEST_F(ChatE2E, SunriseRollsYesterdaysSessionIntoMemoryAndStartsAFreshOne) {
  UseAnthropic();
  server_->Push(anth::Stream(anth::TextAnswer({"noted"})));
  ASSERT_EQ(RunProgram({"chat", "remember the blue folder"}).status, 0);
  const std::string current = home_ + "/.korvanth/current_e2e";
  const std::string old_id(util::TrimSpace(Slurp(current)));
  ASSERT_FALSE(old_id.empty());
  // Move the session's creation to the previous UTC day.
  const std::string meta_path = home_ + "/.korvanth/sessions/" + old_id + "/session.json";
  auto meta = nlohmann::ordered_json::parse(Slurp(meta_path));
  meta["created_at"] = Time::NowUTC()
                           .Truncate(std::chrono::hours(24))
                           .Add(-std::chrono::hours(1))
                           .FormatRFC3339Nano();
  std::ofstream(meta_path, std::ios::trunc) << meta.dump();

  server_->Push(anth::Stream(anth::TextAnswer({"Memory updated."})));
  Outcome o = RunProgram({"sunrise"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Processing session " + old_id + "\nMemory updated.\n");
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(LastMessageText(requests[1].body).find("remember the blue folder"), std::string::npos);
  const std::string new_id(util::TrimSpace(Slurp(current)));
  EXPECT_FALSE(new_id.empty());
  EXPECT_NE(new_id, old_id);
  EXPECT_TRUE(fs::exists(home_ + "/.korvanth/sessions/" + new_id + "/session.json"));

  // The memory agent did not archive the old session, so the next sunrise
  // takes it again; today's fresh session is not old.
  server_->Push(anth::Stream(anth::TextAnswer({"Again."})));
  Outcome again = RunProgram({"sunrise"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Processing session " + old_id + "\nAgain.\n");
  EXPECT_EQ(ModelRequests().size(), 3u);
}

// The person at the terminal learns which command was refused and what
// allows it, in the line of each call; the model's words and the answer on
// standard output are as they were, and a run without a terminal says
// nothing more.
TEST_F(ChatE2E, ARefusedCommandIsToldOnTheTerminalWithTheSettingThatAllowsIt) {
  UseAnthropic();
  server_->Push(AnthropicBashCall("samtools view -H x.bam"));
  server_->Push(AnthropicBashCall("bcftools view y.vcf \\\n  | head\nbwa mem ref.fa r.fq"));
  server_->Push(AnthropicBashCall("samtools view -H x.bam"));
  server_->Push(anth::Stream(anth::TextAnswer({"I could not read the header."})));
  Outcome o = RunInTerminal("\"$KV\" chat 'read the header' > \"$HOME/answer.txt\"");
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string setting =
      " -> refused: command not covered by rules and reviewer agent unavailable (allow it with "
      "sandbox.permissions.allow in " +
      home_ + "/.korvanth/config.json)\r\n";
  EXPECT_EQ(o.out, "bash: samtools view -H x.bam" + setting + "bash: bcftools view y.vcf \\" +
                       setting + "bash: samtools view -H x.bam" + setting)
      << o.out;
  EXPECT_EQ(Slurp(home_ + "/answer.txt"), "I could not read the header.\n");
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(LastMessageText(requests[1].body).find("BLOCKED: "), std::string::npos)
      << requests[1].body;

  server_->Push(AnthropicBashCall("samtools view -H x.bam"));
  server_->Push(anth::Stream(anth::TextAnswer({"Still refused."})));
  Outcome piped = RunProgram({"chat", "again"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Still refused.\n");
  EXPECT_EQ(piped.err, "");
}

// The README's example of allowing trusted programs, run as written: the
// programs it names are let through afterwards (they then fail only for not
// being installed here), and the built-in list is still in force.
TEST_F(ChatE2E, TheReadmeExampleAllowsTheProgramsItNames) {
  std::istringstream readme(Slurp(std::string(KV_SOURCE_DIR) + "/README.md"));
  std::string script, line;
  bool in_section = false, in_fence = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence && line.starts_with("## "))
      in_section = line == "## Allowing a program you trust";
    if (in_section && in_fence && !line.empty()) script += line + "\n";
  }
  ASSERT_NE(script.find("ruvazadozod init"), std::string::npos) << script;
  fs::create_directories(home_ + "/bin");
  fs::create_symlink(KV_EXECUTABLE, home_ + "/bin/ruvazadozod");
  Outcome setup =
      RunWithEnv("/bin/bash", {"-euc", script},
                 Env({{"KORVANTH_TTY", "e2e"}, {"PATH", home_ + "/bin:/usr/bin:/bin"}}), home_);
  ASSERT_EQ(setup.status, 0) << script << setup.out << setup.err;
  const std::string config_path = home_ + "/.korvanth/config.json";
  EXPECT_EQ(fs::status(config_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto config = nlohmann::ordered_json::parse(Slurp(config_path));
  config["model"] = {{"provider", "anthropic"},
                     {"base_url", server_->BaseURL()},
                     {"key", "test-key"},
                     {"model", "test-model"}};
  std::ofstream(config_path, std::ios::trunc) << config.dump();
  const auto& allow = config["sandbox"]["permissions"]["allow"];
  for (const char* name :
       {"ls", "samtools", "bcftools", "bwa", "fastqc", "nvidia-smi", "module", "snakemake"}) {
    EXPECT_NE(std::find(allow.begin(), allow.end(), name), allow.end()) << name;
  }
  const std::vector<std::string> commands = {"samtools view -H x.bam",
                                             "bcftools view y.vcf",
                                             "bwa mem ref.fa r.fq",
                                             "fastqc r.fq",
                                             "nvidia-smi",
                                             "module load samtools",
                                             "snakemake -n",
                                             "ls /"};
  for (const std::string& c : commands) server_->Push(AnthropicBashCall(c));
  server_->Push(anth::Stream(anth::TextAnswer({"All ran."})));
  Outcome o = RunInTerminal("\"$KV\" chat 'check the tools' > /dev/null");
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("Refused"), std::string::npos) << o.out;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), commands.size() + 1);
  for (size_t i = 1; i < requests.size(); ++i) {
    const std::string result = LastMessageText(requests[i].body);
    EXPECT_EQ(result.find("BLOCKED"), std::string::npos) << commands[i - 1] << ": " << result;
  }
  // `sudo` stays refused.
  server_->Push(AnthropicBashCall("sudo id"));
  server_->Push(anth::Stream(anth::TextAnswer({"No."})));
  ASSERT_EQ(RunProgram({"chat", "become root"}).status, 0);
  EXPECT_NE(LastMessageText(ModelRequests().back().body).find("BLOCKED: "), std::string::npos);
}

// `chat -s` names a session as the session commands do: an exact alias,
// then an identifier's beginning; an ambiguous name is refused with the
// candidates, and only a name that matches nothing starts a session.
TEST_F(ChatE2E, TheSessionFlagTakesAnAliasOrAnIdentifierPrefix) {
  UseAnthropic();
  server_->Push(anth::Stream(anth::TextAnswer({"Counted."})));
  ASSERT_EQ(RunProgram({"chat", "count the reads of run 7"}).status, 0);
  const std::string pointer = home_ + "/.korvanth/current_e2e";
  const std::string id(util::TrimSpace(Slurp(pointer)));
  ASSERT_EQ(id.size(), 36u);
  ASSERT_EQ(RunProgram({"sessions", "alias", id.substr(0, 8), "rnaseq-debug"}).status, 0);
  for (const std::string& name : {std::string("rnaseq-debug"), id.substr(0, 6), id}) {
    SCOPED_TRACE(name);
    server_->Push(anth::Stream(anth::TextAnswer({"Go on."})));
    Outcome o = RunProgram({"chat", "-s", name, "continue"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(AllMessagesText(ModelRequests().back().body).find("count the reads of run 7"),
              std::string::npos);
    EXPECT_EQ(Slurp(pointer), id + "\n");
  }
  size_t stored = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(home_ + "/.korvanth/sessions")) ++stored;
  EXPECT_EQ(stored, 1u);

  Outcome other = RunProgram({"sessions", "new"});
  ASSERT_EQ(other.status, 0) << other.err;
  const std::string other_id = other.out.substr(17, 36);
  ASSERT_EQ(RunProgram({"sessions", "alias", other_id, "rnaseq-debug"}).status, 0);
  const size_t before = ModelRequests().size();
  Outcome ambiguous = RunProgram({"chat", "-s", "rnaseq-debug", "continue"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_TRUE(ambiguous.err.starts_with("Ambiguous prefix 'rnaseq-debug', matches 2 sessions:\n"))
      << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(id), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(other_id), std::string::npos) << ambiguous.err;
  EXPECT_EQ(ModelRequests().size(), before);
}

// In one terminal a piped chat and the next plain one share the session,
// whatever standard input is, and the pointer is the terminal's own.
TEST_F(ChatE2E, APipedChatKeepsItsTerminalsSession) {
  UseAnthropic();
  server_->Push(anth::Stream(anth::TextAnswer({"The disk is full."})));
  server_->Push(anth::Stream(anth::TextAnswer({"Free some space."})));
  Outcome o = RunInTerminal(
      "echo 'write error: No space left on device' | \"$KV\" chat 'why?' > /dev/null && "
      "\"$KV\" chat 'how do I fix it?' > /dev/null && tty > \"$HOME/tty.txt\"");
  ASSERT_EQ(o.status, 0) << o.out;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string second = AllMessagesText(requests[1].body);
  EXPECT_NE(second.find("No space left on device"), std::string::npos) << second;
  EXPECT_NE(second.find("The disk is full."), std::string::npos) << second;
  std::string tty(util::TrimSpace(Slurp(home_ + "/tty.txt")));
  ASSERT_TRUE(tty.starts_with("/dev/")) << tty;
  tty.erase(0, 5);
  std::replace(tty.begin(), tty.end(), '/', '_');
  EXPECT_TRUE(fs::exists(home_ + "/.korvanth/current_" + tty)) << tty;
  EXPECT_FALSE(fs::exists(home_ + "/.korvanth/current"));
}

// A session archived from another terminal is not continued through a
// pointer that still names it: the next chat starts a session of its own.
TEST_F(ChatE2E, AnArchivedSessionIsNotContinuedThroughAPointer) {
  UseAnthropic();
  server_->Push(anth::Stream(anth::TextAnswer({"noted"})));
  ASSERT_EQ(RunProgram({"chat", "the first pane's log"}, {{"KORVANTH_TTY", "pts_1"}}).status, 0);
  const std::string pointer = home_ + "/.korvanth/current_pts_1";
  const std::string id(util::TrimSpace(Slurp(pointer)));
  Outcome archived = RunProgram({"sessions", "archive", id}, {{"KORVANTH_TTY", "pts_2"}});
  ASSERT_EQ(archived.status, 0) << archived.err;
  ASSERT_EQ(Slurp(pointer), id + "\n");  // another terminal's pointer

  server_->Push(anth::Stream(anth::TextAnswer({"fresh"})));
  ASSERT_EQ(RunProgram({"chat", "a new question"}, {{"KORVANTH_TTY", "pts_1"}}).status, 0);
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(AllMessagesText(requests[1].body).find("the first pane's log"), std::string::npos);
  const std::string now(util::TrimSpace(Slurp(pointer)));
  EXPECT_NE(now, id);
  auto meta = nlohmann::json::parse(Slurp(home_ + "/.korvanth/sessions/" + id + "/session.json"));
  EXPECT_EQ(meta["message_count"], 2) << meta.dump();
  Outcome current = RunProgram({"sessions", "current"}, {{"KORVANTH_TTY", "pts_1"}});
  EXPECT_EQ(current.out, "Current session: " + now + "\n");
}

}  // namespace
}  // namespace korvanth::e2e
