/*
 * Answers lookups by name from the summaries of a filled loader, reading them under a shared lock,
 * and loads full pipelines from disk outside that lock.
 */
#include "pipeline/registry.h"

#include <fmt/format.h>

#include <mutex>

namespace korvanth::pipeline {

Error ErrPipelineNotFound(std::string_view name) {
  return Error(kErrPipelineNotFound, fmt::format("pipeline not found: {}", name))
      .WithDetail(PipelineNotFound{std::string(name)});
}

Registry::Registry(Loader loader) : loader_(std::move(loader)) {}

std::vector<Pipeline> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Pipeline> out;
  out.reserve(loader_.pipelines().size());
  for (const auto& [name, summary] : loader_.pipelines()) out.push_back(*summary);
  return out;
}

Result<std::shared_ptr<Pipeline>> Registry::LoadFull(std::string_view name) const {
  std::string dir;
  {
    std::shared_lock lock(mu_);
    auto it = loader_.pipelines().find(std::string(name));
    if (it == loader_.pipelines().end()) return Fail(ErrPipelineNotFound(name));
    // Copied out so that the lock is released before the disk is read; a slow load then holds no
    // lock on the summaries.
    dir = it->second->base_path;
  }
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Pipeline> p, loader_.LoadPipeline(dir));
  if (!p) return Fail(ErrPipelineNotFound(name));
  return p;
}

}  // namespace korvanth::pipeline
