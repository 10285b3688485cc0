#include "sandbox/pids_cgroup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "util/filepath.h"
#include "util/logging/logger.h"

namespace korvanth::sandbox {
namespace {

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string PidsUnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> PidsSplit(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(sep, from);
    if (at == std::string_view::npos) at = text.size();
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

bool PidsHasWord(std::string_view list, std::string_view word) {
  for (std::string_view w : PidsSplit(list, ',')) {
    if (w == word) return true;
  }
  return false;
}

struct PidsMount {
  std::string root;  // the hierarchy's directory shown at the mount point
  std::string mount_point;
};

// The mount point under which the group `path` of the hierarchy is visible.
std::optional<std::string> PidsVisibleDir(const std::vector<PidsMount>& mounts,
                                          std::string_view path) {
  for (const PidsMount& m : mounts) {
    std::string_view rest = path;
    if (m.root != "/") {
      if (!rest.starts_with(m.root)) continue;
      rest.remove_prefix(m.root.size());
      if (!rest.empty() && rest.front() != '/') continue;
    }
    if (rest.empty() || rest == "/") return m.mount_point;
    return filepath::Join({m.mount_point, rest});
  }
  return std::nullopt;
}

std::atomic<uint64_t> pids_group_counter{0};

Status PidsWriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd owned(fd);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return Fail(PathError("write", path, errno));
  }
  return {};
}

// v2 offers pids to a child only when the parent's subtree_control names
// it; turning it on fails where the parent holds processes of its own
// (except at the root), and then no group is made.
// Whether a list of controllers ("cpu io pids\n") names pids.
bool PidsListed(std::string_view list) {
  while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) list.remove_suffix(1);
  for (std::string_view w : PidsSplit(list, ' ')) {
    if (w == "pids") return true;
  }
  return false;
}

Status PidsEnableInParent(const std::string& own_dir) {
  Result<std::string> enabled = ReadFile(filepath::Join({own_dir, "cgroup.subtree_control"}));
  if (enabled && PidsListed(*enabled)) return {};
  Result<std::string> offered = ReadFile(filepath::Join({own_dir, "cgroup.controllers"}));
  if (!offered) return Fail(offered.error());
  if (!PidsListed(*offered)) return Fail(Errorf("no pids controller in {}", own_dir));
  return PidsWriteFile(filepath::Join({own_dir, "cgroup.subtree_control"}), "+pids");
}

std::vector<pid_t> PidsMembers(const std::string& dir) {
  std::vector<pid_t> out;
  Result<std::string> text = ReadFile(filepath::Join({dir, "cgroup.procs"}));
  if (!text) return out;
  std::istringstream in(*text);
  for (long pid; in >> pid;) {
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

void PidsKillAll(const std::string& dir, bool unified) {
  if (unified && PidsWriteFile(filepath::Join({dir, "cgroup.kill"}), "1")) return;
  // Without cgroup.kill a process may fork between a listing and its
  // signal; its child shows in the next listing. Killed processes cannot fork
  // any more, so the rounds end once no new member appears; the count is
  // bounded anyway.
  std::vector<pid_t> signalled;
  for (int round = 0; round < 64; ++round) {
    bool fresh = false;
    for (pid_t pid : PidsMembers(dir)) {
      if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) continue;
      ::kill(pid, SIGKILL);
      signalled.push_back(pid);
      fresh = true;
    }
    if (!fresh) return;
  }
}

void PidsWarnNotRemoved(const std::string& dir, int err) {
  util::logging::New("sandbox")->Warnw("could not remove a command's cgroup", "path", dir, "error",
                                       std::string(std::strerror(err)));
}

// A group whose processes have all been killed but that the kernel still
// holds: the sandbox's init is released only once the host has reaped it,
// after bubblewrap has returned. It is removed off the caller's path.
struct PidsPendingGroup {
  std::string dir;
  bool unified;
  std::chrono::steady_clock::time_point deadline;
};

// The groups alive in this process, and those waiting to be removed. A
// command may still be starting or running on a thread nobody waits for
// when the process exits (a handler left behind by an interrupted turn); at
// exit its group is killed and removed here, so no sandbox outlives the
// process, and no group is made after that.
struct PidsLiveGroups {
  std::mutex mu;
  std::condition_variable_any pending_added;
  std::vector<PidsCgroup*> live;
  std::vector<PidsPendingGroup> pending;
  // Removes the pending groups; started on first use, stopped and joined at
  // exit by the process that started it (a forked child has no such thread).
  std::jthread remover;
  pid_t remover_owner = 0;
  bool closed = false;
};

// Tries each pending group once (under the lock); true when none is left.
bool PidsRemovePendingLocked(PidsLiveGroups& all) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(all.pending, [&](const PidsPendingGroup& g) {
    if (::rmdir(g.dir.c_str()) == 0 || errno == ENOENT) return true;
    const int err = errno;
    if (err != EBUSY || now >= g.deadline) {
      PidsWarnNotRemoved(g.dir, err);
      return true;
    }
    PidsKillAll(g.dir, g.unified);
    return false;
  });
  return all.pending.empty();
}

