#include "review/rules.h"

#include <gtest/gtest.h>

#include "review/exec_rules.h"
#include "util/json.h"

namespace korvanth::review {
namespace {

// "allow config-allow", "block deny-sudo", "redirect ...", or "undecided".
std::string Outcome(const std::optional<Verdict>& v) {
  if (!v) return "undecided";
  return std::string(DecisionText(v->decision)) + " " + v->rule_id;
}

std::optional<Verdict> Script(const RuleSet& set, const std::string& command) {
  ReviewContext rc;
  rc.command = command;
  return set.EvaluateScript(rc);
}

struct Row {
  std::string command;
  std::string outcome;
  std::string reason = "";  // checked when set
};

void Check(const RuleSet& set, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    std::optional<Verdict> v = Script(set, r.command);
    EXPECT_EQ(Outcome(v), r.outcome) << r.command;
    if (!r.reason.empty() && v) {
      EXPECT_EQ(v->reason, r.reason) << r.command;
    }
  }
}

TEST(EvaluateScript, NestedBodies) {
  auto rules = DefaultExecRules(nullptr);
  Check(*rules, {
                    {"bash -c 'sudo ls'", "block deny-sudo"},
                    {"bash -c 'ls'", "undecided"},
                    {"nohup ls", "allow config-allow"},
                    {"ls; bash -c 'mytool'", "undecided"},
                    {"sudo ls; bash -c 'mytool'", "block deny-sudo"},
                    {"bash -c 'ls; bash -c \"sudo x\"'", "block deny-sudo"},
                    // The body is read by its value after quote removal, echo "hi",
                    // which is reviewed like any other.
                    {"bash -c \"echo \\\"hi\\\"\"", "undecided"},
                    {"bash -c \"echo \\\"hi\\\"; sudo id\"", "block deny-sudo"},
                    {"bash -c ''", "block unsupported-inline-shell-form",
                     "inline shell -c has an empty command body"},
                    {"bash -c '   '", "block unsupported-inline-shell-form",
                     "inline shell -c has an empty command body"},
                    {"bash -c", "block unsupported-inline-shell-form",
                     "inline shell -c is missing its command body"},
                    {"bash -o", "block unsupported-inline-shell-form",
                     "inline shell option is missing its value"},
                    {"bash -ec 'sudo id'", "block deny-sudo"},
                    {"bash -c 'echo \"unclosed'", "block unsupported-inline-shell-form",
                     "nested inline shell body could not be parsed deterministically"},
                    {"echo 'unclosed", "block parse-error", "command could not be parsed safely"},
                    {"bash -c 'bash -c \"bash -c ls\"'", "undecided"},
                    {"time -p sudo ls", "block deny-sudo"},
                });
  // Five levels of inline shells: the fifth body is refused. Each body's
  // single quotes are written '"'"', since a body holding \' is refused for
  // its quoting before its depth counts.
  std::string deep = "ls";
  for (int i = 0; i < 5; ++i) {
    std::string quoted = "'";
    for (char c : deep) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    deep = "bash -c " + quoted + "'";
  }
  EXPECT_EQ(Outcome(Script(*rules, deep)), "block nested-shell-depth-exceeded");
}

TEST(InlineShellBody, Options) {
  struct Case {
    std::vector<std::string> words;
    bool found;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"script.sh"}, false, ""},
      {{"-ec", "ls"}, true, "ls"},
      {{"--", "-c", "x"}, false, ""},
      {{"-o", "pipefail", "-c", "ls"}, true, "ls"},
      {{"-c", "--", "ls"}, true, "ls"},
      {{"-"}, false, ""},
      {{"--rcfile", "x", "-lc", "id"}, true, "id"},
  };
  for (const Case& c : cases) {
    InlineBody b = InlineShellBody(c.words);
    EXPECT_FALSE(b.unsupported) << c.words[0];
    EXPECT_EQ(b.found, c.found) << c.words[0];
    EXPECT_EQ(b.body, c.body) << c.words[0];
  }
}

TEST(RuleSet, OrderAndMissingSet) {
  auto yes = [](const ReviewContext&) { return true; };
  std::vector<Rule> rules = {{"late", 5, yes, Decision::kBlock, "late"},
                             {"first", 1, yes, Decision::kAllow, "first"},
                             {"second", 1, yes, Decision::kBlock, "second"}};
  auto set = NewRuleSet(rules);
  EXPECT_EQ(rules[0].id, "late");  // the caller's list is not changed
  ReviewContext rc;
  std::optional<Verdict> v = set->Evaluate(rc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rule_id, "first");
  EXPECT_EQ(v->source, "rule");
  EXPECT_EQ(set->Len(), 3u);
  EXPECT_EQ(Len(nullptr), 0u);
  EXPECT_FALSE(Evaluate(nullptr, rc));
  EXPECT_FALSE(EvaluateScript(nullptr, rc));
}

