/*
 * Runs history compaction on whole sessions against a scripted model client and a recording
 * message writer, and checks the summarizing and truncating helpers on their own. A typical test
 * builds a session over numbered messages, subscribes to its events, compacts, then reads back the
 * history, the queued events and the context state. Without a client, or with a blank summary, the
 * last twenty messages are kept; a real summary leads the last six instead. Subscribing has to
 * come before compacting, because a queue receives just what is published after it joins the bus.
 */
#include "core/session/compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "core/session/test_util.h"

namespace korvanth::core::session {
namespace {

using testing::AssistantCalls;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ToolResultFor;
using testing::UserMessage;

// A provider client that answers every streamed call with the scripted
// deltas (at most the stream's capacity, so no feeding thread is needed),
// then the scripted error if any, and records the requests it got. With
// `hold_open` the stream is never ended, as by a model that stays silent.
class ScriptedClient : public providers::Client {
 public:
  std::vector<std::string> deltas;
  std::optional<Error> error;
  bool hold_open = false;
  std::vector<providers::Request> requests;

  std::shared_ptr<providers::Response> Completion(const Context& ctx,
                                                  const providers::Request& request) override {
    requests.push_back(request);
    auto response = providers::NewCommonResponse();
    // Returns before any scripted delta or error is sent, so `hold_open` overrides both.
    if (hold_open) return response;
    for (const std::string& d : deltas) response->Send(ctx, providers::Delta{.content = d});
    if (error) response->SendError(*error);
    response->Close();
    return response;
  }
  Result<std::string> CompletionNonStreaming(const Context&, const providers::Request&) override {
    return Fail("not scripted");
  }
  Status StructuredPredict(const Context&, const providers::Request&,
                           providers::StructuredTarget*) override {
    return Fail("not scripted");
  }
};

// Message i has the text "m<i>" and the time 1000 + i, so a test can tell from either one which
// messages survived: for n = 30 the newest is "m30" at 1030.
std::vector<types::Message> CompactNumbered(int n) {
  std::vector<types::Message> h;
  for (int i = 1; i <= n; ++i) {
    h.push_back(UserMessage("m" + std::to_string(i)));
    h.back().time = Time::FromUnix(1000 + i);
  }
  return h;
}

std::vector<std::string> CompactContents(const std::vector<types::Message>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) out.push_back(m.content);
  return out;
}

struct Events {
  std::vector<types::Event> list;
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.type);
    return out;
  }
};

Events Drain(const Subscription& sub) {
  Events events;
  // TryRecv does not wait: the loop ends at the first receive without an event, be the queue empty
  // or closed. That suffices here because compaction has published its events by the time it
  // returns.
  for (auto e = sub.events->TryRecv(); e.ok(); e = sub.events->TryRecv()) {
    events.list.push_back(*e);
  }
  return events;
}

class RecordingWriter : public MessageWriter {
 public:
  Status AppendMessages(std::string_view, std::span<const types::Message>) override { return {}; }
  std::shared_ptr<MessageWriter> Fork(std::string_view, std::string_view) override {
    return nullptr;
  }
  Status ReplaceMessages(std::string_view, std::span<const types::Message> messages) override {
    // The messages are recorded before the failure check, so a failing replace still shows what it
    // was asked to store.
    replaced.assign(messages.begin(), messages.end());
    if (fail) return Fail("replace failed");
    return {};
  }
  std::vector<types::Message> replaced;
  bool fail = false;
};

TEST(CompactHistoryTest, WithoutClientKeepsLastTwenty) {
  struct Case {
    int messages;
    size_t want_len;
    std::string want_first;
  };
  // Both sides of the limit of 20: of 30 messages the first kept is number 30 - 20 + 1 = 11, while
  // 12 messages all stay.
  for (const Case& c : {Case{30, 20, "m11"}, Case{12, 12, "m1"}}) {
    SCOPED_TRACE(c.messages);
    auto writer = std::make_shared<RecordingWriter>();
    auto s =
        New("s", nullptr, {WithHistory(CompactNumbered(c.messages)), WithMessageWriter(writer)});
    auto state = s->EnsureContextState();
    // The checkpoint and the frozen prefix get non-zero values first; otherwise the checks for
    // cleared fields at the end would pass even if compaction left them alone.
    state->set_token_checkpoint({.index = c.messages, .prompt_tokens = 5000});
    state->micro_compact_prefix = {UserMessage("prefix")};
    state->micro_compact_source_messages = 4;
    auto sub = s->SubscribeEvents();

    ASSERT_TRUE(s->CompactHistory(Context::Background()));

    auto history = s->GetHistory();
    ASSERT_EQ(history.size(), c.want_len);
    EXPECT_EQ(history.front().content, c.want_first);
    EXPECT_EQ(history.back().content, "m" + std::to_string(c.messages));
    EXPECT_EQ(writer->replaced.size(), c.want_len);

    Events events = Drain(sub);
    EXPECT_THAT(events.Types(), ElementsAre("compact.start", "compact.finish"));
    // The start event carries the length before compaction, 30 or 12, not the length that is kept.
    EXPECT_EQ(events.list[0].data,
              (std::map<std::string, std::string>{{"trigger", "threshold"},
                                                  {"history_len", std::to_string(c.messages)}}));
    EXPECT_EQ(events.list[1].data, (std::map<std::string, std::string>{{"method", "truncate"}}));

    // The state is fetched again because replacing the history gives the session a new state
    // object; `state` still points to the old one.
    auto after = s->EnsureContextState();
    EXPECT_EQ(after->token_checkpoint(), TokenCheckpoint{});
    // The compaction time is that of the newest message, 1030 or 1012 here, and not the clock's,
    // which keeps the check exact.
    EXPECT_EQ(after->last_compaction_at, Time::FromUnix(1000 + c.messages));
    EXPECT_EQ(after->last_compaction_tokens, c.messages);  // "m1" .. "m30": 1 token each
    EXPECT_THAT(after->micro_compact_prefix, IsEmpty());
    EXPECT_EQ(after->micro_compact_source_messages, 0);
  }
}

