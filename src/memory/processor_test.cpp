/*
 * Checks the conversation text and the filled template on their own, then whole turns through
 * Processor. The turn tests build the expected prompt with BuildPrompt, so they show that the
 * right arguments arrive, while the wording is pinned in the template test. ScriptedAgent replaces
 * the agent behind the Agent interface; FakeClient sits a layer lower, beneath the real
 * tool-calling agent, so that AgentFromCore is exercised too.
 */
#include "memory/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agents/agent.h"
#include "tests/support/fake_client.h"

namespace korvanth::memory {
namespace {

namespace types = core::types;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reasoning, tool calls and tool result stay at their defaults; tests that need them set them
// afterwards.
types::Message Msg(std::string role, std::string content) {
  types::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(FormatConversation, WritesEachRoleAsTheModelReadsIt) {
  types::Message hello = Msg("assistant", "hello");
  hello.tool_calls = {{"c1", "bash", R"({"command":"ls -l"})"}};
  types::Message thinking = Msg("assistant", "");
  // With empty content there is no "ASSISTANT: " line: the reasoning's own newline is followed
  // directly by the two that end the message.
  thinking.reasoning = "let me think";
  types::Message calls_only = Msg("assistant", "");
  calls_only.reasoning = "r";
  // Covers calls without content: the first must not be preceded by an empty line, and empty
  // arguments still give the parentheses, "b()".
  calls_only.tool_calls = {{"c1", "a", "{}"}, {"c2", "b", ""}};
  // This content must not appear in the output, which takes the text of the tool result set below.
  types::Message result = Msg("tool", "ignored");
  result.tool_result = types::ToolResult{"c1", "total 0", true};

  struct Case {
    const char* name;
    std::vector<types::Message> messages;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"user then assistant with a call",
       {Msg("user", "hi"), hello},
       "USER: hi\n\nASSISTANT: hello\nASSISTANT TOOL CALL: bash({\"command\":\"ls -l\"})\n\n"},
      {"reasoning only", {thinking}, "ASSISTANT [thinking]: let me think\n\n\n"},
      {"reasoning and calls",
       {calls_only},
       "ASSISTANT [thinking]: r\nASSISTANT TOOL CALL: a({})\nASSISTANT TOOL CALL: b()\n\n"},
      {"tool result", {result}, "TOOL RESULT: total 0\n\n"},
      {"tool without result", {Msg("tool", "x")}, "\n\n"},
      {"system and agent", {Msg("system", "s"), Msg("agent", "a")}, "\n\n\n\n"},
      {"texts copied whole",
       {Msg("user", "a\n\n{conversation} <b>")},
       "USER: a\n\n{conversation} <b>\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatConversation(c.messages), c.want) << c.name;
}

TEST(BuildPrompt, FillsThePlaceholders) {
  const std::string template_text = kExtractionPrompt;
  // Pins the length of the template, so an edit that changes it has to update this number too.
  EXPECT_EQ(template_text.size(), 2079u);
  for (const char* part : {"<session>", "</session>", "<workflow>", "## Step 1: ", "## Step 5: ",
                           "<guidelines>", "<conversation>\n{conversation}\n</conversation>"}) {
    EXPECT_THAT(template_text, HasSubstr(part));
  }

  // 22:30:05 UTC moved by 7200 seconds is 00:30:05 on the next day. The expected text thus shows
  // that the time's own offset is used and that the nanoseconds are dropped.
  const Time created = Time::FromCivilUTC(2026, 3, 4, 22, 30, 5, 123456789).In(2 * 3600);
  // The conversation contains two placeholder names on purpose, to show that they come through
  // unchanged.
  const std::string prompt = BuildPrompt("s-1", created, "USER: see {memory_dir} and {session_id}",
                                         "/data/memory", "/data/workspace");
  EXPECT_THAT(prompt, HasSubstr("Session ID: s-1\n"));
  EXPECT_THAT(prompt, HasSubstr("Created At: 2026-03-05T00:30:05+02:00\n"));
  EXPECT_THAT(prompt, HasSubstr("Memory Dir: /data/memory\n"));
  EXPECT_THAT(prompt, HasSubstr("Workspace Dir: /data/workspace\n"));
  EXPECT_THAT(prompt, HasSubstr("'''\nruvazadozod sessions archive s-1\n'''\n"));
  EXPECT_THAT(prompt, HasSubstr("<conversation>\nUSER: see {memory_dir} and {session_id}\n"));
  // Only these two names can be checked for absence, because the conversation itself still holds
  // {memory_dir} and {session_id}.
  EXPECT_EQ(prompt.find("{session_created_at}"), std::string::npos);
  EXPECT_EQ(prompt.find("{workspace_dir}"), std::string::npos);
}

// An agent that records what it was asked and answers from a script.
class ScriptedAgent : public Agent {
 public:
  // Sends the parts, then the error if there is one, and closes before returning, so the caller
  // reads a finished stream and the test needs no second thread. The script is not used up: a
  // later call sends the same parts again.
  core::agents::Response Chat(const Context&, std::string message,
                              std::optional<types::ImageContent> image) override {
    messages.push_back(std::move(message));
    had_image = image.has_value();
    core::agents::Response response;
    for (const std::string& part : parts) (void)response.SendDelta(Context::Background(), {part});
    if (error) response.Fail(*error);
    response.Close();
    return response;
  }
  std::vector<std::string> parts;
  std::optional<Error> error;
  std::vector<std::string> messages;
  // Starts as true so that the test's EXPECT_FALSE can pass only after Chat has recorded a call
  // without an image.
  bool had_image = true;
};

TEST(Processor, SendsThePromptAndReturnsTheAnswer) {
  auto agent = std::make_shared<ScriptedAgent>();
  agent->parts = {"updated ", "memory"};
  Processor processor(agent, "/m", "/w");
  SessionData data{.id = "abc",
                   .created_at = Time::FromCivilUTC(2026, 1, 2, 3, 4, 5),
                   .messages = {Msg("user", "hi")},
                   .message_count = 1};
  auto answer = processor.ProcessSession(Context::Background(), data);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "updated memory");
  ASSERT_EQ(agent->messages.size(), 1u);
  // The conversation is spelled out here, which ties the prompt to the exact text
  // FormatConversation must give for one user message.
  EXPECT_EQ(agent->messages[0], BuildPrompt("abc", data.created_at, "USER: hi\n\n", "/m", "/w"));
  EXPECT_FALSE(agent->had_image);

  // The parts are still in place, so this turn delivers text and then fails; the result must be
  // the error and not "updated memory".
  agent->error = Error("model unavailable");
  auto failed = processor.ProcessSession(Context::Background(), data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent chat failed: model unavailable");
}

TEST(Processor, RunsThroughTheToolCallingAgent) {
  auto client = std::make_shared<testing::FakeClient>();
  // The turns are used in the order pushed: the first answers in two pieces that must be joined,
  // the second fails.
  client->Push(testing::FakeTurn().Text("memory ").Text("updated"));
  client->Push(testing::FakeTurn().Fail("overloaded"));
  Processor processor(AgentFromCore(core::agents::New(client)), "/m", "/w");
  SessionData data{.id = "s-9", .created_at = Time::FromCivilUTC(2026, 1, 2)};
  data.messages = {Msg("user", "plot it")};

  auto answer = processor.ProcessSession(Context::Background(), data);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "memory updated");
  auto requests = client->Requests();
  // An answer without tool calls takes a single model request.
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_FALSE(requests[0].History().empty());
  // Looks at the last message of the history, so the check does not depend on what may stand
  // before it.
  EXPECT_EQ(requests[0].History().back().content,
            BuildPrompt("s-9", data.created_at, "USER: plot it\n\n", "/m", "/w"));

  auto failed = processor.ProcessSession(Context::Background(), data);
  ASSERT_FALSE(failed);
  // Start and cause are matched separately, which leaves open any words the agent's layers put
  // between them.
  EXPECT_THAT(failed.error().message(), StartsWith("agent chat failed: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("overloaded"));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, and no third turn has been queued, so the error has to come from
  // the context and not from the script.
  cancel();
  auto cancelled = processor.ProcessSession(ctx, data);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "agent chat failed: context canceled");
}

}  // namespace
}  // namespace korvanth::memory
