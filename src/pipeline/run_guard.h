// Holds a run's mutex for a scope. The mutex is not reentrant: inside the
// scope call no method of the run and never save it.
#pragma once

#include "pipeline/run.h"

namespace korvanth::pipeline {

class RunGuard {
 public:
  explicit RunGuard(const Run& run) : run_(run) { run_.Lock(); }
  ~RunGuard() { run_.Unlock(); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  const Run& run_;
};

}  // namespace korvanth::pipeline
