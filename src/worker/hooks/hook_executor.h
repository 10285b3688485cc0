// The worker's hook executor for a platform task: a stage hook runs only
// when the file on disk is still the script that was materialised, and only
// with an approval. With an approved preflight grant (grant mode) the hook
// must belong to the approved hook manifest and pass the fixed command
// rules; without one (review mode) the script text goes to the task's
// command reviewer. The hook then runs in the stage's work directory with
// the stage's path policy, its output is kept as attempt logs, and the
// outcome comes back as a HookResult that lets the stage go on or pauses the
// run with a message. ExecuteHook never returns an error value.
//
// What runs is the very bytes that were checked: they are handed to bash on
// its standard input, moved to descriptor 3, and bash reads the script from
// /dev/fd/3 while the hook's own standard input is the null device. The path
// is never opened again between the check and the run, so a file renamed or
// rewritten there after the check never runs. $0 is "/dev/fd/3";
// KORVANTH_HOOK_PATH and KORVANTH_HOOK_DIR name the file and its directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executor/model.h"
#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/run.h"
#include "review/rules.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::worker::hooks {

// The command line every verified hook runs as (its script on stdin).
inline constexpr std::string_view kVerifiedHookCommand = "bash /dev/fd/3 3<&0 </dev/null";

class ReviewedHookExecutor final : public pipeline::HookExecutor {
 public:
  // `executor` is the task's local command executor (null: every hook
  // pauses). `operations`, when given, is the task's executor process: the
  // command and file dispatchers are built over it (the file dispatcher
  // anchored at each run's work directory). `hard_rules` are the fixed rules
  // of grant mode; `approved_manifest_digest` is empty without a grant.
  ReviewedHookExecutor(std::shared_ptr<sandbox::Executor> executor,
                       std::shared_ptr<executor::Operations> operations,
                       std::shared_ptr<const review::RuleSet> hard_rules,
                       std::string approved_manifest_digest);
  ReviewedHookExecutor(const ReviewedHookExecutor&) = delete;
  ReviewedHookExecutor& operator=(const ReviewedHookExecutor&) = delete;

  // Called on the reconciler's thread, one hook at a time.
  Result<pipeline::HookResult> ExecuteHook(const Context& ctx, const pipeline::Stage& stage,
                                           pipeline::Run& run,
                                           const pipeline::ShellHook& hook) override;

 private:
  // The approval of grant or review mode; a pause result when refused.
  std::optional<pipeline::HookResult> Approve(const Context& ctx, const pipeline::ShellHook& hook,
                                              const std::string& script,
                                              const sandbox::ExecOptions& options) const;
  sandbox::RunOutcome Run(const Context& ctx, const sandbox::ExecOptions& options) const;

  std::shared_ptr<sandbox::Executor> executor_;
  std::shared_ptr<executor::Operations> operations_;
  std::shared_ptr<sandbox::CommandDispatcher> dispatcher_;
  std::shared_ptr<const review::RuleSet> hard_rules_;
  std::string approved_manifest_digest_;
};

// The reviewed hook executor of a task, with the default command rules
// (including the batch-job redirect) of the executor's configuration. The
// signature is that of the task runner's `hook_executor` step; never null.
std::shared_ptr<pipeline::HookExecutor> NewReviewedHookExecutor(
    std::shared_ptr<sandbox::Executor> executor, std::shared_ptr<executor::Operations> operations,
    std::string_view approved_manifest_digest);

// The verified content of the hook file: looked at without following a
// link (through `files` when given, else locally), read, and checked against
// the hook's content digest under the stage's ID (its Name when the ID is
// empty). No content when the file is absent and the hook has no digest.
// Errors all begin "hook_content_mismatch: ": "stat hook: %w", "hook is not
// a regular non-symlink file", "read hook: %w", "got %s want %s".
Result<std::optional<std::string>> VerifiedHookContent(const Context& ctx,
                                                       const pipeline::Stage& stage,
                                                       const pipeline::ShellHook& hook,
                                                       sandbox::WorkdirDispatcher* files);

// "hook review denied: " and the review's reason, else the error's text,
// else "empty reviewer result".
std::string HookReviewFailure(const sandbox::ReviewOutcome& outcome);

// The hook's output as attempt logs "<kind>.stdout.log" and
// "<kind>.stderr.log" of the stage's current attempt, kind "pre_exec",
// "post_exec" or "hook"; nothing unless all three are given and the run is
// in the "isolated_v1" layout.
Status PersistAttemptHookLogs(const pipeline::Stage* stage, const pipeline::Run* run,
                              const pipeline::ShellHook* hook, std::string_view stdout_text,
                              std::string_view stderr_text);

}  // namespace korvanth::worker::hooks
