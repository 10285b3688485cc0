/*
 * Checks a session from the outside: how its history, context state, writer, hooks and place in a
 * tree of forks affect one another. The tests build a session with New and options, change it by
 * appending, replacing, seeding or forking, then read it back through GetHistory, Tokens or
 * EnsureContextState. FakeWriter takes the place of storage, and its recorded calls show which
 * changes reach a writer, in what order and under which session id. In the hook tests,
 * RecordingHook and ModelOnlyHook push strings into one log owned by the test, so the order across
 * hooks can be compared directly.
 */
#include "core/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/session/test_util.h"
#include "core/state/state.h"
#include "tests/support/recording_logger.h"

namespace korvanth::core::session {
namespace {

using testing::AssistantCalls;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using LogCapture = korvanth::testing::RootCapture;
using testing::ToolResultFor;
using testing::UserMessage;

// Reduces a history to short strings that matchers can compare. The tool-call check comes first,
// so such a message gives "calls" and its text is dropped; tool_result is dereferenced only after
// IsToolResult has held. For example, a user message "u" followed by ToolResultFor("a") gives "u",
// "result:a".
std::vector<std::string> Contents(const std::vector<types::Message>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) {
    out.push_back(m.IsToolCall()     ? "calls"
                  : m.IsToolResult() ? "result:" + m.tool_result->call_id
                                     : m.content);
  }
  return out;
}

// Records every call; optionally fails them.
class FakeWriter : public MessageWriter {
 public:
  struct Call {
    std::string op;
    std::string session_id;
    // For "append" and "replace" these are the messages as Contents renders them; for "fork" it is
    // the child's id alone.
    std::vector<std::string> contents;
  };

  // The call is recorded before fail is looked at, so a refused write still appears in calls.
  // Tests that count attempts rely on this.
  Status AppendMessages(std::string_view id, std::span<const types::Message> messages) override {
    Record("append", id, messages);
    if (fail) return Fail("disk full");
    return {};
  }
  // Ignores fail. The new writer starts with no calls and with fail unset, and child is
  // overwritten each time, so it points at the writer of the latest fork only.
  std::shared_ptr<MessageWriter> Fork(std::string_view parent_id,
                                      std::string_view child_id) override {
    std::lock_guard lock(mu);
    calls.push_back({"fork", std::string(parent_id), {std::string(child_id)}});
    child = std::make_shared<FakeWriter>();
    return child;
  }
  Status ReplaceMessages(std::string_view id, std::span<const types::Message> messages) override {
    Record("replace", id, messages);
    if (fail) return Fail("disk full");
    return {};
  }

  // Turns the messages into strings at once, so the record stays as it was even if the caller
  // changes them later. It takes mu itself, and std::mutex is not recursive, so it must not be
  // called with mu held.
  void Record(std::string op, std::string_view id, std::span<const types::Message> messages) {
    std::lock_guard lock(mu);
    calls.push_back({std::move(op), std::string(id), Contents({messages.begin(), messages.end()})});
  }

