// The pipelines the commands list and run, by name.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/definition.h"
#include "pipeline/loader.h"
#include "util/error.h"

namespace korvanth::pipeline {

// A pipeline name that no scanned pipeline has.
inline constexpr ErrorKind kErrPipelineNotFound{"pipeline not found"};
struct PipelineNotFound {
  std::string name;
};
// "pipeline not found: <name>", of kind kErrPipelineNotFound with the detail
// PipelineNotFound.
Error ErrPipelineNotFound(std::string_view name);

class Registry {
 public:
  // Takes a loader that Load has filled; it is only read from here on.
  explicit Registry(Loader loader);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Copies of the scan summaries, in no defined order.
  std::vector<Pipeline> List() const;

  // The pipeline of that name, loaded in full from its directory again on
  // every call. ErrPipelineNotFound for an unknown name, and also when the
  // pipeline's PIPELINE.md has gone since the scan.
  Result<std::shared_ptr<Pipeline>> LoadFull(std::string_view name) const;

 private:
  Loader loader_;
  mutable std::shared_mutex mu_;  // guards the loader's summaries
};

inline std::unique_ptr<Registry> NewRegistry(Loader loader) {
  return std::make_unique<Registry>(std::move(loader));
}

}  // namespace korvanth::pipeline
