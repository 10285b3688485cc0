#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/time.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable with the given arguments and HOME; both outputs are
// collected through files so neither pipe can fill up and stall the child.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& home) {
  std::string out_path = home + "/.stdout", err_path = home + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> env_store = {"HOME=" + home, "PATH=/usr/bin:/bin", "KORVANTH_TTY=e2e"};
  std::vector<char*> env, argv;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = KV_EXECUTABLE;
  argv.push_back(exe.data());
  std::vector<std::string> arg_store = args;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) return o;
  posix_spawn_file_actions_destroy(&actions);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream out(out_path), err(err_path);
  o.out.assign(std::istreambuf_iterator<char>(out), {});
  o.err.assign(std::istreambuf_iterator<char>(err), {});
  return o;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
};

TEST_F(TempHome, VersionPrintsBuildStampAndOpensPrivateLog) {
  Outcome o = RunProgram({"version"}, home_);
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.out.size(), 14u) << o.out;
  EXPECT_EQ(o.out[0], 'v');
  EXPECT_EQ(o.out.back(), '\n');
  for (size_t i = 1; i < 13; ++i) EXPECT_TRUE(isdigit(o.out[i])) << o.out;

  std::string dir = home_ + "/.korvanth/logs";
  std::string file = dir + "/korvanth-" + korvanth::Time::Now().FormatDate() + ".log";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream log(file);
  for (std::string line; std::getline(log, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(record.is_object()) << line;
  }
}

TEST_F(TempHome, UnknownCommandFailsWithStatusOne) {
  Outcome o = RunProgram({"no-such-command"}, home_);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
}

}  // namespace
