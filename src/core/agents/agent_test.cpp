#include "core/agents/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/model_call.h"
#include "core/agents/prompts.h"
#include "core/providers/response.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/session/test_util.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "tests/support/fake_client.h"
#include "tests/support/recording_logger.h"

namespace korvanth::core::agents {
namespace {

using korvanth::testing::FakeClient;
using korvanth::testing::FakeTurn;
using LogCapture = korvanth::testing::RootCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::shared_ptr<const tools::Tool> LsTool() {
  return std::make_shared<tools::Tool>(
      tools::NewTool("ls", tools::kReadOnly,
                     tools::WithToolHandler(
                         [](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
                           return tools::NewToolResultText("a.txt");
                         })));
}

// Counts the "after_model_call" runs and keeps their error texts.
class CallStatsHook : public session::AfterModelCallHook {
 public:
  Status AfterModelCall(const Context&, session::Session&, providers::Request&,
                        const session::ModelCallStats& stats) override {
    std::lock_guard lock(mu);
    errors.push_back(stats.err);
    return {};
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }

 private:
  std::mutex mu;
  std::vector<std::string> errors;
};

// What one Chat produced, read the way a caller reads it.
struct Outcome {
  std::string text;
  std::optional<Error> error;
  std::vector<types::Event> events;
};

// Runs one Chat to its end (the loop thread joined) and collects its events.
Outcome RunChat(Agent& agent, Request request, const Context& ctx = Context::Background()) {
  auto session = request.session;
  auto subscription = session->SubscribeEvents();
  Outcome out;
  {
    Response response = agent.Chat(ctx, std::move(request));
    ContentResult all = ReadAllContent(Context::Background(), response);
    out.text = all.text;
    out.error = all.error;
  }
  while (auto e = subscription.events->TryRecv()) out.events.push_back(*e);
  subscription.cancel();
  return out;
}

std::vector<std::string> Types(const std::vector<types::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

Request RequestFor(std::shared_ptr<session::Session> session, std::string text) {
  Request r;
  r.session = std::move(session);
  r.user_message = std::move(text);
  return r;
}

TEST(AgentTest, TurnLimitEndsTheLoopAfterTheBudgetNote) {
  LogCapture logs;
  auto client = std::make_shared<FakeClient>();
  client->SetResponder(
      [](const providers::Request&) { return FakeTurn().Call("", "ls", "{}").Usage(10, 5); });
  auto agent = New(client, WithMaxLoopTimes(1), WithTools({LsTool()}));
  auto session = session::New("s1", nullptr);
  auto hook = std::make_shared<CallStatsHook>();
  session->RegisterHook(hook);

  Outcome out = RunChat(*agent, RequestFor(session, "list it"));

  EXPECT_FALSE(out.error.has_value());
  const auto requests = client->Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto is_note = Field(&types::Message::content, std::string(kBudgetExhaustedNote));
  EXPECT_THAT(requests[0].History(), Not(Contains(is_note)));
  EXPECT_EQ(requests[1].History().back().content, kBudgetExhaustedNote);
  EXPECT_EQ(requests[1].History().back().role, types::kRoleAgent);
  EXPECT_THAT(session->GetHistory(), Not(Contains(is_note)));
  // The last turn's tool results are kept though no model call reads them.
  EXPECT_EQ(session->GetHistory().size(), 5u);
  EXPECT_EQ(hook->Errors().size(), 2u);
  bool limit_logged = false;
  for (const auto& r : logs.log().RecordsOf("react")) {
    if (r.message == "too many loop times exceeded" && r.pairs.at("session") == "s1") {
      limit_logged = true;
    }
  }
  EXPECT_TRUE(limit_logged);
  EXPECT_EQ(out.events.back().type, types::kEventAgentFinish);
  EXPECT_EQ(out.events.back().data.at("loop_times"), "2");
}

TEST(AgentTest, SilentStreamIsRetriedThenReported) {
  struct Case {
    const char* name;
    int64_t max_loop_times;
    bool second_answers;
    std::string text;
    std::string error;  // empty: none
    size_t timeouts;
  };
  const std::string idle_text =
      "stream idle timeout: no data for 100ms (3 messages received before timeout)";
  const Case cases[] = {
      // The text of each new call starts on a line of its own.
      {"retry also silent", 1, false, "abc\nabc", idle_text, 2},
      {"retry answers", 0, true, "abc\ndone", "", 1},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeClient>();
    client->Push(FakeTurn().Text("a").Text("b").Text("c").Stall());
    if (c.second_answers) {
      client->Push(FakeTurn().Text("done").Usage(5, 1));
    } else {
      client->Push(FakeTurn().Text("a").Text("b").Text("c").Stall());
    }
    auto agent = New(client, WithMaxLoopTimes(c.max_loop_times), WithStreamIdleTimeout(100ms));
    auto session = session::New("s", nullptr);
    auto hook = std::make_shared<CallStatsHook>();
    session->RegisterHook(hook);

    Outcome out = RunChat(*agent, RequestFor(session, "go"));

    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.error ? out.error->message() : "", c.error) << c.name;
    if (out.error) {
      EXPECT_TRUE(IsStreamIdleTimeout(*out.error));
    }
    EXPECT_EQ(client->CallCount(), 2u) << c.name;
    std::vector<std::string> timeouts;
    for (const auto& e : out.events) {
      if (e.type == types::kEventModelTimeout) timeouts.push_back(e.data.at("timeout"));
    }
    EXPECT_EQ(timeouts.size(), c.timeouts) << c.name;
    if (!timeouts.empty()) {
      EXPECT_EQ(timeouts[0], idle_text);
    }
    // One hook run per provider call, with that call's error.
    ASSERT_EQ(hook->Errors().size(), 2u) << c.name;
    EXPECT_EQ(hook->Errors()[0], idle_text);
    // A failed turn appends nothing, and takes back the question nothing
    // answered.
    EXPECT_EQ(session->GetHistory().size(), c.second_answers ? 2u : 0u) << c.name;
  }
}

TEST(AgentTest, SlowReaderCausesNoIdleTimeout) {
  auto client = std::make_shared<FakeClient>();
  std::latch all_sent(1);
  FakeTurn turn;
  for (int i = 0; i < 6; ++i) turn.Text(std::to_string(i));
  // The provider is silent for 400 ms, longer than the idle limit, but the
  // loop spends most of it waiting for the reader, not for the provider.
  client->Push(turn.Notify([&] { all_sent.count_down(); }).Pause(400ms).Text("end").Usage(5, 7));
  auto agent = New(client, WithStreamIdleTimeout(300ms));
  auto session = session::New("s", nullptr);
  Response response = agent->Chat(Context::Background(), RequestFor(session, "go"));
  all_sent.wait();
  std::this_thread::sleep_for(300ms);  // nobody reads: the loop waits on the full queue
  ContentResult all = ReadAllContent(Context::Background(), response);
  EXPECT_FALSE(all.error.has_value()) << all.error->message();
  EXPECT_EQ(all.text, "012345end");
  EXPECT_EQ(client->CallCount(), 1u);
}

// Earlier conversation that compaction can cut down (the fallback keeps the
// last 20 messages).
std::shared_ptr<session::Session> SessionWithHistory(std::shared_ptr<providers::Client> client,
                                                     int messages) {
  auto session = session::New("s", std::move(client));
  for (int i = 0; i < messages; ++i) {
    types::Message m{.role = i % 2 == 0 ? types::kRoleUser : types::kRoleAssistant,
                     .content = std::to_string(i) + std::string(3000, 'x')};
    session->AppendMessage(m);
  }
  return session;
}

TEST(AgentTest, ProviderActivityWithoutDeltasRestartsTheIdleTimer) {
  auto client = std::make_shared<FakeClient>();
  // Three seconds of reasoning held back inside tags, under a 1 s idle limit.
  client->Push(FakeTurn().Activity(3s, 100ms).Text("thought it through").Usage(5, 3));
  auto agent = New(client, WithStreamIdleTimeout(1s));
  auto session = session::New("s", nullptr);

  Outcome out = RunChat(*agent, RequestFor(session, "go"));

  EXPECT_FALSE(out.error.has_value()) << out.error->message();
  EXPECT_EQ(out.text, "thought it through");
  EXPECT_EQ(client->CallCount(), 1u);
}

TEST(AgentTest, PromptTooLongCompactsAndRetries) {
  struct Case {
    std::string error;
    size_t calls;
    bool compacted;
  };
  const Case cases[] = {
      {"400: Prompt Is Too Long: 210000 tokens > 200000 maximum", 2, true},
      {"400: invalid request", 1, false},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeClient>();
    client->Push(FakeTurn().Fail(c.error));
    client->Push(FakeTurn().Text("fine").Usage(5, 1));
    auto agent = New(client);
    auto session = SessionWithHistory(nullptr, 30);

    Outcome out = RunChat(*agent, RequestFor(session, "go"));

    EXPECT_EQ(client->CallCount(), c.calls) << c.error;
    const auto types = Types(out.events);
    EXPECT_EQ(std::count(types.begin(), types.end(), types::kEventCompactFinish),
              c.compacted ? 1 : 0)
        << c.error;
    if (c.compacted) {
      EXPECT_FALSE(out.error.has_value());
      EXPECT_EQ(out.text, "fine");
    } else {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->message(), c.error);
    }
  }
}

TEST(AgentTest, OverflowThatCompactionCannotCureEndsTheChat) {
  const std::string overflow = "400: prompt is too long: 210000 tokens > 200000 maximum";
  struct Case {
    const char* name;
    int history;            // earlier messages
    bool summarizes;        // the session's client writes summaries
    size_t overflow_calls;  // model calls of the agent, all overflowing
  };
  const Case cases[] = {
      // Each summary is shorter than the last, so every compaction shrinks
      // the history: only the turn limit (3) ends the retries.
      {"shrinks every time", 10, true, 4},
      // The fallback keeps the last 20 of 2 messages: nothing to retry with.
      {"nothing to cut", 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeClient>();
    std::atomic<int> summaries{0};
    std::atomic<size_t> agent_calls{0};
    client->SetResponder([&](const providers::Request& request) {
      // The summary request is a bare prompt without the agent's system text.
      if (request.SystemPrompt().empty()) {
        const int n = summaries.fetch_add(1);
        return FakeTurn().Text(std::string(static_cast<size_t>(std::max(1, 2000 - 100 * n)), 's'));
      }
      agent_calls.fetch_add(1);
      return FakeTurn().Fail(overflow);
    });
    auto agent = New(client, WithMaxLoopTimes(3));
    auto session = SessionWithHistory(c.summarizes ? client : nullptr, c.history);

    Outcome out = RunChat(*agent, RequestFor(session, "go"));

    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), overflow);
    EXPECT_EQ(agent_calls.load(), c.overflow_calls);
    EXPECT_EQ(out.events.back().type, types::kEventAgentFinish);
  }
}

