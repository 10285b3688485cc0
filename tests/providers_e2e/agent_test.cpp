// The agent loop talking to a scripted model server through each adapter:
// the same conversations, scripted in each API's own wire format.
#include "core/agents/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/providers/anthropics/client.h"
#include "core/providers/openai/client.h"
#include "core/session/session.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "util/json.h"

namespace korvanth {
namespace {

namespace anthropic = ::korvanth::testing::anthropic;
namespace openai = ::korvanth::testing::openai;
using ::korvanth::testing::FakeModelServer;
using ::korvanth::testing::Reply;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// One tool call of a scripted turn: its arguments as streamed, in pieces.
struct ScriptedCall {
  // Comes back in the tool result: the adapter must tie the result to this id, and the checks
  // below compare it.
  std::string id;
  std::string name;
  // Joined in order, the pieces form the whole argument text. A single piece may be invalid JSON,
  // so an adapter has to collect them all before parsing.
  std::vector<std::string> argument_pieces;
};

// How one adapter is built and how its API streams the turns of a test.
struct Provider {
  // Also the suffix of each generated test name and the key by which ToolWithoutArgumentsRuns
  // picks a wire shape, so renaming a provider changes that test's choice.
  std::string name;
  std::function<std::shared_ptr<core::providers::Client>(const FakeModelServer&)> new_client;
  // A turn of text followed by one tool call.
  std::function<Reply(const std::string& text, const ScriptedCall& call)> tool_turn;
  // A turn of text only, streamed in pieces.
  std::function<Reply(const std::vector<std::string>& pieces)> text_turn;
  // A text answer whose first `count` chunks, sent every `every`, carry
  // nothing the caller sees (held reasoning, keep-alives).
  std::function<Reply(int count, Duration every, const std::string& text)> slow_turn;
  // Checks the request that followed the tool turn of TwoTurnsWithAToolCall.
  std::function<void(const testing::RecordedRequest& second)> check_tool_reply;
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within the suite.
std::string PrintName(const ::testing::TestParamInfo<Provider>& info) { return info.param.name; }
// Keeps the test list readable: a provider prints as its name.
void PrintTo(const Provider& p, std::ostream* os) { *os << p.name; }

// Builds the Messages API side of the suite. The lambdas capture nothing, so the returned Provider
// can be copied freely into GoogleTest's parameter list.
Provider Anthropic() {
  Provider p;
  p.name = "Anthropic";
  p.new_client = [](const FakeModelServer& server) {
    core::providers::anthropics::ClientEnvironment env;
    // Every variable looked up through this hook reads as unset, and the proxy settings are given
    // explicitly, so these inputs do not depend on the machine running the test.
    env.getenv = [](std::string_view) { return std::nullopt; };
    env.proxy_environment = http::ProxyEnvironment{};
    return core::providers::anthropics::NewClient(server.BaseURL(), "sk-test",
                                                  {.name = "claude-test"}, env);
  };
  p.tool_turn = [](const std::string& text, const ScriptedCall& call) {
    // Content blocks are numbered across the whole message: the text is block 0 and the tool call
    // is block 1. Every delta and stop below must repeat the index of the block it belongs to.
    std::vector<anthropic::Event> events = {
        anthropic::MessageStart({.input_tokens = 120, .output_tokens = 1}),
        anthropic::TextBlockStart(0), anthropic::TextDelta(0, text), anthropic::BlockStop(0),
        anthropic::ToolUseBlockStart(1, call.id, call.name)};
    for (const std::string& piece : call.argument_pieces) {
      events.push_back(anthropic::InputJSONDelta(1, piece));
    }
    events.push_back(anthropic::BlockStop(1));
    // The stop reason belongs to the message, not to a block, so it follows the last block stop
    // and comes before the message stop.
    events.push_back(anthropic::MessageDelta("tool_use", 30));
    events.push_back(anthropic::MessageStop());
    return anthropic::Stream(events);
  };
  p.text_turn = [](const std::vector<std::string>& pieces) {
    return anthropic::Stream(
        anthropic::TextAnswer(pieces, {.input_tokens = 160, .output_tokens = 6}));
  };
  p.slow_turn = [](int count, Duration every, const std::string& text) {
    Reply reply = anthropic::Stream({anthropic::MessageStart()});
    // The pause comes before each ping, so the pings alone stretch the reply to count times
    // `every`, and the first text arrives only after the last of them.
    for (int i = 0; i < count; ++i)
      reply.Pause(every).Bytes(anthropic::FormatEvent(anthropic::Ping()));
    for (const anthropic::Event& e :
         {anthropic::TextBlockStart(0), anthropic::TextDelta(0, text), anthropic::BlockStop(0),
          anthropic::MessageDelta("end_turn", 3), anthropic::MessageStop()}) {
      reply.Bytes(anthropic::FormatEvent(e));
    }
    return reply;
  };
  // The system prompt travels outside the message list in this API, so the second request holds
  // three messages: the user's question, the assistant's turn and the tool result.
  p.check_tool_reply = [](const testing::RecordedRequest& request) {
    nlohmann::json second = ParseJSON(request.body).value();
    const nlohmann::json& messages = second["messages"];
    // A failed ASSERT leaves only this lambda, which is enough to keep the indexing below from
    // running past the end of the list.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["role"], "assistant");
    // Index 1 because the text block of the same turn comes first. The input is compared as parsed
    // JSON, so spacing and key order do not matter here.
    EXPECT_EQ(messages[1]["content"][1],
              nlohmann::json::parse(
                  R"({"type":"tool_use","id":"call_01","name":"ls","input":{"dir":"."}})"));
    EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "call_01");
    // This API has no separate tool role; results go back as content of a user message.
    EXPECT_EQ(messages[2]["role"], "user");
    EXPECT_THAT(messages[2]["content"][0]["content"][0]["text"].get<std::string>(),
                HasSubstr("a.txt"));
    EXPECT_EQ(second["tools"][0]["name"], "ls");
    EXPECT_THAT(second["system"][0]["text"].get<std::string>(), HasSubstr("You list files."));
  };
  return p;
}

// Builds the chat completions side with the same turns as Anthropic(), so that the tests can stay
// free of wire details.
Provider OpenAI() {
  Provider p;
  p.name = "OpenAI";
  p.new_client = [](const FakeModelServer& server) {
    core::providers::openai::ClientEnvironment env;
    env.getenv = [](std::string_view) { return std::nullopt; };
    env.proxy_environment = http::ProxyEnvironment{};
    // The version prefix is part of the base URL for this adapter, while the other one gets the
    // bare server address. The path check in check_tool_reply depends on it.
    return core::providers::openai::NewClient(server.BaseURL() + "/v1", "sk-test",
                                              {.name = "gpt-test"}, env);
  };
  p.tool_turn = [](const std::string& text, const ScriptedCall& call) {
    // Here the index counts tool calls only, so the call is number 0 even though text came before
    // it. Its id and name are sent once, with empty arguments.
    std::vector<nlohmann::ordered_json> chunks = {
        openai::RoleChunk(), openai::ContentChunk(text),
        openai::ToolCallChunk({{.index = 0, .id = call.id, .name = call.name, .arguments = ""}})};
    for (const std::string& piece : call.argument_pieces) {
      // Later pieces carry just the index, which is all the adapter has to join them to the call
      // opened above.
      chunks.push_back(openai::ToolCallChunk({{.index = 0, .arguments = piece}}));
    }
    chunks.push_back(openai::FinishChunk("tool_calls"));
    // Token usage comes in a chunk of its own after the finish reason, so an adapter that stopped
    // reading at the finish chunk would miss it.
    chunks.push_back(openai::UsageChunk({.prompt_tokens = 120, .completion_tokens = 30}));
    return openai::Stream(chunks);
  };
  p.text_turn = [](const std::vector<std::string>& pieces) {
    return openai::Stream(
        openai::TextAnswer(pieces, {.prompt_tokens = 160, .completion_tokens = 6}));
  };
  p.slow_turn = [](int count, Duration every, const std::string& text) {
    // Reasoning inline in thinking tags: the adapter holds it until the
    // close tag, so no delta reaches the loop while it streams.
    Reply reply = openai::Stream({openai::RoleChunk(), openai::ContentChunk("<think>")}, false);
    for (int i = 0; i < count; ++i) {
      reply.Pause(every).Bytes(openai::FormatChunk(openai::ContentChunk("still weighing it ")));
    }
    // The close tag and the answer share one chunk, so the adapter must split it and pass on only
    // the part after the tag.
    for (const nlohmann::ordered_json& chunk :
         {openai::ContentChunk("</think>" + text), openai::FinishChunk("stop"),
          openai::UsageChunk({.prompt_tokens = 10, .completion_tokens = 3})}) {
      reply.Bytes(openai::FormatChunk(chunk));
    }
    // The end marker goes last, by hand, because the chunks before it were appended one at a time
    // to a stream that was opened earlier.
    reply.Bytes(std::string(openai::kDone));
    return reply;
  };
  p.check_tool_reply = [](const testing::RecordedRequest& request) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    nlohmann::json second = ParseJSON(request.body).value();
    const nlohmann::json& messages = second["messages"];
    // Four messages, one more than in the other API, because the system prompt is itself the first
    // entry: system, user, assistant, tool.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_THAT(messages[0]["content"].get<std::string>(), HasSubstr("You list files."));
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["content"], "Let me look.");
    const nlohmann::json call = messages[2]["tool_calls"][0];
    EXPECT_EQ(call["id"], "call_01");
    EXPECT_EQ(call["type"], "function");
    EXPECT_EQ(call["function"]["name"], "ls");
    // Arguments are a string in this API and are compared byte for byte, so the space after the
    // colon must survive from the streamed pieces.
    EXPECT_EQ(call["function"]["arguments"], R"({"dir": "."})");
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_EQ(messages[3]["tool_call_id"], "call_01");
    EXPECT_THAT(messages[3]["content"].get<std::string>(), HasSubstr("a.txt"));
    EXPECT_EQ(second["tools"][0]["function"]["name"], "ls");
  };
  return p;
}

