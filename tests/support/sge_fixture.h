// A one-host Grid Engine cell for tests, made from the packaged programs: a
// fresh SGE_ROOT and cell under one temporary directory (bootstrap, host
// aliases, a berkeleydb spool, the execd spool, job output and scratch
// directories all inside it), sge_qmaster and sge_execd started as root in
// the foreground on loopback ports the kernel picked, this host as admin,
// submit and execution host, and one queue on it. The daemons are children
// of the test, stopped by their PIDs when the cell is destroyed; the
// directory is removed then.
//
//   auto cell = SgeCell::Start();
//   if (!cell) GTEST_SKIP() << cell.error().message();
//   run("qstat", (*cell)->Env());
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::testing {

class SgeCell {
 public:
  // Builds the cell, starts both daemons and waits (up to `timeout`) until
  // the queue instance on this host is up. Fails, with what the daemons
  // logged, when a program is missing or a daemon does not come up.
  static Result<std::unique_ptr<SgeCell>> Start(Duration timeout = std::chrono::seconds(60));

  ~SgeCell();
  SgeCell(const SgeCell&) = delete;
  SgeCell& operator=(const SgeCell&) = delete;

  // SGE_ROOT, SGE_CELL, SGE_QMASTER_PORT and SGE_EXECD_PORT: what a client
  // needs to reach this cell.
  std::map<std::string, std::string> Env() const;
  const std::string& host() const { return host_; }
  const std::string& queue() const { return queue_; }
  // Where jobs may write their output (the cell's default working directory).
  std::string output_dir() const { return dir_ + "/out"; }

  // Stops the qmaster alone (by its PID) and starts it again on the same
  // port and spool, for tests of a scheduler outage.
  Status StopQmaster();
  Status StartQmaster(Duration timeout = std::chrono::seconds(30));
  bool QmasterRunning() const { return qmaster_ > 0; }

  // The last lines of the daemons' logs, for a failure message.
  std::string LogTail() const;

 private:
  SgeCell() = default;
  Status Launch(Duration timeout);
  Status Configure();
  void StopAll();

  std::string dir_;
  std::string root_;
  std::string cell_ = "kvtest";
  std::string host_;
  std::string queue_ = "test.q";
  int qmaster_port_ = 0;
  int execd_port_ = 0;
  pid_t qmaster_ = 0;
  pid_t execd_ = 0;
};

}  // namespace korvanth::testing
