/*
 * Tests how one turn's tool calls are named, bounded, run and reported, using small handlers in
 * place of real tools. Most run tests build a Batch, take a ToolBatch from it with Env, run calls
 * through DoToolCalls or TryToolCall, and then compare the session history or the returned
 * messages with exact texts. The concurrency tests steer handlers with latches, counters, contexts
 * and session events, so that a wrong order or a missing limit shows up as a failed check.
 * Handlers capture test locals by reference, so those locals must outlive every handler thread,
 * including one that was cut off.
 */
#include "core/agents/tool_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "util/hash.h"
#include "util/logging/logger.h"

namespace korvanth::core::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Takes the options by value so that the handler can be appended to the caller's list as one more
// option. The tool is returned as a shared pointer to const, the form a ToolList holds, so a
// handler thread can share ownership of it after the batch is gone.
std::shared_ptr<const tools::Tool> MakeTool(std::string name, tools::ToolHandlerFunc handler,
                                            std::vector<tools::ToolOption> options = {}) {
  options.push_back(tools::WithToolHandler(std::move(handler)));
  return std::make_shared<tools::Tool>(tools::NewTool(std::move(name), tools::kReadOnly, options));
}

// The text is captured by copy because the handler runs after this function has returned, possibly
// several times and on other threads.
tools::ToolHandlerFunc Answer(std::string text) {
  return [text](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
    return tools::NewToolResultText(text);
  };
}

// A batch environment over a fresh session and the given tools.
struct Batch {
  explicit Batch(ToolList list) : tools(std::move(list)) {}

  // Uses the batch's own group. A test whose handler is still blocked when the Batch is destroyed
  // must pass a longer-lived group to the other overload instead.
  ToolBatch Env() { return Env(stray); }
  // Builds a fresh ToolBatch on each call. It shares the session and logger with this Batch and
  // has its own tool list, but refers to the group, which must therefore outlive the returned
  // value.
  ToolBatch Env(util::ThreadGroup& group) {
    return {.session = session,
            .tools = tools,
            .metadata = metadata,
            .reasoning = reasoning,
            .log = log,
            .stray = group};
  }
  // Reads the results back from the session rather than from return values, as "<call
  // id>=<content>" in history order, so one comparison checks the texts, the pairing with calls
  // and the append order. Messages without a tool result are skipped.
  std::vector<std::string> ToolResults() const {
    std::vector<std::string> out;
    for (const auto& m : session->GetHistory()) {
      if (m.IsToolResult()) out.push_back(m.tool_result->call_id + "=" + m.tool_result->content);
    }
    return out;
  }

  // The identifier "s1" is visible in results: a handler that returns its request's session_id
  // produces this text.
  std::shared_ptr<session::Session> session = session::New("s1", nullptr);
  ToolList tools;
  Metadata metadata;
  TurnReasoning reasoning;
  std::shared_ptr<util::logging::Logger> log = util::logging::New("react");
  // Declared last so that it is destroyed first, while the session, tools and logger above still
  // exist.
  util::ThreadGroup stray;
};

TEST(CanonicalizeToolCallsTest, FillsAndNumbersIdentifiers) {
  const std::vector<providers::ToolCall> calls = {
      {.id = "a", .name = "bash", .arguments = "{}"},
      {.id = "a", .name = "bash", .arguments = "{\"x\":1}"},
      {.id = "", .name = "ls", .arguments = "{}"}};
  // The hash input is the name directly followed by the arguments, with no separator: "ls" and
  // "{}" give "ls{}".
  const std::string generated = "call-ls-" + std::to_string(Fnv1a64("ls{}"));
  // The second round repeats the same input, so an identifier that depended on a counter or on
  // earlier calls would differ and fail here.
  for (int run = 0; run < 2; ++run) {
    auto out = CanonicalizeToolCalls(calls);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, "a");
    EXPECT_EQ(out[1].id, "a-2");
    EXPECT_EQ(out[2].id, generated);
    EXPECT_EQ(out[1].arguments, "{\"x\":1}");
  }
  // Equal name and arguments always give the same generated identifier.
  EXPECT_EQ((ToolUse{.name = "ls", .arguments = "{}"}).ID(), generated);
}

