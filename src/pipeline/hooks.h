// Stage hooks run as shell scripts through the run's command route (the
// stage agent's review gate and sandbox): the script's bytes are read once,
// without following a link, reviewed whole, and those very bytes run as
// `bash /dev/fd/3` in the stage's work directory with the hook environment.
// A hook never runs outside that route: without one it pauses the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/command_route.h"
#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/environment.h"
#include "pipeline/run.h"
#include "util/context.h"
#include "util/time.h"

namespace korvanth::pipeline {

// The command line every hook runs as; its script arrives on descriptor 3.
inline constexpr std::string_view kHookCommand = "bash /dev/fd/3 3<&0 </dev/null";
// The largest hook script that is read and run.
inline constexpr size_t kMaxHookScriptBytes = 4 << 20;

// Runs the hook once through `route`. A missing script is a success with no
// output. Every failure (no route, a script that is a link or not a regular
// file, a refused review, a non-zero exit, the command's time-out, the
// context ending first) is a result with continue_ false, pause true and
// "hook failed: <why>\nOutput: <standard output, then standard error>";
// success carries the output. KORVANTH_HOOK_PATH and KORVANTH_HOOK_DIR name
// the script and its directory ($0 is /dev/fd/3). Never returns an error
// value.
Result<HookResult> ExecuteShellHook(const Context& ctx, CommandRoute* route, const ShellHook& hook,
                                    const Stage& stage, Run& run);

// The hook executor of a command-line run: every shell hook through `route`.
class RoutedHookExecutor final : public HookExecutor {
 public:
  explicit RoutedHookExecutor(std::shared_ptr<CommandRoute> route) : route_(std::move(route)) {}
  Result<HookResult> ExecuteHook(const Context& ctx, const Stage& stage, Run& run,
                                 const ShellHook& hook) override {
    return ExecuteShellHook(ctx, route_.get(), hook, stage, run);
  }

 private:
  std::shared_ptr<CommandRoute> route_;
};

// "shell:" and the script path.
std::string ShellHookName(const ShellHook& hook);

// A shell hook as a StageHook. Holds the hook for as long as it lives. On
// its own it has no route, so it only refuses: the reconciler runs shell
// hooks through its hook executor.
class ShellStageHook final : public StageHook {
 public:
  explicit ShellStageHook(std::shared_ptr<const ShellHook> hook) : hook_(std::move(hook)) {}

  Result<HookResult> Execute(const Context& ctx, const Stage& stage, Run& run) override {
    return ExecuteShellHook(ctx, nullptr, *hook_, stage, run);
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