TEST(AgentTest, EmptyAnswerGetsTheApology) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Usage(12, 0));
  auto agent = New(client);
  auto session = session::New("s", nullptr);

  Outcome out = RunChat(*agent, RequestFor(session, "go"));

  EXPECT_EQ(out.text, kEmptyAnswerApology);
  EXPECT_FALSE(out.error.has_value());
  const auto history = session->GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].content, kEmptyAnswerApology);
  EXPECT_EQ(history[1].metadata.at("message_phase"), "final");
}

TEST(AgentTest, OneTurnRecordsTheMessagesAndEvents) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn()
                   .Send({.content = "  Hi", .reasoning = "think"})
                   .Signature("sig-1")
                   .Signature("sig-2")
                   .Text(" there  ")
                   .Usage(40, 9));
  auto agent = New(client, WithSystemPrompt("You review."));
  auto session = session::New("s", nullptr);
  Request request = RequestFor(session, "ignored");
  request.agent_message = "stage one\nsecond line";
  request.metadata = {{"stage", "1"}};

  Response response = agent->Chat(Context::Background(), std::move(request));
  std::vector<types::Delta> deltas;
  while (auto d = response.Deltas().Recv()) deltas.push_back(*d);
  EXPECT_THAT(deltas,
              ElementsAre(types::Delta{.content = "  Hi"}, types::Delta{.reasoning = "think"},
                          types::Delta{.content = " there  "}));

  const auto history = session->GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].role, types::kRoleAgent);
  EXPECT_EQ(history[0].content, "stage one\nsecond line");
  EXPECT_EQ(history[0].metadata, (Metadata{{"stage", "1"}}));
  EXPECT_EQ(history[1].content, "Hi there");
  EXPECT_EQ(history[1].reasoning, "think");
  EXPECT_EQ(history[1].reasoning_signature, "sig-2");
  EXPECT_EQ(history[1].tokens, 9);
  EXPECT_EQ(history[1].metadata, (Metadata{{"stage", "1"}, {"message_phase", "final"}}));
  EXPECT_EQ(session->EnsureContextState()->token_checkpoint(),
            (session::TokenCheckpoint{.index = 1, .prompt_tokens = 40}));
  const std::string prompt = client->Requests()[0].SystemPrompt();
  EXPECT_TRUE(prompt.starts_with("<domain_boundary>"));
  EXPECT_THAT(prompt, HasSubstr("</domain_boundary>\n\nYou review.\n\n<executive_capability>"));
}