// Covers numbered identifiers that collide with ones the model supplied itself.
TEST(CanonicalizeToolCallsTest, NeverHandsOutAnIdentifierTwice) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // In the second case the repeated "a" becomes "a-2", so the supplied "a-2" is itself a duplicate
  // and becomes "a-2-2". In the third, "a-2" is already taken when "a" repeats, so the number
  // moves on to 3.
  const Case cases[] = {
      {{"a", "a", "a"}, {"a", "a-2", "a-3"}},
      {{"a", "a", "a-2"}, {"a", "a-2", "a-2-2"}},
      {{"a-2", "a", "a"}, {"a-2", "a", "a-3"}},
  };
  for (const Case& c : cases) {
    std::vector<providers::ToolCall> calls;
    for (const auto& id : c.in) calls.push_back({.id = id, .name = "t", .arguments = "{}"});
    std::vector<std::string> ids;
    for (const auto& call : CanonicalizeToolCalls(calls)) ids.push_back(call.id);
    EXPECT_EQ(ids, c.out) << c.in[0] << "," << c.in[1] << "," << c.in[2];
  }
}

TEST(TruncateToolResultTest, LimitFollowsTheRoomLeft) {
  struct Case {
    const char* name;
    int64_t window;
    int64_t tokens;
    size_t limit;
  };
  // The room is window minus tokens. 200000 - 150000 leaves 50000, and 2 * (50000 - 20000) = 60000
  // is capped at 50000. 100000 - 81000 leaves 19000, which gets the flat 4000. 100000 - 79000
  // leaves 21000, and 2 * 1000 = 2000, so the limit drops just above the small-room boundary.
  const Case cases[] = {
      {"no window known", 0, 0, 30000},
      {"large room capped", 200000, 150000, 50000},
      {"small room", 100000, 81000, 4000},
      {"just above small room", 100000, 79000, 2000},
  };
  // Longer than the highest possible limit of 50000, so every case truncates and its notice shows
  // the limit that was applied.
  const std::string text(60000, 'x');
  for (const Case& c : cases) {
    auto session = session::New("s", nullptr);
    session->EnsureContextState()->prompt_budget.context_window = c.window;
    session->EnsureContextState()->set_token_checkpoint({.index = 0, .prompt_tokens = c.tokens});
    EXPECT_EQ(TruncateToolResult(*session, text), std::string(c.limit, 'x') +
                                                      "\n[Tool output truncated: showing " +
                                                      std::to_string(c.limit) + " of 60000 chars]")
        << c.name;
  }
}

// The room is 19000 again, so the limit is 4000. Each accented letter takes two bytes in UTF-8:
// 4000 of them are 8000 bytes yet must pass unchanged, and a single further character triggers the
// cut.
TEST(TruncateToolResultTest, CountsCharactersNotBytes) {
  auto session = session::New("s", nullptr);
  session->EnsureContextState()->prompt_budget.context_window = 100000;
  session->EnsureContextState()->set_token_checkpoint({.index = 0, .prompt_tokens = 81000});
  std::string four_thousand;
  for (int i = 0; i < 4000; ++i) four_thousand += "é";
  EXPECT_EQ(TruncateToolResult(*session, four_thousand), four_thousand);
  EXPECT_EQ(TruncateToolResult(*session, four_thousand + "ü"),
            four_thousand + "\n[Tool output truncated: showing 4000 of 4001 chars]");
}

