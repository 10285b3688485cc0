#include "executor/ipc/child_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

Principal Nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {};
  return {.username = "nobody",
          .uid = pw->pw_uid,
          .gid = pw->pw_gid,
          .groups = {pw->pw_gid},
          .home_dir = "/nonexistent",
          .shell = ""};
}

Spec SpecFor(Principal p, std::string backend = std::string(kBackendProcess)) {
  Spec spec;
  spec.id = "t1";
  spec.policy.principal = std::move(p);
  spec.policy.backend = std::move(backend);
  return spec;
}

TEST(ChildEnvironmentTest, AllowListThenThePrincipal) {
  const Principal p{
      .username = "ann", .uid = 1, .gid = 1, .groups = {}, .home_dir = "/home/ann", .shell = ""};
  const std::vector<std::string> parent = {"HOME=/root", "PATH=/usr/bin", "SECRET=x",
                                           "=odd",       "NOEQUALS",      "LANG=C",
                                           "USER=root",  "LANG=de",       "LOGNAME=root"};
  // The inherited identity gives way to the principal's: every name once.
  EXPECT_THAT(ChildEnvironment(parent, kDefaultEnvAllowlist, p),
              ElementsAre("PATH=/usr/bin", "LANG=C", "HOME=/home/ann", "USER=ann", "LOGNAME=ann"));
  EXPECT_THAT(ChildEnvironment(parent, {}, p),
              ElementsAre("HOME=/home/ann", "USER=ann", "LOGNAME=ann"));
}

TEST(ProcessFactoryTest, ConstructionAndRefusalsBeforeSpawning) {
  EXPECT_EQ(NewProcessFactory({.exe = "/nonexistent/x"}).error().message(),
            "executable not usable: /nonexistent/x");
  EXPECT_EQ(NewProcessFactory({.exe = "/tmp"}).error().message(), "executable not usable: /tmp");
  auto own = NewProcessFactory({});
  ASSERT_TRUE(own);
  EXPECT_THAT((*own)->exe(), StartsWith("/"));

  auto factory = NewProcessFactory({.exe = "/bin/true"});
  ASSERT_TRUE(factory);
  Principal relative = Nobody();
  relative.home_dir = "home/x";
  Principal root = Nobody();
  root.uid = 0;
  root.home_dir = "relative-too";  // the UID is refused before the home is looked at
  struct Case {
    Spec spec;
    std::string want;
  } cases[] = {
      {SpecFor(Nobody(), std::string(kBackendInProcess)),
       "process factory requires BackendProcess policy"},
      {SpecFor(root), "refusing to spawn subprocess as UID 0"},
      {SpecFor(relative), "subprocess requires absolute HomeDir"},
  };
  for (const Case& c : cases) {
    auto started = (*factory)->Start(Context::Background(), c.spec);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
  }
}

// A child that starts but never answers Hello (or ends at once) fails the
// start after the handshake limit, and is killed and reaped.
TEST(ProcessFactoryTest, HandshakeFailures) {
  if (::geteuid() != 0 || Nobody().uid == 0) GTEST_SKIP() << "needs root and a nobody account";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string pid_file = dir.path() + "/pid";
  const std::string silent = dir.path() + "/silent";
  std::ofstream(silent) << "#!/bin/bash\necho $$ > " << pid_file << "\nexec sleep 600\n";
  ASSERT_EQ(::chmod(silent.c_str(), 0755), 0);
  const std::string ends = dir.path() + "/ends";
  std::ofstream(ends) << "#!/bin/bash\nsleep 0.2\nexit 1\n";
  ASSERT_EQ(::chmod(ends.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // Each limit leaves a loaded machine room for the child to get as far as
  // the case needs: the silent one to write its pid, the other to end.
  struct Case {
    std::string exe;
    Duration handshake;
    std::string want;
  } cases[] = {
      {silent, std::chrono::seconds(10), "executor handshake: context deadline exceeded"},
      // EOF, or a reset over the unread Hello,
      {ends, std::chrono::minutes(10), "executor handshake: read ready: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto factory = NewProcessFactory({.exe = c.exe, .handshake_timeout = c.handshake});
    ASSERT_TRUE(factory);
    const auto began = std::chrono::steady_clock::now();
    auto started = (*factory)->Start(Context::Background(), SpecFor(Nobody()));
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), StartsWith(c.want));
    // The silent child would live ten minutes, and the other's limit is ten
    // minutes: returning within one is the limit's doing for the first (the
    // error says which) and the child's end for the second.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
  }
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_NE(::kill(pid, 0), 0) << "the silent child still runs";
}

}  // namespace
}  // namespace korvanth::executor
