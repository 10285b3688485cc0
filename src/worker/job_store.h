// The directory where the worker keeps its asynchronous work-directory jobs,
// as far as the worker process itself needs it: making it and checking at
// start-up that files can really be written, renamed, read and removed there.
// The job records themselves belong to the work-directory service.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace korvanth::worker {

class FileJobStore {
 public:
  // Makes `<data_dir>/jobs` (mode 0755, parents too). Fails with "create jobs
  // directory: <cause>".
  static Result<std::unique_ptr<FileJobStore>> New(const std::string& data_dir);

  FileJobStore(const FileJobStore&) = delete;
  FileJobStore& operator=(const FileJobStore&) = delete;

  // Writes a probe file with a random name, renames it, reads it back and
  // removes it. Fails with "create job store probe: ", "write job store
  // probe: ", "close job store probe: ", "rename job store probe: ", "read job
  // store probe: " or "remove job store probe: " and the cause, or "job store
  // probe content mismatch"; a probe left behind by a failure is removed.
  Status SelfTest() const;

  const std::string& dir() const { return dir_; }

 private:
  explicit FileJobStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace korvanth::worker