TEST(TryToolCallTest, EveryFailureBecomesAResultText) {
  // One handler serves three outcomes, chosen by the arguments: a handler error, an error result
  // the tool itself made, and a success that echoes the session identifier.
  auto tool = [](const Context&, const tools::Request& r) -> Result<tools::ToolResult> {
    if (r.arguments.contains("fail")) return Fail("boom");
    if (r.arguments.contains("refuse")) return tools::NewToolResultError("no");
    return tools::NewToolResultText("<b>" + r.session_id);
  };
  Batch batch({MakeTool("t", tool, {tools::WithString("path", tools::Required())})});
  // 100 bytes of JSON array, longer than the 80 that the error text quotes, so the case using it
  // must end in "...".
  const std::string long_args = "[" + std::string(98, '1') + "]";
  struct Case {
    providers::ToolCall call;
    std::string content;
    bool success;
  };
  // The cases follow a call through its stages: looking up the tool, an error text already on the
  // call, parsing the arguments as an object, checking required parameters, and running the
  // handler. An error becomes a "using tool failed: " text, while an error result keeps its JSON
  // form with is_error set. The last case also fixes that angle brackets are escaped in the
  // encoded result.
  const Case cases[] = {
      {{.id = "1", .name = "nope", .arguments = "{}"}, "tool nope not found", false},
      {{.id = "2", .name = "t", .arguments = "{}", .error = "bad args, try again"},
       "bad args, try again",
       false},
      {{.id = "3", .name = "t", .arguments = ""},
       "using tool failed: tool t arguments must be a JSON object, got: ",
       false},
      {{.id = "4", .name = "t", .arguments = "[1]"},
       "using tool failed: tool t arguments must be a JSON object, got: [1]",
       false},
      {{.id = "5", .name = "t", .arguments = "{bad"},
       "using tool failed: tool t arguments must be a JSON object, got: {bad",
       false},
      {{.id = "6", .name = "t", .arguments = long_args},
       "using tool failed: tool t arguments must be a JSON object, got: " +
           long_args.substr(0, 80) + "...",
       false},
      {{.id = "7", .name = "t", .arguments = "{}"},
       R"({"content":[{"type":"text","text":"tool t: missing required parameter(s): 'path'. )"
       R"(Provide them and retry the tool call."}],"is_error":true})",
       false},
      {{.id = "8", .name = "t", .arguments = R"({"path":"p","fail":1})"},
       "using tool failed: boom",
       false},
      {{.id = "9", .name = "t", .arguments = R"({"path":"p","refuse":1})"},
       R"({"content":[{"type":"text","text":"no"}],"is_error":true})",
       false},
      {{.id = "10", .name = "t", .arguments = R"({"path":"p"})"},
       R"({"content":[{"type":"text","text":"\u003cb\u003es1"}]})",
       true},
  };
  for (const Case& c : cases) {
    auto [assistant, result] = batch.Env().TryToolCall(Context::Background(), c.call);
    // An assertion rather than an expectation, since the checks after it dereference the optional.
    ASSERT_TRUE(result.tool_result.has_value());
    EXPECT_EQ(result.tool_result->content, c.content) << c.call.id;
    EXPECT_EQ(result.tool_result->success, c.success) << c.call.id;
    EXPECT_EQ(result.tool_result->call_id, c.call.id);
    EXPECT_EQ(result.role, types::kRoleTool);
    ASSERT_EQ(assistant.tool_calls.size(), 1u);
    EXPECT_EQ(assistant.tool_calls[0].id, c.call.id);
  }
}

// An exception must not escape the handler's thread, where it would end the process. It has to
// arrive as an ordinary failed result that names the tool and carries the exception's message.
TEST(TryToolCallTest, HandlerExceptionIsAFailedResult) {
  auto throwing = [](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
    throw std::runtime_error("json says no");
  };
  Batch batch({MakeTool("t", throwing)});
  auto [assistant, result] =
      batch.Env().TryToolCall(Context::Background(), {.id = "1", .name = "t", .arguments = "{}"});
  EXPECT_EQ(result.tool_result->content, "using tool failed: tool t handler failed: json says no");
  EXPECT_FALSE(result.tool_result->success);
}

