// The run-state file system of a task without an executor: the worker
// writes the run's state, logs and run files itself, in a directory whose
// contents the task's commands control. Every path is opened below the run
// directory held open, and no link on the way is followed, so a link a stage
// planted (runtime/ pointing elsewhere) leads nowhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/state.h"
#include "util/error.h"

namespace korvanth::worker::taskrun {

class BeneathRunFS final : public pipeline::RunFilesystem, public pipeline::RootedAtomicWriter {
 public:
  explicit BeneathRunFS(std::string root);

  Status AppendFile(const std::string& path, std::string_view data) override;
  Status MkdirAll(const std::string& path, mode_t mode) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) override;
  // `root` must lie at or below this file system's root.
  Status WriteFileAtomicBeneath(const std::string& root, const std::string& relative,
                                std::string_view data, mode_t mode) override;

 private:
  // `path` relative to the root: refused when it is not below it.
  Result<std::string> Relative(std::string_view path) const;

  std::string root_;
};

}  // namespace korvanth::worker::taskrun
