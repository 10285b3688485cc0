// The command-template part of a preflight review: each of a stage's command
// templates goes through the command reviewer, one check result per
// template. Templates that cannot be read are a failed check of their own
// ("invalid-json"), never a skipped one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "review/exec_reviewer.h"
#include "review/rules.h"
#include "util/context.h"
#include "util/error.h"

namespace worker::v1 {
class PreflightCheckResult;
class StageDefinition;
}  // namespace worker::v1

namespace korvanth::worker::taskreview {

// Blank text: an empty list; otherwise the text must be a JSON array of strings.
Result<std::vector<std::string>> ParseStringList(std::string_view text);

// True only when the expected actions are a JSON object whose member
// "submit_hpc_job" is an object with an integer max_calls of 0.
bool StageExplicitlyDisablesHPCSubmission(std::string_view expected_actions_json);

// The status and failure summary of checks are reliability::PreflightCheckStatus
// and reliability::PreflightFailureSummary.

struct StageTemplateReview {
  const review::ExecReviewer* commands = nullptr;  // required
  std::string run_id{};
  std::string task_id{};
  std::string review_dir{};  // the work and home directory of every review
};

// The checks of one stage's command templates, appended to `checks`: one
// "invalid-json" check when command_templates_json is not a list of
// strings, else one per template with the verdict as evidence. Returns false
// when any of them did not pass.
bool ReviewStageCommandTemplates(const Context& ctx, const StageTemplateReview& review,
                                 const ::worker::v1::StageDefinition& stage,
                                 std::string_view stage_key,
                                 std::vector<::worker::v1::PreflightCheckResult>& checks);

}  // namespace korvanth::worker::taskreview