// Gives each test its own server, so scripted replies and recorded requests never carry over from
// one test or provider to the next.
class AgentOverProvider : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override { server_ = FakeModelServer::Start().value(); }

  // Runs one chat to its end; the answer's text, or the test fails.
  std::string Chat(const std::shared_ptr<core::agents::Agent>& agent,
                   const std::shared_ptr<core::session::Session>& session, std::string message) {
    core::agents::Request request;
    request.session = session;
    request.user_message = std::move(message);
    core::agents::Response response = agent->Chat(Context::Background(), std::move(request));
    // Reads until the response ends, which takes in every turn of the tool loop and not just the
    // first model reply.
    core::agents::ContentResult all = core::agents::ReadAllContent(Context::Background(), response);
    // EXPECT rather than ASSERT, since ASSERT needs a void function. The message after << is
    // evaluated only on failure, so the error is dereferenced only when there is one.
    EXPECT_FALSE(all.error.has_value()) << all.error->message();
    return all.text;
  }

  std::unique_ptr<FakeModelServer> server_;
};

TEST_P(AgentOverProvider, TwoTurnsWithAToolCall) {
  const Provider& p = GetParam();
  // The pieces join to {"dir": "."}, with the first cut falling inside the key name. Both replies
  // are queued before the chat starts, in the order the two requests will take them.
  server_->Push(p.tool_turn("Let me look.", {"call_01", "ls", {R"({"di)", R"(r": ".")", "}"}}));
  server_->Push(p.text_turn({"There is ", "a.txt."}));

  // The handler captures this by reference, so it has to outlive the agent that may call the tool.
  std::vector<std::string> seen_dirs;
  auto ls = std::make_shared<core::tools::Tool>(core::tools::NewTool(
      "ls", core::tools::kReadOnly, core::tools::WithDescription("List a directory"),
      core::tools::WithString("dir", core::tools::Required()),
      core::tools::WithToolHandler(
          [&](const Context&, const core::tools::Request& r) -> Result<core::tools::ToolResult> {
            seen_dirs.push_back(r.arguments.value("dir", ""));
            return core::tools::NewToolResultText("a.txt");
          })));
  auto client = p.new_client(*server_);
  auto agent = core::agents::New(client, core::agents::WithSystemPrompt("You list files."),
                                 core::agents::WithTools({ls}));
  auto session = core::session::New("e2e", client);

  std::string answer = Chat(agent, session, "what is here?");
  // The answer gathers the text of both turns. Substring checks leave open what, if anything,
  // stands between them.
  EXPECT_THAT(answer, HasSubstr("Let me look."));
  EXPECT_THAT(answer, HasSubstr("There is a.txt."));
  // Comparing the whole vector also proves that the tool ran exactly once.
  EXPECT_EQ(seen_dirs, std::vector<std::string>{"."});

  auto history = session->GetHistory();
  // The user message, the assistant turn with its call, the tool result and the final answer, in
  // that order; the indexes below rely on it.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].tool_calls.at(0).arguments, R"({"dir": "."})");
  EXPECT_EQ(history[2].tool_result->call_id, "call_01");
  EXPECT_EQ(history[3].content, "There is a.txt.");

  // The second request sends the call and its result as a matching pair.
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  p.check_tool_reply(requests[1]);
}

