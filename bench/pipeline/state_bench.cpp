// Saving and loading state.json for a run that knows 1,000 batch jobs, each
// beside a reference timed in the same run: the same bytes written with a
// plain write and fsync, and parsed by nlohmann alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "pipeline/hpc_records.h"
#include "pipeline/run.h"
#include "pipeline/state.h"

namespace korvanth::pipeline {
namespace {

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

void Save(benchmark::State& state) {
  TempDir dir;
  StateManager manager(dir.path() + "/state", dir.path());
  auto run = BusyRun(dir.path(), 1000);
  for (auto _ : state) {
    if (!manager.Save(run.get())) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(manager.StateFile()));
}

// The same bytes written to a fresh file with one write and an fsync.
void SaveReference(benchmark::State& state) {
  TempDir dir;
  StateManager manager(dir.path() + "/state", dir.path());
  auto run = BusyRun(dir.path(), 1000);
  (void)manager.Save(run.get());  // the bytes come from the real save
  std::ifstream in(manager.StateFile());
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string path = dir.path() + "/plain.json";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
}

void Load(benchmark::State& state) {
  TempDir dir;
  StateManager manager(dir.path() + "/state", dir.path());
  auto run = BusyRun(dir.path(), 1000);
  if (!manager.Save(run.get())) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = manager.Load();
    if (!loaded || !*loaded || (*loaded)->hpc_jobs.size() != 1000) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(loaded);
  }
}

// Reading the same file and parsing it with nlohmann, building nothing.
void LoadReference(benchmark::State& state) {
  TempDir dir;
  StateManager manager(dir.path() + "/state", dir.path());
  auto run = BusyRun(dir.path(), 1000);
  (void)manager.Save(run.get());
  for (auto _ : state) {
    std::ifstream in(manager.StateFile());
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
  }
}

BENCHMARK(Save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SaveReference)
    ->Name("Save/reference_write_fsync")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadReference)
    ->Name("Load/reference_nlohmann_parse")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvanth::pipeline

BENCHMARK_MAIN();
