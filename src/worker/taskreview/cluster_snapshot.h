// The worker's picture of its batch cluster for the platform: the queues
// (Slurm partitions) and the nodes with their states, CPUs and memory, from
// at most two fixed listing commands of the configured scheduler's driver,
// run by the worker itself (not through the driver's plans) and read by the
// driver's listing parser. Output the parser cannot read is skipped, never
// an error: an unexpected format gives a successful snapshot with fewer
// entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/backend.h"
#include "hpc/cluster.h"
#include "sandbox/config.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/hpcjobs/command.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskreview {

inline constexpr int64_t kClusterCaptureLimit = 8 * 1024 * 1024;

using ClusterCommand = hpc::ClusterCommand;
using ClusterCommands = hpc::ClusterCommands;
struct ClusterCommandResult {
  std::string stdout_text;
  std::string stderr_text;
};
using ClusterOutputs = std::map<std::string, ClusterCommandResult>;

struct ParsedCluster {
  std::vector<::worker::v1::ClusterQueue> queues;
  std::vector<::worker::v1::ClusterNode> nodes;
  std::string cluster_name;  // always empty
};

// What a snapshot needs of the worker.
struct ClusterSnapshotSource {
  // The trusted runtime's build error, when it failed.
  std::optional<Error> runtime_error{};
  std::shared_ptr<const hpc::SchedulerBackend> backend{};  // null: no scheduler configured
  // The configured sandbox section (null: the built-in defaults): a fresh
  // command executor is made from it for every snapshot.
  std::shared_ptr<const sandbox::Config> sandbox{};
  // Runs the listing commands instead of that executor (tests; may be null).
  std::shared_ptr<hpcjobs::HPCExecutor> runner{};
  std::string data_root{};  // the commands' work directory
  std::string home_dir{};   // the worker user's home; may be empty
};

// The response to one request, never failing: "scheduler_unavailable" for a
// runtime that failed to build (its error's text) or has no backend
// ("scheduler is not configured"); "query_failed" when a listing command
// cannot run ("<key>: <error>"), times out or exits non-zero ("<key>:
// <stderr trimmed>"); otherwise success with the parsed lists. The
// scheduler type is set whenever there is a backend. `ctx` bounds the
// commands (the worker's connection context).
::worker::v1::ClusterSnapshotResponse CollectClusterSnapshot(const Context& ctx,
                                                             std::string_view request_id,
                                                             const ClusterSnapshotSource& source);

// Answers one request: nothing for a null request; otherwise the response as
// the cluster_snapshot_response of a Control message handed to `send` once
// (its error is not looked at).
void HandleClusterSnapshotRequest(
    const Context& ctx, const ::worker::v1::ClusterSnapshotRequest* request,
    const ClusterSnapshotSource& source,
    const std::function<Status(::worker::v1::ControlWorkerMessage)>& send);

// The listing commands of the driver of a scheduler type (written exactly as
// its profile's type) by key ("nodes", "queues"); none for an unknown type.
// The executable is the bare name, or bin_path with its trailing slashes
// removed, "/" and the name.
ClusterCommands ClusterCommandsFor(std::string_view scheduler_type, std::string_view bin_path);

// Runs every listing command of the backend's driver one after the other
// with the options of a snapshot; the first failure ends it as
// CollectClusterSnapshot describes.
Result<ClusterOutputs> RunClusterCommands(const Context& ctx, hpcjobs::HPCExecutor& runner,
                                          const hpc::SchedulerBackend& backend,
                                          std::string_view data_root, std::string_view home_dir);

// The standard output of the commands read by the driver's listing parser;
// nothing for a driver, or a scheduler type, without one.
ParsedCluster ParseClusterResults(const hpc::SchedulerDriver& driver,
                                  const ClusterOutputs& outputs);
ParsedCluster ParseClusterResults(std::string_view scheduler_type, const ClusterOutputs& outputs);

}  // namespace korvanth::worker::taskreview
