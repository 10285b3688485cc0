/*
 * Checks the context manager at its limits, mostly by running the BeforeModel hook over a session
 * with hand-set token counts and comparing the request, the session's history, its context state,
 * the published events and the log. The grouping, pruning and projection helpers are also called
 * directly. Small windows are chosen so that one token decides which stage runs: with 20000 tokens
 * the soft stage starts above 14000 and the hard one above 17000. Tests of the background memory
 * refresh hold the scripted client inside its call, so that the state during and after a job can
 * be observed without racing its thread.
 */
#include "core/contextmgr/contextmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/contextmgr/micro_compact.h"
#include "core/contextmgr/test_fakes.h"
#include "core/session/compact.h"
#include "core/session/test_util.h"
#include "tests/support/recording_logger.h"
#include "util/text.h"

namespace korvanth::core::contextmgr {
namespace {

using LogCapture = korvanth::testing::RootCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeStore;
using testing::FlakyWriter;
using ::testing::IsEmpty;
using testing::Msg;
using testing::ProbedClient;
using testing::ScriptedClient;

constexpr int64_t kNoJobs = int64_t{1} << 40;  // a memory threshold never reached

// Reduces messages to short labels for comparison. Tool calls and results become fixed words, so a
// test sees where they stand in the order but not what they carry; tests that care about a
// result's text look at GetContent themselves.
std::vector<std::string> Contents(const std::vector<types::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    out.push_back(m.IsToolCall() ? "call" : m.IsToolResult() ? "result" : m.content);
  }
  return out;
}

// Flattens an event to its type followed by " key=value" for each data entry, in the order the
// data yields them. The expected strings depend on that order: history_len before trigger, method
// before reason.
std::vector<std::string> EventsOf(const std::vector<types::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string text = e.type;
    for (const auto& [k, v] : e.data) text += " " + k + "=" + v;
    out.push_back(text);
  }
  return out;
}

// The message must match exactly, and only records of the "contextmgr" logger count, so the same
// text logged elsewhere does not satisfy a test.
bool Logged(const LogCapture& logs, std::string_view message) {
  for (const auto& r : logs.log().RecordsOf("contextmgr")) {
    if (r.message == message) return true;
  }
  return false;
}

std::string LoggedValue(const LogCapture& logs, std::string_view message, const std::string& key) {
  for (const auto& r : logs.log().RecordsOf("contextmgr")) {
    if (r.message == message && r.pairs.contains(key)) return r.pairs.at(key);
  }
  return "<none>";
}

// Runs the hook over a request holding the session's history.
providers::Request RunHook(Manager& manager, session::Session& s) {
  // The request is built afresh from the session on each call, so a second run sees whatever
  // history an earlier hard compaction left behind.
  providers::Request request = providers::NewRequest("", s.GetHistory());
  EXPECT_TRUE(manager.BeforeModel(Context::Background(), s, request));
  return request;
}

