// A one-node Slurm cluster for tests: a fresh munge key and munged, then
// slurmctld and slurmd with a generated slurm.conf (this host's short name
// as controller and node, on loopback ports the kernel picked,
// proctrack/linuxproc, select/cons_tres), state, spool, sockets and logs
// under one temporary directory. The daemons run in the foreground as
// children of the test and are stopped by their PIDs when the cluster is
// destroyed; the directory is removed then.
//
//   auto cluster = SlurmCluster::Start();
//   if (!cluster) GTEST_SKIP() << cluster.error().message();
//   run("squeue", {"SLURM_CONF=" + (*cluster)->conf_path()});
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::testing {

class SlurmCluster {
 public:
  // Starts the three daemons and waits (up to `timeout`) until the node
  // answers as idle. Fails, with what the daemons logged, when a program is
  // missing or a daemon does not come up.
  static Result<std::unique_ptr<SlurmCluster>> Start(Duration timeout = std::chrono::seconds(40));

  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  const std::string& conf_path() const { return conf_path_; }
  const std::string& node_name() const { return node_; }
  const std::string& partition() const { return partition_; }
  // "SLURM_CONF=<conf_path>": what a client's environment needs.
  std::string ConfEnv() const { return "SLURM_CONF=" + conf_path_; }

 private:
  SlurmCluster() = default;
  Status Launch(Duration timeout);
  // The last lines of the daemons' logs, for a failure message.
  std::string LogTail() const;
  void StopAll();

  std::string dir_;
  std::string conf_path_;
  std::string node_;
  std::string partition_ = "debug";
  std::vector<pid_t> pids_;  // munged, slurmctld, slurmd: stopped in reverse
};

}  // namespace korvanth::testing
