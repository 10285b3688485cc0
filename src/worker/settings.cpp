/*
 * Turns an optional configuration into values the worker can run with: limits, a poll period, a
 * yes or no on a reviewer model, and a loaded skill provider. The functions keep no state between
 * calls and accept a null configuration. Unusable limits and durations fall back to defaults
 * without an error, and a failed skill load is only logged.
 */
#include "worker/settings.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "skills/loader.h"
#include "util/filepath.h"
#include "util/logging/slog.h"
#include "util/text.h"

namespace korvanth::worker {

WorkerRuntimeConfig ResolveWorkerRuntimeConfig(const config::Config* cfg, int64_t cpus) {
  WorkerRuntimeConfig out;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1,
  // and 16 into 8.
  out.max_concurrent_tasks = std::clamp<int64_t>(cpus, 1, kMaxDefaultConcurrentTasks);
  out.max_tasks_per_user = kDefaultMaxTasksPerUser;
  out.send_queue_size = kDefaultSendQueueSize;
  if (cfg != nullptr) {
    if (cfg->max_concurrent_tasks >= 1) out.max_concurrent_tasks = cfg->max_concurrent_tasks;
    if (cfg->max_tasks_per_user >= 1) out.max_tasks_per_user = cfg->max_tasks_per_user;
    if (cfg->send_queue_size >= 1) out.send_queue_size = cfg->send_queue_size;
  }
  // Must follow the overrides, since it needs the final maximum: 3 and 5 end as 3 and 3, and the
  // default of 2 drops to 1 on a single processor.
  out.max_tasks_per_user = std::min(out.max_tasks_per_user, out.max_concurrent_tasks);
  return out;
}

WorkerRuntimeConfig ResolveWorkerRuntimeConfig(const config::Config* cfg) {
  return ResolveWorkerRuntimeConfig(cfg, static_cast<int64_t>(std::thread::hardware_concurrency()));
}

Duration ResolveHPCStatusPollInterval(const config::Config* cfg) {
  constexpr Duration kDefault = std::chrono::seconds(5);
  if (cfg == nullptr) return kDefault;
  const std::string text = TrimSpace(cfg->hpc.status_poll_interval);
  if (text.empty()) return kDefault;
  // A number without a unit, such as "30", does not parse and so gives the default.
  Result<Duration> parsed = ParseDuration(text);
  if (!parsed || *parsed <= Duration::zero()) return kDefault;
  return *parsed;
}

bool HasReviewerModelConfig(const config::Config* cfg) {
  if (cfg == nullptr) return false;
  std::vector<const config::ModelConfig*> candidates;
  // A non-empty list hides `model` completely, even when no entry of the list is usable.
  if (cfg->models && !cfg->models->empty()) {
    for (const config::ModelConfig& m : *cfg->models) candidates.push_back(&m);
  } else {
    candidates.push_back(&cfg->model);
  }
  auto blank = [](const std::string& s) { return TrimSpace(s).empty(); };
  return std::any_of(candidates.begin(), candidates.end(), [&](const config::ModelConfig* m) {
    return !blank(m->model) && (!blank(m->key) || !blank(m->base_url));
  });
}

std::shared_ptr<skills::Provider> LoadLocalSkillProvider(const config::Config* cfg) {
  std::string dir;
  std::vector<std::string> paths;
  if (cfg != nullptr) {
    dir = filepath::Join({cfg->WorkspacePath(), "skills"});
    paths.push_back(dir);
  }
  auto loader = std::make_shared<skills::Loader>(
      std::move(paths), skills::LoaderOptions{std::string(skills::kScopeWorkerAgent)});
  if (Status loaded = loader->Load(); !loaded) {
    slog::Warn("failed to preload local skills", "component", "worker", "path", dir, "error",
               loaded.error().message());
  }
  return loader;
}

}  // namespace korvanth::worker
