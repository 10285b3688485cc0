// A scientist's day with `chat` on a batch cluster, through the built
// executable against a loopback model server: the scheduler's programs from
// the sandbox (hidden by default, working when let through, on a real
// one-node Slurm cluster), what the agent runs told on the terminal, refusals
// with the setting that lifts them, a failed turn that leaves no second
// question, two terminals on one session, and a base URL without its port.
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/model_requests.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/slurm_fixture.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using testing::FakeModelServer;

testing::Reply DayBashCall(const std::string& command) {
  nlohmann::json input = {{"command", command}};
  return anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_01", "bash"),
                       anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                       anth::MessageDelta("tool_use", 12), anth::MessageStop()});
}
testing::Reply DayText(const std::string& text) { return anth::Stream(anth::TextAnswer({text})); }

bool DayHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The description of the request's bash tool.
std::string DayBashDescription(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("tools")) return "";
  for (const auto& t : j["tools"]) {
    if (t.value("name", "") == "bash") return t.value("description", "");
  }
  return "";
}

// The text of every tool result of the request, in order.
std::vector<std::string> DayToolResults(const std::string& body) {
  std::vector<std::string> out;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& m : j["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      // The tool's result as the model reads it: its JSON, whose text is
      // the command's output.
      std::string raw, text;
      const nlohmann::json& content = block["content"];
      if (content.is_string()) {
        raw = content.get<std::string>();
      } else if (content.is_array()) {
        for (const auto& part : content) raw += part.value("text", "");
      }
      nlohmann::json result = nlohmann::json::parse(raw, nullptr, false);
      if (result.is_object() && result["content"].is_array()) {
        for (const auto& part : result["content"]) text += part.value("text", "");
      } else {
        text = raw;
      }
      out.push_back(text);
    }
  }
  return out;
}

