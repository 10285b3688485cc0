// What the reviewing model is told: the system prompt of the command
// reviewer, those of the batch-job reviewer for each scheduler, and the user
// message that presents one command or one job. Every prompt ends in the
// verdict template that ParseVerdictText reads.
#pragma once

#include <string>
#include <string_view>

#include "review/rules.h"

namespace korvanth::review {

// The command reviewer's system prompt.
extern const std::string_view kExecReviewerAgentSystemPrompt;

// The batch-job reviewer's system prompt for a scheduler type (trimmed,
// compared ignoring case): "lsf", "pbs", "sge"; anything else, empty and
// "slurm" included, gives the Slurm prompt.
std::string_view HPCReviewerAgentSystemPrompt(std::string_view scheduler_type);

// The command under review, its work directory, the stage ("direct
// execution" without one) and the environment entries.
std::string FormatExecReviewerUserMessage(const ReviewContext& rc);

// The job as indented JSON, its script path ("inline content" for an inline
// or empty script), the stage ("direct submission" without one) and the
// work directory.
std::string FormatHPCReviewerUserMessage(const ReviewContext& rc);

}  // namespace korvanth::review
