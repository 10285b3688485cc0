/*
 * Turns the configured scheduler name and entries into one ready backend, or into an error that
 * names the offending configuration key. BuildBackend settles the active type and its driver
 * first, then normalizes the entries, allows only the active one, and checks timeouts, program
 * path and defaults before constructing anything. The first problem found ends the build.
 */
#include "hpc/reg/registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <vector>

#include "hpc/drivers/table.h"
#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "hpc/types.h"
#include "util/text.h"
#include "util/time.h"

namespace korvanth::hpc::reg {
namespace {

Error InvalidBuildConfig(std::string_view key, std::string_view message) {
  return NewSchedulerError(kInvalidConfig, false, fmt::format("{}: {}", key, message));
}

SchedulerType NormalizeConfiguredSchedulerType(std::string_view text) {
  return NormalizeSchedulerType(TrimSpace(text));
}

Result<std::map<SchedulerType, config::SchedulerConfig>> NormalizeSchedulerConfigs(
    const std::optional<SchedulerConfigs>& raw) {
  std::map<SchedulerType, config::SchedulerConfig> out;
  if (!raw) return out;
  std::map<SchedulerType, std::vector<std::string>> keys_by_type;
  // Each entry is filed under its normalized type, so " lsf" and "lsf" meet in one group.
  // try_emplace keeps the first of them, which does no harm because the loop below rejects a group
  // with two or more keys.
  for (const auto& [key, entry] : *raw) {  // std::map: ascending byte order
    SchedulerType type = NormalizeConfiguredSchedulerType(key);
    if (type.empty()) {
      return Fail(InvalidBuildConfig(
          "hpc.schedulers", fmt::format("scheduler key {} normalizes to empty", Quote(key))));
    }
    keys_by_type[type].push_back(key);
    out.try_emplace(type, entry);
  }
  for (const auto& [type, keys] : keys_by_type) {
    if (keys.size() < 2) continue;
    std::vector<std::string> quoted;
    for (const std::string& k : keys) quoted.push_back(Quote(k));
    return Fail(InvalidBuildConfig(
        "hpc.schedulers." + type,
        fmt::format("ambiguous duplicate scheduler keys [{}]", fmt::join(quoted, " "))));
  }
  return out;
}

Result<Duration> ParseSchedulerTimeout(const std::string& key, const std::string& text) {
  // Zero stands for a timeout that was not configured. That is why a written duration must be
  // positive: an accepted "0s" could not be told from an absent one.
  if (text.empty()) return Duration::zero();
  Result<Duration> d = ParseDuration(text);
  if (!d) {
    return Fail(InvalidBuildConfig(
        key, fmt::format("invalid duration {}: {}", Quote(text), d.error().message())));
  }
  if (*d <= Duration::zero())
    return Fail(InvalidBuildConfig(key, "duration must be greater than zero"));
  return *d;
}

}  // namespace

Result<std::unique_ptr<SchedulerBackend>> BuildBackend(
    std::string_view default_scheduler, const std::optional<SchedulerConfigs>& schedulers) {
  SchedulerType active = NormalizeConfiguredSchedulerType(default_scheduler);
  // A blank name selects the default scheduler.
  if (active.empty()) active = profiles::Default().type;
  std::shared_ptr<const SchedulerDriver> driver = drivers::Shared(active);
  if (!driver) {
    return Fail(InvalidBuildConfig("hpc.default_scheduler",
                                   fmt::format("unsupported active scheduler {}", Quote(active))));
  }
  KV_ASSIGN_OR_RETURN(auto entries, NormalizeSchedulerConfigs(schedulers));
  const std::string type_key = "hpc.schedulers." + active;
  config::SchedulerConfig entry;
  if (auto it = entries.find(active); it != entries.end()) {
    entry = it->second;
  } else if (active != profiles::Default().type) {
    return Fail(InvalidBuildConfig(type_key, "an explicit configuration entry is required"));
  }
  for (const auto& [type, unused] : entries) {  // ascending order
    if (type == active) continue;
    return Fail(InvalidBuildConfig(
        "hpc.schedulers." + type,
        fmt::format("additional scheduler entry is not allowed when {} is active", Quote(active))));
  }
  SchedulerTimeouts timeouts;
  KV_ASSIGN_OR_RETURN(timeouts.command,
                      ParseSchedulerTimeout(type_key + ".command_timeout", entry.command_timeout));
  KV_ASSIGN_OR_RETURN(timeouts.query,
                      ParseSchedulerTimeout(type_key + ".query_timeout", entry.query_timeout));
  // An explicit true or false in the entry wins over the driver's default. The driver is read here
  // and again for validation, so both have to happen before it is moved into the backend.
  bool preflight = entry.preflight.value_or(driver->Profile().preflight_by_default);
  if (std::string problem = BinPathProblem(entry.bin_path); !problem.empty()) {
    return Fail(InvalidBuildConfig(type_key + ".bin_path", problem));
  }
  SchedulerRuntimeConfig runtime{entry.bin_path, entry.env, entry.defaults};
  if (Status st = driver->ValidateRuntimeConfig(runtime); !st) {
    return Fail(Error::Wrap(type_key + ".defaults", st.error()));
  }
  auto backend = NewSchedulerBackend(std::move(driver), std::move(runtime), timeouts, preflight);
  if (!backend) return Fail(Error::Wrap(type_key, backend.error()));
  return backend;
}

Result<std::unique_ptr<SchedulerBackend>> BuildBackend(const config::HPCConfig& hpc) {
  return BuildBackend(hpc.default_scheduler, hpc.schedulers);
}

}  // namespace korvanth::hpc::reg
