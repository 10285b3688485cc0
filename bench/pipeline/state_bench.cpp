// Saving and loading state.json for a run that knows 1,000 batch jobs, each
// beside a reference timed in the same iteration on the same bytes: a plain
// write and fsync of them to a file of its own, and nlohmann's parse of them
// (read from the file) building nothing else. The save also stands beside
// the atomic replace alone (temporary file, fsync, rename, directory sync) of
// the same bytes, the floor of any save that keeps the old file until the
// new one is safe. The records change before
// every iteration, so no iteration writes or reads the bytes of another. The
// counters give both times in milliseconds and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/atomicfile/atomicfile.h"
#include "pipeline/hpc_records.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "util/fileio.h"
#include "util/json.h"

namespace korvanth::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_pipeline_bench.XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A run with `jobs` batch-job records as a busy array stage leaves them.
std::unique_ptr<Run> BusyRun(const std::string& work_dir, int jobs) {
  auto run = std::make_unique<Run>();
  run->id = "0b7c6a4e-3f1d-4c1e-9d7e-2f9a6b1c8e00";
  run->pipeline_name = "rnaseq";
  run->work_dir = work_dir;
  run->started_at = Time::FromUnix(1765843200, 123456789);
  for (int i = 0; i < jobs; ++i) {
    HPCJobState job;
    job.job_id = std::to_string(4100000 + i);
    job.run_id = run->id;
    job.stage_name = "align";
    job.scheduler_type = "slurm";
    job.job_name = "align-" + std::to_string(i);
    job.queue_name = "compute";
    job.native_status = "RUNNING";
    job.normalized_status = "running";
    job.submitted_at = "2026-12-16T03:00:00.123456789Z";
    job.stdout_path = work_dir + "/logs/align-" + std::to_string(i) + ".out";
    job.stderr_path = work_dir + "/logs/align-" + std::to_string(i) + ".err";
    job.node_count = 1;
    job.walltime_minutes = 240;
    job.submitted_command = "sbatch --parsable --job-name=align-" + std::to_string(i) + " run.sh";
    job.submit_binary = "sbatch";
    job.submit_args = {"--parsable", "--job-name=align-" + std::to_string(i), "run.sh"};
    job.submit_stdout = std::to_string(4100000 + i) + "\n";
    job.submit_exit_code = 0;
    run->UpsertHPCJob(job);
  }
  return run;
}

// A new observation of every job, different in every iteration.
void Observe(Run& run, int64_t iteration) {
  run.Lock();
  for (auto& [id, job] : run.hpc_jobs) {
    job.native_status = iteration % 2 == 0 ? "RUNNING" : "COMPLETING";
    job.last_query_at = Time::FromUnix(1765843200 + iteration, 1000 * iteration);
    job.last_query_stdout = id + " " + job.native_status + " " + std::to_string(iteration) + "\n";
  }
  run.Unlock();
}

// The same bytes written to a file of its own with one write and an fsync.
bool PlainWrite(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() && WriteAll(fd.get(), bytes, path) && ::fsync(fd.get()) == 0 && fd.Close() == 0;
}

void Save(benchmark::State& state) {
  TempDir dir;
  StateManager manager(dir.path() + "/state", dir.path());
  auto run = BusyRun(dir.path(), 1000);
  const std::string plain = dir.path() + "/plain.json";
  const std::string replaced = dir.path() + "/replaced/state.json";
  double save = 0, write = 0, atomic = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    Observe(*run, ++iteration);
    const auto t0 = Clock::now();
    if (!manager.Save(run.get())) state.SkipWithError("save failed");
    const auto t1 = Clock::now();
    auto bytes = ReadFile(manager.StateFile());
    if (!bytes) state.SkipWithError("read failed");
    const auto t2 = Clock::now();
    if (!bytes || !PlainWrite(plain, *bytes)) state.SkipWithError("write failed");
    const auto t3 = Clock::now();
    if (!bytes || !internal::atomicfile::Write(replaced, *bytes, 0644)) {
      state.SkipWithError("atomic write failed");
    }
    const auto t4 = Clock::now();
    save += Millis(t1 - t0);
    write += Millis(t3 - t2);
    atomic += Millis(t4 - t3);
    state.SetIterationTime(Millis(t1 - t0) / 1e3);
  }
  const double n = double(state.iterations());
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(manager.StateFile()));
  state.counters["save_ms"] = save / n;
  state.counters["write_fsync_ms"] = write / n;
  state.counters["save_over_write"] = save / write;
  state.counters["atomic_write_ms"] = atomic / n;
  state.counters["save_over_atomic_write"] = save / atomic;
}

void Load(benchmark::State& state) {
  TempDir dir;
  StateManager manager(dir.path() + "/state", dir.path());
  auto run = BusyRun(dir.path(), 1000);
  double load = 0, parse = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    Observe(*run, ++iteration);
    if (!manager.Save(run.get())) state.SkipWithError("save failed");
    const auto t0 = Clock::now();
    auto bytes = ReadFile(manager.StateFile());
    if (!bytes) state.SkipWithError("read failed");
    if (bytes) benchmark::DoNotOptimize(nlohmann::json::parse(*bytes));
    const auto t1 = Clock::now();
    auto loaded = manager.Load();
    const auto t2 = Clock::now();
    if (!loaded || !*loaded || (*loaded)->hpc_jobs.size() != 1000) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(loaded);
    parse += Millis(t1 - t0);
    load += Millis(t2 - t1);
    state.SetIterationTime(Millis(t2 - t1) / 1e3);
  }
  const double n = double(state.iterations());
  state.counters["load_ms"] = load / n;
  state.counters["nlohmann_parse_ms"] = parse / n;
  state.counters["load_over_nlohmann"] = load / parse;
}

BENCHMARK(Save)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanth::pipeline

BENCHMARK_MAIN();