TEST(AgentTest, EventsOfOneTurn) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Text("ok").Usage(3, 1));
  auto agent = New(client);
  auto session = session::New("s", nullptr);
  Request request = RequestFor(session, "first\nsecond");
  Outcome out = RunChat(*agent, std::move(request));
  EXPECT_THAT(Types(out.events), ElementsAre("agent.start", "loop.start", "model.start",
                                             "model.finish", "agent.finish"));
  EXPECT_EQ(out.events[0].data.at("message"), "first");
  EXPECT_EQ(out.events[1].data.at("budget"), "100");
  EXPECT_EQ(out.events[3].data,
            (Metadata{{"prompt_tokens", "3"}, {"completion_tokens", "1"}, {"tool_calls", "0"}}));
}

TEST(AgentTest, CancellingDuringTheModelCallReportsTheContextError) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Text("part").Stall());
  auto agent = New(client);
  auto session = session::New("s", nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Response response = agent->Chat(ctx, RequestFor(session, "go"));
  auto first = response.Deltas().Recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->content, "part");
  cancel();
  ContentResult rest = ReadAllContent(Context::Background(), response);
  ASSERT_TRUE(rest.error.has_value());
  EXPECT_EQ(rest.error->message(), "context canceled");
  // What the caller was shown stays in the conversation, marked as cut.
  const auto history = session->GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].role, types::kRoleAssistant);
  EXPECT_EQ(history[1].content, "part\n\n" + std::string(kInterruptedAnswerNote));
  EXPECT_EQ(history[1].metadata.at("message_phase"), kMessagePhaseInterrupted);
  EXPECT_TRUE(history[1].tool_calls.empty());
}

