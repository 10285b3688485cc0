// The file store's history costs, each next to a reference timed in the same
// run: a long history loaded against nlohmann and simdjson parses of its
// lines alone (and, with the file out of the page cache, against reading it
// whole and parsing its lines with nlohmann), and one agent turn with the
// store as the session's writer against the same turn in memory. The
// counters give the rates and ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/agents/agent.h"
#include "core/session/session.h"
#include "sessions/file/file_store.h"
#include "tests/support/fake_client.h"
#include "util/fileio.h"
#include "util/logging/logger.h"

namespace korvanth::sessions::file {
namespace {

using Clock = std::chrono::steady_clock;
using core::types::Message;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A directory of its own under the system's temporary directory, removed at
// the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_sessions_bench.XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

Message Sample(int i) {
  Message m{.role = i % 2 ? "assistant" : "user",
            .content = "message " + std::to_string(i) + " with some ordinary text in it",
            .time = Time::FromUnix(1788381425 + i)};
  if (i % 10 == 3) {
    m.tool_calls = {{.id = "call_" + std::to_string(i),
                     .name = "bash",
                     .arguments = R"({"command":"ls -la /data"})"}};
  }
  if (i % 10 == 4) {
    m.role = "tool";
    m.tool_result = {{.call_id = "call_" + std::to_string(i - 1),
                      .content = "total 8\ndrwx------ 2 root root 4096 a\n",
                      .success = true}};
  }
  if (i % 2) m.tokens = 17;
  return m;
}

// A store whose session "s" holds `n` messages, written in one replacement.
std::shared_ptr<FileSessionStore> Prepared(const TempDir& dir, int n) {
  auto store = NewFileSessionStore(dir.Sub("store"), util::logging::Dropping());
  (void)store->Create("s", nullptr, {});
  std::vector<Message> history;
  history.reserve(n);
  for (int i = 0; i < n; ++i) history.push_back(Sample(i));
  (void)store->ReplaceMessages("s", history);
  return store;
}

void BM_AppendOne(benchmark::State& state) {
  TempDir dir;
  auto store = Prepared(dir, static_cast<int>(state.range(0)));
  const std::vector<Message> one = {Sample(1)};
  for (auto _ : state) {
    if (!store->AppendMessages("s", one)) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendOne)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

// LoadMessages of a history of state.range(0) messages; in the same
// iteration the lines of the same file parsed by nlohmann and by simdjson
// alone (no records built). Later loads reuse the memory the allocator kept
// from earlier ones; BM_LoadHistoryFresh below does not.
void BM_LoadHistory(benchmark::State& state) {
  TempDir dir;
  auto store = Prepared(dir, static_cast<int>(state.range(0)));
  const std::string bytes = *ReadFile(dir.Sub("store/s/history.jsonl"));
  std::vector<std::string_view> lines;
  for (std::string_view rest = bytes; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  simdjson::dom::parser simd;
  double load = 0, nlohmann_parse = 0, simd_parse = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::string_view line : lines) {
      benchmark::DoNotOptimize(nlohmann::json::parse(line));
    }
    const auto t1 = Clock::now();
    for (std::string_view line : lines) {
      simdjson::padded_string padded(line);
      simdjson::dom::element root;
      if (simd.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson");
      benchmark::DoNotOptimize(root);
    }
    const auto t2 = Clock::now();
    auto messages = store->LoadMessages("s");
    const auto t3 = Clock::now();
    if (!messages || messages->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(messages);
    nlohmann_parse += Seconds(t1 - t0);
    simd_parse += Seconds(t2 - t1);
    load += Seconds(t3 - t2);
    state.SetIterationTime(Seconds(t3 - t2));
  }
  const double total = double(bytes.size()) * double(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["load_MBps"] = total / load / 1e6;
  state.counters["nlohmann_parse_MBps"] = total / nlohmann_parse / 1e6;
  state.counters["simdjson_parse_MBps"] = total / simd_parse / 1e6;
  state.counters["load_over_nlohmann"] = load / nlohmann_parse;
}
BENCHMARK(BM_LoadHistory)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Drops the file's pages from the page cache (they are clean: the store
// synced the file), so that the next read goes to the disk.
bool Uncache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// LoadMessages of a history that is not in the page cache, as a chat
// resumed after a while finds it, beside the same file read whole and its
// lines parsed by nlohmann, the file uncached before each.
void BM_LoadHistoryCold(benchmark::State& state) {
  TempDir dir;
  auto store = Prepared(dir, static_cast<int>(state.range(0)));
  const std::string path = dir.Sub("store/s/history.jsonl");
  double load = 0, reference = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!Uncache(path)) state.SkipWithError("posix_fadvise");
    const auto t0 = Clock::now();
    {
      Result<std::string> text = ReadFile(path);
      if (!text) state.SkipWithError("read");
      bytes = text ? text->size() : 0;
      for (std::string_view rest = text ? std::string_view(*text) : std::string_view();
           !rest.empty();) {
        const size_t nl = rest.find('\n');
        benchmark::DoNotOptimize(nlohmann::json::parse(rest.substr(0, nl)));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
    }
    const auto t1 = Clock::now();
    if (!Uncache(path)) state.SkipWithError("posix_fadvise");
    const auto t2 = Clock::now();
    auto messages = store->LoadMessages("s");
    const auto t3 = Clock::now();
    if (!messages || messages->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(messages);
    reference += Seconds(t1 - t0);
    load += Seconds(t3 - t2);
    state.SetIterationTime(Seconds(t3 - t2));
  }
  const double total = double(bytes) * double(state.iterations());
  state.counters["load_MBps"] = total / load / 1e6;
  state.counters["read_and_nlohmann_MBps"] = total / reference / 1e6;
  state.counters["load_over_read_and_nlohmann"] = load / reference;
}
BENCHMARK(BM_LoadHistoryCold)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The disk's floor, timed in the same iteration as the turns below: one
// history-sized line appended to a file of its own and synced.
class SyncFloor {
 public:
  explicit SyncFloor(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~SyncFloor() { ::close(fd_); }
  bool Once() const {
    static constexpr std::string_view kLine =
        R"({"role":"assistant","content":"ok","time":"2026-09-02T20:37:05Z","tokens":11})"
        "\n";
    return ::write(fd_, kLine.data(), kLine.size()) == static_cast<ssize_t>(kLine.size()) &&
           ::fdatasync(fd_) == 0;
  }

 private:
  int fd_;
};

// One agent turn (the user's message in, one answer out) on a session the
// file store wrote and keeps, and in the same iteration the same turn on a
// session held in memory only and one bare fdatasync of an appended line.
void BM_TurnFileStoreVsMemory(benchmark::State& state) {
  util::logging::SetRoot(util::logging::Dropping());
  TempDir dir;
  auto store = NewFileSessionStore(dir.Sub("store"), util::logging::Dropping());
  auto client = std::make_shared<korvanth::testing::FakeClient>();
  client->SetResponder([](const core::providers::Request&) {
    return korvanth::testing::FakeTurn().Text("ok").Usage(10, 1);
  });
  auto agent = core::agents::New(client, core::agents::WithMaxLoopTimes(0));
  auto stored = store->Create("turns", nullptr, {});
  if (!stored) {
    state.SkipWithError("create");
    return;
  }
  auto memory = core::session::New("memory", nullptr);
  auto turn = [&](const std::shared_ptr<core::session::Session>& session) {
    core::agents::Request request;
    request.session = session;
    request.user_message = "go";
    core::agents::Response response = agent->Chat(Context::Background(), std::move(request));
    benchmark::DoNotOptimize(core::agents::ReadAllContent(Context::Background(), response));
  };
  SyncFloor floor(dir.Sub("floor.jsonl"));
  double file = 0, mem = 0, sync = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    turn(memory);
    const auto t1 = Clock::now();
    turn(*stored);
    const auto t2 = Clock::now();
    if (!floor.Once()) state.SkipWithError("fdatasync");
    const auto t3 = Clock::now();
    mem += Seconds(t1 - t0);
    file += Seconds(t2 - t1);
    sync += Seconds(t3 - t2);
    state.SetIterationTime(Seconds(t2 - t1));
  }
  const double n = double(state.iterations());
  state.counters["file_turn_us"] = file / n * 1e6;
  state.counters["memory_turn_us"] = mem / n * 1e6;
  state.counters["fdatasync_us"] = sync / n * 1e6;
  state.counters["file_over_memory"] = file / mem;
  // What the file store adds to a turn, in fdatasyncs of this disk.
  state.counters["added_over_fdatasync"] = (file - mem) / sync;
  util::logging::SetRoot(nullptr);
}
// A fixed count: both sessions grow by a turn each iteration, and the turn
// costs grow with them, so runs compare only at the same length.
BENCHMARK(BM_TurnFileStoreVsMemory)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same with the allocator held to the thresholds a new process starts
// with and every load's memory handed back to the kernel after it, so each
// load pays for fresh pages as the first load of a resumed chat does.
// Registered last: the thresholds stay fixed for the rest of the process.
void BM_LoadHistoryFresh(benchmark::State& state) {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  BM_LoadHistory(state);
}
BENCHMARK(BM_LoadHistoryFresh)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanth::sessions::file

BENCHMARK_MAIN();
