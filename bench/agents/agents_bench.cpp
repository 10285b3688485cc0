// The agent loop's own cost: per turn, with a model client that answers at
// once, and per tool call, with a tool that returns at once. Logging goes to
// a logger that drops every record, so the numbers are the loop's alone.
//
// A turn is measured on sessions of 20 and of 2,000 earlier turns, each
// iteration a new user message answered by one model call, beside the one
// thread hand-off a turn cannot avoid (the caller hands the message to the
// loop's thread and waits for the answer: a round trip between two threads),
// measured in the same run. The summary after the table gives the ratios.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/agent.h"
#include "core/agents/tool_calls.h"
#include "core/contextmgr/contextmgr.h"
#include "core/providers/client.h"
#include "core/providers/response.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "tests/support/fake_client.h"
#include "util/channel.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"

namespace {

using namespace korvanth;
using namespace korvanth::core;

// Asks for one more turn after every answer, so one Chat runs as many turns
// as the turn limit allows.
class AlwaysContinue final : public session::AfterModelHook {
 public:
  Status AfterModel(const Context&, session::Session&, providers::Request&,
                    providers::Apply* apply) override {
    if (apply != nullptr) apply->continue_turn = true;
    return {};
  }
};

std::shared_ptr<const tools::Tool> InstantTool() {
  return std::make_shared<tools::Tool>(
      tools::NewTool("noop", tools::kReadOnly,
                     tools::WithToolHandler(
                         [](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
                           return tools::NewToolResultText("ok");
                         })));
}

// The history of `turns` earlier exchanges: a question and an answer of a
// few sentences each, as a conversation holds.
std::vector<types::Message> EarlierTurns(int64_t turns) {
  std::vector<types::Message> history;
  history.reserve(static_cast<std::size_t>(turns) * 2);
  for (int64_t i = 0; i < turns; ++i) {
    history.push_back(types::Message{
        .role = types::kRoleUser,
        .content = fmt::format("Question {}: which of the samples in run {} failed the quality "
                               "check, and why?",
                               i, i % 17)});
    history.push_back(types::Message{
        .role = types::kRoleAssistant,
        .content = fmt::format("Samples {} and {} of run {} failed: their read counts are below "
                               "the threshold and the adapter content is high. Trimming and a "
                               "rerun of the alignment should bring them back.",
                               i % 7, i % 11, i % 17),
        .tokens = 40});
  }
  return history;
}

// Sessions of a set number of earlier turns, each handed out for a tenth of
// that many turns (at least 20), so that a session stays near its length.
// Setting a session back copies its whole history, with timing paused: at
// 2,000 turns that takes milliseconds, the loop thread falls asleep
// meanwhile, and the turns that follow work on memory the caches no longer
// hold (here, the first turn after a copy took three times as long as the
// others). A live session of that length pays none of it; spread over a
// tenth of the session, it stays out of the figure.
class FreshSessions {
 public:
  FreshSessions(int64_t turns, std::shared_ptr<session::Hook> hook)
      : earlier_(EarlierTurns(turns)),
        hook_(std::move(hook)),
        turns_per_session_(std::max<int64_t>(20, turns / 10)) {}

  // The session for the turn about to be timed.
  const std::shared_ptr<session::Session>& ForTurn(benchmark::State& state) {
    if (turns_ % turns_per_session_ == 0) {
      state.PauseTiming();
      current_.reset();
      current_ = Make();
      state.ResumeTiming();
    }
    ++turns_;
    return current_;
  }

 private:
  std::shared_ptr<session::Session> Make() const {
    // With room for the turns to come, as a session that grew to this
    // length has: the bench measures turns, not the reallocation a fresh
    // copy of the history would make its first append pay.
    std::vector<types::Message> history;
    history.reserve(earlier_.size() + 2 * static_cast<std::size_t>(turns_per_session_));
    history.insert(history.end(), earlier_.begin(), earlier_.end());
    // Built by hand: an initializer list would copy the option, and the
    // history in it, without the room.
    std::vector<session::Option> options;
    options.push_back(session::WithHistory(std::move(history)));
    auto made = session::New("bench", nullptr, std::move(options));
    if (hook_) made->RegisterHook(hook_);
    return made;
  }

