// A batch job as a stage's job template describes it in JSON.
#pragma once

#include <string_view>

#include "hpc/jobspec.h"
#include "util/error.h"

namespace korvanth::worker::preflight {

// Reads the job under its field keys (matched without regard to case,
// unknown keys ignored; runtime options are never read). The text `null`
// gives the empty job. Fails with the parse error, or with
// "json: cannot unmarshal <type> into ..." for a value of the wrong type; no
// validation is done here (HPCJobSpec::Validate).
Result<hpc::HPCJobSpec> DecodeHPCJobSpec(std::string_view text);

}  // namespace korvanth::worker::preflight