// With no messages the call succeeds before it publishes even the start event.
TEST(CompactHistoryTest, EmptyHistoryDoesNothing) {
  auto s = New("s", nullptr);
  auto sub = s->SubscribeEvents();
  EXPECT_TRUE(s->CompactHistory(Context::Background()));
  EXPECT_THAT(Drain(sub).list, IsEmpty());
  EXPECT_EQ(s->HistoryLen(), 0u);
}

TEST(CompactHistoryTest, SummaryLeadsTheKeptMessages) {
  struct Case {
    int messages;
    std::vector<std::string> want;
  };
  const std::string head = std::string(kCompactSummaryHeader) + "Did the thing.";
  // Six messages stay behind the summary: of 30 the first kept is 30 - 6 + 1 = 25. With four
  // messages all of them stay and the summary is still put in front, so the history grows to five.
  for (const Case& c : {Case{30, {head, "m25", "m26", "m27", "m28", "m29", "m30"}},
                        Case{4, {head, "m1", "m2", "m3", "m4"}}}) {
    SCOPED_TRACE(c.messages);
    auto client = std::make_shared<ScriptedClient>();
    // The blanks at both ends must go, but the one that opens the second delta must stay: the
    // pieces are joined first and trimmed afterwards, giving "Did the thing.".
    client->deltas = {"  \n Did the", " thing.\n\n"};
    auto s = New("s", client, {WithHistory(CompactNumbered(c.messages))});
    auto sub = s->SubscribeEvents();

    ASSERT_TRUE(s->CompactHistory(Context::Background()));

    auto history = s->GetHistory();
    EXPECT_EQ(CompactContents(history), c.want);
    EXPECT_EQ(history[0].role, "agent");
    EXPECT_TRUE(history[0].time.IsZero());
    EXPECT_TRUE(history[0].content.starts_with(
        "Several lengthy dialogues have already taken place. The following is a condensed "
        "summary of the progress of these historical dialogues:\nDid the thing."));
    Events events = Drain(sub);
    ASSERT_EQ(events.list.size(), 2u);
    EXPECT_EQ(events.list[1].data.at("method"), "summary");

    // The old conversation travels as text inside a single user message, with no system prompt and
    // no tools, instead of being replayed message by message.
    ASSERT_EQ(client->requests.size(), 1u);
    const auto& request = client->requests[0];
    EXPECT_EQ(request.SystemPrompt(), "");
    EXPECT_THAT(request.ToolDefines(), IsEmpty());
    ASSERT_EQ(request.History().size(), 1u);
    EXPECT_EQ(request.History()[0].role, "user");
  }
}

TEST(CompactHistoryTest, BlankSummaryFallsBackToTruncation) {
  auto client = std::make_shared<ScriptedClient>();
  // Blank text spread over two deltas: the joined answer trims to nothing and counts as no
  // summary, so 30 messages shrink to the last 20 without an error.
  client->deltas = {"  \n", "\n \t"};
  auto s = New("s", client, {WithHistory(CompactNumbered(30))});
  auto sub = s->SubscribeEvents();
  ASSERT_TRUE(s->CompactHistory(Context::Background()));
  EXPECT_EQ(s->HistoryLen(), 20u);
  EXPECT_EQ(Drain(sub).list.back().data.at("method"), "truncate");
}

