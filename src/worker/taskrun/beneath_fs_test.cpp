#include "worker/taskrun/beneath_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"

namespace korvanth::worker::taskrun {
namespace {

namespace fs = std::filesystem;

// A stage replaced runtime/ (and a file in it) by links to a directory of
// its choosing: every write of the worker fails there, and nothing lands in
// the target.
TEST(BeneathRunFS, LinksPlantedInTheRunDirectoryAreNeverFollowed) {
  korvanth::testing::TempDir run("kv_beneath_run_");
  korvanth::testing::TempDir elsewhere("kv_beneath_target_");
  const std::string root = run.path();
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root + "/runtime").c_str()), 0);
  fs::create_directories(root + "/logs");
  ASSERT_EQ(::symlink((elsewhere.path() + "/run.log").c_str(), (root + "/logs/run.log").c_str()),
            0);
  BeneathRunFS beneath(root);
  EXPECT_FALSE(beneath.MkdirAll(root + "/runtime/stages", 0755));
  EXPECT_FALSE(beneath.WriteFileAtomic(root + "/runtime/state.json", "{}", 0644));
  EXPECT_FALSE(beneath.WriteFileAtomicBeneath(root + "/runtime", "state.json", "{}", 0644));
  EXPECT_FALSE(beneath.AppendFile(root + "/runtime/run.log", "x"));
  EXPECT_FALSE(beneath.AppendFile(root + "/logs/run.log", "x"));
  EXPECT_FALSE(beneath.ReadFile(root + "/runtime/state.json"));
  EXPECT_FALSE(beneath.WriteFileAtomic(elsewhere.path() + "/x", "{}", 0644));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Below real directories the operations work as a plain file system's.
  ASSERT_TRUE(beneath.MkdirAll(root + "/pipeline/stages", 0755));
  ASSERT_TRUE(beneath.WriteFileAtomic(root + "/pipeline/state.json", "{\"a\":1}", 0644));
  ASSERT_TRUE(beneath.AppendFile(root + "/pipeline/run.log", "one\n"));
  ASSERT_TRUE(beneath.AppendFile(root + "/pipeline/run.log", "two\n"));
  EXPECT_EQ(beneath.ReadFile(root + "/pipeline/state.json").value_or(""), "{\"a\":1}");
  EXPECT_EQ(beneath.ReadFile(root + "/pipeline/run.log").value_or(""), "one\ntwo\n");
  auto missing = beneath.ReadFile(root + "/pipeline/none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace korvanth::worker::taskrun
