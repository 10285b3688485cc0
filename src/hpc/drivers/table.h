// The drivers of the schedulers this build knows, one row each (the
// scheduler's profile table in hpc/profiles names the same types). This is
// the only place that makes a driver for a scheduler type.
#pragma once

#include <memory>
#include <string_view>

#include "hpc/driver.h"

namespace korvanth::hpc::drivers {

// The driver of a scheduler type written exactly as its profile's `type`, or
// null when this build has none. Drivers keep no state: the values are
// shared by every caller and live as long as the process.
std::shared_ptr<const SchedulerDriver> Shared(std::string_view type);

}  // namespace korvanth::hpc::drivers
