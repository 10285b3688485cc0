// Model replies far past any sensible size, through `chat` against a
// scripted loopback model: thousands of tool calls in one reply, arguments of
// megabytes, and a terminal signal while a reply's calls are running.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"
#include "util/time.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using namespace std::chrono_literals;
using testing::FakeModelServer;

// One streamed reply that calls `tool` once per input, sent in one piece so
// that the fake server's per-step flushing does not dominate the test.
testing::Reply ToolCallsReply(const std::string& tool, const std::vector<nlohmann::json>& inputs) {
  std::string body = anth::FormatEvent(anth::MessageStart());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int index = static_cast<int>(i);
    body += anth::FormatEvent(anth::ToolUseBlockStart(index, "toolu_" + std::to_string(i), tool));
    body += anth::FormatEvent(anth::InputJSONDelta(index, inputs[i].dump()));
    body += anth::FormatEvent(anth::BlockStop(index));
  }
  body += anth::FormatEvent(anth::MessageDelta("tool_use", 12));
  body += anth::FormatEvent(anth::MessageStop());
  testing::Reply reply = anth::Stream({});
  reply.Bytes(std::move(body));
  return reply;
}

// The text of a tool result's content, a string or a list of text blocks.
std::string ResultText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const auto& block : content) out += block.value("text", "");
  return out;
}

// The tool results of a request body, in order, as (tool_use_id, text).
std::vector<std::pair<std::string, std::string>> ToolResults(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  for (const auto& m : j.value("messages", nlohmann::json::array())) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      out.emplace_back(block.value("tool_use_id", ""), ResultText(block["content"]));
    }
  }
  return out;
}

