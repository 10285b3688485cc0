// The run-state file system of a task without an executor: the worker
// writes the run's state, logs and run files itself, in a directory whose
// contents the task's commands control. Every path is opened below the run
// directory held open, and no link on the way is followed, so a link a stage
// planted (runtime/ pointing elsewhere) leads nowhere.
#pragma once

#include "pipeline/state.h"

namespace korvanth::worker::taskrun {

class BeneathRunFS final : public pipeline::HeldRunFilesystem {
 public:
  using HeldRunFilesystem::HeldRunFilesystem;
};

}  // namespace korvanth::worker::taskrun
