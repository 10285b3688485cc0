#include "sandbox/pids_cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/procexec/procexec.h"
#include "util/context.h"
#include "util/fileio.h"

namespace korvanth::sandbox {
namespace {

namespace procexec = internal::procexec;

TEST(FindPidsHierarchyTest, FindsThisProcessesGroup) {
  const std::string v1_mounts =
      "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const struct {
    const char* name;
    std::string mountinfo, cgroups;
    std::optional<PidsHierarchy> want;
  } kCases[] = {
      {"v1 at the root", v1_mounts, "8:pids:/\n4:memory:/x\n0::/\n",
       PidsHierarchy{"/sys/fs/cgroup/pids", false}},
      {"v1 nested", v1_mounts, "8:pids:/a/b\n0::/\n",
       PidsHierarchy{"/sys/fs/cgroup/pids/a/b", false}},
      {"v1 shared with another controller",
       "40 31 0:36 / /sys/fs/cgroup/cpu,pids rw - cgroup cgroup rw,cpu,pids\n", "3:cpu,pids:/job\n",
       PidsHierarchy{"/sys/fs/cgroup/cpu,pids/job", false}},
      // A container sees its part of the hierarchy mounted at its root.
      {"v1 mount of a subtree", "39 31 0:36 /ct /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n",
       "8:pids:/ct/run\n", PidsHierarchy{"/sys/fs/cgroup/pids/run", false}},
      {"v1 group outside the mounted subtree",
       "39 31 0:36 /ct /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n", "8:pids:/other\n",
       std::nullopt},
      {"unified only", "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       "0::/user.slice/user-1000.slice/session-3.scope\n",
       PidsHierarchy{"/sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope", true}},
      {"escaped mount point", "30 22 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n", "0::/\n",
       PidsHierarchy{"/mnt/cg two", true}},
      {"no cgroup mounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", std::nullopt},
      {"v1 without pids", "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "4:memory:/\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<PidsHierarchy> got = FindPidsHierarchy(c.mountinfo, c.cgroups);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->own_dir, c.want->own_dir) << c.name;
    EXPECT_EQ(got->unified, c.want->unified) << c.name;
  }
}

// Gone, or a zombie its parent has not reaped yet.
bool PidsTestGone(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->size() > paren + 2 && (*stat)[paren + 2] == 'Z';
}

// Whether the group's directory goes, waited for: a dropped group is
// removed once the kernel has released what was in it.
bool PidsTestRemoved(const std::string& dir) {
  struct stat st;
  for (int i = 0; i < 6000 && ::stat(dir.c_str(), &st) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::stat(dir.c_str(), &st) != 0;
}

// This machine's own hierarchy, where a group can be made (root with a
// writable pids hierarchy); the test is skipped elsewhere.
std::unique_ptr<PidsCgroup> RealGroup(int64_t max) {
  Result<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  Result<std::string> cgroups = ReadFile("/proc/self/cgroup");
  if (!mountinfo || !cgroups) return nullptr;
  std::optional<PidsHierarchy> where = FindPidsHierarchy(*mountinfo, *cgroups);
  if (!where) return nullptr;
  Result<std::unique_ptr<PidsCgroup>> group = PidsCgroup::CreateIn(*where, max);
  return group ? std::move(*group) : nullptr;
}

// A fork bomb in a group of ten stays at ten processes, also as root, and
// killing the group ends it, the part that made a session of its own
// included; the group is gone once dropped.
TEST(PidsCgroupTest, BoundsAndEndsEverythingInIt) {
  std::unique_ptr<PidsCgroup> group = RealGroup(10);
  if (!group) GTEST_SKIP() << "no writable pids cgroup hierarchy here";
  const std::string dir = group->dir();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  procexec::Command cmd;
  cmd.path = "bash";
  // bash retries a refused fork for half a minute: the bomb never ends by
  // itself, it is watched for a while and then killed.
  cmd.args = {
      "bash", "-c",
      "setsid sleep 600 & echo ready; for i in $(seq 100); do sleep 600 & done 2>/dev/null; "
      "wait"};
  cmd.cgroup_join_fd = group->join_fd();
  std::atomic<bool> ready{false};
  cmd.stdout_sink = [&](std::string_view s) {
    if (s.find("ready") != std::string_view::npos) ready = true;
  };
  size_t peak = 0;
  std::thread watcher([&] {
    for (int i = 0; i < 12000 && !ready; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 50; ++i) {
      peak = std::max(peak, group->Members().size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    group->KillAll();
  });
  Status status = procexec::Run(Context::Background(), &cmd);
  watcher.join();
  // Ended by the group's kill, not by the sleeps running out.
  ASSERT_FALSE(status.has_value());
  const auto* exit = status.error().As<procexec::ExitStatus>();
  ASSERT_NE(exit, nullptr) << status.error().message();
  EXPECT_EQ(exit->Signal(), SIGKILL) << exit->String();
  EXPECT_GE(peak, 2u);
  EXPECT_LE(peak, 10u);
  for (int i = 0; i < 6000 && !group->Members().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(group->Members().empty());
  group.reset();
  EXPECT_TRUE(PidsTestRemoved(dir)) << dir;
}

// Dropping a group that still has members kills them first.
TEST(PidsCgroupTest, DroppingKillsWhatIsLeft) {
  std::unique_ptr<PidsCgroup> group = RealGroup(8);
  if (!group) GTEST_SKIP() << "no writable pids cgroup hierarchy here";
  const std::string dir = group->dir();
  procexec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"bash", "-c", "setsid sleep 30 >/dev/null 2>&1 < /dev/null & echo $!"};
  cmd.cgroup_join_fd = group->join_fd();
  std::string out;
  cmd.stdout_sink = [&](std::string_view s) { out.append(s); };
  ASSERT_TRUE(procexec::Run(Context::Background(), &cmd).has_value());
  ASSERT_FALSE(out.empty());
  const pid_t left = std::stoi(out);
  EXPECT_EQ(group->Members(), std::vector<pid_t>{left});
  group.reset();
  // Killed when the group is dropped: it never runs again, and the group
  // goes once the kernel has released it.
  EXPECT_TRUE(PidsTestRemoved(dir)) << dir;
  EXPECT_TRUE(PidsTestGone(left)) << "the left-over process lives on";
}

}  // namespace
}  // namespace korvanth::sandbox
