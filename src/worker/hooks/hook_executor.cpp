/*
 * Runs a stage's shell hook from script bytes that are read once, checked, approved and then fed
 * to bash. ExecuteHook gets the bytes from VerifiedHookContent, builds the options, asks Approve,
 * and only then moves the same bytes to standard input for Run. The output goes to
 * PersistAttemptHookLogs before the outcome is judged. A refusal or failure along the way becomes
 * a pause result, while a blank path, or an absent file without a digest, lets the stage go on.
 * Non-null dispatchers send file reads and the command through the executor process, and an empty
 * approved digest selects review in place of the grant checks.
 */
#include "worker/hooks/hook_executor.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "pipeline/environment.h"
#include "review/exec_rules.h"
#include "setup/executor_ops.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/hooks/hook_integrity.h"
#include "worker/reliability/digests.h"
#include "worker/runs/attempt_logs.h"
#include "worker/runs/exec_paths.h"
#include "worker/runs/validate.h"

namespace korvanth::worker::hooks {

namespace fp = util::filepath;
using pipeline::HookResult;

namespace {

// The type bits of the executor's file-mode word (directory, link, device,
// pipe, socket, character device, irregular): a regular file has none.
constexpr uint32_t kModeWordTypeBits =
    (1u << 31) | (1u << 27) | (1u << 26) | (1u << 25) | (1u << 24) | (1u << 21) | (1u << 19);

// Pause and Continue set the two flags as opposites, so a result built here never asks for both or
// for neither.
HookResult Pause(std::string message) {
  return HookResult{.continue_ = false, .pause = true, .message = std::move(message)};
}

HookResult Continue(std::string message) {
  return HookResult{.continue_ = true, .pause = false, .message = std::move(message)};
}

Error ContentMismatch(std::string_view what) {
  return Error(fmt::format("hook_content_mismatch: {}", what));
}

// The stage under which the hook's paths and logs are kept.
std::string StagePathKey(const pipeline::Stage& stage) {
  // A blank ID counts as missing, but any other ID is returned untrimmed: "  " gives the name,
  // while " qc " stays " qc ".
  return util::TrimSpace(stage.id).empty() ? stage.name : stage.id;
}

// The bytes at a local path, looked at first without following a link and
// then read through a descriptor that must be that same file.
Result<std::optional<std::string>> LocalHookBytes(const std::string& path, bool has_digest) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // errno is copied at once, since building the error below could overwrite it.
    const int err = errno;
    // Only a missing file without a digest means there is no hook. With a digest, ENOENT is a
    // failure too, and other errors such as EACCES fail either way.
    if (err == ENOENT && !has_digest) return std::optional<std::string>();
    return Fail(Error::Wrap("hook_content_mismatch: stat hook", PathError("lstat", path, err)));
  }
  // lstat describes the link itself, so a symlink is refused here even when its target is a
  // regular file.
  if (!S_ISREG(info.st_mode)) return Fail(Error(kErrHookNotRegular));
  auto bytes = ReadHookFileNoFollow(path, &info);
  if (!bytes) {
    // Passed on without the read prefix, so that VerifiedHookContent words it the same way as a
    // refusal by the type check above.
    if (bytes.error().Is(kErrHookNotRegular)) return Fail(bytes.error());
    return Fail(Error::Wrap("hook_content_mismatch: read hook", bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Follows the same rules as LocalHookBytes, with kErrNotExist in the place of ENOENT and the mode
// word in the place of S_ISREG. The caller must pass a non-null dispatcher.
Result<std::optional<std::string>> DispatchedHookBytes(const Context& ctx,
                                                       sandbox::WorkdirDispatcher* files,
                                                       const std::string& path, bool has_digest) {
  auto info = files->Lstat(ctx, path);
  if (!info) {
    if (info.error().Is(kErrNotExist) && !has_digest) return std::optional<std::string>();
    return Fail(Error::Wrap("hook_content_mismatch: stat hook", info.error()));
  }
  // One type bit is enough to refuse. A link has bit 27 set and gives a nonzero result, while
  // plain permissions such as 0755 lie below the mask and give 0.
  if (info->is_dir || (info->mode & kModeWordTypeBits) != 0) {
    return Fail(Error(kErrHookNotRegular));
  }
  auto bytes = files->ReadFile(ctx, path);
  if (!bytes) return Fail(Error::Wrap("hook_content_mismatch: read hook", bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// The result serves both the approval and the run, so what is approved has the same directory,
// environment and path policy as what runs. The script is not part of it yet; ExecuteHook adds it
// after the approval.
sandbox::ExecOptions HookExecOptions(const pipeline::Stage& stage, const pipeline::Run& run,
                                     const pipeline::ShellHook& hook) {
  sandbox::ExecOptions options;
  options.workdir = run.StageWorkdir(&stage);
  options.home_dir = run.home_dir;
  options.run_id = run.id;
  options.stage_name = stage.name;
  options.env = pipeline::HookEnvironment(stage, run);
  options.env.push_back("KORVANTH_HOOK_PATH=" + hook.script_path);
  options.env.push_back("KORVANTH_HOOK_DIR=" + fp::Dir(hook.script_path));
  runs::ExecutionPaths paths = runs::StageScopedExecutionPaths(&run, StagePathKey(stage));
  options.read_only_paths = std::move(paths.read_only);
  options.writable_paths = std::move(paths.writable);
  // With a run work directory of /w/run the denied path is /w/run/runtime.
  options.deny_paths = {fp::Join({run.run_work_dir, "runtime"})};
  return options;
}

// The hook type decides first, trimmed and in lower case, so " PRE_EXEC " gives pre_exec.
// Otherwise the file's base name is searched, with pre_exec before post_exec, so a name holding
// both counts as pre_exec. Directory names have no influence.
std::string LogKind(const pipeline::ShellHook& hook) {
  const std::string type = util::ToLower(util::TrimSpace(hook.hook_type));
  if (type == reliability::kHookPreExec || type == reliability::kHookPostExec) return type;
  const std::string name = util::ToLower(fp::Base(hook.script_path));
  if (name.find(reliability::kHookPreExec) != std::string::npos) {
    return std::string(reliability::kHookPreExec);
  }
  if (name.find(reliability::kHookPostExec) != std::string::npos) {
    return std::string(reliability::kHookPostExec);
  }
  return "hook";
}

}  // namespace

// dispatcher_ is built from the member operations_, because the parameter of that name has already
// been moved from. This relies on operations_ being declared before dispatcher_ in the class.
ReviewedHookExecutor::ReviewedHookExecutor(std::shared_ptr<sandbox::Executor> executor,
                                           std::shared_ptr<executor::Operations> operations,
                                           std::shared_ptr<const review::RuleSet> hard_rules,
                                           std::string approved_manifest_digest)
    : executor_(std::move(executor)),
      operations_(std::move(operations)),
      dispatcher_(setup::NewExecutorCommandDispatcher(operations_)),
      hard_rules_(std::move(hard_rules)),
      approved_manifest_digest_(std::move(approved_manifest_digest)) {}

Result<HookResult> ReviewedHookExecutor::ExecuteHook(const Context& ctx,
                                                     const pipeline::Stage& stage,
                                                     pipeline::Run& run,
                                                     const pipeline::ShellHook& hook) {
  if (!executor_) return Pause("hook sandbox executor is unavailable");
  if (util::TrimSpace(hook.script_path).empty()) return Continue("");

  // Made anew for each call because its root is this run's work directory, whereas dispatcher_ has
  // no such root and is shared by all calls.
  std::shared_ptr<sandbox::WorkdirDispatcher> files =
      setup::NewExecutorWorkdirDispatcher(operations_, run.run_work_dir);
  auto content = VerifiedHookContent(ctx, stage, hook, files.get());
  if (!content) return Pause(content.error().message());
  // An empty optional means there is no file. A file of zero bytes is still content and goes on to
  // the approval.
  if (!*content) return Continue("");

  sandbox::ExecOptions options = HookExecOptions(stage, run, hook);
  if (auto refused = Approve(ctx, hook, **content, options)) return *refused;

  // The verified bytes themselves are the script; see the header.
  options.stdin_data = std::move(**content);
  sandbox::RunOutcome outcome = Run(ctx, options);
  const sandbox::CommandResult result = outcome.result.value_or(sandbox::CommandResult{});

  // Logs are written before the outcome is judged, so a failed hook leaves its output as well. If
  // writing them fails, the run pauses even when the hook itself succeeded.
  if (Status st =
          PersistAttemptHookLogs(&stage, &run, &hook, result.stdout_text, result.stderr_text);
      !st) {
    return Pause("hook log persistence failed: " + st.error().message());
  }
  if (!outcome.err && result.exit_code == 0) return Continue(result.stdout_text);
  // The hook's own stderr is preferred, and the run error's text is used only when stderr is
  // empty. A script that just does "exit 3" has neither, which leaves the bare "hook failed: ".
  const std::string why =
      result.stderr_text.empty() && outcome.err ? outcome.err->message() : result.stderr_text;
  return Pause("hook failed: " + why);
}

// No value means approved. The review branch returns on its own, so the isolation, manifest and
// rule checks below it apply to grant mode alone.
std::optional<HookResult> ReviewedHookExecutor::Approve(const Context& ctx,
                                                        const pipeline::ShellHook& hook,
                                                        const std::string& script,
                                                        const sandbox::ExecOptions& options) const {
  if (approved_manifest_digest_.empty()) {
    sandbox::ReviewOutcome review = executor_->ReviewOnly(
        ctx, script, dispatcher_ ? sandbox::DispatchedReviewOptions(options) : options);
    // Only an explicit kAllow passes; an error, a missing review or any other decision refuses the
    // hook.
    if (review.err || !review.review || review.review->decision != sandbox::Decision::kAllow) {
      return Pause(HookReviewFailure(review));
    }
    return std::nullopt;
  }
  // An executor process isolates by itself; the local executor must say so.
  if (!dispatcher_ && !executor_->ProvidesIsolation()) {
    return Pause("required execution isolation is unavailable");
  }
  // The content check ties the file to the digest the hook carries, and this comparison ties the
  // hook to the grant. Both links are needed to connect the file with what was approved.
  if (hook.manifest_digest != approved_manifest_digest_) {
    return Pause("hook_manifest_mismatch: hook is not covered by the approved preflight grant");
  }
  // The grant stands in for the model's review; the fixed rules still apply.
  review::ReviewContext rc;
  rc.run_id = options.run_id;
  rc.stage_name = options.stage_name;
  rc.command = script;
  rc.workdir = options.workdir;
  rc.home_dir = options.home_dir;
  // No verdict means that no rule objects, and the hook may run. Any verdict other than kAllow
  // pauses.
  if (std::optional<review::Verdict> verdict = review::EvaluateScript(hard_rules_.get(), rc);
      verdict && verdict->decision != sandbox::Decision::kAllow) {
    return Pause(fmt::format("blocked_by_rule: {}: {}", verdict->rule_id, verdict->reason));
  }
  return std::nullopt;
}

// Nothing here asks for approval, so Approve must have passed first. The command line is a
// constant, and the script travels in options.stdin_data.
sandbox::RunOutcome ReviewedHookExecutor::Run(const Context& ctx,
                                              const sandbox::ExecOptions& options) const {
  if (dispatcher_) return dispatcher_->DispatchRun(ctx, kVerifiedHookCommand, options);
  return executor_->RunBypassed(ctx, kVerifiedHookCommand, options);
}

std::shared_ptr<pipeline::HookExecutor> NewReviewedHookExecutor(
    std::shared_ptr<sandbox::Executor> executor, std::shared_ptr<executor::Operations> operations,
    std::string_view approved_manifest_digest) {
  // The configuration is read before executor is moved into the new object below. A null executor
  // still yields a hook executor, one that pauses on each call.
  std::shared_ptr<const review::RuleSet> rules =
      review::DefaultExecRules(executor ? executor->config() : nullptr);
  return std::make_shared<ReviewedHookExecutor>(std::move(executor), std::move(operations),
                                                std::move(rules),
                                                std::string(approved_manifest_digest));
}

Result<std::optional<std::string>> VerifiedHookContent(const Context& ctx,
                                                       const pipeline::Stage& stage,
                                                       const pipeline::ShellHook& hook,
                                                       sandbox::WorkdirDispatcher* files) {
  const bool has_digest = !hook.content_digest.empty();
  Result<std::optional<std::string>> bytes =
      files != nullptr ? DispatchedHookBytes(ctx, files, hook.script_path, has_digest)
                       : LocalHookBytes(hook.script_path, has_digest);
  if (!bytes) {
    if (bytes.error().Is(kErrHookNotRegular)) {
      return Fail(ContentMismatch(kErrHookNotRegular.text));
    }
    return Fail(bytes.error());
  }
  if (!*bytes || !has_digest) return bytes;
  // The key and the hook type go into the digest along with the bytes, so they have to be the same
  // ones that hook.content_digest was made with.
  const std::string key = stage.id.empty() ? stage.name : stage.id;
  const std::string got = reliability::HookContentDigest(key, hook.hook_type, **bytes);
  if (got != hook.content_digest) {
    return Fail(ContentMismatch(fmt::format("got {} want {}", got, hook.content_digest)));
  }
  return bytes;
}

// The review's reason comes first, even if an error is present as well.
std::string HookReviewFailure(const sandbox::ReviewOutcome& outcome) {
  if (outcome.review) return "hook review denied: " + outcome.review->reason;
  if (outcome.err) return "hook review denied: " + outcome.err->message();
  return "hook review denied: empty reviewer result";
}

// Skipping counts as success, so a caller cannot tell from the status whether logs were written.
Status PersistAttemptHookLogs(const pipeline::Stage* stage, const pipeline::Run* run,
                              const pipeline::ShellHook* hook, std::string_view stdout_text,
                              std::string_view stderr_text) {
  if (stage == nullptr || run == nullptr || hook == nullptr) return {};
  if (run->workdir_mode != runs::kWorkdirModeIsolated) return {};
  return runs::PersistAttemptLogs(run, StagePathKey(*stage), LogKind(*hook), stdout_text,
                                  stderr_text);
}

}  // namespace korvanth::worker::hooks