  // Guards calls and child inside the writer methods. The tests read both directly after the
  // session call that filled them has returned.
  std::mutex mu;
  std::vector<Call> calls;
  std::shared_ptr<FakeWriter> child;
  bool fail = false;
};

TEST(SessionTest, NewAppliesDefaultsThenOptions) {
  auto plain = New("s1", nullptr);
  EXPECT_EQ(plain->ID(), "s1");
  EXPECT_EQ(plain->Root(), plain);
  EXPECT_EQ(plain->RootID(), "s1");
  EXPECT_EQ(plain->Parent(), nullptr);
  EXPECT_THAT(plain->Children(), IsEmpty());
  EXPECT_EQ(plain->HistoryLen(), 0u);
  EXPECT_FALSE(plain->CreatedAt().IsZero());
  EXPECT_FALSE(plain->Temporary());
  EXPECT_EQ(plain->Project(), "");
  ASSERT_NE(plain->State(), nullptr);
  // The default store must be usable as well as present, so a value is written to it.
  EXPECT_TRUE(plain->State()->Set(Context::Background(), state::kScopeApp, "k", "v"));
  auto fresh = plain->EnsureContextState();
  ASSERT_NE(fresh, nullptr);
  EXPECT_THAT(fresh->session_memory, IsEmpty());
  EXPECT_EQ(fresh->token_checkpoint(), TokenCheckpoint{});
  // The context state is made once and then handed out again: the second call must give the same
  // object, or changes made through the first pointer would be lost.
  EXPECT_EQ(plain->EnsureContextState(), fresh);

  auto state = state::NewInMemory();
  auto writer = std::make_shared<FakeWriter>();
  auto s = New("s2", nullptr,
               {WithHistory({UserMessage("a"), UserMessage("b")}), WithProject("rna"),
                WithState(state), WithTemporary(true), WithMessageWriter(writer)});
  EXPECT_THAT(Contents(s->GetHistory()), ElementsAre("a", "b"));
  EXPECT_EQ(s->Project(), "rna");
  EXPECT_EQ(s->State(), state);
  EXPECT_TRUE(s->Temporary());
  // A named variable is needed because AppendMessage takes messages it can modify, to stamp their
  // time.
  auto c = UserMessage("c");
  s->AppendMessage(c);
  // One call, for "c" alone: the messages given through WithHistory are not sent to the writer.
  EXPECT_EQ(writer->calls.size(), 1u);
}

TEST(SessionTest, AppendStampsTimeAndWritesOnce) {
  auto writer = std::make_shared<FakeWriter>();
  auto s = New("s", nullptr, {WithMessageWriter(writer)});
  const Time fixed = Time::FromUnix(1700000000);
  std::vector<types::Message> batch = {UserMessage("zero"), UserMessage("set")};
  // Only the second message gets a time of its own, so one batch covers both cases: a zero time is
  // filled in and a set time is kept.
  batch[1].time = fixed;

  s->AppendMessage(batch);
  EXPECT_FALSE(batch[0].time.IsZero());  // stamped in the caller's message too
  EXPECT_EQ(batch[1].time, fixed);
  auto history = s->GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].time, batch[0].time);
  EXPECT_EQ(history[1].time, fixed);

  s->AppendMessage(std::span<types::Message>());  // nothing came in: no writer call
  // Two messages appended together make one writer call, and the empty span adds none.
  ASSERT_EQ(writer->calls.size(), 1u);
  EXPECT_EQ(writer->calls[0].op, "append");
  EXPECT_EQ(writer->calls[0].session_id, "s");
  EXPECT_THAT(writer->calls[0].contents, ElementsAre("zero", "set"));

  // The copy handed out is the caller's own.
  history[0].content = "changed";
  EXPECT_EQ(s->GetHistory()[0].content, "zero");
}

TEST(SessionTest, AppendWriterFailureIsLoggedAndMessagesStay) {
  // Created before the append, so that the warning it causes is captured.
  LogCapture logs;
  auto writer = std::make_shared<FakeWriter>();
  writer->fail = true;
  auto s = New("s", nullptr, {WithMessageWriter(writer)});
  auto m = UserMessage("hello");
  s->AppendMessage(m);

  // The message stays in memory although the writer refused it; the failure shows up as one
  // warning that names the session and the writer's error.
  EXPECT_EQ(s->HistoryLen(), 1u);
  auto records = logs.log().RecordsOf("session");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, util::logging::Level::kWarn);
  EXPECT_EQ(records[0].pairs["session_id"], "s");
  EXPECT_EQ(records[0].pairs["error"], "disk full");
}