TEST(CompactHistoryTest, FailuresReturnUnchanged) {
  {
    SCOPED_TRACE("summarizer error: history kept, no finish event, checkpoint already zero");
    auto client = std::make_shared<ScriptedClient>();
    // Text that arrived before the error must not be used as a summary; the error wins and the
    // call fails.
    client->deltas = {"partial"};
    client->error = Error("rate limit exceeded");
    auto s = New("s", client, {WithHistory(CompactNumbered(8))});
    // Starts from a non-zero checkpoint to show that it is cleared before the summary is
    // requested, and so stays cleared when the request fails.
    s->EnsureContextState()->set_token_checkpoint({.index = 8, .prompt_tokens = 900});
    auto sub = s->SubscribeEvents();
    auto status = s->CompactHistory(Context::Background());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "rate limit exceeded");
    EXPECT_EQ(s->HistoryLen(), 8u);
    EXPECT_THAT(Drain(sub).Types(), ElementsAre("compact.start"));
    EXPECT_EQ(s->EnsureContextState()->token_checkpoint(), TokenCheckpoint{});
  }
  {
    SCOPED_TRACE("writer error: old history kept, no finish event");
    auto writer = std::make_shared<RecordingWriter>();
    writer->fail = true;
    // 25 messages are more than the 20 that truncation keeps, so a length of 25 afterwards proves
    // the session did not take the shorter history the writer refused.
    auto s = New("s", nullptr, {WithHistory(CompactNumbered(25)), WithMessageWriter(writer)});
    auto sub = s->SubscribeEvents();
    auto status = s->CompactHistory(Context::Background());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "replace failed");
    EXPECT_EQ(s->HistoryLen(), 25u);
    EXPECT_THAT(Drain(sub).Types(), ElementsAre("compact.start"));
    // The compaction time is recorded after the writer has accepted the new history, so a refused
    // replace leaves it zero.
    EXPECT_TRUE(s->EnsureContextState()->last_compaction_at.IsZero());
  }
}

TEST(SummarizeTest, PromptHoldsTheNumberedTranscript) {
  auto client = std::make_shared<ScriptedClient>();
  client->deltas = {"ok"};
  types::Message assistant = AssistantCalls({"c1"});
  assistant.tool_calls[0].arguments = R"({"cmd":"ls"})";
  types::Message with_text{.role = "assistant", .content = "Looking.", .reasoning = "hidden"};
  types::Message agent{.role = "agent", .content = "note"};
  types::Message bare_tool{.role = "tool", .content = "no result record"};
  types::Message system{.role = "system", .content = "never listed"};
  // The number in each transcript line is the message's position in this list, counted from 1.
  // Messages 5 (a tool message without a result record) and 7 (a system message) are left out but
  // still use up their numbers, hence the jumps from 4 to 6 and from 6 to 8. Reasoning text is not
  // listed, while an empty user message keeps its label.
  std::vector<types::Message> history = {
      UserMessage("hi"), assistant, ToolResultFor("c1"), with_text, bare_tool, agent, system,
      UserMessage("")};
  auto summary = SummarizeToCompactSummary(Context::Background(), client.get(), history);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "ok");

  const std::string& prompt = client->requests.at(0).History().at(0).content;
  const std::string transcript =
      "Conversation history:\n"
      "[User 1] hi\n"
      "[ToolCall 2] bash({\"cmd\":\"ls\"})\n"
      "[ToolResult 3] ok\n"
      "[Assistant 4] Looking.\n"
      "[Agent 6] note\n"
      "[User 8] ";
  EXPECT_TRUE(prompt.ends_with(transcript)) << prompt;
  EXPECT_TRUE(prompt.starts_with("You are summarizing a conversation between a user and an AI"));
  EXPECT_NE(prompt.find("Rules:\n"), std::string::npos);
}

TEST(SummarizeTest, NothingToAskOrCancelled) {
  auto client = std::make_shared<ScriptedClient>();
  // Without a client or without messages the result is a success holding an empty string, and no
  // request is made.
  EXPECT_EQ(*SummarizeToCompactSummary(Context::Background(), nullptr, CompactNumbered(3)), "");
  EXPECT_EQ(*SummarizeToCompactSummary(Context::Background(), client.get(), {}), "");
  EXPECT_THAT(client->requests, IsEmpty());

  // A silent model and a cancelled context: the context's error, at once.
  client->hold_open = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call keeps the test free of timing. The stream stays open, so a
  // summarizer that ignored the context would wait here forever.
  cancel();
  auto summary = SummarizeToCompactSummary(ctx, client.get(), CompactNumbered(3));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "context canceled");
}

TEST(CompactBuildersTest, KeepTheLastMessages) {
  // An empty history stays empty: the summary is not added when there is nothing to keep after it.
  EXPECT_THAT(BuildCompactSummaryHistory("s", {}), IsEmpty());
  // Six kept messages plus the summary make 7.
  EXPECT_EQ(CompactContents(BuildCompactSummaryHistory("s", CompactNumbered(6))).size(), 7u);
  EXPECT_EQ(CompactContents(FallbackCompactHistory(CompactNumbered(3))),
            (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(BuildCompactSummaryMessage("x").content, std::string(kCompactSummaryHeader) + "x");
}

}  // namespace
}  // namespace korvanth::core::session
