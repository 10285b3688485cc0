// A pids cgroup for one sandboxed command.
//
// The process-count rlimit does not hold for root (the kernel exempts it), so
// a command run as root could fill the process table. A cgroup of its own
// with pids.max bounds the command and everything it starts for any account,
// and lets the whole tree be killed at once, even the parts that made
// sessions or process groups of their own.
//
//   std::unique_ptr<PidsCgroup> group = PidsCgroup::Create(4096);  // null: none to be had
//   cmd.cgroup_join_fd = group->join_fd();   // the child joins before exec
//   ... run ...
//   group.reset();                            // kills what is left; the group goes
//
// The group is made below this process's own group of the pids hierarchy
// (cgroup v1 with the pids controller, or cgroup2 with pids available), found
// through /proc/self/mountinfo and /proc/self/cgroup; it is owner-only (0700).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::sandbox {

// Where this process's groups of the pids hierarchy live.
struct PidsHierarchy {
  // The directory of this process's own group (children are made in it).
  std::string own_dir;
  // cgroup2 (cgroup.kill, subtree_control) rather than v1.
  bool unified = false;
};

// The pids hierarchy and this process's group in it, read from the texts of
// /proc/self/mountinfo and /proc/self/cgroup; none when neither a v1 pids
// hierarchy nor a cgroup2 one is mounted where this process's group is
// visible. A v1 hierarchy is preferred (a controller is bound to one only).
std::optional<PidsHierarchy> FindPidsHierarchy(std::string_view mountinfo,
                                               std::string_view cgroups);

class PidsCgroup {
 public:
  // A new group with pids.max = max_processes (above 0), or the reason none
  // could be made (no hierarchy, not writable, no pids controller there).
  // The first failure is logged once for the process; later calls fail the
  // same way without logging.
  static korvanth::Result<std::unique_ptr<PidsCgroup>> Create(int64_t max_processes);
  // Create in a given parent directory (tests).
  static korvanth::Result<std::unique_ptr<PidsCgroup>> CreateIn(const PidsHierarchy& where,
                                                                int64_t max_processes);

  // Kills what is left and removes the group: at once when the kernel has
  // released everything in it, else as soon as it has (a thread of this
  // module retries for up to 2 s; at exit, for up to half a second), so
  // the caller does not wait for the last process to be reaped.
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // The file a child writes "0" to, to join the group, open for writing
  // (close-on-exec): cgroup.procs on cgroup2, tasks on v1. On v1 moving the
  // writer's own thread through tasks skips the kernel's global thread-group
  // lock, whose write side waits out an RCU grace period (7 to 20 ms on
  // every sandboxed command); a child between fork and exec has one thread,
  // so the whole process moves all the same.
  int join_fd() const { return join_.get(); }
  const std::string& dir() const { return dir_; }
  // cgroup2 (the whole group killed through cgroup.kill) rather than v1.
  bool unified() const { return unified_; }

  // SIGKILL to every process in the group: cgroup.kill where the kernel has
  // it, else each listed process until a listing shows none not yet
  // signalled. Does not wait for the processes to be gone.
  void KillAll() const;
  // The processes now in the group.
  std::vector<pid_t> Members() const;

 private:
  PidsCgroup(std::string dir, UniqueFd join, bool unified)
      : dir_(std::move(dir)), join_(std::move(join)), unified_(unified) {}

  std::string dir_;
  UniqueFd join_;
  bool unified_;
};

}  // namespace korvanth::sandbox
