// A batch-job specification read from the JSON a stage's template carries.
#pragma once

#include <string_view>

#include "review/jobspec.h"
#include "util/error.h"

namespace korvanth::worker::preflight {

// Reads the specification under its field keys (matched without regard to
// case, unknown keys ignored; runtime options are never read). The text
// `null` gives the empty specification. Fails with the parse error, or with
// "json: cannot unmarshal <type> into ..." for a value of the wrong type; no
// validation is done here (HPCJobSpec::Validate).
Result<review::HPCJobSpec> DecodeHPCJobSpec(std::string_view text);

}  // namespace korvanth::worker::preflight
