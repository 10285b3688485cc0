// What the built executable sends to a model API and how it takes what comes
// back, against a loopback server replaying the bytes today's APIs send:
// sampling settings, reasoning blocks, cut and refused answers, tool-call
// identifiers across a fallback chain, error answers, retries and the waits
// a person at a terminal is told about.
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/model_requests.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"

namespace korvanth::e2e::model_api {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
namespace oai = testing::openai;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeModelServer;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ModelAPIE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  // Every request body goes to $KV_E2E_CAPTURE_DIR when it is set, to be
  // checked against the official client libraries' request types.
  void TearDown() override {
    if (const char* dir = std::getenv("KV_E2E_CAPTURE_DIR"); dir != nullptr && server_) {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      int n = 0;
      for (const auto& r : server_->Requests()) {
        if (r.method != "POST") continue;
        const std::string kind = Has(r.path, "/messages") ? "anthropic" : "openai";
        std::ofstream(std::string(dir) + "/" + name + "-" + std::to_string(n++) + "." + kind +
                      ".json")
            << r.body;
      }
    }
    TempHome::TearDown();
  }

  // ~/.korvanth/config.json with one model entry of `provider` on the
  // server; `fields` are more keys of the entry (JSON text after a comma).
  void WriteModel(const std::string& provider, const std::string& fields = "",
                  const std::string& key = "test-key") {
    std::string base = server_->BaseURL() + (provider == "openai" ? "/v1" : "");
    std::string text = R"({"model":{"provider":")" + provider + R"(","base_url":")" + base +
                       R"(","key":")" + key + R"(","model":"test-model","max_tokens":1024)";
    if (!fields.empty()) text += "," + fields;
    Put(".korvanth/config.json", text + "}}\n");
  }
  std::vector<json> Bodies() const {
    std::vector<json> out;
    for (const auto& r : server_->Requests()) {
      if (r.method == "POST") out.push_back(json::parse(r.body));
    }
    return out;
  }
  Outcome Chat(const std::string& message) { return RunProgram({"chat", message}); }
  // The stored session text as `sessions show` prints it.
  std::string ShownSession() {
    Outcome current = RunProgram({"sessions", "current"});
    const std::size_t at = current.out.find(": ");
    if (at == std::string::npos) return "";
    return RunProgram({"sessions", "show", current.out.substr(at + 2, 36)}).out;
  }
  std::string LogText() const {
    std::string all;
    const fs::path logs = home_ + "/.korvanth/logs";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::directory_iterator(logs)) all += Slurp(e.path().string());
    return all;
  }

  std::unique_ptr<FakeModelServer> server_;
};

testing::Reply AnthropicText(const std::string& text) {
  return anth::Stream(anth::TextAnswer({text}));
}

// Sampling settings go out only when the configuration sets them: current
// Anthropic models refuse any temperature but their default.
TEST_F(ModelAPIE2E, SamplingSettingsAreSentOnlyWhenConfigured) {
  struct Case {
    std::string provider, fields;
    std::optional<double> want;
  } cases[] = {
      {"anthropic", "", std::nullopt},
      {"anthropic", R"("temperature":null)", std::nullopt},
      {"anthropic", R"("temperature":0.3)", 0.3},
      {"openai", "", std::nullopt},
      {"openai", R"("temperature":1.5)", 1.5},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.fields);
    WriteModel(c.provider, c.fields);
    server_->Push(c.provider == "openai" ? oai::Stream(oai::TextAnswer({"ok"}))
                                         : AnthropicText("ok"));
    Outcome o = Chat("hi");
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<json> bodies = Bodies();
    ASSERT_EQ(bodies.size(), ++seen);
    const json& body = bodies.back();
    if (c.want) {
      EXPECT_EQ(body.value("temperature", -1.0), *c.want) << body.dump();
    } else {
      EXPECT_FALSE(body.contains("temperature")) << body.dump();
    }
    EXPECT_FALSE(body.contains("top_p"));
    EXPECT_FALSE(body.contains("top_k"));
  }
}