// How often the user messages of the request hold `text`.
int DayUserMessagesWith(const std::string& body, const std::string& text) {
  int n = 0;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return -1;
  for (const auto& m : j["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (DayHas(m["content"].dump(), text)) ++n;
  }
  return n;
}

class ClusterDayE2E : public TempHome {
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
  std::string ConfigFile() const { return home_ + "/.korvanth/config.json"; }
  std::unique_ptr<FakeModelServer> server_;
};

// With the scheduler hidden (the default), the model is not offered its
// programs, one it runs anyway is refused saying which setting lets them
// run, and a submission names no tool chat lacks but says who can submit.
TEST_F(ClusterDayE2E, AHiddenSchedulerIsNotOfferedAndItsRefusalSaysHowToAllowIt) {
  UseAnthropic();
  server_->Push(DayBashCall("squeue -u $USER"));
  server_->Push(DayBashCall("sinfo -N | head -3"));
  server_->Push(DayBashCall("sbatch job.sh"));
  server_->Push(DayText("The cluster is out of reach."));
  Outcome o = RunProgram({"chat", "what runs on the cluster?"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string description = DayBashDescription(requests[0].body);
  ASSERT_FALSE(description.empty()) << requests[0].body;
  for (const char* absent : {"squeue", "sinfo", "sacct", "submit_hpc_job", "cancel_hpc_job"}) {
    EXPECT_FALSE(DayHas(description, absent)) << absent << "\n" << description;
  }
  EXPECT_TRUE(DayHas(description, "sandbox.sandbox.deny_schedulers")) << description;
  const std::vector<std::string> results = DayToolResults(requests[3].body);
  ASSERT_EQ(results.size(), 3u) << requests[3].body;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        DayHas(results[i], "BLOCKED: the batch scheduler is hidden from sandboxed commands"))
        << results[i];
    EXPECT_TRUE(DayHas(results[i],
                       "To let it run, the user can set "
                       "sandbox.sandbox.deny_schedulers to false in the configuration "
                       "file."))
        << results[i];
  }
  EXPECT_FALSE(DayHas(results[2], "submit_hpc_job")) << results[2];
  EXPECT_FALSE(DayHas(results[2], "cancel_hpc_job")) << results[2];
  EXPECT_TRUE(DayHas(results[2],
                     "The user can submit the job, or run the work as a pipeline task "
                     "on a worker"))
      << results[2];
  EXPECT_FALSE(DayHas(results[2], "To let it run")) << results[2];
}

// With the scheduler let through, its clients work from the sandbox on a
// cluster laid out as a real one: the configuration in /etc/slurm, munge's
// socket in /run/munge. The layout is made in a mount namespace of the
// test's own, so nothing of the host is touched.
TEST_F(ClusterDayE2E, ALetThroughSchedulerAnswersFromTheSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (!fs::is_directory("/etc/slurm")) GTEST_SKIP() << "no /etc/slurm to lay the view over";
  auto cluster = testing::SlurmCluster::Start();
  if (!cluster) GTEST_SKIP() << cluster.error().message();
  // The clients' view: the cluster's configuration, with munge's socket
  // where a packaged munge puts it.
  const std::string etc = home_ + "/etc-slurm", munge = home_ + "/run-munge";
  fs::create_directories(etc);
  std::string conf = Slurp((*cluster)->conf_path());
  const std::string socket_dir =
      fs::path((*cluster)->conf_path()).parent_path().string() + "/munge";
  RE2::GlobalReplace(&conf, "AuthInfo=socket=[^\n]*", "AuthInfo=socket=/run/munge/munge.socket");
  std::ofstream(etc + "/slurm.conf") << conf;
  UseAnthropic(R"("sandbox":{"sandbox":{"enabled":true,"deny_schedulers":false}})");
  server_->Push(DayBashCall("sinfo -h -o '%P %a'"));
  server_->Push(DayBashCall("squeue -h -o '%i' | wc -l"));
  server_->Push(DayText("One partition, no jobs."));
  const std::string script =
      "mount -t tmpfs tmpfs /run && mkdir /run/munge && mount --bind \"$MUNGE\" /run/munge && "
      "mount --bind \"$ETC\" /etc/slurm && exec \"$KV\" chat 'what does the cluster look like?'";
  Outcome o = RunWithEnv(
      "unshare", {"--mount", "--propagation", "private", "bash", "-c", script},
      Env({{"KV", KV_EXECUTABLE}, {"MUNGE", socket_dir}, {"ETC", etc}, {"KORVANTH_TTY", "e2e"}}),
      home_);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "One partition, no jobs.\n");
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(DayHas(DayBashDescription(requests[0].body), "squeue/sinfo"));
  const std::vector<std::string> results = DayToolResults(requests[2].body);
  ASSERT_EQ(results.size(), 2u) << requests[2].body;
  EXPECT_EQ(results[0], (*cluster)->partition() + "* up\n") << results[0];
  EXPECT_EQ(results[1], "0\n") << results[1];
}

