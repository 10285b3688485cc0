// The error of a model API answer whose status is not a success.
//
// Such an answer may be a short JSON document or a proxy's whole HTML page.
// The error names the exchange, the status and a short excerpt without
// markup or control characters, with a hint where the status has one usual
// cause; the whole body goes to the log, and stays on the error as
// http::StatusErrorDetail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/client.h"
#include "util/error.h"
#include "util/logging/logger.h"

namespace korvanth::core::providers::common {

enum class APIDialect { kAnthropic, kOpenAICompatible };

// The longest excerpt of a body an error shows.
inline constexpr std::size_t kMaxBodyExcerptBytes = 300;

// "<METHOD> "<url>": <status> <reason>: <excerpt>[ (<hint>)]". `log` (may be
// null) gets the whole body.
Error APIStatusError(const http::Request& req, int status, std::string_view body,
                     APIDialect dialect, util::logging::Logger* log);

// The excerpt of `body`: an API error document's type and message, else
// the text without tags, blanks run together, control characters dropped,
// at most kMaxBodyExcerptBytes (cut on a character boundary, then "...").
std::string BodyExcerpt(std::string_view body);

}  // namespace korvanth::core::providers::common
