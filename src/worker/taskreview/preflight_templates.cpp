/*
 * Reviews the command templates of a stage and appends one check result per command to the
 * caller's list. The templates arrive as JSON text, are read into strings and go one at a time to
 * the command reviewer, whose verdict becomes the check's status, rule and evidence. A separate
 * helper tells whether a stage's expected actions set the limit for HPC submissions to zero.
 */
#include "worker/taskreview/preflight_templates.h"

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"
#include "worker/reliability/digests.h"

namespace korvanth::worker::taskreview {

namespace v1 = ::worker::v1;

// Blank text and JSON null both mean an empty list, not an error. One wrong item fails the whole
// list: ["a", 1] gives an error and no "a".
Result<std::vector<std::string>> ParseStringList(std::string_view text) {
  if (TrimSpace(text).empty()) return std::vector<std::string>{};
  Result<nlohmann::json> doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<std::string>{};
  if (!doc->is_array()) {
    return Fail(Errorf("json: cannot read {} as a list of strings", doc->type_name()));
  }
  std::vector<std::string> out;
  for (const nlohmann::json& item : *doc) {
    if (!item.is_string()) {
      return Fail(Errorf("json: cannot read {} as a string", item.type_name()));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// True only for an integer zero, as in {"submit_hpc_job": {"max_calls": 0}}. Unreadable JSON, a
// missing key, "0" or 0.0 all give false, so absence never counts as disabling.
bool StageExplicitlyDisablesHPCSubmission(std::string_view expected_actions_json) {
  Result<nlohmann::json> doc = ParseJSON(expected_actions_json);
  if (!doc || !doc->is_object()) return false;
  const nlohmann::json* submit = FindKeyFold(*doc, "submit_hpc_job");
  if (submit == nullptr || !submit->is_object()) return false;
  const nlohmann::json* max_calls = FindKeyFold(*submit, "max_calls");
  if (max_calls == nullptr || !max_calls->is_number_integer()) return false;
  return max_calls->get<int64_t>() == 0;
}

bool ReviewStageCommandTemplates(const Context& ctx, const StageTemplateReview& review,
                                 const v1::StageDefinition& stage, std::string_view stage_key,
                                 std::vector<v1::PreflightCheckResult>& checks) {
  auto add = [&](std::string status, std::string rule, std::string reason, std::string evidence) {
    v1::PreflightCheckResult& c = checks.emplace_back();
    c.set_stage_id(std::string(stage_key));
    c.set_check_type("command_template");
    c.set_status(std::move(status));
    c.set_rule_id(std::move(rule));
    c.set_reason(std::move(reason));
    c.set_evidence_json(std::move(evidence));
    // Read back from the message because status has been moved from by now.
    return c.status() == "passed";
  };
  Result<std::vector<std::string>> templates = ParseStringList(stage.command_templates_json());
  if (!templates) return add("failed", "invalid-json", templates.error().message(), "");
  // Stays true for an empty list, so a stage without templates passes and adds no check.
  bool passed = true;
  for (const std::string& command : *templates) {
    review::ReviewContext rc;
    rc.run_id = review.run_id;
    rc.stage_name = std::string(stage_key);
    rc.task_id = review.task_id;
    rc.command = command;
    rc.workdir = review.review_dir;
    rc.home_dir = review.review_dir;
    review::Verdict v = review.commands->Review(ctx, rc);
    // add runs for every command because &= does not short-circuit; with && the commands after the
    // first failure would get no check result.
    passed &=
        add(reliability::PreflightCheckStatus(v), v.rule_id, v.reason, EncodeJSON(v.ToJSON()));
  }
  return passed;
}

}  // namespace korvanth::worker::taskreview