TEST_P(AgentOverProvider, ToolWithoutArgumentsRuns) {
  const Provider& p = GetParam();
  // Each API's own shape of a call without arguments: the Messages API
  // streams one empty input_json_delta, chat completions send "{}".
  std::vector<std::string> pieces =
      p.name == "Anthropic" ? std::vector<std::string>{""} : std::vector<std::string>{"{}"};
  server_->Push(p.tool_turn("", {"call_01", "now", pieces}));
  server_->Push(p.text_turn({"It is noon."}));

  int runs = 0;
  auto now = std::make_shared<core::tools::Tool>(core::tools::NewTool(
      "now", core::tools::kReadOnly, core::tools::WithDescription("The time of day"),
      core::tools::WithToolHandler(
          [&](const Context&, const core::tools::Request&) -> Result<core::tools::ToolResult> {
            ++runs;
            return core::tools::NewToolResultText("12:00");
          })));
  auto client = p.new_client(*server_);
  auto agent = core::agents::New(client, core::agents::WithTools({now}));
  auto session = core::session::New("e2e", client);

  EXPECT_THAT(Chat(agent, session, "what time is it?"), HasSubstr("It is noon."));
  EXPECT_EQ(runs, 1);
  auto history = session->GetHistory();
  ASSERT_EQ(history.size(), 4u);
  // Both wire shapes must end up as the same empty object: the empty piece is not valid JSON and
  // would otherwise be stored as it came.
  EXPECT_EQ(history[1].tool_calls.at(0).arguments, "{}");
  EXPECT_THAT(history[2].tool_result->content, HasSubstr("12:00"));
}

// Inline reasoning held back by the thinking-tag reader (and keep-alive
// events) yields no delta for a long time; the idle limit is about silence.
TEST_P(AgentOverProvider, DataWithoutDeltasKeepsTheStreamAlive) {
  // The stream lasts three times the limit while its gaps are a tenth of it. A timer reset only by
  // visible text would fire after one second; one reset by incoming data does not.
  const Provider& p = GetParam();
  // 3 s of data every 100 ms under an idle limit of 1 s.
  server_->Push(p.slow_turn(30, milliseconds(100), "Done."));
  auto client = p.new_client(*server_);
  auto agent =
      core::agents::New(client, core::agents::WithStreamIdleTimeout(std::chrono::seconds(1)));
  auto session = core::session::New("e2e", client);

  EXPECT_THAT(Chat(agent, session, "think hard"), HasSubstr("Done."));
  // A single request shows that the answer came from the first stream and not from a retry after a
  // timeout.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Runs the three tests above once per provider, six in all. A new adapter joins by adding its
// Provider here.
INSTANTIATE_TEST_SUITE_P(Adapters, AgentOverProvider, ::testing::Values(Anthropic(), OpenAI()),
                         PrintName);

}  // namespace
}  // namespace korvanth
