/*
 * Adds a pipeline's directory to the read-only paths of a by-value context, so the caller's own
 * object keeps its paths.
 */
#include "pipeline/agent_context.h"

#include <algorithm>

#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::pipeline {

sandbox::ExecutionContext StageAgentExecutionContext(sandbox::ExecutionContext base,
                                                     const Pipeline& pipeline) {
  if (TrimSpace(pipeline.base_path).empty()) return base;
  // Cleaning first lets the duplicate check match "/p/demo/" with a stored "/p/demo".
  const std::string dir = filepath::Clean(TrimSpace(pipeline.base_path));
  auto& paths = base.read_only_paths;
  if (std::find(paths.begin(), paths.end(), dir) == paths.end()) paths.push_back(dir);
  return base;
}

}  // namespace korvanth::pipeline