TEST(ManagerTest, BudgetFollowsWindowAndOutputLimit) {
  struct Case {
    const char* name;
    std::shared_ptr<providers::Client> client;
    int64_t config_window;
    session::PromptBudget want;
  };
  // The expected thresholds are 0.7 and 0.85 of the usable window, with the fraction dropped. With
  // reserved output, 200000 - 64000 = 136000 gives 95200 and 115600, and the last value is a fifth
  // of it, 27200. In the small window the thresholds come from 16384 rather than from 20000 - 8000
  // = 12000: 11468.8 becomes 11468 and 13926.4 becomes 13926, and the last value is 8192 instead
  // of a fifth. A probe that reports 0 leaves the configured window in force with nothing
  // reserved, so 50000 gives 35000 and 42500.
  const Case cases[] = {
      {"default window", std::make_shared<ScriptedClient>(), 0, {128000, 89600, 108800, 25600}},
      {"no client, negative window", nullptr, -1, {128000, 89600, 108800, 25600}},
      {"reserved output",
       std::make_shared<ProbedClient>(200000, 64000),
       0,
       {200000, 95200, 115600, 27200}},
      {"small window", std::make_shared<ProbedClient>(20000, 8000), 0, {20000, 11468, 13926, 8192}},
      {"probes report 0",
       std::make_shared<ProbedClient>(0, 0),
       50000,
       {50000, 35000, 42500, 10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = New(c.client, {.context_window = c.config_window});
    auto s = session::New("s", nullptr);
    // The session is empty, which shows that the budget is stored on every call and not only when
    // there is something to compact.
    RunHook(*manager, *s);
    EXPECT_EQ(s->EnsureContextState()->prompt_budget, c.want);
  }
}

TEST(GroupHistoryTest, SplitsAtUserTurnsAndLaterToolSteps) {
  struct Case {
    const char* name;
    std::vector<types::Message> history;
    std::vector<std::vector<std::string>> want;
  };
  const auto user = Msg(types::kRoleUser, "u", 0);
  const auto text = Msg(types::kRoleAssistant, "a", 0);
  const auto agent = Msg(types::kRoleAgent, "g", 0);
  const auto call = testing::ToolCall();
  const auto result = testing::ToolResult("r");
  // A user message opens a group, and the first tool step after it stays in that group. A call
  // that follows an earlier step's result opens the next one, so the first history splits before
  // its second call and before its last user message. Plain assistant and agent messages join
  // whatever group is current, and a history that starts without a user message still gets a first
  // group to hold them.
  const Case cases[] = {
      {"example",
       {user, call, result, call, result, text, user},
       {{"u", "call", "result"}, {"call", "result", "a"}, {"u"}}},
      {"empty", {}, {}},
      {"tool step first opens no group",
       {call, result, call, agent},
       {{"call", "result"}, {"call", "g"}}},
      {"agent and text never open", {agent, text, user, agent}, {{"g", "a"}, {"u", "g"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> got;
    for (const ConversationGroup& g : GroupHistory(c.history)) got.push_back(Contents(g.messages));
    EXPECT_EQ(got, c.want);
  }
}

TEST(PruneMessageTest, CutsOnlyLongToolResults) {
  struct Case {
    const char* name;
    types::Message message;
    std::string want_content;  // of the result, or of the message
    int64_t want_tokens;
  };
  const std::string six_hundred(600, 'x');
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "é";
  // The limit is inclusive: 600 characters pass untouched and keep their token count of 7, while
  // 601 become the first 600 plus "...". A cut message has its count reset to 0, because the old
  // number no longer describes the text and has to be estimated again. The "é" case shows that
  // characters are counted and not bytes, since each of them takes two bytes in UTF-8.
  const Case cases[] = {
      {"600 stays whole", testing::ToolResult(six_hundred, 7), six_hundred, 7},
      {"601 is cut", testing::ToolResult(six_hundred + "y", 7), six_hundred + "...", 0},
      {"cut between characters", testing::ToolResult(wide, 7), TruncateRunes(wide, 600) + "...", 0},
      {"user text is never cut", Msg(types::kRoleUser, six_hundred + "y", 7), six_hundred + "y", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const types::Message pruned = PruneMessage(c.message, 600);
    EXPECT_EQ(pruned.GetContent(), c.want_content);
    EXPECT_EQ(pruned.tokens, c.want_tokens);
  }
  // Defaults replace 0, and a length below 1 (which would cut everything).
  EXPECT_EQ(New(nullptr)->config().max_tool_result_chars, 600);
  EXPECT_EQ(New(nullptr, {.max_tool_result_chars = -3})->config().max_tool_result_chars, 600);
}

TEST(MicroProjectionTest, NewestImageSurvives) {
  const types::ImageContent image{.type = types::kImageTypeURL, .url = "http://x/a.png"};
  auto with_image = [&](const char* text) {
    types::Message m = Msg(types::kRoleUser, text, 50);
    m.image = image;
    m.images = {image};
    return m;
  };
  struct Case {
    const char* name;
    std::vector<ConversationGroup> older;
    std::vector<ConversationGroup> recent;
    std::vector<bool> want_images;  // per projected message
  };
  // One image survives across both parts taken together, the last in message order. With images in
  // o1, o2 and r1 only r1 keeps its own; when the recent part has none, o2 keeps its image
  // although it belongs to the older part.
  const Case cases[] = {
      {"newest image is recent",
       {{{with_image("o1")}}, {{with_image("o2")}}},
       {{{with_image("r1")}}, {{Msg(types::kRoleUser, "r2", 5)}}},
       {false, false, true, false}},
      {"newest image is older",
       {{{with_image("o1")}}, {{with_image("o2")}}},
       {{{Msg(types::kRoleUser, "r1", 5)}}},
       {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::ContextState state;
    // The call has two results: the projected messages it returns, and the pruned older part it
    // stores in `state` together with the number of source messages that part covers, here o1 and
    // o2.
    MicroProjection p = BuildMicroCompactProjection(state, c.older, c.recent, 600);
    std::vector<bool> got;
    for (const auto& m : p.messages) got.push_back(!m.ImageContents().empty());
    EXPECT_EQ(got, c.want_images);
    // A stripped message is estimated afresh, and the prefix is the older part.
    EXPECT_EQ(p.messages[0].tokens, 0);
    EXPECT_EQ(state.micro_compact_source_messages, 2);
    EXPECT_EQ(Contents(state.micro_compact_prefix), (std::vector<std::string>{"o1", "o2"}));
  }
}

TEST(ManagerTest, ProjectionMustSaveMoreThanOneFifth) {
  // One older group whose tool result pruning saves exactly kSaved tokens,
  // then four recent groups that make up the rest.
  constexpr int64_t kSaved = 3000;
  const types::Message long_result = testing::ToolResult(std::string(2000, 'x'));
  // Pruning resets the stored count, so this is the fresh estimate of the shortened result. Adding
  // it to kSaved below makes the drop in tokens exactly kSaved, whatever the estimator returns.
  const int64_t pruned_estimate = PruneMessage(long_result, 600).EstimatedTokens();
  struct Case {
    int64_t before;
    bool applied;
  };
  // The saving must be strictly more than a fifth of the total. At 15000 tokens, 3000 is exactly a
  // fifth and the projection is dropped; at 14999 the same 3000 is just over it and the projection
  // is sent. Both totals lie between the soft limit of 14000 and the hard limit of 17000, so no
  // other stage interferes.
  for (const Case& c : {Case{5 * kSaved, false}, Case{5 * kSaved - 1, true}}) {
    SCOPED_TRACE(c.before);
    std::vector<types::Message> history = {Msg(types::kRoleUser, "u", 1), testing::ToolCall(1),
                                           long_result};
    history.back().tokens = kSaved + pruned_estimate;
    // The 2 stands for the user message and the tool call, at one token each. Integer division by
    // four may leave a remainder, which goes to the first recent message so that the total is
    // exactly `before`; the assertion on Tokens() guards this sum.
    const int64_t rest = c.before - 2 - kSaved - pruned_estimate;
    for (int i = 0; i < 4; ++i) {
      history.push_back(Msg(types::kRoleUser, "r", rest / 4 + (i == 0 ? rest % 4 : 0)));
    }
    auto s = session::New("s", nullptr, {session::WithHistory(history)});
    ASSERT_EQ(s->Tokens(), c.before);
    auto sub = s->SubscribeEvents();
    LogCapture logs;
    auto manager = New(nullptr, {.context_window = 20000});  // soft 14000, hard 17000

    providers::Request request = RunHook(*manager, *s);
    const std::string method = "method=micro_compact";
    EXPECT_THAT(EventsOf(testing::DrainEvents(sub)),
                ElementsAre("compact.start history_len=7 trigger=soft",
                            c.applied ? "compact.finish " + method
                                      : "compact.skip " + method + " reason=not_beneficial"));
    // Message 2 is the long tool result: 603 is the 600 characters kept plus the three dots, and
    // 2000 is the untouched text.
    EXPECT_EQ(request.History()[2].GetContent().size(), c.applied ? 603u : 2000u);
    EXPECT_EQ(LoggedValue(logs, "context projection complete", "projected_tokens"),
              std::to_string(c.applied ? c.before - kSaved : c.before));
    // The prefix is stored either way; the session's history is untouched.
    EXPECT_EQ(s->EnsureContextState()->micro_compact_source_messages, 3);
    EXPECT_EQ(s->GetHistory()[2].GetContent().size(), 2000u);
  }
}

TEST(ManagerTest, ThresholdsAreExceededOnlyWhenPassed) {
  struct Case {
    int64_t tokens;
    std::vector<std::string> want_events;
  };
  const std::string soft = "compact.start history_len=1 trigger=soft";
  const std::string skip = "compact.skip method=micro_compact reason=not_beneficial";
  const std::string hard = "compact.start history_len=1 trigger=hard";
  // Both limits are exclusive, so exactly 14000 does nothing and exactly 17000 stays in the soft
  // stage. A lone message forms one recent group with nothing older to prune, hence the skip each
  // time. The skip also leaves the count as it was, which is why 17001 goes on to the hard stage
  // in the same call.
  const Case cases[] = {
      {14000, {}},
      {14001, {soft, skip}},
      {17000, {soft, skip}},
      // Without a client the summary comes back empty and the last 20
      // messages are kept.
      {17001, {soft, skip, hard, "compact.finish method=summary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    auto s =
        session::New("s", nullptr, {session::WithHistory({Msg(types::kRoleUser, "m", c.tokens)})});
    auto sub = s->SubscribeEvents();
    auto manager = New(nullptr, {.context_window = 20000});  // soft 14000, hard 17000
    RunHook(*manager, *s);
    EXPECT_EQ(EventsOf(testing::DrainEvents(sub)), c.want_events);
  }
}

// Under the thresholds the request goes on with the very history the
// session handed out: the hook neither copies nor replaces it.
TEST(ManagerTest, UnderTheThresholdsTheRequestKeepsTheSessionsHistory) {
  std::vector<types::Message> history;
  for (int i = 0; i < 6; ++i) history.push_back(Msg(types::kRoleUser, "m", 1000));
  auto s = session::New("s", nullptr, {session::WithHistory(history)});
  auto manager = New(nullptr, {.context_window = 200000, .session_memory_threshold = kNoJobs});
  // The request has to be built on the shared history for the check below to mean anything,
  // because it compares the address of the vector and not its contents.
  providers::Request request = providers::NewRequestSharing("", s->SharedHistory());
  ASSERT_TRUE(manager->BeforeModel(Context::Background(), *s, request));
  EXPECT_EQ(&request.History(), s->SharedHistory().get());
  EXPECT_EQ(request.History().size(), 6u);
}

TEST(ManagerTest, FrozenPrefixLastsWhileTailIsSmall) {
  struct Case {
    int64_t tail_tokens;
    bool reused;
  };
  // What counts is the size of the messages after the two that the prefix covers: 30000 tokens
  // still reuse it, and one more forces a new projection.
  for (const Case& c : {Case{30000, true}, Case{30001, false}}) {
    SCOPED_TRACE(c.tail_tokens);
    auto s = session::New("s", nullptr,
                          {session::WithHistory({Msg(types::kRoleUser, "old1", 40000),
                                                 Msg(types::kRoleUser, "old2", 40000),
                                                 Msg(types::kRoleUser, "tail", c.tail_tokens)})});
    auto state = s->EnsureContextState();
    // The prefix is planted by hand with a text that no pruning of old1 and old2 could produce, so
    // finding "frozen" in the request proves that the stored prefix was used and not built again.
    state->micro_compact_prefix = {Msg(types::kRoleAgent, "frozen", 10)};
    state->micro_compact_source_messages = 2;
    // A hard ratio of 100 puts the hard limit at 2000000 tokens, far above the roughly 110000
    // here, so only the soft stage can act.
    auto manager = New(nullptr, {.context_window = 20000, .hard_threshold_ratio = 100});

    providers::Request request = RunHook(*manager, *s);
    if (c.reused) {
      EXPECT_THAT(Contents(request.History()), ElementsAre("frozen", "tail"));
    } else {
      // Three groups: nothing older, so the full history goes and the prefix
      // is empty.
      EXPECT_THAT(Contents(request.History()), ElementsAre("old1", "old2", "tail"));
      EXPECT_THAT(state->micro_compact_prefix, IsEmpty());
    }
  }
}

TEST(ManagerTest, PromptCacheKeyOnlyForLargeConversations) {
  struct Case {
    const char* name;
    int messages;
    int64_t total_tokens;
    std::string preset;
    bool child;
    std::string want;
  };
  // The totals divide evenly by the number of messages, so nothing is lost in the division: 15004
  // / 4 is 3751 and 15003 / 3 is 5001. Each refusal has a single cause: three messages pass the
  // token limit but are too few, and four messages of 3750 reach 15000 without exceeding it. The
  // child must get its root's key, so that the sessions of one tree share it.
  const Case cases[] = {
      {"large", 4, 15004, "", false, "session:root"},
      {"three messages", 3, 15003, "", false, ""},
      {"exactly 15000 tokens", 4, 15000, "", false, ""},
      {"key already set", 4, 15004, "mine", false, "mine"},
      {"child uses its root", 4, 15004, "", true, "session:root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Message> history;
    for (int i = 0; i < c.messages; ++i) {
      history.push_back(Msg(types::kRoleUser, "m", c.total_tokens / c.messages));
    }
    auto root = session::New("root", nullptr, {session::WithHistory(history)});
    auto s = c.child ? root->Fork() : root;
    providers::Request request = providers::NewRequest("", s->GetHistory());
    request.SetPromptCacheKey(c.preset);
    // The default window has its soft limit at 89600 tokens, so no compaction changes the
    // conversation while the key is decided.
    auto manager = New(nullptr);
    ASSERT_TRUE(manager->BeforeModel(Context::Background(), *s, request));
    EXPECT_EQ(request.PromptCacheKey(), c.want);
  }
}

class MemoryJobTest : public ::testing::Test {
 protected:
  // Release must come before Wait: if an assertion ends a test early, a job may still be held
  // inside the client, and waiting for it first would never return.
  void TearDown() override {
    client_->Release();
    jobs_->Wait();
  }
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  // What assembles the agent owns the group; here the test does.
  std::shared_ptr<util::ThreadGroup> jobs_ = std::make_shared<util::ThreadGroup>();
};

TEST_F(MemoryJobTest, StartsAtThresholdOnceAndHandsOverTheRecord) {
  struct Case {
    int64_t new_tokens;
    bool starts;
  };
  for (const Case& c : {Case{14999, false}, Case{15000, true}}) {
    SCOPED_TRACE(c.new_tokens);
    client_ = std::make_shared<ScriptedClient>();
    client_->block_predict = true;
    auto s = session::New("s", nullptr);
    // Only stamped messages newer than the sync point count. "old" is at the sync point and
    // "unstamped" has no time, so their 6000 tokens are left out, and what remains is "new" plus
    // "last": 14998 + 1 = 14999 starts nothing, while 14999 + 1 = 15000 reaches the threshold,
    // which is inclusive.
    std::vector<types::Message> history = {Msg(types::kRoleUser, "old", 1000, 100),
                                           Msg(types::kRoleUser, "new", c.new_tokens - 1, 200),
                                           Msg(types::kRoleAgent, "unstamped", 5000),
                                           Msg(types::kRoleUser, "last", 1, 300)};
    s->AppendMessage(history);
    history[2].time = Time();  // AppendMessage stamped it; the request carries none
    auto state = s->EnsureContextState();
    state->last_synced_at = Time::FromUnix(100);  // "old" sits exactly at the sync point
    auto manager = New(client_, {.background_jobs = jobs_});

    providers::Request request = providers::NewRequest("", history);
    {
      // Ending the conversation does not stop the job.
      auto [ctx, cancel] = WithCancel(Context::Background());
      ASSERT_TRUE(manager->BeforeModel(ctx, *s, request));
      cancel();
    }
    if (!c.starts) {
      jobs_->Wait();
      EXPECT_EQ(client_->predict_calls(), 0);
      EXPECT_EQ(state->SessionMemoryGenerating().load(), 0);
      continue;
    }
    // The job runs on another thread, so the test waits until it has entered the client. From then
    // on it is held there, and the checks on the running job cannot race with its end.
    ASSERT_TRUE(client_->WaitPredictCalls(1));
    EXPECT_EQ(jobs_->Running(), 1u);

    // A second call while the job runs starts none, though the count is still
    // above the threshold.
    ASSERT_TRUE(manager->BeforeModel(Context::Background(), *s, request));
    EXPECT_EQ(client_->predict_calls(), 1);
    EXPECT_EQ(jobs_->Running(), 1u);
    // A job does not write to session_memory itself. Its record stays pending until a later hook
    // call takes it over, so the memory is still empty here.
    EXPECT_THAT(state->session_memory, IsEmpty());

    client_->Release();
    jobs_->Wait();
    // The flag must be back at 0 once the job has ended, or no later refresh could start for this
    // session.
    EXPECT_EQ(state->SessionMemoryGenerating().load(), 0);

    // The next call takes the finished record and moves the sync point to the
    // last stamped message the job saw.
    ASSERT_TRUE(manager->BeforeModel(Context::Background(), *s, request));
    ASSERT_EQ(state->session_memory.size(), 1u);
    EXPECT_EQ(state->session_memory[0].content,
              "<session_memory>\ntask_objective: analyse reads\npending_items:\n- align\n"
              "</session_memory>");
    EXPECT_EQ(state->last_synced_at, Time::FromUnix(300));
    jobs_->Wait();
    EXPECT_EQ(client_->predict_calls(), 1);  // nothing new since the sync point
  }
}

TEST_F(MemoryJobTest, RootSessionsUseTheStoreChildrenNever) {
  auto store = std::make_shared<FakeStore>();
  SessionMemoryRecord stored{.last_sync_at = Time::FromUnix(50), .task_objective = "stored"};
  store->records["root"] = stored;
  auto manager = New(client_, {.session_memory_store = store, .background_jobs = jobs_});
  auto root = session::New("root", nullptr);
  types::Message work = Msg(types::kRoleUser, "work", 20000, 100);
  root->AppendMessage(work);
  // The fork is taken after the append, so the child inherits the 20000 tokens and has enough new
  // conversation to start a job of its own.
  auto child = root->Fork();

  RunHook(*manager, *child);
  // Waiting for the job before looking at the store and the prompts keeps the test from reading
  // them while the job's thread may still be using them.
  jobs_->Wait();
  EXPECT_THAT(store->reads, IsEmpty());
  EXPECT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records["root"].task_objective, "stored");
  ASSERT_EQ(client_->prompts().size(), 1u);
  EXPECT_EQ(client_->prompts()[0].find("Existing session memory"), std::string::npos);

  // The stored record is synced to time 50 and the work is stamped 100, so after loading it all
  // 20000 tokens still count as new and a job starts.
  RunHook(*manager, *root);  // loads the stored record, reads it again for the job
  jobs_->Wait();
  EXPECT_THAT(store->reads, ElementsAre("root", "root"));
  ASSERT_EQ(client_->prompts().size(), 2u);
  EXPECT_NE(client_->prompts()[1].find("\"task_objective\":\"stored\""), std::string::npos);
  EXPECT_EQ(store->records["root"].task_objective, "analyse reads");  // the job wrote it back

  RunHook(*manager, *root);  // the pending record wins; the store is not read
  EXPECT_THAT(store->reads, ElementsAre("root", "root"));
  // The sync point moved from the stored 50 to 100, the stamp of the last message the job saw.
  // Nothing is newer than that, so this last call starts no further job.
  EXPECT_EQ(root->EnsureContextState()->last_synced_at, Time::FromUnix(100));
}

TEST_F(MemoryJobTest, StopEndsRunningJobsWithoutRecord) {
  client_->block_predict = true;
  auto manager = New(client_, {.background_jobs = jobs_});
  auto s = session::New("s", nullptr);
  types::Message work = Msg(types::kRoleUser, "work", 20000, 100);
  s->AppendMessage(work);
  RunHook(*manager, *s);
  ASSERT_TRUE(client_->WaitPredictCalls(1));

  // The client is not released first, so the job can leave its blocked call only because the
  // group's cancellation reaches its context.
  jobs_->CancelAndJoin();
  EXPECT_EQ(jobs_->Running(), 0u);
  auto state = s->EnsureContextState();
  // A cancelled job still has to clear the generating flag, otherwise the session could never
  // refresh its memory again, and it must leave no half-made record for the next call to pick up.
  EXPECT_EQ(state->SessionMemoryGenerating().load(), 0);
  EXPECT_FALSE(state->DrainPendingMemory().has_value());
}

// Ten 2000-token messages against a 20000-token window: soft 14000, hard
// 17000. Each message is its own group, so micro-compaction saves nothing and
// the hard threshold is crossed.
struct HardSetup {
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<FlakyWriter> writer;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<Manager> manager;

  // `failing_writes` is how many history replacements fail before they start to succeed.
  // `synced_through` is the number of the last message the session memory covers, as message i is
  // stamped with time i; without a value the session has no memory at all.
  HardSetup(int failing_writes, std::optional<int> synced_through) {
    writer = std::make_shared<FlakyWriter>(failing_writes);
    std::vector<types::Message> history;
    for (int i = 1; i <= 10; ++i)
      history.push_back(Msg(types::kRoleUser, fmt::format("m{}", i), 2000, i));
    session = session::New("s", client,
                           {session::WithHistory(history), session::WithMessageWriter(writer)});
    if (synced_through) {
      auto state = session->EnsureContextState();
      state->session_memory = {SessionMemoryRecord{.task_objective = "goal"}.ToMessage()};
      state->last_synced_at = Time::FromUnix(*synced_through);
    }
    manager = New(client, {.context_window = 20000, .session_memory_threshold = kNoJobs});
  }
};

TEST(HardCompactTest, MemoryFirstThenSummaryElseFullHistory) {
  const std::string memory = SessionMemoryRecord{.task_objective = "goal"}.ToMessage().content;
  const std::string summary = std::string(session::kCompactSummaryHeader) + "S";
  struct Case {
    const char* name;
    std::optional<int> synced_through;
    bool summary_fails;
    std::vector<std::string> want;
    const char* want_method;  // null: every method failed
  };
  // The memory is tried first and must fit under the soft limit of 14000 together with the
  // messages it does not cover. Synced through 7, it leaves m8 to m10, 6000 tokens, and wins.
  // Synced through 2, it leaves m3 to m10, 16000 tokens, so the summary takes over and keeps m5 to
  // m10, 12000 tokens. When the summary fails as well, the full history goes out.
  const Case cases[] = {
      {"memory wins", 7, false, {memory, "m8", "m9", "m10"}, "session_memory"},
      {"no memory: summary",
       std::nullopt,
       false,
       {summary, "m5", "m6", "m7", "m8", "m9", "m10"},
       "summary"},
      {"memory plus tail over soft threshold",
       2,
       false,
       {summary, "m5", "m6", "m7", "m8", "m9", "m10"},
       "summary"},
      {"both fail",
       std::nullopt,
       true,
       {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    HardSetup setup(0, c.synced_through);
    setup.client->summary = "S";
    if (c.summary_fails) setup.client->summary_error = Error("model down");
    auto sub = setup.session->SubscribeEvents();

    providers::Request request = RunHook(*setup.manager, *setup.session);
    EXPECT_THAT(Contents(request.History()), ElementsAreArray(c.want));
    EXPECT_THAT(Contents(setup.session->GetHistory()), ElementsAreArray(c.want));
    auto events = EventsOf(testing::DrainEvents(sub));
    // The first two events are the start and the skip of the soft stage, so the hard stage begins
    // at index 2. If every method fails no finish event follows, which leaves three.
    ASSERT_EQ(events.size(), c.want_method ? 4u : 3u);
    EXPECT_EQ(events[2], "compact.start history_len=10 trigger=hard");
    auto state = setup.session->EnsureContextState();
    if (c.want_method) {
      EXPECT_EQ(events[3], fmt::format("compact.finish method={}", c.want_method));
      // The recorded size is that of the history before compaction, ten messages of 2000 tokens.
      // The count of messages covered by the frozen prefix goes back to 0, because it refers to a
      // history that has just been replaced.
      EXPECT_EQ(state->last_compaction_tokens, 20000);
      EXPECT_EQ(state->micro_compact_source_messages, 0);
      EXPECT_EQ(Contents(setup.writer->stored), c.want);
    } else {
      EXPECT_TRUE(Logged(logs, "all compaction methods failed"));
      EXPECT_EQ(LoggedValue(logs, "context projection complete", "projected_tokens"), "-1");
      // The summary failed before there was anything to store, so the writer was never asked to
      // replace the history.
      EXPECT_EQ(setup.writer->replace_calls, 0);
    }
    // Compacting with the memory needs no model call. The other cases ask for one summary each,
    // including the one where the memory exists but its tail is too large.
    EXPECT_EQ(setup.client->completion_calls(), c.synced_through == 7 ? 0 : 1);
  }
}

TEST(HardCompactTest, FailedWriteLeavesHistoryAsStored) {
  const std::vector<std::string> original = {"m1", "m2", "m3", "m4", "m5",
                                             "m6", "m7", "m8", "m9", "m10"};
  const std::string summary = std::string(session::kCompactSummaryHeader) + "S";
  struct Case {
    int failing_writes;
    std::vector<std::string> want;
  };
  // The memory would win here, so the first write belongs to it and the second to the summary. Two
  // failures exhaust both methods and the original history stays; after one failure the summary's
  // write succeeds and its shorter history is used.
  const Case cases[] = {
      {2, original},
      {1, {summary, "m5", "m6", "m7", "m8", "m9", "m10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_writes);
    LogCapture logs;
    HardSetup setup(c.failing_writes, 7);
    setup.client->summary = "S";
    auto state_before = setup.session->EnsureContextState();

    providers::Request request = RunHook(*setup.manager, *setup.session);
    EXPECT_EQ(setup.writer->replace_calls, 2);
    EXPECT_TRUE(Logged(logs, "failed to persist session memory compacted history"));
    // The session and the request must agree with what was really stored: a compacted history
    // whose write failed may appear in neither of them.
    EXPECT_THAT(Contents(setup.session->GetHistory()), ElementsAreArray(c.want));
    EXPECT_THAT(Contents(request.History()), ElementsAreArray(c.want));
    if (c.failing_writes == 2) {
      EXPECT_TRUE(Logged(logs, "failed to persist compacted history"));
      // This compares the pointers, so the session must still hold the same state object after
      // both writes have failed, not merely an equal one.
      EXPECT_EQ(setup.session->EnsureContextState(), state_before);
      EXPECT_THAT(setup.writer->stored, IsEmpty());
    } else {
      EXPECT_THAT(Contents(setup.writer->stored), ElementsAreArray(c.want));
    }
  }
}

}  // namespace
}  // namespace korvanth::core::contextmgr