// A key that names an unset variable is refused before any request, whether
// or not the entry points at a server of its own, naming the variable.
TEST_F(ModelAPIE2E, AKeyNamingAnUnsetVariableIsRefused) {
  unsetenv("KV_E2E_UNSET_MODEL_KEY");
  struct Case {
    std::string config, want;
  } cases[] = {
      {R"({"model":{"provider":"anthropic","base_url":"BASE","key":"$KV_E2E_UNSET_MODEL_KEY"}})",
       "model.key is empty: " + home_ +
           "/.korvanth/config.json reads it from $KV_E2E_UNSET_MODEL_KEY, which is not set in "
           "the environment"},
      {R"({"models":[{"provider":"anthropic","base_url":"BASE","key":"k","model":"a"},)"
       R"({"provider":"openai","base_url":"BASE","key":"${KV_E2E_UNSET_MODEL_KEY}","model":"b"}]})",
       "models[1].key is empty: " + home_ +
           "/.korvanth/config.json reads it from ${KV_E2E_UNSET_MODEL_KEY}, which is not set in "
           "the environment"},
  };
  for (Case& c : cases) {
    c.config.replace(c.config.find("BASE"), 4, server_->BaseURL());
    if (std::size_t at = c.config.find("BASE"); at != std::string::npos) {
      c.config.replace(at, 4, server_->BaseURL());
    }
    Put(".korvanth/config.json", c.config);
    Outcome o = Chat("hi");
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(Has(o.err, c.want)) << o.err;
  }
  EXPECT_TRUE(Bodies().empty());
}

// Every reasoning block of an answer comes back in the next request with its
// own signature, in the order received, also after the session was read
// back from its file.
TEST_F(ModelAPIE2E, EveryReasoningBlockIsReplayedInOrder) {
  WriteModel("anthropic");
  json input = {{"command", "echo hi"}};
  server_->Push(anth::Stream(
      {anth::MessageStart(), anth::ThinkingBlockStart(0), anth::ThinkingDelta(0, "first thought"),
       anth::SignatureDelta(0, "sig-A"), anth::BlockStop(0),
       anth::RedactedThinkingBlockStart(1, "redacted-1"), anth::BlockStop(1),
       anth::RedactedThinkingBlockStart(2, "redacted-2"), anth::BlockStop(2),
       anth::ThinkingBlockStart(3), anth::ThinkingDelta(3, "second "),
       anth::ThinkingDelta(3, "thought"), anth::SignatureDelta(3, "sig-B"), anth::BlockStop(3),
       anth::ToolUseBlockStart(4, "toolu_01", "bash"), anth::InputJSONDelta(4, input.dump()),
       anth::BlockStop(4), anth::MessageDelta("tool_use", 30), anth::MessageStop()}));
  server_->Push(AnthropicText("done"));
  Outcome o = Chat("think");
  ASSERT_EQ(o.status, 0) << o.err;
  server_->Push(AnthropicText("again"));
  Outcome again = Chat("more");
  ASSERT_EQ(again.status, 0) << again.err;

  const json want =
      json::array({{{"type", "thinking"}, {"thinking", "first thought"}, {"signature", "sig-A"}},
                   {{"type", "redacted_thinking"}, {"data", "redacted-1"}},
                   {{"type", "redacted_thinking"}, {"data", "redacted-2"}},
                   {{"type", "thinking"}, {"thinking", "second thought"}, {"signature", "sig-B"}}});
  std::vector<json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    const json& messages = bodies[i]["messages"];
    ASSERT_GE(messages.size(), 2u);
    const json& assistant = messages[1];
    ASSERT_EQ(assistant["role"], "assistant");
    json reasoning = json::array();
    for (const json& block : assistant["content"]) {
      if (block["type"] == "thinking" || block["type"] == "redacted_thinking") {
        reasoning.push_back(block);
      }
    }
    EXPECT_EQ(reasoning, want) << assistant.dump();
    EXPECT_EQ(assistant["content"].back()["type"], "tool_use");
  }
}

// Text given whole in a block's start (a gateway re-streaming an answer) is
// the answer.
TEST_F(ModelAPIE2E, TextGivenInABlockStartIsKept) {
  WriteModel("anthropic");
  server_->Push(anth::Stream(
      {anth::MessageStart(),
       {"content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Whole answer."}})"},
       anth::BlockStop(0),
       anth::MessageDelta("end_turn", 3),
       anth::MessageStop()}));
  Outcome o = Chat("hi");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Whole answer.\n");
  server_->Push(AnthropicText("ok"));
  ASSERT_EQ(Chat("and?").status, 0);
  EXPECT_TRUE(Has(AllMessagesText(server_->Requests().back().body), "Whole answer."));
}