TEST(AgentTest, ChatCancelledBeforeItsFirstTurnReportsTheContextError) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Text("never").Usage(1, 1));
  auto agent = New(client);
  auto session = session::New("s", nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Read on a context of its own: only the response can tell it was cut off.
  Outcome out = RunChat(*agent, RequestFor(session, "go"), ctx);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "context canceled");
  EXPECT_EQ(client->CallCount(), 0u);
}

TEST(AgentTest, DroppingTheResponseEndsTheLoop) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Stall());
  auto agent = New(client);
  auto session = session::New("s", nullptr);
  // The turn stalls until its call is cut off: leaving the scope at all is
  // the drop ending the loop.
  {
    Response response = agent->Chat(Context::Background(), RequestFor(session, "go"));
    ASSERT_TRUE(client->WaitForCalls(1, std::chrono::minutes(1)));
  }
}

TEST(AgentTest, DroppingTheResponseNeverWaitsForACutOffHandler) {
  std::atomic<bool> started{false};
  std::atomic<bool> handler_done{false};
  std::binary_semaphore release(0);
  auto stubborn = std::make_shared<tools::Tool>(
      tools::NewTool("stubborn", tools::kReadOnly,
                     tools::WithToolHandler(
                         [&](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
                           started = true;
                           // Ignores its context on purpose; gives up by
                           // itself a minute on, so a drop that waited for
                           // it shows as a handler that had finished.
                           (void)release.try_acquire_for(std::chrono::minutes(1));
                           handler_done = true;
                           return tools::NewToolResultText("late");
                         })));
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Call("c1", "stubborn", "{}").Usage(5, 1));
  auto agent = New(client, WithTools({stubborn}));
  auto session = session::New("s", nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    Response response = agent->Chat(ctx, RequestFor(session, "go"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!started && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started.load());
    cancel();
    { Response gone = std::move(response); }
  }
  EXPECT_FALSE(handler_done.load()) << "dropping the response waited for the handler";
  // The agent owns the handler now and joins it when it ends.
  release.release();
  agent.reset();
  EXPECT_TRUE(handler_done.load());
}

