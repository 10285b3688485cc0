/*
 * Checks ProbeEnv and VerifiedTypes by running small bash scripts in place of real tools. The
 * fixture first writes one fake program and a modulefile that puts it on PATH, so a test can reach
 * it by its path or through `module load`. Tests then add scripts that fail, hang or print no
 * version, and compare the status, version and error of each result. The module cases need an
 * environment-modules installation on the machine.
 */
#include "config/probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::config {
namespace {

// A temporary directory with a fake `apptainer` program in bin/ and an
// environment-modules modulefile that puts bin/ on PATH.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/modules/fakeapptainer");
    Script("bin/apptainer", "echo 'apptainer version 1.2.5-1.el8'\n");
    // The unnamed stream closes at the end of the statement, so the modulefile is complete before
    // a shell loads it.
    std::ofstream(dir_ + "/modules/fakeapptainer/1.0")
        << "#%Module1.0\nprepend-path PATH " << dir_ << "/bin\n";
    // Set in this process because the shells that ProbeEnv starts inherit its environment.
    setenv("MODULEPATH", (dir_ + "/modules").c_str(), 1);
  }

  // Writes an executable bash script below dir_ and returns its full path. The directory must
  // exist already, since ofstream creates none.
  std::string Script(const std::string& rel, const std::string& body) {
    std::string path = dir_ + "/" + rel;
    std::ofstream(path) << "#!/bin/bash\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  testing::TempDir temp_{"kv-probe-"};
  std::string dir_;
};

TEST_F(ProbeTest, VerifiesDirectlyAndThroughModules) {
  EnvConfig env;
  env.apptainer.bin = dir_ + "/bin/apptainer";
  env.singularity = {.bin = "apptainer",
                     .module = "fakeapptainer/1.0",
                     .module_init = "/usr/share/modules/init/bash"};
  // A login shell defines `module` through the system profile.
  env.conda = {.bin = "apptainer", .module = "fakeapptainer/1.0", .module_init = ""};
  auto results = ProbeEnv(env);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].type, "apptainer");
  EXPECT_EQ(results[0].source, "path:" + dir_ + "/bin/apptainer");
  EXPECT_EQ(results[1].type, "singularity");
  EXPECT_EQ(results[1].source, "module:fakeapptainer/1.0");
  EXPECT_EQ(results[2].type, "conda");
  for (const auto& r : results) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.status, kProbeVerified) << r.error;
    // Taken out of "apptainer version 1.2.5-1.el8": the package suffix is not part of the version.
    EXPECT_EQ(r.version, "1.2.5");
    EXPECT_EQ(r.error, "");
  }
  EXPECT_EQ(VerifiedTypes(results),
            (std::vector<std::string>{"apptainer", "singularity", "conda"}));
}

TEST_F(ProbeTest, FailuresCarryTheirReasons) {
  // `%.0s` prints its argument with no width, so the 300 numbers of seq give 300 times "x", more
  // than the 200 that the error keeps.
  std::string noisy = Script("bin/noisy", "printf 'x%.0s' $(seq 300) >&2\nexit 3\n");
  // With exec, sleep takes the place of bash, so ending the process at the timeout leaves no child
  // behind.
  Script("bin/slow", "exec sleep 30\n");
  Script("bin/quiet", "echo no digits here\n");
  EnvConfig env;
  env.apptainer.bin = noisy;
  env.singularity.bin = dir_ + "/bin/slow";
  env.conda = {.bin = "apptainer", .module = "no-such-module", .module_init = ""};
  auto results = ProbeEnv(env, std::chrono::milliseconds(500));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.status, kProbeFailed) << r.type;
  EXPECT_EQ(results[0].error, "exit status 3: " + std::string(200, 'x') + "...");
  EXPECT_EQ(results[1].error, "context deadline exceeded");
  EXPECT_TRUE(results[2].error.ends_with(
      " (hint: set module_init to the path of your module system init script, e.g. "
      "/usr/share/modules/init/bash)"))
      << results[2].error;
  EXPECT_TRUE(VerifiedTypes(results).empty());

  EnvConfig quiet;
  quiet.conda.bin = dir_ + "/bin/quiet";
  auto q = ProbeEnv(quiet);
  ASSERT_EQ(q.size(), 1u);
  // Exit status 0 is enough to be verified; a version need not be found.
  EXPECT_EQ(q[0].status, kProbeVerified);
  EXPECT_EQ(q[0].version, "");

  EnvConfig missing;
  missing.apptainer.bin = "kv-no-such-program";
  auto m = ProbeEnv(missing);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].error, "exec: \"kv-no-such-program\": executable file not found in $PATH");
}

TEST(ProbeEnv, NothingConfiguredProbesNothing) { EXPECT_TRUE(ProbeEnv(EnvConfig{}).empty()); }

}  // namespace
}  // namespace korvanth::config
