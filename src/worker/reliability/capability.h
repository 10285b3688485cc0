// What the worker declares at registration, in a form grants are bound to:
// the capability document (software found on the host, scheduler, sandbox
// abilities, host platform) and the three registration digests of its rule
// bundle, its reviewer model bundle and that document.
//
// Every call builds the document afresh from the configuration and from
// what the host's programs answered (HostProbes): a change of configuration
// or of installed software changes the digests at once and makes older
// grants stale, while a probe that is slow or fails for a moment does not.
#pragma once

#include <sys/stat.h>

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "worker/hpcjobs/runtime.h"
#include "worker/reliability/probes.h"

namespace worker::v1 {
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::hpc {
class SchedulerDriver;
}  // namespace korvanth::hpc

namespace korvanth::worker::reliability {

inline constexpr std::string_view kCapabilitySchema = "worker-capability.v2";
inline constexpr std::string_view kStrictSandboxCapability = "validator_strict_sandbox_v1";

// What the document is built from. The pointers must outlive the call.
struct CapabilityInputs {
  std::string worker_id;
  // The worker's capability names as registered (unsorted is fine).
  std::vector<std::string> capabilities;
  // Null: the defaults with no scheduler, no sandbox section, no binaries.
  const config::Config* config = nullptr;
  // The trusted scheduler runtime, built once per process; null or an
  // error: no usable scheduler.
  const Result<hpcjobs::TrustedSchedulerRuntime>* scheduler_runtime = nullptr;
  // Where the answers of the version probes and of "sinfo" are kept; null:
  // HostProbes::Process().
  HostProbes* probes = nullptr;
};

struct CapabilityDocument {
  std::string json;    // the compact canonical text
  std::string digest;  // CanonicalDigest: the SHA-256 of `json`, bare hex
};

// Builds the document (python3 on PATH, configured apptainer and
// singularity binaries, the scheduler of the trusted runtime) and digests
// it. Asks the probes for the versions and, on Slurm without configured
// partitions or queues, for the partitions "sinfo" names; each runs only
// when its answer no longer holds, for at most kProbeTimeout.
CapabilityDocument BuildWorkerCapabilityDocument(const CapabilityInputs& inputs);

// The values hashed into the deterministic and the LLM bundle digests: maps,
// so their members are written in key order (built so here by hand).
nlohmann::ordered_json DeterministicBundle(const config::Config* config);
nlohmann::ordered_json LLMBundle(const config::Config* config);

// The built-in state checks and the configured ones, sorted (a configured
// check named like a built-in one is listed twice).
std::vector<std::string> StateCheckIDs(const config::Config* config);

// Whether preflight sandboxing is enabled: the reliability switch and a
// configured sandbox section with its sandbox enabled.
bool PreflightSandboxEnabled(const config::Config* config);

// The queue names (partitions) the driver's QueueNamesCommand prints, its
// program under `bin_dir` (PATH when blank), read by the driver, sorted and
// compacted; empty when the driver has no such command, the program is not
// there or it never answered. Asked through `probes` (null:
// HostProbes::Process()), so a failed or slow run keeps the last answer.
std::vector<std::string> DiscoverQueueNames(const hpc::SchedulerDriver& driver,
                                            std::string_view bin_dir, HostProbes* probes = nullptr);

// `bin_dir`/`name`, or `name` searched on PATH when `bin_dir` is blank; it
// must be a regular file with an execute bit, else "scheduler command %s is
// not an executable regular file". `info` receives its status.
Result<std::string> ResolveExecutable(std::string_view bin_dir, std::string_view name,
                                      struct stat* info = nullptr);

// Each item trimmed, kept when not empty and unlike the last one kept.
std::vector<std::string> CompactSortedStrings(const std::vector<std::string>& sorted);

// "sha256:" and the hex SHA-256 of the file's bytes; empty when unreadable.
std::string FileSHA256(const std::string& path);

// The trimmed combined output of `<binary> --version` (5 s limit); empty
// when the name is blank or the run fails.
std::string ExecutableVersion(std::string_view binary);

// The observed software environment of a dispatch as JSON (every member
// left out when empty); empty text without a sandbox_env_config.
// `env_binaries` maps environment types to their configured binaries.
std::string ObservedExecutionEnvironmentJSON(
    const ::worker::v1::TaskDispatch& dispatch,
    const std::map<std::string, std::string>& env_binaries);

}  // namespace korvanth::worker::reliability