// Notes, at every model call, which list the request's history is, whether
// it is the one the session hands out, and the thread the turn runs on; and
// asks for another turn while `more_turns` lasts.
class TurnProbe final : public session::BeforeModelHook, public session::AfterModelHook {
 public:
  struct Seen {
    const void* list;
    bool the_sessions;
    long thread;
  };
  Status BeforeModel(const Context&, session::Session& session,
                     providers::Request& request) override {
    std::lock_guard lock(mu_);
    seen_.push_back({.list = &request.History(),
                     .the_sessions = &request.History() == session.SharedHistory().get(),
                     .thread = static_cast<long>(gettid())});
    return {};
  }
  Status AfterModel(const Context&, session::Session&, providers::Request&,
                    providers::Apply* apply) override {
    if (apply != nullptr && more_turns.fetch_sub(1) > 0) apply->continue_turn = true;
    return {};
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::atomic<int> more_turns{0};

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Each turn sends the session's history itself, never a copy of it, and the
// session appends to that same list turn after turn; and the chats of an
// agent run on one loop thread it keeps, not on a new thread per chat.
TEST(AgentTest, TurnsShareTheHistoryAndChatsReuseTheLoopThread) {
  auto agent = New(std::make_shared<korvanth::testing::ForgetfulClient>());
  auto session = session::New("s", nullptr);
  auto probe = std::make_shared<TurnProbe>();
  session->RegisterHook(probe);
  probe->more_turns = 3;
  Outcome first = RunChat(*agent, RequestFor(session, "one"));
  ASSERT_FALSE(first.error);
  // The loop thread hands the answer over just before it is free again; a
  // chat that came in that moment would rightly get a thread of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Outcome second = RunChat(*agent, RequestFor(session, "two"));
  ASSERT_FALSE(second.error);
  EXPECT_EQ(first.text, "ok\nok\nok\nok");
  EXPECT_EQ(second.text, "ok");
  EXPECT_EQ(session->HistoryLen(), 7u);

  const std::vector<TurnProbe::Seen> seen = probe->seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const TurnProbe::Seen& s : seen) {
    EXPECT_TRUE(s.the_sessions);
    EXPECT_EQ(s.list, seen[0].list);
    EXPECT_EQ(s.thread, seen[0].thread);
  }
  EXPECT_NE(seen[0].thread, static_cast<long>(gettid()));
}

// A chat that is still running keeps its loop thread; the next chat gets a
// thread of its own meanwhile, and ends while the first still waits.
TEST(AgentTest, ChatsAtOnceRunOnThreadsOfTheirOwn) {
  auto client = std::make_shared<FakeClient>();
  client->Push(FakeTurn().Stall());
  client->Push(FakeTurn().Text("second").Usage(5, 1));
  auto agent = New(client);
  auto stalled = session::New("a", nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Response first = agent->Chat(ctx, RequestFor(stalled, "wait"));
  ASSERT_TRUE(client->WaitForCalls(1, 5s));

  auto [read_ctx, read_cancel] = WithTimeout(Context::Background(), 5s);
  Response second =
      agent->Chat(Context::Background(), RequestFor(session::New("b", nullptr), "go"));
  ContentResult answer = ReadAllContent(read_ctx, second);
  read_cancel();
  EXPECT_FALSE(answer.error);
  EXPECT_EQ(answer.text, "second");

  cancel();
  ContentResult cut = ReadAllContent(Context::Background(), first);
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->message(), "context canceled");
}

class FailingBeforeAgent : public session::BeforeAgentHook {
 public:
  Status BeforeAgent(const Context&, session::Session&, session::AgentRequest*) override {
    return Fail("not today");
  }
};

TEST(AgentTest, FailingBeforeAgentHookLeavesTheSessionAlone) {
  auto client = std::make_shared<FakeClient>();
  auto agent = New(client);
  auto session = session::New("s", nullptr);
  session->RegisterHook(std::make_shared<FailingBeforeAgent>());
  Response response = agent->Chat(Context::Background(), RequestFor(session, "go"));
  ContentResult all = ReadAllContent(Context::Background(), response);
  EXPECT_EQ(all.text, "");
  ASSERT_TRUE(all.error.has_value());
  EXPECT_EQ(all.error->message(), "not today");
  EXPECT_FALSE(response.Deltas().closed());
  EXPECT_TRUE(session->GetHistory().empty());
  EXPECT_EQ(client->CallCount(), 0u);
}

TEST(IsMaxTokensErrorTest, MatchesTheOverflowTexts) {
  EXPECT_TRUE(IsMaxTokensError(Error("This model's MAXIMUM CONTEXT LENGTH is 8192")));
  EXPECT_TRUE(IsMaxTokensError(Error("输入 prompt 超长")));
  EXPECT_TRUE(IsMaxTokensError(Error("wrapped: context_length_exceeded")));
  EXPECT_FALSE(IsMaxTokensError(Error("rate limit reached")));
}

}  // namespace
}  // namespace korvanth::core::agents
