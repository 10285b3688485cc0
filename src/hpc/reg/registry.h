// Builds the one active scheduler backend from the configuration's `hpc`
// section, with the driver the driver table has for the active type.
// Every failure is an "invalid_config" SchedulerError (or wraps one) whose
// text starts with the configuration key it is about.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "hpc/backend.h"
#include "util/error.h"

namespace korvanth::hpc::reg {

using SchedulerConfigs = std::map<std::string, config::SchedulerConfig>;

// The default scheduler (empty: "slurm") and the configured entries (absent
// behaves as none). Keeps no state; each call makes a new backend.
Result<std::unique_ptr<SchedulerBackend>> BuildBackend(
    std::string_view default_scheduler, const std::optional<SchedulerConfigs>& schedulers);

// BuildBackend of a whole `hpc` section.
Result<std::unique_ptr<SchedulerBackend>> BuildBackend(const config::HPCConfig& hpc);

}  // namespace korvanth::hpc::reg
