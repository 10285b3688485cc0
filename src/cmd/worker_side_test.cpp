/*
 * Tests the two decisions made before the worker module is loaded: which command lines go to it,
 * and which files are acceptable as the module. Both tests run tables of cases through the real
 * functions, the second with files created in a temporary directory. Nothing is loaded, so a
 * file's contents do not matter, only its type, owner and mode.
 */
#include "cmd/worker_side.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

TEST(WorkerSideTest, ChoosesTheModuleByTheFirstCommandWord) {
  struct Case {
    std::vector<std::string> args;
    bool worker_side;
  } cases[] = {
      {{}, false},
      {{"version"}, false},
      {{"worker"}, true},
      {{"worker", "--help"}, true},
      {{"executor", "serve", "--fd", "3"}, true},
      {{"--help"}, false},
      {{"-c", "/tmp/c.yaml", "worker", "start"}, true},
      {{"--config", "worker", "version"}, false},  // "worker" is the config path
      {{"-w", "worker", "chat"}, false},
      {{"--workspace", "executor"}, false},
      {{"--config=/tmp/c.yaml", "worker"}, true},
      {{"-c/tmp/c.yaml", "worker"}, true},
      {{"chat", "start", "a", "worker"}, false},  // chat takes the rest
      {{"sessions", "worker"}, false},
      {{"--", "worker"}, false},
      {{"-c"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.args;
    // Word 0 stands for the program name, which the scan starts after.
    words.insert(words.begin(), "ruvazadozod");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null pointer follows the form of main's argv and is not counted in argc.
    argv.push_back(nullptr);
    EXPECT_EQ(ChoosesWorkerSide(static_cast<int>(words.size()), argv.data()), c.worker_side)
        << ::testing::PrintToString(c.args);
  }
}

// Whoever can write the module runs code as every user of the worker: only a
// file of root or of the executable's owner that nobody else may write loads.
TEST(WorkerSideTest, RefusesAModuleSomeoneElseCouldHaveWritten) {
  korvanth::testing::TempDir dir("kv-module-");
  constexpr uid_t kExeOwner = 0;
  constexpr uid_t kNobody = 65534;
  // The executable's owner is a parameter of the function, so the same file owner, 65534, can be
  // tried both as the match and as a stranger.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    uid_t exe_owner;
    const char* error;  // empty: it opens
  } cases[] = {
      {"root-0644", 0644, 0, kExeOwner, ""},
      {"root-0755", 0755, 0, kExeOwner, ""},
      {"exe-owner", 0644, kNobody, kNobody, ""},
      {"group-writable", 0664, 0, kExeOwner, "writable by group or others"},
      {"other-writable", 0646, 0, kExeOwner, "writable by group or others"},
      {"other-owner", 0644, kNobody, kExeOwner, "owned by uid 65534"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".so";
    std::ofstream(path) << "not really a module";
    // Giving a file to another user takes privilege, so without it the test stops here instead of
    // reporting misleading refusals.
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    // The mode of a newly created file depends on the umask, so the exact bits are set explicitly.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto fd = OpenWorkerModule(path, c.exe_owner);
    if (*c.error == '\0') {
      EXPECT_TRUE(fd) << c.name << ": " << fd.error().message();
      continue;
    }
    ASSERT_FALSE(fd) << c.name;
    EXPECT_NE(fd.error().message().find(c.error), std::string::npos)
        << c.name << ": " << fd.error().message();
    // Each refusal must also name the path, so that the user knows which file to look at.
    EXPECT_NE(fd.error().message().find(path), std::string::npos) << fd.error().message();
  }
  auto missing = OpenWorkerModule(dir.path() + "/none.so", kExeOwner);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("is missing"), std::string::npos);
  // The directory does exist and open, so this reaches the file type check, which comes before
  // those of owner and mode.
  auto directory = OpenWorkerModule(dir.path(), kExeOwner);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message().find("not a file"), std::string::npos);
}

}  // namespace
}  // namespace korvanth::cmd
