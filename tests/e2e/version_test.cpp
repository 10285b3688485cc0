/*
 * Runs the built executable in a temporary home and checks the form of its version line, the
 * permissions and JSON lines of the day's log, and the failure of an unknown command.
 */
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

#include "tests/e2e/e2e_util.h"
#include "util/time.h"

namespace korvanth::e2e {
namespace {

TEST_F(TempHome, VersionPrintsBuildStampAndOpensPrivateLog) {
  Outcome o = RunProgram({"version"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Fourteen characters are the "v", twelve digits at indexes 1 to 12 and the newline; asserting
  // the size first keeps the indexing below in range.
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
    // With exceptions off, a malformed line parses to a discarded value, which is not an object
    // and so fails the check.
    auto record = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(record.is_object()) << line;
  }
}

TEST_F(TempHome, UnknownCommandFailsWithStatusOne) {
  Outcome o = RunProgram({"no-such-command"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace korvanth::e2e
