// Admission control of the worker's tasks lives with task execution; the
// worker and its run loop know it by these names.
#pragma once

#include "worker/tasks/scheduler.h"

namespace korvanth::worker {

using tasks::TaskScheduler;
using tasks::TaskSchedulerSnapshot;

}  // namespace korvanth::worker