// Retries the pending groups every 2 ms, the lock released in between,
// until none is left (each has its deadline) or `stop` is requested.
void PidsRemovePending(PidsLiveGroups& all, std::unique_lock<std::mutex>& lock,
                       std::stop_token stop = {}) {
  while (!PidsRemovePendingLocked(all) && !stop.stop_requested()) {
    all.pending_added.wait_for(lock, stop, std::chrono::milliseconds(2), [] { return false; });
  }
}

PidsLiveGroups& PidsLive() {
  static PidsLiveGroups* const groups = [] {
    auto* g = new PidsLiveGroups;  // never destroyed: threads may use it during exit
    std::atexit([] {
      PidsLiveGroups& all = PidsLive();
      std::unique_lock lock(all.mu);
      all.closed = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      for (PidsCgroup* group : all.live) {
        group->KillAll();
        all.pending.push_back({group->dir(), group->unified(), deadline});
      }
      for (PidsPendingGroup& pending : all.pending) {
        pending.deadline = std::min(pending.deadline, deadline);
      }
      PidsRemovePending(all, lock);
      lock.unlock();
      if (all.remover.joinable() && all.remover_owner == ::getpid()) {
        all.remover.request_stop();
        all.remover.join();
      }
    });
    return g;
  }();
  return *groups;
}

// Hands a killed group to the thread that removes them; once the process
// is exiting, it is removed here.
void PidsRemoveLater(const std::string& dir, bool unified) {
  PidsLiveGroups& all = PidsLive();
  std::unique_lock lock(all.mu);
  all.pending.push_back({dir, unified, std::chrono::steady_clock::now() + std::chrono::seconds(2)});
  if (all.closed) return PidsRemovePending(all, lock);
  if (!all.remover.joinable()) {
    all.remover_owner = ::getpid();
    all.remover = std::jthread([&all](std::stop_token stop) {
      std::unique_lock lock(all.mu);
      while (all.pending_added.wait(lock, stop, [&] { return !all.pending.empty(); })) {
        PidsRemovePending(all, lock, stop);
      }
    });
  }
  all.pending_added.notify_one();
}

}  // namespace