TEST(Verdict, InfraFailureAndJSON) {
  Verdict rule = RuleVerdict(Decision::kBlock, "reviewer agent error: x", "r");
  EXPECT_FALSE(rule.IsInfraFailure());
  EXPECT_FALSE(IsInfraFailure(std::nullopt));
  Verdict agent = rule;
  agent.source = "agent";
  EXPECT_TRUE(agent.IsInfraFailure());
  agent.reason = "reviewer agent timed out before rendering a verdict";
  EXPECT_TRUE(agent.IsInfraFailure());
  agent.decision = Decision::kAllow;
  EXPECT_FALSE(agent.IsInfraFailure());

  Verdict v = RuleVerdict(Decision::kRedirect, "use <tools> & more", "hpc-write-redirect");
  v.timestamp = Time::FromUnix(1788381425, 100000000);
  EXPECT_EQ(EncodeJSON(v.ToJSON()),
            "{\"decision\":\"redirect\",\"reason\":\"use \\u003ctools\\u003e \\u0026 more\","
            "\"source\":\"rule\",\"rule_id\":\"hpc-write-redirect\","
            "\"timestamp\":\"2026-09-02T20:37:05.1Z\"}");
  v.rule_id.clear();
  v.confidence = 0.5;
  v.suggestions = {"a"};
  v.metadata = {{"z", "1"}, {"b", "2"}};
  v.explanation = "why";
  v.source = "agent";
  EXPECT_EQ(EncodeJSON(v.ToJSON()),
            "{\"decision\":\"redirect\",\"reason\":\"use \\u003ctools\\u003e \\u0026 more\","
            "\"confidence\":0.5,\"source\":\"agent\",\"suggestions\":[\"a\"],"
            "\"metadata\":{\"b\":\"2\",\"z\":\"1\"},\"explanation\":\"why\","
            "\"timestamp\":\"2026-09-02T20:37:05.1Z\"}");
}

// The scheduler let through: its read-only programs are allowed by name.
std::shared_ptr<const sandbox::Config> SchedulerShown() {
  auto config = std::make_shared<sandbox::Config>(sandbox::DefaultConfig());
  config->sandbox.deny_schedulers = false;
  return config;
}

TEST(ExecRules, Tables) {
  auto exec = DefaultExecRules(SchedulerShown());
  auto project = DefaultProjectRunExecRules(SchedulerShown());
  auto workdir = DefaultWorkdirExecRules(nullptr);
  Check(*exec, {
                   {"ls -la | grep x", "allow config-allow"},
                   {"ls && samtools view x.bam", "undecided"},
                   {"/usr/bin/sudo ls", "block deny-sudo"},
                   {"SUDO ls", "undecided"},
                   {"scontrol show job 12", "allow hpc-read-allow"},
                   {"scontrol SHOW job 1", "allow hpc-read-allow"},
                   {"scontrol update JobId=1 TimeLimit=5", "block hpc-scontrol-write-block"},
                   {"scontrol", "block hpc-scontrol-write-block"},
                   {"sbatch job.sh", "redirect hpc-write-redirect"},
                   {"squeue -u me | grep R", "allow config-allow"},
                   {"python -c 'print(1)'", "undecided"},
                   {"python3 -Bc x", "undecided"},
                   {"perl -ne 'print'", "undecided"},
                   {"node --eval x", "undecided"},
                   {"Rscript -e x", "undecided"},
                   {"python run.py", "allow config-allow"},
                   {"/bin/ls", "undecided"},
                   {"", "undecided"},
                   {"A=1", "undecided"},
               });
  Check(*project, {{"sbatch job.sh", "undecided"}});
  Check(*workdir, {
                      {"sbatch job.sh", "block hpc-write-block"},
                      {"python -c 'print(1)'", "allow config-allow"},
                      {"perl -ne 'print'", "allow config-allow"},
                      {"scontrol update JobId=1", "allow config-allow"},
                  });
  auto config = std::make_shared<sandbox::Config>(sandbox::DefaultConfig());
  config->permissions.allow.push_back("sbatch");
  config->sandbox.deny_schedulers = false;
  Check(*DefaultProjectRunExecRules(config), {{"sbatch job.sh", "allow config-allow"}});
}

// With the scheduler hidden from the sandbox (the default), its programs
// are refused by name, with the setting that lets them run, and so are the
// programs the assembly names; without a sandbox nothing is hidden.
TEST(ExecRules, AHiddenSchedulerIsRefusedWithItsRemedy) {
  auto config = std::make_shared<sandbox::Config>(sandbox::DefaultConfig());
  config->scheduler_commands = {"qstat"};
  auto exec = DefaultExecRules(config);
  Check(*exec, {
                   {"squeue -u me | grep R", "block hpc-hidden"},
                   {"ls && scontrol show job 12", "block hpc-hidden"},
                   {"qstat -f", "block hpc-hidden"},
                   {"sbatch job.sh", "redirect hpc-write-redirect"},
                   {"scontrol update JobId=1", "block hpc-scontrol-write-block"},
                   {"ls -la", "allow config-allow"},
               });
  ReviewContext rc;
  rc.command = "sinfo -N";
  ScriptReview review = exec->ReviewScript(rc);
  ASSERT_TRUE(review.verdict);
  EXPECT_EQ(review.verdict->reason, "the batch scheduler is hidden from sandboxed commands");
  EXPECT_EQ(review.verdict->remedy, kRemedySchedulers);
  config->permissions.allow.push_back("sbatch");
  Check(*DefaultProjectRunExecRules(config), {{"sbatch job.sh", "block hpc-hidden"}});
  config->sandbox.enabled = false;
  Check(*DefaultExecRules(config), {{"squeue -u me", "allow hpc-read-allow"}});
}

TEST(ExecRules, ActiveSchedulers) {
  auto exec = DefaultExecRules(SchedulerShown());
  SetActiveHPCSchedulers({"LSF", " pbs ", "", "lsf"});
  EXPECT_EQ(ActiveHPCSchedulers(), (std::vector<std::string>{"lsf", "pbs"}));
  Check(*exec, {{"qsub job.sh", "redirect hpc-write-redirect"},
                {"bsub job.sh", "redirect hpc-write-redirect"},
                {"sbatch job.sh", "undecided"},
                {"bjobs -u me", "allow hpc-read-allow"}});
  SetActiveHPCSchedulers({});
  EXPECT_EQ(ActiveHPCSchedulers(), (std::vector<std::string>{"slurm"}));
  Check(*exec, {{"sbatch job.sh", "redirect hpc-write-redirect"}});
}

}  // namespace
}  // namespace korvanth::review
