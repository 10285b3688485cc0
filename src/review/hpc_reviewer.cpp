/*
 * Decides whether a batch job may go to the scheduler. DefaultHPCRules turns the resolved limits
 * into block rules and a closing allow rule, and HPCReviewer keeps these or the configuration's
 * own rule set. Review takes a job through the check for a missing spec, then the rules, then the
 * agent if there is one. A block from the rules ends the review before the agent is asked, while
 * an allow from them is the final word only without an agent. The outcome is also written to a
 * tracing span.
 */
#include "review/hpc_reviewer.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/tracing/tracing.h"
#include "hpc/jobspec.h"
#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "review/prompts.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace tracing = core::tracing;
using hpc::HPCArrayExpression;
using hpc::HPCJobSpec;
using hpc::kErrArrayCardinalityExceeded;
using hpc::ParseHPCArrayExpression;

// Wraps a test on the job as a rule on the whole review context. A context without a job never
// matches, so the tests passed in may use the job without a null check.
Rule BlockRule(std::string id, int priority, std::string reason,
               std::function<bool(const HPCJobSpec&)> match) {
  Rule r;
  r.id = std::move(id);
  r.priority = priority;
  r.decision = Decision::kBlock;
  r.reason = std::move(reason);
  r.match = [match = std::move(match)](const ReviewContext& rc) {
    return rc.job_spec != nullptr && match(*rc.job_spec);
  };
  return r;
}

}  // namespace

EffectiveHPCLimits ResolveEffectiveHPCLimits(int64_t max_nodes, int64_t max_gpus, int64_t max_slots,
                                             int64_t max_array_size, int64_t max_walltime_days) {
  // The member initializers of the struct are the defaults, so a default is changed there. Zero
  // cannot be used to forbid something: max_gpus = 0 gives 16, not "no GPUs".
  EffectiveHPCLimits l;
  if (max_nodes > 0) l.max_nodes = max_nodes;
  if (max_gpus > 0) l.max_gpus = max_gpus;
  if (max_slots > 0) l.max_slots = max_slots;
  if (max_array_size > 0) l.max_array_size = max_array_size;
  if (max_walltime_days > 0) l.max_walltime_days = max_walltime_days;
  return l;
}

bool UsesSharedHPCArrayRules(std::string_view scheduler_type) {
  // A type without a profile counts as not shared, which leaves its arrays unchecked by the rules
  // below.
  const hpc::SchedulerProfile* profile = hpc::profiles::Parse(scheduler_type);
  return profile != nullptr && profile->shared_array_rules;
}

