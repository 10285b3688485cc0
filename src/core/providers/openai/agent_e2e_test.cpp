// The agent loop talking to a scripted chat-completions server through this
// client: a turn that calls a tool, then the turn that answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/agent.h"
#include "core/providers/openai/client.h"
#include "core/session/session.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "util/json.h"

namespace korvanth::core::providers::openai {
namespace {

namespace fake = ::korvanth::testing::openai;
using ::testing::HasSubstr;

// Both server answers are queued before the agent starts. The first streams some text and a tool
// call, the agent runs the tool and sends its result, and the second answer closes the turn. The
// test then checks the same exchange from three sides: the text the caller reads, the session's
// history and the body of the second request.
TEST(AgentEndToEnd, TwoTurnsWithAToolCall) {
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  // The tool's arguments arrive in pieces: an empty string, then {"di and then r": "."}, which
  // join to {"dir": "."}. Only the first piece carries the id and the name; the later ones are
  // matched to it by index 0.
  server->Push(fake::Stream({
      fake::RoleChunk(),
      fake::ContentChunk("Let me look."),
      fake::ToolCallChunk({{.index = 0, .id = "call_01", .name = "ls", .arguments = ""}}),
      fake::ToolCallChunk({{.index = 0, .arguments = R"({"di)"}}),
      fake::ToolCallChunk({{.index = 0, .arguments = R"(r": "."})"}}),
      fake::FinishChunk("tool_calls"),
      fake::UsageChunk({.prompt_tokens = 120, .completion_tokens = 30}),
  }));
  server->Push(fake::Stream(
      fake::TextAnswer({"There is ", "a.txt."}, {.prompt_tokens = 160, .completion_tokens = 6})));

  std::vector<std::string> seen_dirs;
  auto ls = std::make_shared<tools::Tool>(tools::NewTool(
      "ls", tools::WithDescription("List a directory"), tools::WithString("dir", tools::Required()),
      tools::WithToolHandler([&](const Context&, const tools::Request& r) -> Result<tools::Result> {
        // Recorded by reference, so the list is declared before the tool and the agent that use
        // it. A missing argument would be recorded as an empty string and fail the comparison
        // below.
        seen_dirs.push_back(r.arguments.value("dir", ""));
        return tools::NewToolResultText("a.txt");
      })));
  ClientEnvironment env;
  // An environment without variables and an empty proxy setup keep the result independent of the
  // machine that runs the test.
  env.getenv = [](std::string_view) { return std::nullopt; };
  env.proxy_environment = http::ProxyEnvironment{};
  auto client = NewClient(server->BaseURL() + "/v1", "sk-test", {.name = "gpt-test"}, env);
  auto agent =
      agents::New(client, agents::WithSystemPrompt("You list files."), agents::WithTools({ls}));
  auto session = session::New("e2e", client);

  agents::Request request;
  request.session = session;
  request.user_message = "what is here?";
  std::string answer;
  {
    // The response lives only in this block, so it is gone before the session's history is read.
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    ASSERT_FALSE(all.error.has_value()) << all.error->message();
    answer = all.text;
  }
  // The caller sees the text of both turns, including what came before the tool call.
  EXPECT_THAT(answer, HasSubstr("Let me look."));
  EXPECT_THAT(answer, HasSubstr("There is a.txt."));
  EXPECT_EQ(seen_dirs, std::vector<std::string>{"."});

  auto history = session->GetHistory();
  // Entry 1 holds the assistant's call, entry 2 the tool's result and entry 3 the final answer.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].tool_calls.at(0).arguments, R"({"dir": "."})");
  EXPECT_EQ(history[2].tool_result->call_id, "call_01");
  EXPECT_EQ(history[3].content, "There is a.txt.");

  // The second request sends the call and its result as a matching pair.
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  nlohmann::json second = ParseJSON(requests[1].body).value();
  const nlohmann::json& messages = second["messages"];
  // This request was sent before the final answer existed: system prompt, user message,
  // assistant's call and tool result make 4.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_THAT(messages[0]["content"].get<std::string>(), HasSubstr("You list files."));
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["content"], "Let me look.");
  const nlohmann::json call = messages[2]["tool_calls"][0];
  EXPECT_EQ(call["id"], "call_01");
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"]["name"], "ls");
  // Compared as a string, so the arguments must go back with the exact spacing in which they were
  // streamed.
  EXPECT_EQ(call["function"]["arguments"], R"({"dir": "."})");
  EXPECT_EQ(messages[3]["role"], "tool");
  // The same id as on the call above; it is what ties the result to the call.
  EXPECT_EQ(messages[3]["tool_call_id"], "call_01");
  EXPECT_THAT(messages[3]["content"].get<std::string>(), HasSubstr("a.txt"));
  EXPECT_EQ(second["tools"][0]["function"]["name"], "ls");
}

}  // namespace
}  // namespace korvanth::core::providers::openai