// A stream that ends without its end marker is no answer: the text shown is
// kept marked, the call fails, and a tool call that never closed never runs.
TEST_F(ModelAPIE2E, AStreamWithoutItsEndIsAFailure) {
  struct Case {
    std::string name, provider;
    testing::Reply reply;
  } cases[] = {
      {"anthropic without message_stop", "anthropic",
       anth::Stream({anth::MessageStart(), anth::TextBlockStart(0), anth::TextDelta(0, "Half an"),
                     anth::TextDelta(0, " answer")})},
      {"openai without [DONE] or finish_reason", "openai",
       oai::Stream({oai::RoleChunk(), oai::ContentChunk("Half an"), oai::ContentChunk(" answer")},
                   false)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModel(c.provider);
    server_->Push(std::move(c.reply));
    Outcome o = Chat("tell me");
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(Has(o.out, "Half an answer")) << o.out;
    EXPECT_TRUE(Has(o.err, "ended before its end")) << o.err;
    EXPECT_TRUE(Has(ShownSession(), "Half an answer\n\n[cut off by an error before completion]"))
        << ShownSession();
  }

  // The tool's block never stopped: its arguments may be cut, so it must not
  // run, even though the message itself stopped.
  WriteModel("anthropic");
  fs::create_directories(home_ + "/work");
  server_->Push(
      anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_01", "fs_write"),
                    anth::InputJSONDelta(0, R"({"path":"made.txt","content":"x"})"),
                    anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  Outcome tool = RunWithEnv("env", {"-C", home_ + "/work", KV_EXECUTABLE, "chat", "write"},
                            Env({{"KORVANTH_TTY", "e2e"}}), home_);
  EXPECT_EQ(tool.status, 1) << tool.err;
  EXPECT_TRUE(Has(tool.err, "unfinished tool call fs_write")) << tool.err;
  EXPECT_FALSE(fs::exists(home_ + "/work/made.txt"));
}

// A stream cut short before anything was shown is asked again, like a reset
// before the headers: the connection reset after the headers, and a stream
// that ended early.
TEST_F(ModelAPIE2E, ACutBeforeAnythingWasShownIsRetried) {
  WriteModel("anthropic");
  testing::Reply reset = anth::Stream({});
  reset.Cut();
  testing::Reply early = anth::Stream({anth::MessageStart()});
  testing::Reply* cuts[] = {&reset, &early};
  for (testing::Reply* cut : cuts) {
    server_->Push(std::move(*cut));
    server_->Push(AnthropicText("Second time lucky."));
    Outcome o = Chat("hi");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Second time lucky.\n");
  }
  EXPECT_EQ(Bodies().size(), 4u);
}

// An answer the API ended at the output limit or refused says so, and the
// history keeps the note; a refusal is no "empty answer".
TEST_F(ModelAPIE2E, LengthStopsAndRefusalsAreToldAsWhatTheyAre) {
  struct Case {
    std::string name, provider;
    testing::Reply reply;
    std::string want;
  } cases[] = {
      {"max_tokens", "anthropic",
       anth::Stream({anth::MessageStart(), anth::TextBlockStart(0),
                     anth::TextDelta(0, "Once upon a"), anth::BlockStop(0),
                     anth::MessageDelta("max_tokens", 1024), anth::MessageStop()}),
       "Once upon a\n\n[answer cut off: the model reached its output limit (max_tokens)]"},
      {"refusal", "anthropic",
       anth::Stream({anth::MessageStart(), anth::MessageDelta("refusal", 5), anth::MessageStop()}),
       "[the model refused to go on (refusal)]"},
      {"length", "openai",
       oai::Stream({oai::RoleChunk(), oai::ContentChunk("Once upon a"), oai::FinishChunk("length"),
                    oai::UsageChunk({.prompt_tokens = 10, .completion_tokens = 3})}),
       "Once upon a\n\n[answer cut off: the model reached its output limit (length)]"},
      {"content_filter", "openai",
       oai::Stream({oai::RoleChunk(), oai::FinishChunk("content_filter"),
                    oai::UsageChunk({.prompt_tokens = 10, .completion_tokens = 0})}),
       "[the model refused to go on (content_filter)]"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModel(c.provider);
    server_->Push(std::move(c.reply));
    Outcome o = Chat("go");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want + "\n");
    EXPECT_FALSE(Has(o.out, "抱歉"));
    EXPECT_TRUE(Has(ShownSession(), c.want)) << ShownSession();
  }
}

// In a fallback chain the OpenAI-compatible server's call identifiers reach
// the Anthropic model in its alphabet, the call and its result alike.
TEST_F(ModelAPIE2E, ToolCallIdsCrossAFallbackChainInEachAlphabet) {
  const std::string base = server_->BaseURL();
  Put(".korvanth/config.json",
      R"({"models":[{"provider":"openai","base_url":")" + base +
          R"(/v1","key":"k","model":"first"},{"provider":"anthropic","base_url":")" + base +
          R"(","key":"k","model":"second","max_tokens":1024}]})");
  json input = {{"command", "echo hi"}};
  server_->Push(oai::Stream(
      {oai::RoleChunk(),
       oai::ToolCallChunk(
           {{.index = 0, .id = "functions.bash:0", .name = "bash", .arguments = input.dump()}}),
       oai::FinishChunk("tool_calls"),
       oai::UsageChunk({.prompt_tokens = 10, .completion_tokens = 5})}));
  server_->Push(oai::APIError(400, "invalid_request_error", "this server is done"));
  server_->Push(AnthropicText("done"));
  Outcome o = Chat("run it");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<testing::RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(requests[2].path, "/v1/messages");
  json body = json::parse(requests[2].body);
  std::string use_id, result_id;
  for (const json& m : body["messages"]) {
    for (const json& block : m["content"]) {
      if (block["type"] == "tool_use") use_id = block["id"];
      if (block["type"] == "tool_result") result_id = block["tool_use_id"];
    }
  }
  EXPECT_TRUE(RE2::FullMatch(use_id, "[a-zA-Z0-9_-]+")) << use_id;
  EXPECT_EQ(use_id, result_id) << body.dump();
}

