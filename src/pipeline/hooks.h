// Stage hooks run as shell scripts: `bash <script>` in the stage's work
// directory with the pipeline environment, standard output and error kept
// together in the order written.
#pragma once

#include <memory>
#include <string>

#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/environment.h"
#include "pipeline/run.h"
#include "util/context.h"
#include "util/time.h"

namespace korvanth::pipeline {

// Between SIGTERM and SIGKILL to a hook's process group when its context ends.
inline constexpr Duration kHookGrace = std::chrono::seconds(5);

// Runs the hook once. A missing script is a success with no output. Every
// failure (no start, a non-zero exit, the context ending first) is a result
// with continue_ false, pause true and "hook failed: <error>\nOutput:
// <combined output>"; success carries the combined output. The hook has no
// time limit of its own: it runs as long as the context lasts. Never returns
// an error value.
Result<HookResult> ExecuteShellHook(const Context& ctx, const ShellHook& hook, const Stage& stage,
                                    Run& run);

// "shell:" and the script path.
std::string ShellHookName(const ShellHook& hook);

// A shell hook as a StageHook. Holds the hook for as long as it lives.
class ShellStageHook final : public StageHook {
 public:
  explicit ShellStageHook(std::shared_ptr<const ShellHook> hook) : hook_(std::move(hook)) {}

  Result<HookResult> Execute(const Context& ctx, const Stage& stage, Run& run) override {
    return ExecuteShellHook(ctx, *hook_, stage, run);
  }
  std::string Name() const override { return ShellHookName(*hook_); }
  // The hook environment of the stage (HookEnvironment); the worker's hook
  // executor appends its own entries.
  EnvList Environment(const Stage& stage, const Run& run) const {
    return HookEnvironment(stage, run);
  }
  const ShellHook& hook() const { return *hook_; }

 private:
  std::shared_ptr<const ShellHook> hook_;
};

}  // namespace korvanth::pipeline
