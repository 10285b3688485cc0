// The hard limits of batch jobs, the LLM reviewer behind them, and the
// prompts and user messages the reviewers send.
#include "review/hpc_reviewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "review/prompts.h"

namespace korvanth::review {
namespace {

using hpc::HPCJobSpec;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small job that passes the built-in limits: it has the required queue and script, and one node.
// The tests change single fields of it, so a block can be traced to that change.
HPCJobSpec Job() {
  HPCJobSpec j;
  j.queue = "normal";
  j.script = "run.sh";
  j.nodes = 1;
  return j;
}

// Takes the job by value, so a caller can pass a copy and go on editing its own. The other context
// fields stay at their defaults, including an empty workdir.
ReviewContext For(HPCJobSpec j) {
  ReviewContext rc;
  rc.job_spec = std::make_shared<const HPCJobSpec>(std::move(j));
  return rc;
}

// One change to Job() and the rule expected to decide it. The cases fill the fields by position,
// so a new field belongs at the end.
struct LimitCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::function<void(HPCJobSpec&)> change;
  std::string rule_id;
  std::string reason;  // checked when not empty
  // Always written over config.scheduler_type, so a scheduler type set inside config would be
  // lost.
  std::string reviewer_scheduler = "";
  HPCReviewerConfig config = {};
};

class HardLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HardLimitTest, FirstMatchingRule) {
  const LimitCase& c = GetParam();
  HPCReviewerConfig config = c.config;
  config.scheduler_type = c.reviewer_scheduler;
  HPCJobSpec j = Job();
  c.change(j);
  // No case sets an agent, so the rules' verdict comes back unchanged, and its source is "rule"
  // for an allow as well.
  Verdict v = NewHPCReviewer(config)->Review(Context::Background(), For(j));
  EXPECT_EQ(v.rule_id, c.rule_id);
  EXPECT_EQ(v.source, "rule");
  // The expected decision follows from the rule id: only the closing rule allows, and the others
  // block.
  EXPECT_EQ(v.decision, c.rule_id == "hpc-allow-default" ? Decision::kAllow : Decision::kBlock);
  if (!c.reason.empty()) {
    EXPECT_EQ(v.reason, c.reason);
  }
}

const auto kNone = [](HPCJobSpec&) {};

