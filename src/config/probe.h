// The check, at worker start, of which configured software-environment tools
// (apptainer, singularity, conda) really run here.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "util/time.h"

namespace korvanth::config {

inline constexpr std::string_view kProbeVerified = "verified";
inline constexpr std::string_view kProbeFailed = "failed";

struct ProbeResult {
  std::string type;     // "apptainer", "singularity" or "conda"
  std::string status;   // kProbeVerified or kProbeFailed
  std::string version;  // "1.2.3" found in the standard output; may be empty
  std::string source;   // "module:<module>" or "path:<bin>"
  std::string error;    // empty on success
};

// Runs `<bin> --version` for every configured tool (non-empty `bin`), in the
// order apptainer, singularity, conda, one after another, each within
// `timeout`. With a module the command runs in bash after `module load`
// (sourcing `module_init` first when set; a login shell otherwise). Never
// fails as a whole; each result is logged to the process log.
std::vector<ProbeResult> ProbeEnv(const EnvConfig& env,
                                  Duration timeout = std::chrono::seconds(10));

// The types of the verified results, in order.
std::vector<std::string> VerifiedTypes(const std::vector<ProbeResult>& results);

}  // namespace korvanth::config
