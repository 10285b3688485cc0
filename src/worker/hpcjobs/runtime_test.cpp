/*
 * Builds scheduler runtimes from small configurations whose bin_path points into a temporary
 * directory, so the result does not depend on which schedulers the machine has. One test names LSF
 * as the default and expects an error unless its bsub is usable; the other names no default and
 * expects a missing sbatch to be tolerated.
 */
#include "worker/hpcjobs/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::worker::hpcjobs {
namespace {

namespace fs = std::filesystem;

// Naming lsf as the default is what turns an unusable bsub into a build error.
config::Config LSFAt(const std::string& bin_path) {
  config::Config cfg = config::DefaultConfig();
  cfg.hpc.default_scheduler = "lsf";
  cfg.hpc.schedulers = std::map<std::string, config::SchedulerConfig>{
      {"lsf", config::SchedulerConfig{.bin_path = bin_path}}};
  return cfg;
}

void Script(const std::string& path, fs::perms perms) {
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before its permissions change.
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(TrustedSchedulerRuntimeTest, TheDefaultSchedulerMustHaveAnExecutableSubmitCommand) {
  ::korvanth::testing::TempDir dir("kv_runtime_");
  const std::string d = dir.path();
  fs::create_directories(d + "/good");
  Script(d + "/good/real-bsub", fs::perms::owner_all);
  fs::create_symlink(d + "/good/real-bsub", d + "/good/bsub");
  fs::create_directories(d + "/noexec");
  Script(d + "/noexec/bsub", fs::perms::owner_read | fs::perms::owner_write);
  // A directory normally has execute bits, so this case is rejected by the regular-file check and
  // not by the permission check.
  fs::create_directories(d + "/isdir/bsub");
  fs::create_directories(d + "/empty");
  struct Case {
    std::string bin_path;
    std::string want_error;  // "" for a runtime
  } cases[] = {
      {d + "/good", ""},
      {d + "/empty", "default scheduler lsf is unavailable: stat " + d +
                         "/empty/bsub: no such file or directory"},
      {d + "/noexec", "default scheduler lsf is unavailable: scheduler command " + d +
                          "/noexec/bsub is not an executable regular file"},
      {d + "/isdir", "default scheduler lsf is unavailable: scheduler command " + d +
                         "/isdir/bsub is not an executable regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin_path);
    config::Config cfg = LSFAt(c.bin_path);
    auto rt = BuildTrustedSchedulerRuntime(&cfg);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(rt);
      EXPECT_EQ(rt.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(rt) << rt.error().message();
    EXPECT_EQ(rt->default_type, "lsf");
    // The cleaned candidate, not the link's target.
    EXPECT_EQ(rt->submit_executables,
              (std::map<std::string, std::string>{{"lsf", d + "/good/bsub"}}));
  }
}

TEST(TrustedSchedulerRuntimeTest, LimitsAndAnImplicitSlurmThatMayBeMissing) {
  EXPECT_TRUE(BuildTrustedSchedulerRuntime(nullptr));
  EXPECT_FALSE(BuildTrustedSchedulerRuntime(nullptr)->backend);
  ::korvanth::testing::TempDir dir("kv_runtime_");
  config::Config cfg = config::DefaultConfig();
  // -5 is not a usable limit and falls back to 64, while the 4 below is kept; the walltime limit
  // is left alone and comes out as 7.
  cfg.hpc.max_nodes = -5;
  cfg.hpc.max_gpus = 4;
  // The empty directory keeps the search away from PATH, where a real sbatch could be found.
  cfg.hpc.schedulers = std::map<std::string, config::SchedulerConfig>{
      {"slurm", config::SchedulerConfig{.bin_path = dir.path()}}};
  auto rt = BuildTrustedSchedulerRuntime(&cfg);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE(rt->backend);
  EXPECT_EQ(rt->backend->Type(), "slurm");
  EXPECT_EQ(rt->default_type, "");  // no sbatch there, and none was asked for
  EXPECT_TRUE(rt->submit_executables.empty());
  EXPECT_EQ(rt->limits.max_nodes, 64);
  EXPECT_EQ(rt->limits.max_gpus, 4);
  EXPECT_EQ(rt->limits.max_walltime_days, 7);
  EXPECT_EQ(ResolveSchedulerSubmitExecutable(nullptr).error().message(),
            "scheduler backend is unavailable");
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs
