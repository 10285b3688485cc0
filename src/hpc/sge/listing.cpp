// qhost and qstat -f listings: hosts with their CPUs and memory, and the
// queue instances ("queue@host") with their used slots.
#include <map>

#include "hpc/sge/driver.h"
#include "util/text.h"

namespace korvanth::hpc::sge {

ClusterCommands Driver::ClusterListingCommands(std::string_view bin_path) const {
  return {{"queues", {ClusterExecutable(bin_path, "qstat"), {"-f"}}},
          {"nodes", {ClusterExecutable(bin_path, "qhost"), {}}}};
}

// A later qhost line of a host replaces the earlier; a host named only by a
// queue instance is listed in the "unknown" state, and one with a used slot
// is "allocated".
ClusterState Driver::ParseClusterListing(const ClusterListing& listing) const {
  std::map<std::string, ClusterNode> nodes;
  for (const std::string& line : NonEmptyLines(ListingOutput(listing, "nodes"))) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 3 || IsHeaderOrRule(f[0], {"HOSTNAME", "global"})) continue;
    ClusterNode node;
    node.name = f[0];
    node.state = "idle";
    node.cpu_total = ParseClusterInt(f[2]);
    node.memory_total_mb = f.size() >= 5 ? ParseMemoryMb(f[4]) : 0;
    nodes[f[0]] = std::move(node);
  }
  std::map<std::string, ClusterQueue> queues;
  for (const std::string& line : NonEmptyLines(ListingOutput(listing, "queues"))) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 3 || IsHeaderOrRule(f[0], {"queuename"})) continue;
    std::string queue = f[0];
    std::string host;
    if (size_t at = f[0].find('@'); at != std::string::npos) {
      queue = TrimSpace(std::string_view(f[0]).substr(0, at));
      host = TrimSpace(std::string_view(f[0]).substr(at + 1));
    } else {
      queue = TrimSpace(queue);
    }
    if (queue.empty()) continue;
    queues.try_emplace(queue, ActiveQueue(queue));
    int32_t used = 0;
    if (size_t slash = f[2].find('/'); slash != std::string::npos) {
      std::string_view rest = std::string_view(f[2]).substr(slash + 1);
      used = ParseClusterInt(rest.substr(0, rest.find('/')));
    }
    if (host.empty()) continue;
    auto [it, created] = nodes.try_emplace(host);
    ClusterNode& node = it->second;
    if (created) {
      node.name = host;
      node.state = "unknown";
    }
    AddQueueName(node, queue);
    if (used > 0) node.state = "allocated";
  }
  ClusterState out;
  out.nodes = SortedNodes(nodes);
  for (auto& [name, q] : queues) out.queues.push_back(std::move(q));
  return out;
}

}  // namespace korvanth::hpc::sge