TEST(DoToolCallsTest, ResultsKeepCallOrderWhenTheSecondEndsFirst) {
  // Filled in only after the batch exists, because the subscription needs its session. The slow
  // handler captures it by reference, so it must be set before DoToolCalls starts that handler.
  std::shared_ptr<Channel<types::Event>> events;
  // Written by the slow handler during the batch and by the test body only after DoToolCalls has
  // returned, so it needs no lock.
  std::vector<std::string> finished;
  // The slow call ends only once the fast one has been seen to finish (or a
  // minute on, which the order below then shows).
  auto slow = [&](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto r = events->RecvUntil(Context::Background(), until);
      if (!r.ok()) break;
      if (r.value->type != types::kEventToolFinish) continue;
      finished.push_back(r.value->data["id"]);
      if (finished.back() == "b") break;
    }
    return tools::NewToolResultText("slow");
  };
  Batch batch({MakeTool("slow", slow), MakeTool("fast", Answer("fast"))});
  events = batch.session->SubscribeEvents().events;
  batch.Env().DoToolCalls(Context::Background(), {{.id = "a", .name = "slow", .arguments = "{}"},
                                                  {.id = "b", .name = "fast", .arguments = "{}"}});
  EXPECT_THAT(batch.ToolResults(), ElementsAre(R"(a={"content":[{"type":"text","text":"slow"}]})",
                                               R"(b={"content":[{"type":"text","text":"fast"}]})"));
  // The slow handler stopped reading at the finish of "b", so the finish of "a" is still queued.
  // Finish events follow the order in which calls end, while the session results checked above
  // follow call order.
  while (auto e = events->TryRecv()) {
    if (e->type == types::kEventToolFinish) finished.push_back(e->data["id"]);
  }
  EXPECT_THAT(finished, ElementsAre("b", "a"));
}

TEST(DoToolCallsTest, CallsRunConcurrently) {
  // Each call waits for the other to have started: calls run one after the
  // other would each give up a minute on, having met no one.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  auto meeting = [&](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The predicate is checked before waiting, so the second arrival passes at once and its
    // notification wakes the first. Both then count as met. Run one after the other, the first
    // call would time out uncounted and the total would stay below 2.
    if (cv.wait_for(lock, std::chrono::minutes(1), [&] { return arrived >= 2; })) ++met;
    return tools::NewToolResultText("done");
  };
  Batch batch({MakeTool("meeting", meeting)});
  batch.Env().DoToolCalls(Context::Background(),
                          {{.id = "a", .name = "meeting", .arguments = "{}"},
                           {.id = "b", .name = "meeting", .arguments = "{}"}});
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(batch.ToolResults().size(), 2u);
}

TEST(DoToolCallsTest, CancelledHandlerIsCutOffAndRunsOnSafely) {
  // This latch and the flag below are declared before the stray group, so they are destroyed after
  // it and the cut-off handler can still use them.
  std::latch release(1);
  std::atomic<bool> handler_done{false};
  auto stubborn = [&](const Context&, const tools::Request& r) -> Result<tools::ToolResult> {
    release.wait();  // ignores its context on purpose
    handler_done = true;
    return tools::NewToolResultText(r.session_id);
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  util::ThreadGroup stray;  // outlives everything else the batch used
  std::vector<std::string> results;
  {
    Batch batch({MakeTool("stubborn", stubborn)});
    // The outer group is needed here: the batch's own would be destroyed at the end of this scope,
    // while the handler is still blocked on the latch.
    ToolBatch env = batch.Env(stray);
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    env.DoToolCalls(ctx, {{.id = "a", .name = "stubborn", .arguments = "{}"}});
    results = batch.ToolResults();
    // The latch is released only after this scope, so reaching this line shows that DoToolCalls
    // returned without waiting for the handler.
    EXPECT_FALSE(handler_done);
  }
  // The batch, its session and its tools are gone; the handler still holds
  // what it uses and finishes without harm.
  release.count_down();
  EXPECT_THAT(results, ElementsAre("a=tool execution interrupted before completion: context "
                                   "canceled; retry if needed"));
}

TEST(DoToolCallsTest, AReplyRunsABoundedNumberOfCallsAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto counted = [&](const Context& ctx, const tools::Request&) -> Result<tools::ToolResult> {
    const int now = ++running;
    // Raises the recorded maximum without a lock. A failed exchange reloads seen with the current
    // value, and the loop ends once this thread's count is stored or another thread has recorded
    // one at least as high.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    ctx.Sleep(20ms);
    // Lowered before returning, while the call still holds its slot, so a finished handler is not
    // counted together with the call that takes its place.
    --running;
    return tools::NewToolResultText("ok");
  };
  Batch batch({MakeTool("t", counted)});
  std::vector<providers::ToolCall> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back({.id = std::to_string(i), .name = "t", .arguments = "{}"});
  }
  batch.Env().DoToolCalls(Context::Background(), calls);
  // Side by side, but never more than the bound.
  EXPECT_LE(most.load(), static_cast<int>(kMaxConcurrentToolCalls));
  EXPECT_GT(most.load(), 1);
  const auto results = batch.ToolResults();
  ASSERT_EQ(results.size(), 100u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], std::to_string(i) + R"(={"content":[{"type":"text","text":"ok"}]})");
  }
}

