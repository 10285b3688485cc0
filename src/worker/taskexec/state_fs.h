// The run-state file system of a task that has an executor: the run's work
// directory belongs to the platform user (and may lie on another host), so
// the state manager's reads and writes of state.json, run.log, the stage
// logs and run files go through the task's executor as work-directory calls,
// each path made relative to the executor's work-directory root.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "executor/model.h"
#include "executor/payload.h"
#include "pipeline/state.h"
#include "util/error.h"

namespace korvanth::worker::taskexec {

class ExecutorStateFS final : public pipeline::RunFilesystem, public pipeline::RootedAtomicWriter {
 public:
  // Use NewExecutorStateFS.
  ExecutorStateFS(std::shared_ptr<executor::Operations> ops, std::string root);
  ExecutorStateFS(const ExecutorStateFS&) = delete;
  ExecutorStateFS& operator=(const ExecutorStateFS&) = delete;

  // `path` cleaned and made relative to the root ("." for the root itself):
  // "state fs: path <q> not relative to root <q>: <cause>" when no relative
  // form exists, "state fs: path <q> escapes root <q>" when it climbs out.
  Result<std::string> Relativize(std::string_view path) const;

  // Each operation is one "workdir" call with a fixed ID (state-mkdir,
  // state-read, state-write, state-write-atomic, state-append), sent with a
  // background context: it ends when the executor answers or fails it. A
  // failure the executor reports inside its result reads "state fs <op>:
  // <text>"; a failed call or an error carried by the reply comes back as
  // it is.

  // Creates the directory and its parents with the executor's own default
  // mode; `mode` is not sent.
  Status MkdirAll(const std::string& path, mode_t mode) override;
  // A file the executor reports missing ("no such file", "does not exist",
  // in the call's error or in the result) fails with kErrNotExist, which the
  // state manager takes for "no run yet".
  Result<std::string> ReadFile(const std::string& path) override;
  // Replaces the file atomically (the executor's write_atomic), so a reader
  // or a crash never meets half a run record.
  Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) override;
  // `root` (cleaned) must be the executor's root ("state fs: rooted write
  // root <q> does not match executor root <q>"); `relative`, trimmed and
  // cleaned, must name something strictly beneath it ("state fs: invalid
  // rooted write path <q>").
  Status WriteFileAtomicBeneath(const std::string& root, const std::string& relative,
                                std::string_view data, mode_t mode) override;
  Status AppendFile(const std::string& path, std::string_view data) override;

  const std::string& root() const { return root_; }

 private:
  // Relativizes, encodes and sends one call; the decoded result, or the
  // error of the call or of the reply.
  Result<executor::WorkdirResult> Send(std::string_view id, executor::WorkdirRequest request,
                                       const std::string& path);

  std::shared_ptr<executor::Operations> ops_;
  std::string root_;
  // The call IDs are fixed and an executor connection refuses an ID that is
  // still in flight, so a run-log append racing a save would fail one of
  // them; calls of one file system go one at a time.
  std::mutex call_mu_;
};

// Null without operations; otherwise a file system rooted at `root`, cleaned.
std::unique_ptr<ExecutorStateFS> NewExecutorStateFS(std::shared_ptr<executor::Operations> ops,
                                                    std::string_view root);

}  // namespace korvanth::worker::taskexec
