// Pulling one JSON object out of free model text.
//
// Models asked for JSON answer with prose around it, fenced code blocks in
// several languages, or two objects in a row. ExtractJSON tries, in order,
// every fenced block tagged "json" or untagged that holds a "{", then the
// first balanced {...} of the whole text, and fills the target from the
// first candidate that is exactly one JSON value the target accepts.
#pragma once

#include <string_view>

#include "core/providers/client.h"
#include "util/error.h"

namespace korvanth::core::providers::common {

// Fills `target` from the first usable candidate. Fails with "no JSON found"
// when there is no candidate, else with the error of the last candidate
// tried: "model must be a non-nil pointer" for a null target, "unexpected
// extra JSON content" when a second value follows the first, the parser's
// syntax error, or the target's decoding error. A failed candidate leaves the
// target untouched.
Status ExtractJSON(std::string_view text, StructuredTarget* target);

}  // namespace korvanth::core::providers::common