// The 1000 calls are more than kMaxToolCallsPerReply, yet the last one reports the interruption
// rather than a refusal: DoToolCalls does not apply the per-reply bounds itself.
TEST(DoToolCallsTest, CallsStillQueuedWhenCancelledAreNeverStarted) {
  std::atomic<int> started{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto blocking = [&](const Context& c, const tools::Request&) -> Result<tools::ToolResult> {
    ++started;
    c.WaitDone();
    return tools::NewToolResultText("late");
  };
  Batch batch({MakeTool("t", blocking)});
  std::vector<providers::ToolCall> calls;
  for (int i = 0; i < 1000; ++i) {
    calls.push_back({.id = std::to_string(i), .name = "t", .arguments = "{}"});
  }
  std::jthread canceller([&] {
    // Cancelling only once every slot is taken makes the expected count exact: 16 handlers have
    // started, and no queued call may start when their slots come free.
    while (started.load() < static_cast<int>(kMaxConcurrentToolCalls)) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  // The handlers end only with the context: the batch returning is the cancel's doing.
  batch.Env().DoToolCalls(ctx, calls);
  EXPECT_EQ(started.load(), static_cast<int>(kMaxConcurrentToolCalls));
  const auto results = batch.ToolResults();
  ASSERT_EQ(results.size(), 1000u);
  // Only the last result is compared. A call that had started may report either its own text or
  // the interruption, but call 999 was still queued for certain.
  EXPECT_EQ(results.back(),
            "999=tool execution interrupted before completion: context canceled; retry if needed");
}

// Calls that will not run are answered while every slot is taken by a
// running call, so a cancelled reply far over its bounds has only its
// running and queued calls left to end.
TEST(ToolBatchTest, RefusedCallsDoNotWaitForASlot) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto blocking = [](const Context& c, const tools::Request&) -> Result<tools::ToolResult> {
    c.WaitDone();
    return tools::NewToolResultText("late");
  };
  Batch batch({MakeTool("t", blocking)});
  std::vector<providers::ToolCall> calls;
  // 20 runnable calls: 16 fill the slots and 4 queue. The two that cannot run come after them, so
  // they would finish only after the cancel if they had to wait their turn.
  for (size_t i = 0; i < kMaxConcurrentToolCalls + 4; ++i) {
    calls.push_back({.id = "run" + std::to_string(i), .name = "t", .arguments = "{}"});
  }
  calls.push_back({.id = "refused", .name = "t", .arguments = "{}", .error = "not run"});
  calls.push_back({.id = "missing", .name = "nope", .arguments = "{}"});
  // Events are watched instead of the history, because the results of the last two calls reach the
  // session only after all earlier calls have ended.
  session::Subscription sub = batch.session->SubscribeEvents();
  std::atomic<int> answered_first{0};
  std::jthread canceller([&, cancel = cancel] {
    // If the two answers do not arrive, the loop gives up and still cancels. The blocking handlers
    // then end and the test fails on its count instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (answered_first.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      auto e = sub.events->TryRecv();
      if (!e.ok()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const std::string id = e->data["id"];
      if (e->type == types::kEventToolFinish && (id == "refused" || id == "missing")) {
        ++answered_first;
      }
    }
    cancel();
  });
  batch.Env().DoToolCalls(ctx, calls);
  // Joined before the subscription is cancelled, since the thread reads from it, and before the
  // final count is checked.
  canceller.join();
  sub.cancel();
  EXPECT_EQ(answered_first.load(), 2) << "a refused call waited for a running one";
  const auto results = batch.ToolResults();
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_EQ(results[results.size() - 2], "refused=not run");
  EXPECT_EQ(results.back(), "missing=tool nope not found");
}

TEST(LimitReplyToolCallsTest, CallsAndArgumentBytesPastTheBoundsAreNotRun) {
  // Leaves 100 bytes of the total free. In the third case a call of 200 is refused and not
  // counted, so the following 50 still fit.
  const std::string big(kMaxToolArgumentBytesPerReply - 100, 'x');
  struct Case {
    const char* name;
    std::vector<size_t> sizes;         // arguments of each call, in bytes
    std::vector<std::string> refused;  // the start of each call's error text ("" = runs)
  };
  const std::string count = "tool call not run: one reply may make at most 256 tool calls";
  const std::string bytes =
      "tool call not run: the arguments of one reply's tool calls may total at most 4194304 bytes";
  const Case cases[] = {
      {"within bounds", {10, 20}, {"", ""}},
      {"one call over the byte bound", {kMaxToolArgumentBytesPerReply + 1}, {bytes}},
      {"a later small call still fits", {big.size(), 200, 50}, {"", bytes, ""}},
      {"exactly the byte bound", {kMaxToolArgumentBytesPerReply}, {""}},
  };
  for (const Case& c : cases) {
    std::vector<providers::ToolCall> calls;
    for (size_t size : c.sizes) {
      calls.push_back({.id = "c", .name = "t", .arguments = std::string(size, 'a')});
    }
    auto out = LimitReplyToolCalls(calls);
    ASSERT_EQ(out.size(), c.sizes.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      // An empty expected text matches any error, so for calls that should run the check is the
      // argument size below: a refused call would have its arguments replaced by "{}".
      EXPECT_TRUE(out[i].error.starts_with(c.refused[i])) << c.name << " " << i << out[i].error;
      if (c.refused[i].empty()) {
        EXPECT_EQ(out[i].arguments.size(), c.sizes[i]) << c.name;
      } else {
        EXPECT_EQ(out[i].arguments, "{}") << c.name;  // the refused bytes are not kept
      }
    }
  }

  // 258 calls, two past the bound. Index 255 is the last that may run and index 256 the first
  // refused. The call at index 1 keeps its own error text but still takes up a place in the count.
  std::vector<providers::ToolCall> many(kMaxToolCallsPerReply + 2,
                                        {.id = "c", .name = "t", .arguments = "{}"});
  many[1].error = "provider said no";
  auto out = LimitReplyToolCalls(many);
  EXPECT_EQ(out[1].error, "provider said no");
  EXPECT_TRUE(out[kMaxToolCallsPerReply - 1].error.empty());
  EXPECT_EQ(out[kMaxToolCallsPerReply].error,
            count + ", and this reply made 258; make the remaining calls in your next reply");
  EXPECT_EQ(out[kMaxToolCallsPerReply].name, "t");

  EXPECT_EQ(LoggedToolArguments("{}"), "{}");
  // 1 << 20 is 1048576 one-byte characters, so the cut falls exactly at 1024 bytes and the note
  // gives the original length.
  const std::string logged = LoggedToolArguments(std::string(1 << 20, 'y'));
  EXPECT_EQ(logged, std::string(kMaxLoggedArgumentBytes, 'y') + "...[truncated, 1048576 bytes]");
}

TEST(WaitForToolCallOutcomeTest, AnOutcomeAlreadyThereWinsOverTheEndedContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Room for one outcome, so TrySend can store it with no receiver waiting.
  Channel<ToolCallOutcome> outcomes(1);
  // With the context ended and nothing queued, the wait returns at once with false. The same call
  // after the send must return the queued outcome, so a handler that finished just as its context
  // ended does not lose its result.
  EXPECT_FALSE(WaitForToolCallOutcome(ctx, outcomes).second);
  outcomes.TrySend({.msg = "made it", .success = true});
  auto [outcome, taken] = WaitForToolCallOutcome(ctx, outcomes);
  EXPECT_TRUE(taken);
  EXPECT_EQ(outcome.msg, "made it");
}

}  // namespace
}  // namespace korvanth::core::agents
