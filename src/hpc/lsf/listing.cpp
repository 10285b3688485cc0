// bhosts and bqueues listings: hosts by their status word and queues by
// name; the listings do not say which host serves which queue.
#include "hpc/lsf/driver.h"
#include "util/text.h"

namespace korvanth::hpc::lsf {

ClusterCommands Driver::ClusterListingCommands(std::string_view bin_path) const {
  return {{"nodes", {ClusterExecutable(bin_path, "bhosts"), {"-w"}}},
          {"queues", {ClusterExecutable(bin_path, "bqueues"), {"-w"}}}};
}

// Hosts in output order.
ClusterState Driver::ParseClusterListing(const ClusterListing& listing) const {
  ClusterState out;
  out.queues = ListedQueues(ListingOutput(listing, "queues"), "QUEUE_NAME");
  for (const std::string& line : NonEmptyLines(ListingOutput(listing, "nodes"))) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || IsHeaderOrRule(f[0], {"HOST_NAME"})) continue;
    ClusterNode node;
    node.name = f[0];
    if (EqualFold(f[1], "ok")) {
      node.state = "idle";
    } else if (ToLower(f[1]).find("unavail") != std::string::npos) {
      node.state = "down";
    } else {
      node.state = "unknown";
    }
    if (f.size() >= 4) node.cpu_total = ParseClusterInt(f[3]);
    out.nodes.push_back(std::move(node));
  }
  return out;
}

}  // namespace korvanth::hpc::lsf