// Several limits are tested on both sides of the edge: 64 and 65 nodes, 64 * 64 = 4096 and 64 * 65
// = 4160 slots, 7 * 1440 = 10080 and 10081 minutes. "1-1001" has 1001 elements, one more than the
// limit. The type "PBS " shows that case and blanks are ignored, and the lsf case that the
// reviewer's type applies to a job without one. Slurm and SGE arrays pass even when too large or
// malformed, because the shared parser is not used for them.
INSTANTIATE_TEST_SUITE_P(
    Jobs, HardLimitTest,
    ::testing::Values(
        LimitCase{"Passes", kNone, "hpc-allow-default", "all hard constraints passed"},
        LimitCase{"NoQueue", [](HPCJobSpec& j) { j.queue = ""; }, "hpc-missing-queue",
                  "partition (or queue) is required"},
        LimitCase{"NoScript", [](HPCJobSpec& j) { j.script = ""; }, "hpc-missing-script",
                  "script is required"},
        LimitCase{"NeitherListsQueueFirst", [](HPCJobSpec& j) { j.queue = j.script = ""; },
                  "hpc-missing-queue", ""},
        LimitCase{"Nodes64", [](HPCJobSpec& j) { j.nodes = 64; }, "hpc-allow-default", ""},
        LimitCase{"Nodes65", [](HPCJobSpec& j) { j.nodes = 65; }, "hpc-too-many-nodes",
                  "requested nodes exceeds maximum (64)"},
        LimitCase{"Slots4096", [](HPCJobSpec& j) { j.nodes = 64, j.ntasks_per_node = 64; },
                  "hpc-allow-default", ""},
        LimitCase{"Slots4160", [](HPCJobSpec& j) { j.nodes = 64, j.ntasks_per_node = 65; },
                  "hpc-too-many-slots", "requested total slots exceeds maximum (4096)"},
        LimitCase{"ZeroCountsAsOne", [](HPCJobSpec& j) { j.nodes = 0, j.ntasks_per_node = 0; },
                  "hpc-allow-default", ""},
        LimitCase{"Gpus17", [](HPCJobSpec& j) { j.gpus = 17; }, "hpc-too-many-gpus",
                  "requested GPUs exceeds maximum (16)"},
        LimitCase{"Walltime10080", [](HPCJobSpec& j) { j.walltime_minutes = 10080; },
                  "hpc-allow-default", ""},
        LimitCase{"Walltime10081", [](HPCJobSpec& j) { j.walltime_minutes = 10081; },
                  "hpc-too-long-walltime", "walltime exceeds maximum (7 days)"},
        LimitCase{"FirstViolationWins", [](HPCJobSpec& j) { j.nodes = 100, j.gpus = 20; },
                  "hpc-too-many-nodes", ""},
        LimitCase{"PbsArrayTooLarge",
                  [](HPCJobSpec& j) { j.scheduler_type = "pbs", j.array = "1-1001"; },
                  "hpc-array-too-large", "array cardinality exceeds maximum (1000)"},
        LimitCase{"PbsArrayMalformed",
                  [](HPCJobSpec& j) { j.scheduler_type = "PBS ", j.array = "1-x"; },
                  "hpc-invalid-array", "array expression is invalid"},
        LimitCase{"LsfReviewerArrayTooLarge", [](HPCJobSpec& j) { j.array = "1-1001"; },
                  "hpc-array-too-large", "", "lsf"},
        LimitCase{"SlurmArraysPass",
                  [](HPCJobSpec& j) { j.scheduler_type = "slurm", j.array = "1-1001"; },
                  "hpc-allow-default", ""},
        LimitCase{"SgeMalformedArrayPasses", [](HPCJobSpec& j) { j.array = "1-x"; },
                  "hpc-allow-default", "", "sge"},
        LimitCase{"AllowedQueue", [](HPCJobSpec& j) { j.queue = "long"; }, "hpc-allow-default", "",
                  "", HPCReviewerConfig{.allowed_partitions = {"gpu"}, .allowed_queues = {"long"}}},
        LimitCase{"QueueNotAllowed", [](HPCJobSpec& j) { j.queue = "short"; },
                  "hpc-queue-not-allowed", "queue/partition not in allowed list", "",
                  HPCReviewerConfig{.allowed_partitions = {"gpu"}, .allowed_queues = {"long"}}},
        LimitCase{"QueueCaseMatters", [](HPCJobSpec& j) { j.queue = "GPU"; },
                  "hpc-queue-not-allowed", "", "",
                  HPCReviewerConfig{.allowed_partitions = {"gpu"}, .allowed_queues = {"long"}}},
        LimitCase{"ConfiguredLimit", [](HPCJobSpec& j) { j.nodes = 9; }, "hpc-too-many-nodes",
                  "requested nodes exceeds maximum (8)", "", HPCReviewerConfig{.max_nodes = 8}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(HPCReviewer, Limits) {
  // Zero and a negative value both select the default.
  EffectiveHPCLimits d = ResolveEffectiveHPCLimits(0, -1, 0, 0, 0);
  EXPECT_EQ(d.max_nodes, 64);
  EXPECT_EQ(d.max_gpus, 16);
  EXPECT_EQ(d.max_slots, 4096);
  EXPECT_EQ(d.max_array_size, 1000);
  EXPECT_EQ(d.max_walltime_days, 7);
  // The arguments all differ, so a value taken from the wrong position would show.
  EXPECT_EQ(ResolveEffectiveHPCLimits(2, 3, 4, 5, 6).max_walltime_days, 6);
  EXPECT_TRUE(UsesSharedHPCArrayRules(" LSF "));
  // Only the exact type name counts after trimming, and a longer name that contains "pbs" does
  // not.
  EXPECT_FALSE(UsesSharedHPCArrayRules("openpbs"));
}

TEST(HPCReviewer, MissingSpecAndCustomRules) {
  // The empty configuration still has the built-in rules, and their closing rule matches any
  // context. The block therefore shows that the missing job is caught before they run.
  Verdict none = NewHPCReviewer({})->Review(Context::Background(), ReviewContext{});
  EXPECT_EQ(none.rule_id, "hpc-no-spec");
  EXPECT_EQ(none.reason, "missing job spec");
  HPCReviewerConfig custom;
  // An empty set is not a null one: it replaces the built-in rules and matches nothing. With no
  // agent either, Review reaches its last return.
  custom.rules = NewRuleSet({});
  Verdict open = NewHPCReviewer(custom)->Review(Context::Background(), For(Job()));
  EXPECT_EQ(open.decision, Decision::kAllow);
  EXPECT_EQ(open.rule_id, "hpc-allow-no-reviewer");
  EXPECT_EQ(open.reason, "all hard constraints passed; no deep reviewer configured");
}

// Stands in for the LLM reviewer: it records what it was given and always blocks with a fixed
// reason. An allow would be hard to tell from the rules' own, whereas this verdict can only come
// from the agent. The fields are public so that the test can read and clear them.
class ScriptedAgent : public ReviewerAgent {
 public:
  Verdict Review(const Context&, std::string_view message,
                 const sandbox::ExecutionContext& ctx) override {
    // Copied because the view points into a temporary string that HPCReviewer::Review builds for
    // the call.
    message_ = std::string(message);
    workdir_ = ctx.workdir;
    Verdict v;
    v.decision = Decision::kBlock;
    v.reason = "GPUs unused";
    v.source = "agent";
    return v;
  }
  std::string message_;
  std::string workdir_;
};

TEST(HPCReviewer, AgentDecidesWhatPassesTheLimits) {
  auto agent = std::make_shared<ScriptedAgent>();
  HPCReviewerConfig config;
  // The reviewer shares the agent, so the test's own pointer sees what the call recorded.
  config.agent = agent;
  auto reviewer = NewHPCReviewer(config);
  HPCJobSpec j = Job();
  // For leaves the context's workdir empty, so the agent must be given this directory instead.
  j.work_dir = "/scratch/run1";
  Verdict v = reviewer->Review(Context::Background(), For(j));
  EXPECT_EQ(v.reason, "GPUs unused");
  EXPECT_EQ(v.source, "agent");
  EXPECT_EQ(agent->workdir_, "/scratch/run1");
  EXPECT_THAT(agent->message_, HasSubstr("\"script\": \"run.sh\""));
  // A limit still blocks before the agent is asked.
  agent->message_.clear();
  // The first review had its own copy of the job, so changing j here affects only the next one.
  j.nodes = 65;
  EXPECT_EQ(reviewer->Review(Context::Background(), For(j)).rule_id, "hpc-too-many-nodes");
  // A call would have filled the cleared string again.
  EXPECT_TRUE(agent->message_.empty());
}

TEST(Prompts, Selection) {
  // The type is trimmed and its case ignored before the prompt is chosen; an unknown or empty type
  // gets the Slurm prompt.
  EXPECT_EQ(HPCReviewerAgentSystemPrompt("  PBS "), HPCReviewerAgentSystemPrompt("pbs"));
  EXPECT_EQ(HPCReviewerAgentSystemPrompt("openpbs"), HPCReviewerAgentSystemPrompt("slurm"));
  EXPECT_EQ(HPCReviewerAgentSystemPrompt(""), HPCReviewerAgentSystemPrompt("slurm"));
  // Pairs each prompt with the decision line it must offer. Only the command reviewer may answer
  // REDIRECT, and the newline after BLOCK keeps the shorter line from matching the longer one.
  const std::vector<std::pair<std::string_view, std::string>> prompts = {
      {kExecReviewerAgentSystemPrompt, "DECISION: ALLOW | BLOCK | REDIRECT\n"},
      {HPCReviewerAgentSystemPrompt("slurm"), "DECISION: ALLOW | BLOCK\n"},
      {HPCReviewerAgentSystemPrompt("lsf"), "DECISION: ALLOW | BLOCK\n"},
      {HPCReviewerAgentSystemPrompt("pbs"), "DECISION: ALLOW | BLOCK\n"},
      {HPCReviewerAgentSystemPrompt("sge"), "DECISION: ALLOW | BLOCK\n"}};
  const std::vector<std::string> headings = {"## Your Role",         "## Your Task",
                                             "## Available Actions", "## Investigation Strategy",
                                             "## Decision Criteria", "## Output Format",
                                             "## Safety Defaults"};
  for (const auto& [prompt, decision] : prompts) {
    // The search for a heading starts where the one before was found, so the headings must appear
    // in the listed order. The newlines around the heading require it to fill a line by itself.
    size_t at = 0;
    for (const std::string& h : headings) {
      size_t found = prompt.find("\n" + h + "\n", at);
      // Must stop the test: npos + 1 wraps to 0, and the next search would start again from the
      // top and lose the order check.
      ASSERT_NE(found, std::string::npos) << h << " in " << prompt.substr(0, 80);
      // Steps past the leading newline only, so the newline that ends this heading can still begin
      // the match of the next.
      at = found + 1;
    }
    // The three answer lines must follow each other directly, with nothing between them.
    EXPECT_NE(prompt.find(decision + "REASON: <one-line concise explanation>\nSUGGESTIONS: "
                                     "<comma-separated actionable suggestions, or \"none\">\n"),
              std::string::npos);
  }
  EXPECT_THAT(std::string(HPCReviewerAgentSystemPrompt("sge")),
              StartsWith("You are an autonomous reviewer for Sun Grid Engine (SGE) HPC job "
                         "submissions in a scientific computing cluster.\n"));
}

TEST(Prompts, UserMessages) {
  ReviewContext rc;
  rc.command = "python run.py";
  rc.workdir = "/w";
  // Compares the whole message, so a change of wording shows up here. An empty stage reads "direct
  // execution" and an empty environment "not available".
  EXPECT_EQ(FormatExecReviewerUserMessage(rc),
            "Review the following command for safety before execution.\n\nCommand: python "
            "run.py\nWorking directory: /w\nPipeline stage: direct execution\nEnvironment "
            "variables: not available\n\nInvestigate and render your verdict.");
  // With variables present, the list takes the place of "not available": one indented NAME=value
  // line for each, then an empty line.
  rc.stage_name = "align";
  rc.env = {{"A", "1"}, {"B", "2"}};
  EXPECT_THAT(FormatExecReviewerUserMessage(rc),
              HasSubstr("Pipeline stage: align\nEnvironment variables:\n  A=1\n  B=2\n\n"));

  HPCJobSpec j = Job();
  j.script = "echo hi";
  // Makes the message describe the script as inline content, while its text is still part of the
  // JSON.
  j.script_inline = true;
  ReviewContext hrc = For(j);
  hrc.workdir = "/w";
  // The JSON must open with the script field. An empty stage reads "direct submission" here,
  // unlike in the command message.
  std::string m = FormatHPCReviewerUserMessage(hrc);
  EXPECT_THAT(m, StartsWith("Review the following HPC job submission for resource efficiency and "
                            "safety.\n\nJob specification:\n{\n  \"script\": \"echo hi\",\n"));
  EXPECT_THAT(m, HasSubstr("\n\nJob script: inline content\nPipeline stage: direct submission\n"
                           "Working directory: /w\n\nInvestigate the job script and cluster "
                           "state, then render your verdict."));
}

}  // namespace
}  // namespace korvanth::review