TEST(SessionTest, ReplaceHistoryRenewsContextState) {
  auto writer = std::make_shared<FakeWriter>();
  auto s = New("s", nullptr, {WithMessageWriter(writer)});
  // Holding this pointer across the replacement plays the part of a memory job that began earlier
  // and still works on the old state.
  auto old_state = s->EnsureContextState();
  old_state->last_synced_at = Time::FromUnix(42);
  old_state->micro_compact_source_messages = 3;
  old_state->session_memory.push_back(UserMessage("memory"));
  // Each field gets a value that differs from its default, so the checks below can tell a
  // carried-over field from a freshly made one.
  old_state->set_token_checkpoint({.index = 2, .prompt_tokens = 500});
  old_state->StorePendingMemory({.task_objective = "record"});
  old_state->SessionMemoryGenerating().store(1);

  writer->fail = true;
  auto status = s->ReplaceHistory({UserMessage("new")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
  // Replaced in memory even though the writer failed.
  EXPECT_THAT(Contents(s->GetHistory()), ElementsAre("new"));
  ASSERT_EQ(writer->calls.size(), 1u);
  EXPECT_EQ(writer->calls[0].op, "replace");
  EXPECT_THAT(writer->calls[0].contents, ElementsAre("new"));

  auto state = s->EnsureContextState();
  // The state must be a new object. The checks after this one split its content into what is
  // copied, what is dropped and what stays shared with the old state.
  ASSERT_NE(state, old_state);
  EXPECT_EQ(state->last_synced_at, Time::FromUnix(42));
  EXPECT_EQ(state->micro_compact_source_messages, 3);
  EXPECT_THAT(Contents(state->session_memory), ElementsAre("memory"));
  EXPECT_EQ(state->token_checkpoint(), (TokenCheckpoint{.index = 2, .prompt_tokens = 500}));
  // A stored but undrained record is dropped.
  EXPECT_FALSE(state->DrainPendingMemory().has_value());
  // A memory job that started on the old state still owns the flag the
  // session reads, and its record reaches the new state.
  EXPECT_EQ(state->SessionMemoryGenerating().load(), 1);
  // Stored after the replacement, unlike "record", which was pending before it. Only the later one
  // may come out of the new state.
  old_state->StorePendingMemory({.task_objective = "late"});
  old_state->SessionMemoryGenerating().store(0);
  EXPECT_EQ(state->SessionMemoryGenerating().load(), 0);
  // If nothing was pending, value_or supplies an empty record, and the comparison fails cleanly
  // instead of reading a missing value.
  EXPECT_EQ(state->DrainPendingMemory().value_or(SessionMemoryRecord{}).task_objective, "late");
  // Draining takes the record out, so a second drain finds nothing.
  EXPECT_FALSE(state->DrainPendingMemory().has_value());
}

// The opposite order to ReplaceHistory: the writer goes first, and only its success lets the
// change through. After a failure both the history and the context state object are the ones from
// before.
TEST(SessionTest, ReplaceHistoryDurablyWritesFirst) {
  auto writer = std::make_shared<FakeWriter>();
  auto s = New("s", nullptr, {WithMessageWriter(writer), WithHistory({UserMessage("old")})});
  auto old_state = s->EnsureContextState();

  writer->fail = true;
  auto status = s->ReplaceHistoryDurably({UserMessage("new")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
  EXPECT_THAT(Contents(s->GetHistory()), ElementsAre("old"));
  EXPECT_EQ(s->EnsureContextState(), old_state);

  writer->fail = false;
  ASSERT_TRUE(s->ReplaceHistoryDurably({UserMessage("new")}));
  EXPECT_THAT(Contents(s->GetHistory()), ElementsAre("new"));
  EXPECT_NE(s->EnsureContextState(), old_state);
  // The failed attempt was recorded too, so index 1 is the one that succeeded.
  ASSERT_EQ(writer->calls.size(), 2u);
  EXPECT_THAT(writer->calls[1].contents, ElementsAre("new"));
}

TEST(SessionTest, TokensUseCheckpoint) {
  // Each message "abcd" estimates to 2 tokens; the first carries a provider
  // figure of 7, which only the plain estimate uses.
  auto make = [](int n) {
    std::vector<types::Message> h;
    for (int i = 0; i < n; ++i) h.push_back(UserMessage("abcd"));
    // Makes the two ways of counting differ: make(5) is 7 + 4 * 2 = 15 by the plain estimate, but
    // 5 * 2 = 10 if the figure is ignored.
    if (n > 0) h[0].tokens = 7;
    return h;
  };
  struct Case {
    const char* name;
    int messages;
    // Written as {index, prompt_tokens}: prompt_tokens stands for the first index messages, and
    // the later ones are added by estimate.
    TokenCheckpoint checkpoint;
    int64_t want;
  };
  // With {3, 1000} and five messages, 1000 covers messages 0 to 2, and messages 3 and 4 add 2
  // each, giving 1004. The checkpoint is passed over when its index is negative or beyond the
  // history, or when prompt_tokens is 0. Index 0 is valid: it covers no message, so even the first
  // one is added, at 2 and not at its figure of 7.
  const Case cases[] = {
      {"longer history adds estimates of the new messages", 5, {3, 1000}, 1000 + 2 + 2},
      {"history at the checkpoint", 3, {3, 1000}, 1000},
      {"shortened history falls back to the plain estimate", 2, {3, 1000}, 7 + 2},
      {"no prompt figure", 5, {3, 0}, 7 + 4 * 2},
      {"negative index", 5, {-1, 1000}, 7 + 4 * 2},
      {"checkpoint at zero counts every message", 2, {0, 100}, 100 + 2 + 2},
      {"empty history", 0, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = make(c.messages);
    auto s = New("s", nullptr, {WithHistory(history)});
    s->EnsureContextState()->set_token_checkpoint(c.checkpoint);
    EXPECT_EQ(s->Tokens(), c.want);
    // CountTokens is given messages alone, so no checkpoint plays a part. The empty history needs
    // its own branch, since the formula would give 7 - 2 = 5 for it.
    EXPECT_EQ(Session::CountTokens(history), c.messages == 0 ? 0 : 7 + (c.messages - 1) * 2);
  }
}

TEST(SessionTest, TokensFollowEveryChangeOfTheHistory) {
  auto s = New("s", nullptr, {WithHistory({UserMessage("abcd")})});
  EXPECT_EQ(s->Tokens(), 2);
  std::vector<types::Message> more = {UserMessage("abcdef"), UserMessage("ab")};
  more[1].tokens = 9;  // a provider figure counts in the plain estimate only
  s->AppendMessage(more);
  // "abcd" gives 2 and "abcdef" gives 3, while the last message counts with its figure of 9: 14 in
  // all.
  EXPECT_EQ(s->Tokens(), 2 + 3 + 9);
  s->EnsureContextState()->set_token_checkpoint({.index = 1, .prompt_tokens = 50});
  // Index 1 puts "abcd" under the 50. The rest are added by estimate, 3 for "abcdef" and 1 for
  // "ab", so the figure of 9 no longer counts and the sum is 54.
  EXPECT_EQ(s->Tokens(), 50 + 3 + 1);
  auto child = s->Fork();
  // The child gives the same number because it receives both the history and the checkpoint.
  EXPECT_EQ(child->Tokens(), 50 + 3 + 1);
  // ReplaceHistory carries the checkpoint over, so it has to be cleared first. Left at index 1, it
  // would cover the single new message and the count would be 50, not 4.
  s->EnsureContextState()->set_token_checkpoint({});
  ASSERT_TRUE(s->ReplaceHistory({UserMessage("abcdefgh")}));
  EXPECT_EQ(s->Tokens(), 4);
  ASSERT_TRUE(s->ReplaceHistoryDurably({UserMessage("ab"), UserMessage("ab")}));
  EXPECT_EQ(s->Tokens(), 2);
  auto seeded = New("t", nullptr);
  // Seeding is the remaining way into the history here; ten characters come to 5 tokens.
  ASSERT_TRUE(seeded->SeedEmptyHistory({UserMessage("abcdefghij")}));
  EXPECT_EQ(seeded->Tokens(), 5);

  // A large message is measured once, when it enters the history: asking
  // for the count once per tool result of a reply of thousands of calls
  // must not walk its text each time.
  auto large = New("u", nullptr);
  // An index of 0 sends the count down the checkpoint path with every message still added by
  // estimate, so the large text matters to each call.
  large->EnsureContextState()->set_token_checkpoint({.index = 0, .prompt_tokens = 10});
  types::Message reply = UserMessage(std::string(8 << 20, 'x'));
  large->AppendMessage(reply);
  // Walking the text each time would take hours for this many counts;
  // counting it once takes far less than the minute allowed on any machine.
  const auto start = std::chrono::steady_clock::now();
  int64_t tokens = 0;
  for (int i = 0; i < 100000; ++i) tokens = large->Tokens();
  // The text has 8 << 20 characters at two per token, which gives 4 << 20 on top of the 10 from
  // the checkpoint.
  EXPECT_EQ(tokens, 10 + (4 << 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

// A turn's request holds the list the session hands out. The session never
// changes a list somebody holds (the holder keeps what it was given), and,
// once nobody holds it, appends to it in place instead of copying it: a
// conversation is not copied once per turn.
TEST(SessionTest, SharedHistoryIsNeitherCopiedPerTurnNorChangedUnderItsHolder) {
  auto s = New("s", nullptr, {WithHistory({UserMessage("a")})});
  auto held = s->SharedHistory();
  // With no change in between, both calls return the same list object.
  EXPECT_EQ(held.get(), s->SharedHistory().get());
  types::Message b = UserMessage("b");
  s->AppendMessage(b);
  // Because held still owns the old list, the append had to go to a separate one.
  EXPECT_THAT(Contents(*held), ElementsAre("a"));
  EXPECT_THAT(Contents(*s->SharedHistory()), ElementsAre("a", "b"));

  // While held is alive it does not own the current list, but letting go leaves the session as
  // sole owner of all its lists before the loop starts.
  held.reset();
  // A raw pointer on purpose: it identifies the list without owning it. A shared_ptr kept here
  // would count as a holder and force the next append to copy.
  const std::vector<types::Message>* list = s->SharedHistory().get();
  for (const char* text : {"c", "d", "e"}) {
    // What a turn does: it holds the list while it talks to the model and
    // lets go before its answer is appended.
    auto turn = s->SharedHistory();
    EXPECT_EQ(turn.get(), list);
    // Must come before the append. With turn still holding the list, the session would move to a
    // new one and the address check would fail in the next round.
    turn.reset();
    types::Message m = UserMessage(text);
    s->AppendMessage(m);
  }
  EXPECT_EQ(s->SharedHistory().get(), list);
  EXPECT_THAT(Contents(s->GetHistory()), ElementsAre("a", "b", "c", "d", "e"));
}

// The figures a turn reports and the context manager's count of new tokens
// come from the sums the session keeps, and agree with a walk over the
// messages, whatever order their stamps are in.
TEST(SessionTest, HistoryMeasuresAgreeWithAWalk) {
  struct Case {
    const char* name;
    std::vector<int64_t> stamps;  // seconds; 0 leaves a message unstamped
    int64_t since;                // seconds
  };
  const Case cases[] = {
      {"in order", {10, 20, 20, 30, 40}, 20},
      {"all newer", {10, 20, 30}, 5},
      {"none newer", {10, 20, 30}, 30},
      {"out of order", {30, 10, 40, 20}, 15},
      {"unstamped ones", {10, 0, 30, 0}, 5},
      {"empty", {}, 0},
      {"unstamped before stamped", {0, 0, 10, 20, 30}, 15},
      {"unstamped only", {0, 0, 0}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Message> history;
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
      // Every message gets a different size, so a message wrongly counted or left out changes the
      // sum.
      types::Message m = UserMessage(std::string(2 * (i + 1), 'x'));  // i + 1 tokens
      // Odd positions count with the figure instead of the estimate. The first five messages
      // therefore weigh 1, 101, 3, 103 and 5.
      if (i % 2 == 1) m.tokens = 100 + static_cast<int64_t>(i);       // a provider figure
      if (c.stamps[i] != 0) m.time = Time::FromUnix(c.stamps[i]);
      history.push_back(m);
    }
    const Time since = Time::FromUnix(c.since);
    int64_t newer = 0, total = 0, largest = 0;
    for (const types::Message& m : history) {
      total += m.FuzzyTokens();
      largest = std::max(largest, m.FuzzyTokens());
      // Strictly newer, and unstamped messages never qualify, though they do count in total and
      // largest. For "in order" with since at 20, both messages stamped 20 are left out and 103 +
      // 5 = 108 remains, out of a total of 213.
      if (!m.time.IsZero() && m.time.After(since)) newer += m.FuzzyTokens();
    }
    auto s = New("s", nullptr, {WithHistory(history)});
    // Kept in a variable because the session answers only for the list it handed out itself, which
    // it recognises by identity.
    auto own = s->SharedHistory();
    EXPECT_EQ(s->FuzzyTokensNewerThan(*own, since), newer);
    auto measured = s->MeasuredHistory(*own);
    // Holds for the empty history too: the session's own empty list is measured, with zeros, and
    // not refused.
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->messages, history.size());
    EXPECT_EQ(measured->fuzzy_tokens, total);
    EXPECT_EQ(measured->largest_fuzzy_tokens, largest);
    // Any other list, equal or not, is not the session's to answer for.
    EXPECT_FALSE(s->FuzzyTokensNewerThan(history, since));
    EXPECT_FALSE(s->MeasuredHistory(history));

    // An appended message is stamped after the others and counts as new.
    own.reset();
    types::Message late = UserMessage("late");
    late.tokens = 7;
    s->AppendMessage(late);
    // The append stamps the message with the current time, which is far later than any since in
    // the table, so its 7 tokens are added in every case.
    EXPECT_EQ(s->FuzzyTokensNewerThan(*s->SharedHistory(), since), newer + 7);
    EXPECT_EQ(s->MeasuredHistory(*s->SharedHistory())->fuzzy_tokens, total + 7);
  }
}

// Only the last assistant message with tool calls decides. If any of its calls has no result, the
// child's history ends just before that message; otherwise the child gets everything.
TEST(SessionTest, ForkTrimsOrphanedToolCalls) {
  struct Case {
    const char* name;
    std::vector<types::Message> history;
    std::vector<std::string> want;
  };
  // In the third case the calls are "a" and "b" but only "a" has a result, so the cut falls at
  // index 1 and the existing "result:a" goes too. In the fifth, "old" is never answered yet stays,
  // because the later call "b" is complete.
  const std::vector<Case> cases = {
      {"no tool calls: copied whole", {UserMessage("u"), UserMessage("v")}, {"u", "v"}},
      {"every call answered: copied whole",
       {UserMessage("u"), AssistantCalls({"a", "b"}), ToolResultFor("a"), ToolResultFor("b")},
       {"u", "calls", "result:a", "result:b"}},
      {"one of two calls unanswered: cut before the assistant turn",
       {UserMessage("u"), AssistantCalls({"a", "b"}), ToolResultFor("a")},
       {"u"}},
      {"unanswered turn followed by plain messages: all of it goes",
       {UserMessage("u"), AssistantCalls({"a"}), UserMessage("later"), UserMessage("v")},
       {"u"}},
      {"only the last turn is checked",
       {UserMessage("u"), AssistantCalls({"old"}), UserMessage("v"), AssistantCalls({"b"}),
        ToolResultFor("b")},
       {"u", "calls", "v", "calls", "result:b"}},
      {"earlier complete turn kept, last orphaned turn cut",
       {UserMessage("u"), AssistantCalls({"a"}), ToolResultFor("a"), AssistantCalls({"b"})},
       {"u", "calls", "result:a"}},
      {"empty history", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = New("p", nullptr, {WithHistory(c.history)});
    auto child = parent->Fork();
    EXPECT_EQ(Contents(child->GetHistory()), c.want);
    EXPECT_EQ(parent->HistoryLen(), c.history.size());  // the parent keeps everything
  }
}

TEST(SessionTest, ForkBuildsChildInTree) {
  auto writer = std::make_shared<FakeWriter>();
  auto root = New("root", nullptr,
                  {WithProject("proj"), WithTemporary(true), WithMessageWriter(writer),
                   WithHistory({UserMessage("u")})});
  // Does nothing when run; it is there so that the root already has a hook registered when it is
  // forked.
  class Nop : public BeforeModelHook {
   public:
    Status BeforeModel(const Context&, Session&, providers::Request&) override { return {}; }
  };
  root->RegisterHook(std::make_shared<Nop>());
  auto root_state = root->EnsureContextState();
  root_state->last_compaction_tokens = 99;
  root_state->SessionMemoryGenerating().store(1);

  auto child = root->Fork();
  // Forked before anything is appended to the child, which is why the child's writer lists "fork"
  // ahead of "append" below.
  auto grandchild = child->Fork();

  EXPECT_NE(child->ID(), root->ID());
  EXPECT_EQ(child->ID().size(), 36u);
  EXPECT_EQ(child->Parent(), root);
  EXPECT_EQ(child->Root(), root);
  EXPECT_EQ(grandchild->Parent(), child);
  EXPECT_EQ(grandchild->Root(), root);
  EXPECT_EQ(grandchild->RootID(), "root");
  EXPECT_THAT(root->Children(), ElementsAre(child));
  EXPECT_THAT(child->Children(), ElementsAre(grandchild));
  // The store is shared by pointer, so parent and child see the same values. The temporary flag is
  // inherited as well, but the project is not.
  EXPECT_EQ(child->State(), root->State());
  EXPECT_TRUE(child->Temporary());
  EXPECT_EQ(child->Project(), "");
  EXPECT_THAT(Contents(child->GetHistory()), ElementsAre("u"));

  // The context state is a copy with a memory-job slot of its own.
  auto child_state = child->EnsureContextState();
  EXPECT_NE(child_state, root_state);
  EXPECT_EQ(child_state->last_compaction_tokens, 99);
  // The root's flag was 1 at the time of the fork. The child starts at 0, so a job running for the
  // parent does not look like one of the child's.
  EXPECT_EQ(child_state->SessionMemoryGenerating().load(), 0);

  // Each writer was forked for its child; the child's writer gets its
  // appends and its own children's forks.
  auto child_writer = writer->child;
  ASSERT_NE(child_writer, nullptr);
  auto m = UserMessage("to child");
  child->AppendMessage(m);
  // Only the fork: what is appended to the child does not reach the root's writer.
  ASSERT_EQ(writer->calls.size(), 1u);
  EXPECT_EQ(writer->calls[0].op, "fork");
  EXPECT_EQ(writer->calls[0].session_id, "root");
  EXPECT_THAT(writer->calls[0].contents, ElementsAre(child->ID()));
  ASSERT_EQ(child_writer->calls.size(), 2u);
  EXPECT_EQ(child_writer->calls[0].op, "fork");
  EXPECT_EQ(child_writer->calls[0].session_id, child->ID());
  EXPECT_THAT(child_writer->calls[0].contents, ElementsAre(grandchild->ID()));
  EXPECT_EQ(child_writer->calls[1].op, "append");
  EXPECT_EQ(child_writer->calls[1].session_id, child->ID());
}

TEST(SessionTest, TreeHasNoOwnershipCycle) {
  std::weak_ptr<Session> weak_root, weak_child;
  {
    auto root = New("root", nullptr);
    auto child = root->Fork();
    weak_root = root;
    weak_child = child;
  }
  // If parent and child owned each other, neither count would drop to zero at the end of the block
  // and both pointers would still be live.
  EXPECT_TRUE(weak_root.expired());
  EXPECT_TRUE(weak_child.expired());

  // A subtree held on its own outlives its root; it then reports no root.
  std::shared_ptr<Session> child;
  {
    auto root = New("root", nullptr);
    child = root->Fork();
  }
  EXPECT_EQ(child->Root(), nullptr);
  EXPECT_EQ(child->Parent(), nullptr);
  // The id still answers after the root is gone, so it cannot depend on reaching the root object.
  EXPECT_EQ(child->RootID(), "root");
}

// Logs each call as "<name>:<point>" into a shared list; fails at the points
// given in `fail_at`.
class RecordingHook : public BeforeAgentHook,
                      public BeforeModelHook,
                      public AfterModelHook,
                      public AfterModelCallHook,
                      public AfterToolHook {
 public:
  // The log is a raw pointer, so the vector must outlive the hook. With fail_at left out the hook
  // never fails.
  RecordingHook(std::string name, std::vector<std::string>* log, std::string fail_at = "")
      : name_(std::move(name)), log_(log), fail_at_(std::move(fail_at)) {}

  Status BeforeAgent(const Context&, Session&, AgentRequest*) override {
    return Note(types::kBeforeAgent);
  }
  Status BeforeModel(const Context&, Session&, providers::Request& request) override {
    request.AppendSystemPrompt({name_});  // hooks may change the request
    return Note(types::kBeforeModel);
  }
  Status AfterModel(const Context&, Session&, providers::Request&,
                    providers::Apply* apply) override {
    // apply is a pointer that may be null, so it is checked before the flag is set.
    if (apply != nullptr) apply->continue_turn = true;
    return Note(types::kAfterModel);
  }
  Status AfterModelCall(const Context&, Session&, providers::Request&,
                        const ModelCallStats& stats) override {
    // The detail in brackets shows that the argument arrived: with model "m1" the entry reads
    // "first:after_model_call(m1)".
    return Note(std::string(types::kAfterModelCall) + "(" + stats.model + ")");
  }
  Status AfterTool(const Context&, Session&, const ToolPayload& payload) override {
    return Note(std::string(types::kAfterTool) + "(" + std::to_string(payload.executions.size()) +
                ")");
  }

 private:
  // Logs before deciding on failure, so the hook that stops a run is itself in the log.
  Status Note(std::string point) {
    log_->push_back(name_ + ":" + point);
    // Compares by prefix, so a point given without its bracketed detail still matches. Every
    // string starts with the empty one, hence the second condition.
    if (point.starts_with(fail_at_) && !fail_at_.empty()) return Fail(name_ + " failed");
    return {};
  }
  std::string name_;
  std::vector<std::string>* log_;
  std::string fail_at_;
};

// Offers only one point.
class ModelOnlyHook : public BeforeModelHook {
 public:
  explicit ModelOnlyHook(std::vector<std::string>* log) : log_(log) {}
  Status BeforeModel(const Context&, Session&, providers::Request&) override {
    log_->push_back("model-only:before_model");
    return {};
  }

 private:
  std::vector<std::string>* log_;
};

TEST(SessionHooksTest, RunInRegistrationOrderAtEachPoint) {
  std::vector<std::string> log;
  auto s = New("s", nullptr);
  s->RegisterHook(std::make_shared<RecordingHook>("first", &log));
  s->RegisterHook(std::make_shared<ModelOnlyHook>(&log));
  // A null hook is accepted and has no effect on the runs that follow.
  s->RegisterHook(nullptr);
  s->RegisterHook(std::make_shared<RecordingHook>("second", &log));

  providers::Request request;
  providers::Apply apply;
  ModelCallStats stats{.model = "m1"};
  const ToolPayload two_calls{.executions = {ToolExecution{}, ToolExecution{}}};
  const Context ctx = Context::Background();
  struct Case {
    std::string point;
    std::function<Status()> run;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"before_agent",
       [&] { return s->RunBeforeAgent(ctx, nullptr); },
       {"first:before_agent", "second:before_agent"}},
      {"before_model",
       [&] { return s->RunBeforeModel(ctx, request); },
       {"first:before_model", "model-only:before_model", "second:before_model"}},
      {"after_model",
       [&] { return s->RunAfterModel(ctx, request, &apply); },
       {"first:after_model", "second:after_model"}},
      {"after_model_call",
       [&] { return s->RunAfterModelCall(ctx, request, stats); },
       {"first:after_model_call(m1)", "second:after_model_call(m1)"}},
      {"after_tool",
       [&] { return s->RunAfterTool(ctx, two_calls); },
       {"first:after_tool(2)", "second:after_tool(2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // All hooks write to one log, so it is emptied to leave only this case's entries.
    log.clear();
    EXPECT_TRUE(c.run());
    EXPECT_EQ(log, c.want);
  }
  // The before_model case ran once, and each RecordingHook added its name followed by a blank
  // line, in registration order.
  EXPECT_EQ(request.SystemPrompt(), "first\n\nsecond\n\n");
  EXPECT_TRUE(apply.continue_turn);

  s->CleanHooks();
  log.clear();
  // With no hooks left, a run succeeds and logs nothing.
  EXPECT_TRUE(s->RunBeforeAgent(Context::Background(), nullptr));
  EXPECT_THAT(log, IsEmpty());
}

TEST(SessionHooksTest, FirstErrorStopsTheRun) {
  std::vector<std::string> log;
  auto s = New("s", nullptr);
  s->RegisterHook(std::make_shared<RecordingHook>("a", &log));
  s->RegisterHook(std::make_shared<RecordingHook>("b", &log, types::kBeforeAgent));
  // Set to fail as well, so "b failed" proves that the first error is returned, and the missing
  // "c" entry that later hooks are not run.
  s->RegisterHook(std::make_shared<RecordingHook>("c", &log, types::kBeforeAgent));
  auto status = s->RunBeforeAgent(Context::Background(), nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "b failed");
  EXPECT_THAT(log, ElementsAre("a:before_agent", "b:before_agent"));
}

TEST(SessionHooksTest, ForkCopiesHookListOnce) {
  std::vector<std::string> log;
  auto parent = New("p", nullptr);
  parent->RegisterHook(std::make_shared<RecordingHook>("shared", &log));
  auto child = parent->Fork();
  // Registered after the fork, so it must not show up in the child's run; what the child registers
  // goes to the child's own list.
  parent->RegisterHook(std::make_shared<RecordingHook>("parent-only", &log));
  child->RegisterHook(std::make_shared<RecordingHook>("child-only", &log));

  ASSERT_TRUE(child->RunBeforeAgent(Context::Background(), nullptr));
  EXPECT_THAT(log, ElementsAre("shared:before_agent", "child-only:before_agent"));
}

}  // namespace
}  // namespace korvanth::core::session
