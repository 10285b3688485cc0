// Token estimates without a tokenizer: half a token per character (code
// point), or a message's provider figure when it carries one.
#pragma once

#include <cstdint>
#include <span>

#include "core/providers/request.h"
#include "core/types/message.h"

namespace korvanth::core::providers {

// The sum of FuzzyTokens over the messages; 0 for none.
int64_t EstimateHistoryTokens(std::span<const types::Message> messages);

// The estimated tokens of a request's system prompt and tool definitions: the
// joined system prompt, plus for each tool its name, description and the
// compact JSON of its parameters (keys sorted) on three lines, each counted
// as a "system" message. 0 for a null request.
int64_t EstimateRequestOverhead(const Request* request);

}  // namespace korvanth::core::providers
