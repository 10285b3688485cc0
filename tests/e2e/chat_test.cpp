// The one-shot agent commands of the built executable against a loopback
// model server: chat in both API dialects, the bash tool under bubblewrap
// behind the review gate, images, heartbeat, init and sunrise.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/model_requests.h"
#include "util/text.h"
#include "util/time.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"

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
  EXPECT_NE(LastMessageText(requests[1].body).find("42"), std::string::npos)
      << requests[1].body;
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
  server_->Push(oai::Stream({oai::RoleChunk(),
                             oai::ToolCallChunk({{.index = 0,
                                                  .id = "call_1",
                                                  .name = "bash",
                                                  .arguments = input.dump()}}),
                             oai::FinishChunk("tool_calls"), oai::UsageChunk({20, 5})}));
  server_->Push(oai::Stream({oai::RoleChunk(), oai::ContentChunk("Forty"),
                             oai::ContentChunk("-two."), oai::FinishChunk("stop"),
                             oai::UsageChunk({30, 3})}));
  Outcome o = RunProgram({"chat", "compute"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Forty-two."), std::string::npos) << o.out;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_NE(LastMessageText(requests[1].body).find("42"), std::string::npos)
      << requests[1].body;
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
  for (int i = 0; i < 2000 && Slurp(run.out_path).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_TRUE(o.out.starts_with("Thinking it over")) << o.out;
  EXPECT_NE(o.err.find("context canceled"), std::string::npos) << o.err;

  // The next call continues the same session, question included.
  server_->Release(1);
  server_->Push(anth::Stream(anth::TextAnswer({"Done."})));
  Outcome next = RunProgram({"chat", "again"});
  ASSERT_EQ(next.status, 0) << next.err;
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(AllMessagesText(requests[1].body).find("a long question"), std::string::npos)
      << requests[1].body;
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
                                  "assistant's behavior.\n" + key_hint))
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
  meta["created_at"] = Time::NowUTC().Truncate(std::chrono::hours(24))
                           .Add(-std::chrono::hours(1)).FormatRFC3339Nano();
  std::ofstream(meta_path, std::ios::trunc) << meta.dump();

  server_->Push(anth::Stream(anth::TextAnswer({"Memory updated."})));
  Outcome o = RunProgram({"sunrise"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Processing session " + old_id + "\nMemory updated.\n");
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(LastMessageText(requests[1].body).find("remember the blue folder"),
            std::string::npos);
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

}  // namespace
}  // namespace korvanth::e2e
