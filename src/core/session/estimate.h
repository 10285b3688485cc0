// The token estimates live with the provider contract, whose requests they
// measure; the session names them here for its own callers.
#pragma once

#include "core/providers/estimate.h"

namespace korvanth::core::session {

using providers::EstimateHistoryTokens;
using providers::EstimateRequestOverhead;

}  // namespace korvanth::core::session
