// The worker's settings read from the configuration: its limits, the poll
// period of batch jobs, the local skills, whether a reviewer model is
// configured, and the places it keeps its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "skills/skill.h"
#include "util/time.h"

namespace korvanth::worker {

// The limits the worker runs with, defaults applied.
struct WorkerRuntimeConfig {
  int64_t max_concurrent_tasks = 0;
  int64_t max_tasks_per_user = 0;
  int64_t send_queue_size = 0;

  friend bool operator==(const WorkerRuntimeConfig&, const WorkerRuntimeConfig&) = default;
};

// The defaults of the limits.
inline constexpr int64_t kDefaultMaxTasksPerUser = 2;
inline constexpr int64_t kDefaultSendQueueSize = 2048;
// The default of max_concurrent_tasks is the processor count, at most this.
inline constexpr int64_t kMaxDefaultConcurrentTasks = 8;

// The limits of `cfg` (null: every default) on a host with `cpus` logical
// processors: a configured value below 1 takes its default; the default of
// max_concurrent_tasks is `cpus` clamped to 1..8 (a configured value above 8
// is kept); max_tasks_per_user never exceeds max_concurrent_tasks.
WorkerRuntimeConfig ResolveWorkerRuntimeConfig(const config::Config* cfg, int64_t cpus);
// The same on this host.
WorkerRuntimeConfig ResolveWorkerRuntimeConfig(const config::Config* cfg);

// The poll period of scheduler jobs: hpc.status_poll_interval when it parses
// as a positive duration, else 5 s (also without a configuration).
Duration ResolveHPCStatusPollInterval(const config::Config* cfg);

// Whether the configuration names a model the worker can call itself: some
// entry of `models` (or `model` when that list is empty) has a non-blank
// model name and a non-blank key or base URL. False without a configuration.
bool HasReviewerModelConfig(const config::Config* cfg);

// The skills the worker's agents find locally: the skills directory of the
// workspace (no directory without a configuration) under the runtime scope
// "worker-agent", loaded now. A failed load is logged and gives the provider
// as far as it got. Never null.
std::shared_ptr<skills::Provider> LoadLocalSkillProvider(const config::Config* cfg);

}  // namespace korvanth::worker
