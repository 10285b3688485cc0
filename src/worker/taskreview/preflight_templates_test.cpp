/*
 * Checks the command-template review from its parsing helpers up to the checks it appends. The
 * first tests feed literal JSON and hand-made verdicts to the helpers; the last runs three stages
 * through a reviewer that has rules but no model. Those three calls append to one `checks` vector,
 * so the index assertions after them depend on the order of the calls.
 */
#include "worker/taskreview/preflight_templates.h"

#include <gtest/gtest.h>

#include "review/exec_rules.h"
#include "sandbox/executor.h"
#include "util/json.h"
#include "worker/reliability/digests.h"
#include "worker/taskreview/reviewers.h"

namespace korvanth::worker::taskreview {
namespace {

namespace v1 = ::worker::v1;
using reliability::PreflightCheckStatus;

// The summary of a list of checks as the preflight result holds them.
std::string PreflightFailureSummary(const std::vector<v1::PreflightCheckResult>& checks) {
  // The summary function takes a protobuf repeated field, so the checks are copied into one first.
  google::protobuf::RepeatedPtrField<v1::PreflightCheckResult> field(checks.begin(), checks.end());
  return reliability::PreflightFailureSummary(field);
}

TEST(PreflightTemplatesTest, StringListsAndSubmissionSwitch) {
  EXPECT_EQ(ParseStringList("  ").value(), std::vector<std::string>{});
  EXPECT_EQ(ParseStringList(R"(["ls","pwd"])").value(), (std::vector<std::string>{"ls", "pwd"}));
  // One element of the wrong type fails the whole list; the valid "ls" before it is not returned
  // on its own.
  EXPECT_FALSE(ParseStringList(R"(["ls",1])"));
  EXPECT_FALSE(ParseStringList(R"({"a":1})"));
  EXPECT_FALSE(ParseStringList("[ls"));
  // The switch is on only for the integer 0. A missing max_calls, the string "0", another action's
  // entry and text that does not parse all leave it off, so a malformed document never counts as
  // an explicit ban.
  struct Case {
    std::string json;
    bool disabled;
  } cases[] = {{R"({"submit_hpc_job":{"max_calls":0}})", true},
               {R"({"submit_hpc_job":{"max_calls":1}})", false},
               {R"({"submit_hpc_job":{}})", false},
               {R"({"submit_hpc_job":{"max_calls":"0"}})", false},
               {R"({"other":{"max_calls":0}})", false},
               {"[0]", false},
               {"not json", false}};
  for (const Case& c : cases)
    EXPECT_EQ(StageExplicitlyDisablesHPCSubmission(c.json), c.disabled) << c.json;
}

TEST(PreflightTemplatesTest, StatusOfAVerdict) {
  auto verdict = [](sandbox::Decision d, std::string rule, std::string source, std::string reason) {
    review::Verdict v;
    v.decision = d;
    v.rule_id = std::move(rule);
    v.source = std::move(source);
    v.reason = std::move(reason);
    return v;
  };
  using sandbox::Decision;
  EXPECT_EQ(PreflightCheckStatus(verdict(Decision::kAllow, "r", "rule", "")), "passed");
  EXPECT_EQ(PreflightCheckStatus(verdict(Decision::kBlock, "no-reviewer", "rule", "x")),
            "infra_failed");
  // For an agent's verdict the reason text separates a reviewer that broke down from one that
  // judged the command, and capital letters do not prevent the match.
  EXPECT_EQ(PreflightCheckStatus(verdict(Decision::kBlock, "", "agent", "Reviewer Timed Out")),
            "infra_failed");
  EXPECT_EQ(PreflightCheckStatus(verdict(Decision::kBlock, "", "agent", "reviewer agent error: x")),
            "infra_failed");
  // The same words from a rule are an ordinary failure, because a rule's reason is no sign of a
  // broken reviewer.
  EXPECT_EQ(PreflightCheckStatus(verdict(Decision::kBlock, "", "rule", "timed out")), "failed");
  EXPECT_EQ(PreflightCheckStatus(verdict(Decision::kRedirect, "hpc", "rule", "use tools")),
            "failed");
}

TEST(PreflightTemplatesTest, BadTemplateJSONFailsWithItsSummary) {
  // With a null client no agent is built, so a command the default rules leave open ends as
  // "no-reviewer".
  auto reviewer = NewTaskExecReviewer(nullptr, review::DefaultExecRules(nullptr), nullptr);
  StageTemplateReview r{
      .commands = reviewer.get(), .run_id = "run-1", .task_id = "t-1", .review_dir = "/tmp"};
  std::vector<v1::PreflightCheckResult> checks;
  v1::StageDefinition good;
  good.set_command_templates_json(R"(["ls -la"])");
  EXPECT_TRUE(ReviewStageCommandTemplates(Context::Background(), r, good, "prep", checks));
  v1::StageDefinition bad;
  bad.set_command_templates_json("[\"ls\",");
  EXPECT_FALSE(ReviewStageCommandTemplates(Context::Background(), r, bad, "align", checks));
  v1::StageDefinition open;
  open.set_command_templates_json(R"(["samtools view x.bam"])");
  EXPECT_FALSE(ReviewStageCommandTemplates(Context::Background(), r, open, "call", checks));

  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].status(), "passed");
  EXPECT_EQ(checks[0].check_type(), "command_template");
  auto evidence = ParseJSON(checks[0].evidence_json());
  ASSERT_TRUE(evidence) << checks[0].evidence_json();
  EXPECT_EQ((*evidence)["decision"], "allow");
  const v1::PreflightCheckResult& invalid = checks[1];
  EXPECT_EQ(invalid.stage_id(), "align");
  EXPECT_EQ(invalid.status(), "failed");
  EXPECT_EQ(invalid.rule_id(), "invalid-json");
  EXPECT_FALSE(invalid.reason().empty());
  // No template was reviewed for this check, so there is no verdict to store as evidence.
  EXPECT_EQ(invalid.evidence_json(), "");
  EXPECT_EQ(checks[2].status(), "infra_failed") << "no model: no-reviewer";
  EXPECT_EQ(checks[2].rule_id(), "no-reviewer");
  // The summary names the invalid-json check at index 1 and not the infra_failed one that follows
  // it.
  EXPECT_EQ(PreflightFailureSummary(checks),
            "stage=align check=command_template rule=invalid-json reason=" + invalid.reason());
  EXPECT_EQ(PreflightFailureSummary({checks[0]}), "");
}

}  // namespace
}  // namespace korvanth::worker::taskreview