std::vector<Rule> DefaultHPCRules(const HPCReviewerConfig& config) {
  const EffectiveHPCLimits lim =
      ResolveEffectiveHPCLimits(config.max_nodes, config.max_gpus, config.max_slots,
                                config.max_array_size, config.max_walltime_days);
  // One list serves both names because the rule below compares the job's single effective queue:
  // {"gpu"} and {"long"} become {"gpu", "long"}.
  std::vector<std::string> allowed = config.allowed_partitions;
  allowed.insert(allowed.end(), config.allowed_queues.begin(), config.allowed_queues.end());
  // Copied, like the limits, because the rules live longer than the reference to the
  // configuration.
  const std::string fallback_type = config.scheduler_type;

  // The array's parse error, for the schedulers whose arrays the shared
  // parser checks; nothing otherwise.
  auto array_error = [lim, fallback_type](const HPCJobSpec& j) -> std::optional<Error> {
    // The job's own scheduler type is used first, and the configured one stands in for a job that
    // names none.
    if (j.array.empty() || !UsesSharedHPCArrayRules(j.EffectiveSchedulerType(fallback_type))) {
      return std::nullopt;
    }
    // The parser is given the size limit, so an array that is too large comes back as a parse
    // error too. The two array rules tell the cases apart by the error's kind.
    korvanth::Result<HPCArrayExpression> parsed =
        ParseHPCArrayExpression(j.array, lim.max_array_size);
    if (parsed) return std::nullopt;
    return parsed.error();
  };

  // Kept in evaluation order: required fields have priority 1, limits 5 and the closing allow 999.
  // A job that breaks several limits is reported under the first, so 100 nodes with 20 GPUs gives
  // hpc-too-many-nodes.
  std::vector<Rule> rules;
  rules.push_back(BlockRule("hpc-missing-queue", 1, "partition (or queue) is required",
                            [](const HPCJobSpec& j) { return j.EffectiveQueue().empty(); }));
  rules.push_back(BlockRule("hpc-missing-script", 1, "script is required",
                            [](const HPCJobSpec& j) { return j.script.empty(); }));
  // The limit itself is still allowed: 64 nodes pass and 65 are blocked. The reason text is built
  // once, with the resolved limit in it.
  rules.push_back(BlockRule("hpc-too-many-nodes", 5,
                            fmt::format("requested nodes exceeds maximum ({})", lim.max_nodes),
                            [lim](const HPCJobSpec& j) { return j.nodes > lim.max_nodes; }));
  rules.push_back(
      BlockRule("hpc-too-many-slots", 5,
                fmt::format("requested total slots exceeds maximum ({})", lim.max_slots),
                [lim](const HPCJobSpec& j) {
                  // Counts of 0 or less are taken as 1, which also keeps the division below from
                  // dividing by zero. With the limit 4096 and 64 nodes, 64 tasks per node give
                  // 4096 / 64 = 64 and pass, while 65 give 4096 / 65 = 63 and are blocked.
                  int64_t n = j.nodes > 0 ? j.nodes : 1;
                  int64_t t = j.ntasks_per_node > 0 ? j.ntasks_per_node : 1;
                  // Divided rather than multiplied: no overflow for absurd requests.
                  return n > lim.max_slots / t;
                }));
  rules.push_back(BlockRule("hpc-too-many-gpus", 5,
                            fmt::format("requested GPUs exceeds maximum ({})", lim.max_gpus),
                            [lim](const HPCJobSpec& j) { return j.gpus > lim.max_gpus; }));
  // A day has 1440 minutes, so 7 days allow 10080 minutes and 10081 is too long.
  rules.push_back(BlockRule(
      "hpc-too-long-walltime", 5,
      fmt::format("walltime exceeds maximum ({} days)", lim.max_walltime_days),
      [lim](const HPCJobSpec& j) { return j.walltime_minutes > lim.max_walltime_days * 1440; }));
  // Takes the parse errors other than size, such as "1-x"; the next rule takes the size error,
  // such as "1-1001" with a limit of 1000. A job therefore matches at most one of the two.
  rules.push_back(BlockRule("hpc-invalid-array", 5, "array expression is invalid",
                            [array_error](const HPCJobSpec& j) {
                              std::optional<Error> e = array_error(j);
                              return e && !e->Is(kErrArrayCardinalityExceeded);
                            }));
  rules.push_back(
      BlockRule("hpc-array-too-large", 5,
                fmt::format("array cardinality exceeds maximum ({})", lim.max_array_size),
                [array_error](const HPCJobSpec& j) {
                  std::optional<Error> e = array_error(j);
                  return e && e->Is(kErrArrayCardinalityExceeded);
                }));
  rules.push_back(BlockRule("hpc-queue-not-allowed", 5, "queue/partition not in allowed list",
                            [allowed](const HPCJobSpec& j) {
                              // An empty list means no restriction. Otherwise the name must match
                              // exactly, so "GPU" is not "gpu".
                              if (allowed.empty()) return false;
                              std::string q = j.EffectiveQueue();
                              return std::find(allowed.begin(), allowed.end(), q) == allowed.end();
                            }));
  // Matches whatever the block rules let through, so the built-in set gives an allow verdict where
  // a custom set may give none.
  Rule allow;
  allow.id = "hpc-allow-default";
  allow.priority = 999;
  allow.decision = Decision::kAllow;
  allow.reason = "all hard constraints passed";
  allow.match = [](const ReviewContext&) { return true; };
  rules.push_back(std::move(allow));
  return rules;
}