  const std::vector<types::Message> earlier_;
  const std::shared_ptr<session::Hook> hook_;
  const int64_t turns_per_session_;
  std::shared_ptr<session::Session> current_;
  int64_t turns_ = 0;
};

// One turn: a new user message on a session of `turns` earlier turns,
// answered by one model call; with `managed`, the session has the context
// manager a chat gives it (with a window and thresholds no turn here
// reaches).
void RunTurns(benchmark::State& state, int64_t turns, bool managed) {
  util::logging::SetRoot(util::logging::Dropping());
  auto model = std::make_shared<korvanth::testing::ForgetfulClient>();
  auto agent = agents::New(model);
  std::shared_ptr<session::Hook> manager;
  if (managed) {
    manager = contextmgr::New(
        model, {.context_window = int64_t{1} << 40, .session_memory_threshold = int64_t{1} << 40});
  }
  FreshSessions sessions(turns, manager);
  int64_t i = 0;
  for (auto _ : state) {
    agents::Request request;
    request.session = sessions.ForTurn(state);
    request.user_message = fmt::format("And what about sample {}?", i++);
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations());
  util::logging::SetRoot(nullptr);
}

// Where the wall time of one turn on a session of state.range(0) turns goes, in microseconds
// per turn: "chat" until Chat returns (the hand-off to the loop's thread),
// "first" until the answer's text arrives, "end" until the answer is
// complete, "drop" for letting go of the response.
void BM_TurnPhases(benchmark::State& state) {
  util::logging::SetRoot(util::logging::Dropping());
  using Micros = std::chrono::duration<double, std::micro>;
  auto agent = agents::New(std::make_shared<korvanth::testing::ForgetfulClient>());
  FreshSessions sessions(state.range(0), nullptr);
  Micros chat{}, first{}, end{}, drop{};
  int64_t i = 0;
  for (auto _ : state) {
    agents::Request request;
    request.session = sessions.ForTurn(state);
    request.user_message = fmt::format("And what about sample {}?", i++);
    auto t0 = std::chrono::steady_clock::now();
    {
      agents::Response response = agent->Chat(Context::Background(), std::move(request));
      const auto t1 = std::chrono::steady_clock::now();
      agents::StreamItem text = response.Recv(Context::Background());
      const auto t2 = std::chrono::steady_clock::now();
      agents::StreamItem last = response.Recv(Context::Background());
      const auto t3 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(text);
      benchmark::DoNotOptimize(last);
      chat += t1 - t0;
      first += t2 - t1;
      end += t3 - t2;
      t0 = t3;
    }
    drop += std::chrono::steady_clock::now() - t0;
  }
  const auto per_turn = [&](Micros total) {
    return benchmark::Counter(total.count() / static_cast<double>(state.iterations()));
  };
  state.counters["chat"] = per_turn(chat);
  state.counters["first"] = per_turn(first);
  state.counters["end"] = per_turn(end);
  state.counters["drop"] = per_turn(drop);
  util::logging::SetRoot(nullptr);
}
BENCHMARK(BM_TurnPhases)->Arg(20)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Turn(benchmark::State& state) { RunTurns(state, state.range(0), false); }
BENCHMARK(BM_Turn)->Arg(20)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ManagedTurn(benchmark::State& state) { RunTurns(state, state.range(0), true); }
BENCHMARK(BM_ManagedTurn)->Arg(20)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Turns of one Chat that asks for state.range(0) turns, on a fresh session;
// reports time per turn (the history grows by one answer per turn).
void BM_LoopTurns(benchmark::State& state) {
  util::logging::SetRoot(util::logging::Dropping());
  const int64_t turns = state.range(0);
  auto agent = agents::New(std::make_shared<korvanth::testing::ForgetfulClient>(),
                           agents::WithMaxLoopTimes(turns - 1));
  for (auto _ : state) {
    state.PauseTiming();
    auto session = session::New("bench", nullptr);
    session->RegisterHook(std::make_shared<AlwaysContinue>());
    agents::Request request;
    request.session = session;
    request.user_message = "go";
    state.ResumeTiming();
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * turns);
  util::logging::SetRoot(nullptr);
}
BENCHMARK(BM_LoopTurns)->Arg(20)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: one value sent to another thread and one sent back, through
// the channels the agent's answer travels on.
void BM_Handoff(benchmark::State& state) {
  Channel<int> ping(1);
  Channel<int> pong(1);
  std::jthread partner([&] {
    for (;;) {
      auto value = ping.Recv();
      if (!value.ok()) return;
      pong.Send(*value);
    }
  });
  int n = 0;
  for (auto _ : state) {
    ping.Send(n++);
    auto back = pong.Recv();
    benchmark::DoNotOptimize(back);
  }
  ping.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One batch of state.range(0) calls of a tool that returns at once; reports
// time per call.
void BM_ToolCalls(benchmark::State& state) {
  util::logging::SetRoot(util::logging::Dropping());
  const int64_t count = state.range(0);
  util::ThreadGroup stray;
  agents::ToolBatch batch{
      .tools = {InstantTool()}, .log = util::logging::New("react"), .stray = stray};
  std::vector<providers::ToolCall> calls;
  for (int64_t i = 0; i < count; ++i) {
    calls.push_back({.id = fmt::format("c{}", i), .name = "noop", .arguments = "{}"});
  }
  for (auto _ : state) {
    state.PauseTiming();
    batch.session = session::New("bench", nullptr);
    state.ResumeTiming();
    batch.DoToolCalls(Context::Background(), calls);
  }
  state.SetItemsProcessed(state.iterations() * count);
  util::logging::SetRoot(nullptr);
}
BENCHMARK(BM_ToolCalls)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console table, and the wall time per item of every run kept for the
// summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      auto items = run.counters.find("items_per_second");
      if (items == run.counters.end() || items->second.value <= 0) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.contains(name)) continue;
      if (median) medians_.insert(name);
      per_item_us_[name] = 1e6 / items->second.value;
    }
  }

  void PrintSummary() const {
    auto find = [&](const std::string& name) {
      auto it = per_item_us_.find(name);
      return it == per_item_us_.end() ? 0.0 : it->second;
    };
    const double handoff = find("BM_Handoff/real_time");
    std::printf("\nthread hand-off (round trip): %.2f us\n", handoff);
    for (const char* name : {"BM_Turn/20/real_time", "BM_Turn/2000/real_time",
                             "BM_ManagedTurn/20/real_time", "BM_ManagedTurn/2000/real_time",
                             "BM_LoopTurns/20/real_time", "BM_LoopTurns/2000/real_time"}) {
      const double turn = find(name);
      if (turn == 0 || handoff == 0) continue;
      std::printf("%-28s %8.2f us per turn = %5.1f x the hand-off\n", name, turn, turn / handoff);
    }
  }

 private:
  std::map<std::string, double> per_item_us_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
