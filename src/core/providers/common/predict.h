// Waiting between retries, draining a streamed answer, structured answers
// with a fallback to streaming, and token counts a provider did not report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/client.h"
#include "core/providers/request.h"
#include "core/providers/response.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/time.h"

namespace korvanth::core::providers::common {

// Waits for `delay` or until `ctx` ends, whichever is first; returns the
// context's error in the second case. A delay <= 0 does not wait: it returns
// the context's error when it has already ended, else success.
Status WaitBackoff(const Context& ctx, Duration delay);

// A wait between two attempts of a call, WaitBackoff or a test's stand-in;
// returns the context's error when the context ends first.
using BackoffWait = std::function<Status(const Context& ctx, Duration delay)>;

// The joined contents of all deltas of `response`. Fails with "response is
// nil" for a null response, with the stream's error, or with the context's
// error when `ctx` ends first (the stream is then stopped); partial text is
// dropped on every failure.
korvanth::Result<std::string> ReadAllContent(const Context& ctx, Response* response);

// A client's one-shot call (CompletionNonStreaming) and streaming call
// (Completion).
using OneShotCall =
    std::function<korvanth::Result<std::string>(const Context& ctx, const Request& request)>;
using StreamingCall =
    std::function<std::shared_ptr<Response>(const Context& ctx, const Request& request)>;

// Fills `target` from the one-shot call's answer. An answer with text
// that holds no usable JSON fails with ExtractJSON's error, and is not asked
// again. When the call fails or its answer is blank, logs a warning (with
// `logger`, which may be null) and tries the streaming call. Its errors,
// each wrapping both causes:
//   "structured predict fallback failed after non-streaming error: <e1>: <e2>"
//   "structured predict fallback returned invalid json after non-streaming
//    error: <e1>: <e2>"
// A null target fails at once with "model must be a non-nil pointer",
// before any call.
Status StructuredPredictWithFallback(const Context& ctx, const Request& request,
                                     StructuredTarget* target, const OneShotCall& one_shot,
                                     const StreamingCall& streaming,
                                     const std::shared_ptr<util::logging::Logger>& logger);

struct TokenCounts {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// The largest token count taken from a server: a trillion and some.
inline constexpr int64_t kMaxTokenCount = int64_t{1} << 40;

// Reported counts (non-zero, at most kMaxTokenCount) stay; one below zero or
// above the bound counts as missing. A missing prompt count becomes the request
// overhead plus each sent message's FuzzyTokens; a missing completion count
// becomes 0.6 per character of the answer, fraction cut off. The total is
// always prompt + completion.
TokenCounts ApplyTokenFallback(int64_t prompt_tokens, int64_t completion_tokens,
                               std::string_view answer, const std::vector<types::Message>& messages,
                               int64_t request_overhead);

}  // namespace korvanth::core::providers::common
