// The cluster's queues and nodes as a scheduler's listing commands show
// them, and the text helpers the drivers' listing parsers share. A driver
// names its listing commands and reads their output (SchedulerDriver::
// ClusterListingCommands, ParseClusterListing); the worker runs them.
// Output a parser cannot read is skipped, never an error: an unexpected
// format gives fewer entries.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::hpc {

// One listing command; args are unquoted.
struct ClusterCommand {
  std::string binary;
  std::vector<std::string> args;
};
// The listing commands by key ("nodes", "queues").
using ClusterCommands = std::map<std::string, ClusterCommand>;
// The standard output of each listing command by its key.
using ClusterListing = std::map<std::string, std::string>;

struct ClusterQueue {
  std::string name;
  std::string state;
  int32_t total_nodes = 0;
  int32_t idle_nodes = 0;
  int32_t allocated_nodes = 0;
  int32_t down_nodes = 0;
};

struct ClusterNode {
  std::string name;
  std::vector<std::string> queue_names;
  std::string state;  // one of NormalizeNodeState's words
  int32_t cpu_total = 0;
  int64_t memory_total_mb = 0;
};

struct ClusterState {
  std::vector<ClusterQueue> queues;
  std::vector<ClusterNode> nodes;
};

// The bare name, or bin_path with its trailing slashes removed, "/" and the
// name.
std::string ClusterExecutable(std::string_view bin_path, std::string_view name);
// The output under `key`; empty when there is none.
std::string_view ListingOutput(const ClusterListing& listing, const std::string& key);

// "idle", "mixed", "allocated", "down", "drained" or "unknown".
std::string NormalizeNodeState(std::string_view text);
// MiB from "2G", "512M", "512", "1536K" ...; 0 for "", "-" and what does not parse.
int64_t ParseMemoryMb(std::string_view text);
// A decimal integer after trailing "(null)" / "(none)" are removed; 0 otherwise.
int32_t ParseClusterInt(std::string_view text);
// The lines that are not blank, untrimmed.
std::vector<std::string> NonEmptyLines(std::string_view text);

// A queue in the "active" state with no nodes counted.
ClusterQueue ActiveQueue(std::string name);
// One queue per name the nodes carry, in name order, with the nodes counted
// by state.
std::vector<ClusterQueue> SummarizeClusterQueues(const std::vector<ClusterNode>& nodes);
// The queues named by the first field of each listing line with at least two
// fields, header and rule lines left out, in name order.
std::vector<ClusterQueue> ListedQueues(std::string_view text, std::string_view header);
// A separator line ("-" first) or a header line, whose first field is one of
// `headers` in any case.
bool IsHeaderOrRule(const std::string& first, std::initializer_list<std::string_view> headers);
// Adds `queue` to the node unless it is there.
void AddQueueName(ClusterNode& node, const std::string& queue);
// The nodes in name order.
std::vector<ClusterNode> SortedNodes(const std::map<std::string, ClusterNode>& by_name);

}  // namespace korvanth::hpc
