// Cost of the store's history operations: appending one message must not
// depend on how long the history already is, and loading a long history is
// measured in bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sessions/file/file_store.h"
#include "sessions/test_util.h"

namespace korvanth::sessions::file {
namespace {

using core::types::Message;

Message Sample(int i) {
  return Message{.role = i % 2 ? "assistant" : "user",
                 .content = "message " + std::to_string(i) + " with some ordinary text in it",
                 .time = Time::FromUnix(1788381425 + i)};
}

// A store whose session "s" holds `n` messages, written in one replacement.
std::shared_ptr<FileSessionStore> Prepared(const testing::TempDir& dir, int n) {
  auto store = NewFileSessionStore(dir.Sub("store"));
  (void)store->Create("s", nullptr, {});
  std::vector<Message> history;
  history.reserve(n);
  for (int i = 0; i < n; ++i) history.push_back(Sample(i));
  (void)store->ReplaceMessages("s", history);
  return store;
}

void BM_AppendOne(benchmark::State& state) {
  testing::TempDir dir;
  auto store = Prepared(dir, static_cast<int>(state.range(0)));
  const std::vector<Message> one = {Sample(1)};
  for (auto _ : state) {
    if (!store->AppendMessages("s", one)) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendOne)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_LoadHistory(benchmark::State& state) {
  testing::TempDir dir;
  auto store = Prepared(dir, static_cast<int>(state.range(0)));
  const std::string bytes = testing::ReadFile(dir.Sub("store/s/history.jsonl"));
  for (auto _ : state) {
    auto messages = store->LoadMessages("s");
    if (!messages || messages->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadHistory)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanth::sessions::file

BENCHMARK_MAIN();