std::optional<PidsHierarchy> FindPidsHierarchy(std::string_view mountinfo,
                                               std::string_view cgroups) {
  std::vector<PidsMount> v1, v2;
  for (std::string_view line : PidsSplit(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = PidsSplit(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = PidsSplit(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    PidsMount m{PidsUnescapeMountField(head[3]), PidsUnescapeMountField(head[4])};
    if (tail[0] == "cgroup" && PidsHasWord(tail[2], "pids")) v1.push_back(std::move(m));
    if (tail[0] == "cgroup2") v2.push_back(std::move(m));
  }
  std::optional<std::string> v1_path, v2_path;
  for (std::string_view line : PidsSplit(cgroups, '\n')) {
    // hierarchy-id:controllers:path
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (line.substr(0, a) == "0" && controllers.empty()) {
      v2_path = path;
    } else if (PidsHasWord(controllers, "pids")) {
      v1_path = path;
    }
  }
  if (v1_path) {
    if (std::optional<std::string> dir = PidsVisibleDir(v1, *v1_path)) {
      return PidsHierarchy{*dir, false};
    }
  }
  if (v2_path) {
    if (std::optional<std::string> dir = PidsVisibleDir(v2, *v2_path)) {
      return PidsHierarchy{*dir, true};
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<PidsCgroup>> PidsCgroup::Create(int64_t max_processes) {
  // The hierarchy and whether groups can be made in it do not change while
  // this process runs; the first attempt decides, and a failure is said once.
  static std::once_flag found;
  static std::optional<PidsHierarchy> where;
  static std::optional<Error> unusable;
  static std::mutex mu;
  std::call_once(found, [] {
    Result<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
    Result<std::string> cgroups = ReadFile("/proc/self/cgroup");
    if (mountinfo && cgroups) where = FindPidsHierarchy(*mountinfo, *cgroups);
    if (!where) unusable = Error("no pids cgroup hierarchy for this process");
  });
  {
    std::lock_guard lock(mu);
    if (unusable) return Fail(*unusable);
  }
  Result<std::unique_ptr<PidsCgroup>> made = CreateIn(*where, max_processes);
  if (!made) {
    std::lock_guard lock(mu);
    if (!unusable) {
      unusable = made.error();
      util::logging::New("sandbox")->Warnw(
          "no pids cgroup for sandboxed commands; the process limit holds only as an rlimit, "
          "which does not bind root",
          "error", made.error().message());
    }
  }
  return made;
}

Result<std::unique_ptr<PidsCgroup>> PidsCgroup::CreateIn(const PidsHierarchy& where,
                                                         int64_t max_processes) {
  if (max_processes <= 0) return Fail("no process limit to set");
  PidsLiveGroups& all = PidsLive();
  std::lock_guard lock(all.mu);
  if (all.closed) return Fail("the process is exiting");
  if (where.unified) KV_RETURN_IF_ERROR(PidsEnableInParent(where.own_dir));
  const std::string dir = filepath::Join(
      {where.own_dir, fmt::format("korvanth-cmd-{}-{}", ::getpid(), pids_group_counter++)});
  if (::mkdir(dir.c_str(), 0700) != 0) return Fail(PathError("mkdir", dir, errno));
  // From here on the group is removed again on failure.
  auto remove = [&dir] { ::rmdir(dir.c_str()); };
  if (Status st = PidsWriteFile(filepath::Join({dir, "pids.max"}), std::to_string(max_processes));
      !st) {
    remove();
    return Fail(st.error());
  }
  const std::string join = filepath::Join({dir, where.unified ? "cgroup.procs" : "tasks"});
  const int fd = ::open(join.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    remove();
    return Fail(PathError("open", join, err));
  }
  std::unique_ptr<PidsCgroup> group(new PidsCgroup(dir, UniqueFd(fd), where.unified));
  all.live.push_back(group.get());
  return group;
}

std::vector<pid_t> PidsCgroup::Members() const { return PidsMembers(dir_); }

void PidsCgroup::KillAll() const { PidsKillAll(dir_, unified_); }

PidsCgroup::~PidsCgroup() {
  {
    PidsLiveGroups& all = PidsLive();
    std::lock_guard lock(all.mu);
    std::erase(all.live, this);
  }
  join_.Reset();
  if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
  if (errno != EBUSY) {
    PidsWarnNotRemoved(dir_, errno);
    return;
  }
  // What is left is killed now: none of it runs again. The group goes once
  // the kernel has released the last of it, which the command's caller does
  // not wait for.
  KillAll();
  PidsRemoveLater(dir_, unified_);
}

}  // namespace korvanth::sandbox
