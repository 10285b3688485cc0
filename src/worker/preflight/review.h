// The preflight review of a dispatch: before the platform lets a pipeline run
// with side effects, the worker reviews every stage's command templates,
// batch-job template and hook scripts with the reviewers that guard a
// running task, and answers with one signed PreflightResult. Nothing runs,
// no task is admitted and no run directory is made.
//
//   preflight::PreflightDeps deps{.config = cfg, .reliability = &rel,
//                                 .executors = backend.get(),
//                                 .model_client = [&] { return ProviderClient(); }};
//   v1::PreflightResult r = preflight::RunPreflightReview(ctx, dispatch, deps);
//
// The review runs where the dispatch's user works (the work-directory mode
// decides, as for a task): the review directory is that user's home, and the
// LLM reviewer's investigation tools run in the user's executor when the mode
// has one, so they never see more than the user's own commands could.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/providers/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/reliability/reliability.h"
#include "worker/taskexec/executors.h"

namespace worker::v1 {
class PreflightResult;
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::worker::preflight {

namespace v1 = ::worker::v1;

inline constexpr std::string_view kCheckCommandTemplate = "command_template";
inline constexpr std::string_view kCheckHPCJobSpec = "hpc_job_spec";
inline constexpr std::string_view kCheckPreHook = "pre_hook";
inline constexpr std::string_view kCheckPostHook = "post_hook";
inline constexpr std::string_view kHookReviewEvidenceSchema = "hook-review-evidence/v1";

// The longest a review may take, whatever is configured.
inline constexpr Duration kMaxPreflightTimeout = std::chrono::minutes(15);

// What a review needs of the worker. Everything pointed to must outlive the
// reviews that use it.
struct PreflightDeps {
  // Null behaves like the defaults with nothing configured.
  std::shared_ptr<const config::Config> config{};
  // Begins, digests and signs every result. Required.
  reliability::Reliability* reliability = nullptr;
  // The executors of the work-directory mode; null: none (then an ssh_user
  // review cannot resolve its user).
  taskexec::ExecutorBackend* executors = nullptr;
  // The reviewer model client, asked once per review; absent or null: the
  // reviewers decide by their rules alone and an undecided command is an
  // "infra_failed" check ("no-reviewer").
  std::function<std::shared_ptr<core::providers::Client>()> model_client{};
};

// reliability.preflight_timeout as a duration; 15 minutes when it does not
// parse, is 0 or less, or is 15 minutes or more.
Duration ResolvePreflightTimeout(const config::Config* config);

// The directory the reviewers treat as the work and home directory: the SSH
// user's remote home in ssh_user mode, else the run's home under the mode.
// Errors: "preflight review identity is missing" (no run context),
// "preflight review ssh identity: <cause>", "preflight review ssh home:
// <cause>", "preflight review identity cannot be resolved", "preflight
// review directory is unavailable: <cause>", "preflight review directory is
// not a directory".
Result<std::string> PreflightReviewRoot(const Context& ctx, const v1::TaskDispatch& dispatch,
                                        const PreflightDeps& deps);

// The review itself: one check per reviewed item in stage order, the failure
// summary as the error of a failed review, and the signed attestation (absent
// when the review could not be carried out or signing failed). Never fails;
// every problem is a failed result.
v1::PreflightResult RunPreflightReview(const Context& ctx, const v1::TaskDispatch& dispatch,
                                       const PreflightDeps& deps);

}  // namespace korvanth::worker::preflight
