// pbsnodes and qstat -Q listings: one attribute block per node, headed by
// its name and a colon, and queues by name.
#include "hpc/pbs/driver.h"
#include "util/text.h"

namespace korvanth::hpc::pbs {

ClusterCommands Driver::ClusterListingCommands(std::string_view bin_path) const {
  return {{"nodes", {ClusterExecutable(bin_path, "pbsnodes"), {"-a"}}},
          {"queues", {ClusterExecutable(bin_path, "qstat"), {"-Q"}}}};
}

// Nodes in output order; attribute lines before the first node are skipped.
ClusterState Driver::ParseClusterListing(const ClusterListing& listing) const {
  ClusterState out;
  out.queues = ListedQueues(ListingOutput(listing, "queues"), "queue");
  ClusterNode* current = nullptr;
  for (const std::string& line : NonEmptyLines(ListingOutput(listing, "nodes"))) {
    if (line.ends_with(':')) {
      ClusterNode node;
      node.name = TrimSuffix(TrimSpace(line), ":");
      node.state = "unknown";
      out.nodes.push_back(std::move(node));
      current = &out.nodes.back();
      continue;
    }
    if (current == nullptr) continue;
    std::string t = TrimSpace(line);
    size_t eq = t.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(std::string_view(t).substr(0, eq));
    std::string_view value = std::string_view(t).substr(eq + 3);
    if (key == "queue") {
      current->queue_names = Fields(value);
    } else if (key == "state") {
      current->state = NormalizeNodeState(value);
    } else if (key == "resources_available.ncpus") {
      current->cpu_total = ParseClusterInt(value);
    }
  }
  return out;
}

}  // namespace korvanth::hpc::pbs
