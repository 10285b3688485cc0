// The agent loop's own cost: per turn, with a model client that answers at
// once, and per tool call, with a tool that returns at once. Logging goes to
// a logger that drops every record, so the numbers are the loop's alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/agents/agent.h"
#include "core/agents/tool_calls.h"
#include "core/logger/logger.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "tests/support/fake_client.h"
#include "util/thread_group.h"

namespace {

using namespace korvanth;
using namespace korvanth::core;
using korvanth::testing::FakeClient;
using korvanth::testing::FakeTurn;

class QuietLogger final : public logger::Logger {
 public:
  void Log(logger::Level, std::span<const logger::LogValue>, const std::source_location&) override {
  }
  void Logf(logger::Level, std::string_view, const std::source_location&) override {}
  void Logw(logger::Level, std::string_view, std::span<const logger::LogValue>,
            const std::source_location&) override {}
  std::shared_ptr<Logger> Named(std::string_view) override {
    return std::make_shared<QuietLogger>();
  }
  std::shared_ptr<Logger> WithPairs(std::span<const logger::LogValue>) override {
    return std::make_shared<QuietLogger>();
  }
};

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
  return std::make_shared<tools::Tool>(tools::NewTool(
      "noop",
      tools::WithToolHandler([](const Context&, const tools::Request&) -> Result<tools::ToolResult> {
        return tools::NewToolResultText("ok");
      })));
}

// Turns of state.range(0) per Chat on a fresh session; reports time per turn.
void BM_Turn(benchmark::State& state) {
  logger::SetRoot(std::make_shared<QuietLogger>());
  const int64_t turns = state.range(0);
  auto client = std::make_shared<FakeClient>();
  client->SetResponder(
      [](const providers::Request&) { return FakeTurn().Text("ok").Usage(10, 1); });
  auto agent = agents::New(client, agents::WithMaxLoopTimes(turns - 1));
  for (auto _ : state) {
    state.PauseTiming();
    auto session = session::New("bench", nullptr);
    if (turns > 1) session->RegisterHook(std::make_shared<AlwaysContinue>());
    agents::Request request;
    request.session = session;
    request.user_message = "go";
    state.ResumeTiming();
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * turns);
  logger::SetRoot(nullptr);
}
BENCHMARK(BM_Turn)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One batch of state.range(0) calls of a tool that returns at once; reports
// time per call.
void BM_ToolCalls(benchmark::State& state) {
  logger::SetRoot(std::make_shared<QuietLogger>());
  const int64_t count = state.range(0);
  util::ThreadGroup stray;
  agents::ToolBatch batch{.tools = {InstantTool()}, .log = logger::New("react"), .stray = stray};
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
  logger::SetRoot(nullptr);
}
BENCHMARK(BM_ToolCalls)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