// A configured rule set replaces the built-in one whole: the limits, allowed names and scheduler
// type of the configuration then have no effect here.
HPCReviewer::HPCReviewer(const HPCReviewerConfig& config)
    : rules_(config.rules ? config.rules : NewRuleSet(DefaultHPCRules(config))),
      agent_(config.agent) {}

Verdict HPCReviewer::Review(const Context& ctx, const ReviewContext& rc) const {
  auto [span_ctx, span] = tracing::Start(ctx, "reviewer.hpc");
  // Ends the span on whichever return is taken, after its status has been set.
  const ScopeExit end_span([span = span] { span->End(); });
  // Must come before the rules: without a job no built-in block rule matches, and the closing rule
  // would allow it.
  if (!rc.job_spec) {
    span->SetStatus(tracing::kStatusError, "missing job spec");
    return RuleVerdict(Decision::kBlock, "missing job spec", "hpc-no-spec");
  }
  const HPCJobSpec& job = *rc.job_spec;
  span->SetAttributes({tracing::String("run.id", rc.run_id),
                       tracing::String("stage", rc.stage_name),
                       tracing::String("hpc.job_name", job.job_name),
                       tracing::String("hpc.queue", job.EffectiveQueue()),
                       tracing::String("hpc.partition", job.partition)});
  std::optional<Verdict> ruled = rules_->Evaluate(rc);
  // The agent cannot overrule a hard limit, and no model call is spent on such a job.
  if (ruled && ruled->decision == Decision::kBlock) {
    span->SetAttributes({tracing::String("verdict.decision", "block"),
                         tracing::String("verdict.source", ruled->source),
                         tracing::String("verdict.rule_id", ruled->rule_id)});
    span->SetStatus(tracing::kStatusError, "blocked by rule");
    return *ruled;
  }
  if (agent_) {
    sandbox::ExecutionContext exec_ctx;
    // The context's directory wins, and the job's own is used only when that is empty.
    exec_ctx.workdir = rc.workdir.empty() ? job.work_dir : rc.workdir;
    exec_ctx.home_dir = rc.home_dir;
    // Gets the span's context rather than ctx, so that the agent's work is traced under this
    // review. Its verdict is returned as it is, replacing the allow of the rules.
    Verdict v = agent_->Review(span_ctx, FormatHPCReviewerUserMessage(rc), exec_ctx);
    span->SetAttributes({tracing::String("verdict.decision", std::string(DecisionText(v.decision))),
                         tracing::String("verdict.source", v.source)});
    if (v.decision == Decision::kBlock) {
      span->SetStatus(tracing::kStatusError, v.reason);
    } else {
      span->SetStatus(tracing::kStatusOK, "");
    }
    return v;
  }
  // Only a verdict other than block gets here, such as hpc-allow-default.
  if (ruled) {
    span->SetAttributes(
        {tracing::String("verdict.decision", std::string(DecisionText(ruled->decision)))});
    span->SetStatus(tracing::kStatusOK, "");
    return *ruled;
  }
  // No rule matched and there is no agent, as with an empty custom rule set. The job is allowed
  // under a rule id of its own, which keeps this case apart from hpc-allow-default.
  span->SetAttributes({tracing::String("verdict.decision", "allow")});
  span->SetStatus(tracing::kStatusOK, "");
  return RuleVerdict(Decision::kAllow, "all hard constraints passed; no deep reviewer configured",
                     "hpc-allow-no-reviewer");
}

std::shared_ptr<const HPCReviewer> NewHPCReviewer(const HPCReviewerConfig& config) {
  return std::make_shared<const HPCReviewer>(config);
}

}  // namespace korvanth::review
