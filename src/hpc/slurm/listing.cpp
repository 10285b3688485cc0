// sinfo listings: every node with each partition it is in, and the
// partition names alone.
#include <map>

#include "hpc/slurm/driver.h"
#include "util/text.h"

namespace korvanth::hpc::slurm {

ClusterCommands Driver::ClusterListingCommands(std::string_view bin_path) const {
  return {
      {"nodes", {ClusterExecutable(bin_path, "sinfo"), {"-N", "-h", "-o", "%N|%P|%T|%c|%m|%G"}}}};
}

// One line per node and partition; the first line of a node decides its
// state, CPUs and memory.
ClusterState Driver::ParseClusterListing(const ClusterListing& listing) const {
  std::map<std::string, ClusterNode> nodes;
  for (const std::string& line : NonEmptyLines(ListingOutput(listing, "nodes"))) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      parts.push_back(line.substr(start, bar - start));
    }
    parts.push_back(line.substr(start));
    if (parts.size() < 6) continue;
    std::string name = TrimSpace(parts[0]);
    std::string partition = TrimSuffix(TrimSpace(parts[1]), "*");
    if (name.empty() || partition.empty()) continue;
    auto [it, created] = nodes.try_emplace(name);
    ClusterNode& node = it->second;
    if (created) {
      node.name = name;
      node.state = NormalizeNodeState(parts[2]);
      node.cpu_total = ParseClusterInt(parts[3]);
      node.memory_total_mb = ParseClusterInt(parts[4]);
    }
    AddQueueName(node, partition);
  }
  ClusterState out;
  out.nodes = SortedNodes(nodes);
  out.queues = SummarizeClusterQueues(out.nodes);
  return out;
}

std::optional<ClusterCommand> Driver::QueueNamesCommand() const {
  return ClusterCommand{"sinfo", {"-h", "-o", "%P"}};
}

// The default partition's "*" removed.
std::vector<std::string> Driver::ParseQueueNamesOutput(std::string_view stdout_text) const {
  std::vector<std::string> names;
  for (std::string name : Fields(stdout_text)) {
    name = TrimSpace(name);
    while (!name.empty() && name.back() == '*') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace korvanth::hpc::slurm