class ReplyLimitsE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    // A context window that the large histories of these tests stay well
    // inside, so that no compaction asks the model for a summary.
    Put(".korvanth/config.json",
        "{\"model\":{\"provider\":\"anthropic\",\"base_url\":\"" + server_->BaseURL() +
            "\",\"key\":\"test-key\",\"model\":\"test-model\",\"max_tokens\":1024,"
            "\"context_window\":100000000}}\n");
    work_ = home_ + "/work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (running_.pid > 0) {
      ::kill(running_.pid, SIGKILL);
      running_.Wait();
    }
    server_.reset();
    TempHome::TearDown();
  }

  // Starts `chat` with the work directory as its current directory (the
  // agent's work directory).
  void StartChat(const std::string& message) {
    running_ = StartWithEnv("env", {"-C", work_, KV_EXECUTABLE, "chat", message},
                            Env({{"KORVANTH_TTY", "e2e"}}), home_);
    ASSERT_GT(running_.pid, 0);
  }
  // The run's outcome once it has ended, or none when it is still running
  // after `limit` (it is then killed).
  std::optional<Outcome> WaitWithin(Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    for (;;) {
      if (::waitpid(running_.pid, &wstatus, WNOHANG) == running_.pid) {
        Outcome o{.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1,
                  .out = Slurp(running_.out_path),
                  .err = Slurp(running_.err_path)};
        running_.pid = -1;
        return o;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  // The final text answer of a chat. The session-memory job of a large
  // history asks the model too, at a moment of its own; with a few copies
  // queued the agent gets this answer whichever of them asks first.
  void PushFinalAnswer(const std::string& text) {
    for (int i = 0; i < 4; ++i) server_->Push(anth::Stream(anth::TextAnswer({text})));
  }
  // The requests of the agent's own turns (those with its system prompt).
  std::vector<testing::RecordedRequest> AgentRequests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : ModelRequests()) {
      if (r.body.find("\\u003cdomain_boundary\\u003e") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<testing::RecordedRequest> ModelRequests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
  // The stored histories of every session, joined.
  std::string StoredHistory() const {
    std::string all;
    const fs::path sessions = home_ + "/.korvanth/sessions";
    if (!fs::exists(sessions)) return all;
    for (const auto& e : fs::recursive_directory_iterator(sessions)) {
      if (e.path().filename() == "history.jsonl") all += Slurp(e.path().string());
    }
    return all;
  }
  // The last few kilobytes of every stored history, cheap to poll.
  std::string HistoryTails() const {
    std::string all;
    const fs::path sessions = home_ + "/.korvanth/sessions";
    if (!fs::exists(sessions)) return all;
    for (const auto& e : fs::recursive_directory_iterator(sessions)) {
      if (e.path().filename() != "history.jsonl") continue;
      std::ifstream in(e.path(), std::ios::binary | std::ios::ate);
      const std::streamoff size = in.tellg();
      in.seekg(std::max<std::streamoff>(0, size - 4096));
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Every line of the day's log files.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const fs::path logs = home_ + "/.korvanth/logs";
    if (!fs::exists(logs)) return lines;
    for (const auto& e : fs::directory_iterator(logs)) {
      std::istringstream in(Slurp(e.path().string()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<FakeModelServer> server_;
  std::string work_;
  Running running_;
};

TEST_F(ReplyLimitsE2E, FourThousandCallsEndQuicklyAndThoseOverTheCapAreRefused) {
  std::vector<nlohmann::json> inputs;
  for (int i = 0; i < 4000; ++i) {
    inputs.push_back(
        {{"path", "f" + std::to_string(i) + ".txt"}, {"content", std::string(2000, 'x')}});
  }
  server_->Push(ToolCallsReply("fs_write", inputs));
  PushFinalAnswer("All written.");
  StartChat("write the files");
  std::optional<Outcome> o = WaitWithin(30s);
  ASSERT_TRUE(o) << "a reply of 4000 tool calls still runs after 30 s";
  ASSERT_EQ(o->status, 0) << o->err;
  EXPECT_NE(o->out.find("All written."), std::string::npos) << o->out;

  auto requests = AgentRequests();
  ASSERT_EQ(requests.size(), 2u);
  auto results = ToolResults(requests[1].body);
  ASSERT_EQ(results.size(), 4000u);
  EXPECT_NE(results[0].second.find("Successfully wrote 2000 bytes to f0.txt"), std::string::npos)
      << results[0].second;
  EXPECT_NE(results[255].second.find("Successfully wrote"), std::string::npos);
  EXPECT_EQ(results[256].first, "toolu_256");
  EXPECT_EQ(results[256].second,
            "tool call not run: one reply may make at most 256 tool calls, and this reply made "
            "4000; make the remaining calls in your next reply");
  EXPECT_TRUE(fs::exists(work_ + "/f255.txt"));
  EXPECT_FALSE(fs::exists(work_ + "/f256.txt"));
}

TEST_F(ReplyLimitsE2E, ArgumentsOverTheCapAreRefusedAndLargeOnesAreLoggedShort) {
  const std::string one_mb(1 << 20, 'a');
  const std::string too_much(3500000, 'b');
  server_->Push(ToolCallsReply("fs_write", {{{"path", "big.txt"}, {"content", one_mb}},
                                            {{"path", "huge.txt"}, {"content", too_much}},
                                            {{"path", "small.txt"}, {"content", "ok"}}}));
  PushFinalAnswer("Finished.");
  StartChat("write three files");
  std::optional<Outcome> o = WaitWithin(60s);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->status, 0) << o->err;
  EXPECT_NE(o->out.find("Finished."), std::string::npos) << o->out << o->err;

  // The turn went on: the next request carries the refusal beside the
  // results of the calls that ran.
  auto requests = AgentRequests();
  ASSERT_EQ(requests.size(), 2u);
  auto results = ToolResults(requests[1].body);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].second.find("Successfully wrote 1048576 bytes"), std::string::npos);
  EXPECT_TRUE(results[1].second.starts_with(
      "tool call not run: the arguments of one reply's tool calls may total at most 4194304 "
      "bytes"))
      << results[1].second;
  EXPECT_NE(results[2].second.find("Successfully wrote 2 bytes"), std::string::npos);
  EXPECT_EQ(fs::file_size(work_ + "/big.txt"), (1u << 20) + 1);
  EXPECT_FALSE(fs::exists(work_ + "/huge.txt"));

  // The refused bytes are not kept in the stored history.
  uintmax_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_ + "/.korvanth/sessions")) {
    if (e.is_regular_file()) stored += e.file_size();
  }
  EXPECT_LT(stored, 2u << 20);

  // The "using tool" record of the 1 MB call shows a short cut of it, and no
  // record holds the megabytes.
  bool found = false;
  for (const std::string& line : LogLines()) {
    EXPECT_LT(line.size(), 16384u) << line.substr(0, 200);
    if (line.find("\"using tool\"") != std::string::npos &&
        line.find("...[truncated, ") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The processes whose command line holds `marker`, as "pid: command line".
std::vector<std::string> ProcessesWith(const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = Slurp(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) out.push_back(name + ": " + cmdline);
  }
  return out;
}

// SIGTERM in the middle of many calls ends the turn: the running commands
// are killed, the results of every call are stored, no model request
// follows and no command survives. How soon the process exits is measured
// by bench/chat (TermWithManyCallsInFlight), not here: on a loaded machine
// a bound measures the load.
TEST_F(ReplyLimitsE2E, TermEndsTheTurnAtOnceWithManyCallsInFlight) {
  // A sleep of its own length names this run's sandboxes and their commands.
  const std::string marker = "60." + std::to_string(::getpid());
  std::vector<nlohmann::json> inputs(4000, {{"command", "sleep " + marker}});
  server_->Push(ToolCallsReply("bash", inputs));
  StartChat("wait a lot");
  ASSERT_TRUE(server_->WaitForRequests(1, 20s));
  // Until the first calls are under way.
  for (int i = 0; i < 2000 && ProcessesWith("sleep " + marker).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(ProcessesWith("sleep " + marker).empty()) << "no call under way";
  ASSERT_FALSE(WaitWithin(0s)) << "ended before the signal";
  ASSERT_EQ(::kill(running_.pid, SIGTERM), 0);
  // The commands' own length is a minute: an exit well before it is the
  // event waited for, not a bound on how soon it comes.
  std::optional<Outcome> o = WaitWithin(50s);
  ASSERT_TRUE(o) << "still running 50 s after SIGTERM";
  const std::string history = StoredHistory();
  EXPECT_NE(history.find("tool execution interrupted before completion: context canceled"),
            std::string::npos);
  EXPECT_NE(history.find("\"call_id\":\"toolu_3999\""), std::string::npos)
      << "the last call's result is not stored";
  EXPECT_EQ(o->status, 130) << "an interrupted turn's status\n" << o->err;
  EXPECT_EQ(AgentRequests().size(), 1u);
  const std::vector<std::string> survivors = ProcessesWith(marker);
  EXPECT_TRUE(survivors.empty()) << survivors.size() << " survive, e.g. " << survivors.front();
}

TEST_F(ReplyLimitsE2E, ATerminalSeesTheModelsEscapesSpelledOutAFileGetsTheBytes) {
  const std::string answer = "\x1b]0;owned\x07\x1b[2JHello\x1b]52;c;aGk=\x07 there";
  server_->Push(anth::Stream(anth::TextAnswer({answer})));
  // `script` gives the program a pseudo-terminal as its standard output.
  const std::string line = "env -C " + work_ + " " + KV_EXECUTABLE + " chat hi";
  Outcome tty =
      RunWithEnv("script", {"-qec", line, "/dev/null"}, Env({{"KORVANTH_TTY", "e2e"}}), home_);
  ASSERT_EQ(tty.status, 0) << tty.err;
  EXPECT_NE(tty.out.find("\\x1b]0;owned\\x07\\x1b[2JHello\\x1b]52;c;aGk=\\x07 there"),
            std::string::npos)
      << tty.out;
  EXPECT_EQ(tty.out.find('\x1b'), std::string::npos) << tty.out;

  server_->Push(anth::Stream(anth::TextAnswer({answer})));
  Outcome piped = RunWithEnv("env", {"-C", work_, KV_EXECUTABLE, "chat", "again"},
                             Env({{"KORVANTH_TTY", "e2e"}}), home_);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, answer + "\n");
}

}  // namespace
}  // namespace korvanth::e2e
