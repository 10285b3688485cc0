// The review of a batch job before it is submitted: hard limits first
// (required fields, nodes, task slots, GPUs, walltime, array size, allowed
// queues), then, when one is installed, the LLM reviewer with the job as
// JSON. Without an LLM reviewer a job within the limits is allowed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "review/reviewer_agent.h"
#include "review/rules.h"
#include "util/context.h"

namespace korvanth::review {

struct HPCReviewerConfig {
  std::shared_ptr<const RuleSet> rules{};  // replaces the built-in limits when set
  std::shared_ptr<ReviewerAgent> agent{};  // may be null
  int64_t max_nodes = 0;                   // <= 0: the default of each limit
  int64_t max_gpus = 0;
  int64_t max_slots = 0;
  int64_t max_array_size = 0;
  int64_t max_walltime_days = 0;
  std::vector<std::string> allowed_partitions{};  // with the queues one list; empty: any
  std::vector<std::string> allowed_queues{};
  std::string scheduler_type{};  // for jobs that name none
};

struct EffectiveHPCLimits {
  int64_t max_nodes = 64;
  int64_t max_gpus = 16;
  int64_t max_slots = 4096;
  int64_t max_array_size = 1000;
  int64_t max_walltime_days = 7;
};

// The limits with every value of 0 or less replaced by its default.
EffectiveHPCLimits ResolveEffectiveHPCLimits(int64_t max_nodes, int64_t max_gpus, int64_t max_slots,
                                             int64_t max_array_size, int64_t max_walltime_days);

// The hard-limit rules of the configuration, in evaluation order.
std::vector<Rule> DefaultHPCRules(const HPCReviewerConfig& config);

// Whether the scheduler type (trimmed, any case) is lsf or pbs, whose array
// expressions the shared parser checks.
bool UsesSharedHPCArrayRules(std::string_view scheduler_type);

// Immutable; reviews jobs from many threads at once.
class HPCReviewer {
 public:
  explicit HPCReviewer(const HPCReviewerConfig& config);

  // Always a verdict: "missing job spec" (hpc-no-spec), a hard-limit block,
  // the LLM reviewer's verdict, or the rules' allow.
  Verdict Review(const Context& ctx, const ReviewContext& rc) const;

 private:
  std::shared_ptr<const RuleSet> rules_;
  std::shared_ptr<ReviewerAgent> agent_;
};

std::shared_ptr<const HPCReviewer> NewHPCReviewer(const HPCReviewerConfig& config);

}  // namespace korvanth::review