// An error answer shows its status and a short excerpt without markup, with
// a hint where one is known; the whole body goes to the log.
TEST_F(ModelAPIE2E, ErrorAnswersAreShortWithAHint) {
  std::string page =
      "<!DOCTYPE html><html><head><title>404 Not Found</title><style>body{}"
      "</style></head><body><h1>Not Found</h1><p>The page is not here.</p>";
  while (page.size() < 20000) page += "<div>filler-of-the-proxy-page</div>";
  page += "<p>END-OF-PAGE-MARKER</p></body></html>";
  testing::Reply not_found;
  not_found.status = 404;
  not_found.Header("Content-Type", "text/html").Bytes(page);
  struct Case {
    std::string provider;
    testing::Reply reply;
    std::vector<std::string> want;
  } cases[] = {
      {"openai",
       not_found,
       {"404 Not Found", "Not Found The page is not here.", "usually ends in /v1"}},
      {"anthropic",
       anth::APIError(401, "authentication_error", "invalid x-api-key"),
       {"401 Unauthorized", "authentication_error: invalid x-api-key", "check the model's key"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.provider);
    WriteModel(c.provider);
    server_->Push(std::move(c.reply));
    Outcome o = Chat("hi");
    EXPECT_EQ(o.status, 1);
    for (const std::string& w : c.want) EXPECT_TRUE(Has(o.err, w)) << o.err;
    EXPECT_LT(o.err.size(), 1500u) << o.err;
    EXPECT_FALSE(Has(o.err, "<")) << o.err;
  }
  EXPECT_TRUE(Has(LogText(), "END-OF-PAGE-MARKER"));
}

// On a terminal each wait is told on standard error, in one line: what the
// server said, the next try and when, and when the call gives up.
TEST_F(ModelAPIE2E, WaitsAreToldOnATerminal) {
  WriteModel("anthropic");
  for (int i = 0; i < 3; ++i) {
    server_->Push(anth::APIError(429, "rate_limit_error", "slow down please"));
  }
  server_->Push(AnthropicText("Finally."));
  Outcome o = RunInTerminal("$KV chat hi");
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "model API: 429 Too Many Requests; try 2 of 3 in ")) << o.out;
  EXPECT_TRUE(Has(o.out, "rate_limit_error: slow down please; try 2 of 4 in 10s (at ")) << o.out;
  EXPECT_TRUE(Has(o.out, "the call gives up at ")) << o.out;
  EXPECT_TRUE(Has(o.out, "Finally.")) << o.out;

  // Not on a terminal: nothing more than before.
  for (int i = 0; i < 3; ++i) {
    server_->Push(anth::APIError(429, "rate_limit_error", "slow down please"));
  }
  server_->Push(AnthropicText("Again."));
  Outcome piped = Chat("hi");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_FALSE(Has(piped.err, "try 2 of")) << piped.err;
}

// The whole exchange has a bound the configuration sets; a server that takes
// the request and never answers meets it, and the error names the setting.
TEST_F(ModelAPIE2E, TheCallHasABoundThatCanBeSet) {
  WriteModel("anthropic", R"("timeout_seconds":2)");
  testing::Reply silent = anth::Stream({});
  silent.Stall();
  server_->Push(std::move(silent));
  Outcome o = Chat("hi");
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_TRUE(Has(o.err, "model call gave up after 2s")) << o.err;
  EXPECT_TRUE(Has(o.err, "model.timeout_seconds")) << o.err;
}

}  // namespace
}  // namespace korvanth::e2e::model_api