// On a terminal every tool call gets its line on standard error as it
// runs: the command on one line, its outcome, the time a long one took, a
// refusal in its place with the setting that lifts it (or none). The answer
// on standard output is as it was; without a terminal nothing is added.
TEST_F(ClusterDayE2E, ChatTellsWhatTheAgentRunsOnTheTerminal) {
  UseAnthropic();
  server_->Push(DayBashCall("echo $((6*7))"));
  server_->Push(DayBashCall("samtools view -H x.bam"));
  server_->Push(DayBashCall("bcftools view y.vcf \\\n  | head"));
  server_->Push(DayBashCall("sudo id"));
  server_->Push(DayBashCall("ls /nonexistent"));
  server_->Push(DayBashCall("sleep 2.5; printf 'done\\033]0;title\\007'"));
  server_->Push(DayText("Done."));
  Outcome o = RunInTerminal("\"$KV\" chat 'run them' > \"$HOME/answer.txt\"");
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Slurp(home_ + "/answer.txt"), "Done.\n");
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::string allow = " (allow it with sandbox.permissions.allow in " + ConfigFile() + ")";
  ASSERT_EQ(lines.size(), 6u) << o.out;
  // A loaded machine may make any call a long one.
  EXPECT_TRUE(lines[0].starts_with("bash: echo $((6*7)) -> ok")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("bash: samtools view -H x.bam -> refused: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(allow)) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("bash: bcftools view y.vcf \\ -> refused: ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(allow)) << lines[2];
  // No setting lifts this one.
  EXPECT_EQ(lines[3], "bash: sudo id -> refused: sudo/su is not allowed");
  EXPECT_TRUE(lines[4].starts_with("bash: ls /nonexistent -> exit 2")) << lines[4];
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(RE2::FullMatch(
      lines[5], R"(bash: sleep 2\.5; printf 'done\\033\]0;title\\007' -> ok \([0-9]+s\))"))
      << lines[5];

  server_->Push(DayBashCall("samtools view -H x.bam"));
  server_->Push(DayText("Still refused."));
  Outcome piped = RunProgram({"chat", "again"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Still refused.\n");
  EXPECT_EQ(piped.err, "");
}

// A turn the model never answered leaves no copy of its question: asked
// again, the question stands once.
TEST_F(ClusterDayE2E, AFailedTurnLeavesNoSecondCopyOfItsQuestion) {
  UseAnthropic();
  const struct {
    int status;
    const char* type;
  } failures[] = {{404, "not_found_error"}, {401, "authentication_error"}};
  for (const auto& f : failures) {
    server_->Push(anth::APIError(f.status, f.type, "no"));
    Outcome failed = RunProgram({"chat", "how many reads mapped?"});
    EXPECT_EQ(failed.status, 1) << f.status;
  }
  server_->Push(DayText("Ninety percent."));
  Outcome o = RunProgram({"chat", "how many reads mapped?"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto requests = ModelRequests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(DayUserMessagesWith(requests.back().body, "how many reads mapped?"), 1)
      << requests.back().body;
  // What was answered stays.
  server_->Push(DayText("Yes."));
  ASSERT_EQ(RunProgram({"chat", "sure?"}).status, 0);
  EXPECT_EQ(DayUserMessagesWith(ModelRequests().back().body, "how many reads mapped?"), 1);
  EXPECT_EQ(DayUserMessagesWith(ModelRequests().back().body, "sure?"), 1);
}

// Two terminals continuing one session: while one turn goes on, the other
// is told the session is busy and writes nothing into it.
TEST_F(ClusterDayE2E, ASessionTakesOneTurnAtATime) {
  UseAnthropic();
  testing::Reply held = DayText("First answer.");
  held.stall_before_headers = true;
  server_->Push(held);
  Running first = StartProgram({"chat", "-s", "shared", "first question"});
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(60)));
  server_->Push(DayText("Second answer."));
  Outcome second = RunWithEnv(KV_EXECUTABLE, {"chat", "-s", "shared", "second question"},
                              Env({{"KORVANTH_TTY", "other"}}), home_ + "/.korvanth");
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(DayHas(second.err, "is busy: another chat is taking a turn in it")) << second.err;
  server_->Release();
  Outcome done = first.Wait();
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "First answer.\n");
  EXPECT_EQ(ModelRequests().size(), 1u);
  // Free again once the turn is over.
  Outcome third = RunProgram({"chat", "-s", "shared", "second question"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "Second answer.\n");
  auto requests = ModelRequests();
  EXPECT_EQ(DayUserMessagesWith(requests.back().body, "first question"), 1);
}

// A base URL whose host ends in ":" names no port; it is refused before
// any request, naming the setting.
TEST_F(ClusterDayE2E, ABaseURLWithAnEmptyPortIsRefused) {
  for (const std::string url : {"http://127.0.0.1:", "http://127.0.0.1:/v1"}) {
    WriteModelConfig(url, "openai");
    Outcome o = RunProgram({"chat", "hi"});
    EXPECT_EQ(o.status, 1) << url;
    EXPECT_TRUE(DayHas(o.err, "invalid model.base_url: \"" + url + "\"")) << o.err;
  }
  EXPECT_TRUE(ModelRequests().empty());
}

}  // namespace
}  // namespace korvanth::e2e
