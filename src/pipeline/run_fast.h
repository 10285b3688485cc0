// The fast decode of state.json: simdjson's parse read straight into the
// records. Where the reference decode (DecodeRun over nlohmann) might decide
// differently or fail, it answers false and the caller decodes with the
// reference, which gives the result and the error text. Internal to the
// pipeline library; simdjson stays in run_fast.cpp.
#pragma once

#include <string_view>

#include "pipeline/run.h"

namespace korvanth::pipeline {

// `text` read into `out` (a fresh run); false leaves `out` to be discarded.
bool FastDecodeRun(std::string_view text, Run& out);

}  // namespace korvanth::pipeline
