// The agent loop talking to a scripted Messages API server through this
// client: a turn that calls a tool, then the turn that answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/agent.h"
#include "core/providers/anthropics/client.h"
#include "core/session/session.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "tests/support/fake_model_server.h"
#include "util/json.h"

namespace korvanth::core::providers::anthropics {
namespace {

namespace fake = ::korvanth::testing::anthropic;
using ::testing::HasSubstr;

// The server hands out its scripted replies in order, so the agent's first request gets the tool
// call and its second the closing text. The run leaves four history entries: the user's question,
// the assistant turn with the call, the tool's result and the final answer.
TEST(AgentEndToEnd, TwoTurnsWithAToolCall) {
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  // The call's arguments arrive split in the middle of a key: {"di, then r": ".", then }. No piece
  // parses alone; joined they read {"dir": "."}, which the history must hold with its space
  // intact.
  server->Push(fake::Stream(
      {fake::MessageStart({.input_tokens = 120, .output_tokens = 1}), fake::TextBlockStart(0),
       fake::TextDelta(0, "Let me look."), fake::BlockStop(0),
       fake::ToolUseBlockStart(1, "toolu_01", "ls"), fake::InputJSONDelta(1, R"({"di)"),
       fake::InputJSONDelta(1, R"(r": ".")"), fake::InputJSONDelta(1, "}"), fake::BlockStop(1),
       fake::MessageDelta("tool_use", 30), fake::MessageStop()}));
  server->Push(fake::Stream(
      fake::TextAnswer({"There is ", "a.txt."}, {.input_tokens = 160, .output_tokens = 6})));

  std::vector<std::string> seen_dirs;
  auto ls = std::make_shared<tools::Tool>(tools::NewTool(
      "ls", tools::WithDescription("List a directory"), tools::WithString("dir", tools::Required()),
      tools::WithToolHandler([&](const Context&, const tools::Request& r) -> Result<tools::Result> {
        // The handler captures by reference, so seen_dirs has to outlive the agent's use of the
        // tool. A call without dir would be recorded as an empty string and fail the comparison
        // with "." below.
        seen_dirs.push_back(r.arguments.value("dir", ""));
        return tools::NewToolResultText("a.txt");
      })));
  ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  auto client = NewClient(server->BaseURL(), "sk-test", {.name = "claude-test"}, env);
  auto agent =
      agents::New(client, agents::WithSystemPrompt("You list files."), agents::WithTools({ls}));
  auto session = session::New("e2e", client);

  agents::Request request;
  request.session = session;
  request.user_message = "what is here?";
  std::string answer;
  {
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    // Reading to the end lets the whole loop run, both model turns and the tool between them,
    // before the history is checked.
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    ASSERT_FALSE(all.error.has_value()) << all.error->message();
    answer = all.text;
  }
  // The text of both turns ends up in one answer, hence two substring checks instead of a
  // comparison with the last turn alone.
  EXPECT_THAT(answer, HasSubstr("Let me look."));
  EXPECT_THAT(answer, HasSubstr("There is a.txt."));
  EXPECT_EQ(seen_dirs, std::vector<std::string>{"."});

  auto history = session->GetHistory();
  ASSERT_EQ(history.size(), 4u);
  // The raw argument text is compared here, spacing included. The request body further down is
  // compared as parsed JSON, where spacing and key order do not count.
  EXPECT_EQ(history[1].tool_calls.at(0).arguments, R"({"dir": "."})");
  EXPECT_EQ(history[2].tool_result->call_id, "toolu_01");
  EXPECT_EQ(history[3].content, "There is a.txt.");

  // The second request sends the call and its result as a matching pair.
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json second = ParseJSON(requests[1].body).value();
  const nlohmann::json& messages = second["messages"];
  // Three, not four: the second request goes out before the final answer exists, and the system
  // prompt travels in its own field outside the messages.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  // Index 1, because the turn's text "Let me look." takes block 0 and the call follows it.
  EXPECT_EQ(messages[1]["content"][1],
            nlohmann::json::parse(
                R"({"type":"tool_use","id":"toolu_01","name":"ls","input":{"dir":"."}})"));
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_01");
  EXPECT_EQ(messages[2]["role"], "user");
  EXPECT_THAT(messages[2]["content"][0]["content"][0]["text"].get<std::string>(),
              HasSubstr("a.txt"));
  EXPECT_EQ(second["tools"][0]["name"], "ls");
  EXPECT_THAT(second["system"][0]["text"].get<std::string>(), HasSubstr("You list files."));
}

// A call whose only argument piece is empty must still run the handler, exactly once, and be
// stored as {} so that the arguments are a JSON object.
TEST(AgentEndToEnd, ToolWithoutArgumentsRuns) {
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  server->Push(fake::Stream({fake::MessageStart(), fake::ToolUseBlockStart(0, "toolu_01", "now"),
                             fake::InputJSONDelta(0, ""), fake::BlockStop(0),
                             fake::MessageDelta("tool_use", 5), fake::MessageStop()}));
  server->Push(fake::Stream(fake::TextAnswer({"It is noon."})));

  int runs = 0;
  auto now = std::make_shared<tools::Tool>(tools::NewTool(
      "now", tools::WithDescription("The time of day"),
      tools::WithToolHandler([&](const Context&, const tools::Request&) -> Result<tools::Result> {
        ++runs;
        return tools::NewToolResultText("12:00");
      })));
  ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  auto client = NewClient(server->BaseURL(), "sk-test", {.name = "claude-test"}, env);
  auto agent = agents::New(client, agents::WithTools({now}));
  auto session = session::New("e2e", client);
  agents::Request request;
  request.session = session;
  request.user_message = "what time is it?";
  {
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    ASSERT_FALSE(all.error.has_value()) << all.error->message();
    EXPECT_THAT(all.text, HasSubstr("It is noon."));
  }
  EXPECT_EQ(runs, 1);
  auto history = session->GetHistory();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].tool_calls.at(0).arguments, "{}");
  EXPECT_THAT(history[2].tool_result->content, HasSubstr("12:00"));
}

}  // namespace
}  // namespace korvanth::core::providers::anthropics
