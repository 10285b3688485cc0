// The connection cycle of a worker over its platform link: fills the link's
// host description from the Worker and runs one link cycle per call.
//
//   auto w = New(cfg, addr);   // LinkCycle is the default cycle
//
// The link is made at the first cycle (the Worker's context exists only once
// Run has started) and lives as long as this cycle object, so its route
// queues carry outbound messages across reconnections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "worker/connection.h"

namespace korvanth::worker {

namespace conn {
class Link;
class LinkOwner;
}  // namespace conn
namespace reliability {
class HostProbes;
}
class PlatformServices;

// The capabilities a worker registers with, without "single_user_mode".
// Whether the strict sandbox starts is asked of `probes` when given (its
// answer kept while bwrap is the same file), else of bwrap at once.
std::vector<std::string> EnvCapabilities(const Worker& worker,
                                         reliability::HostProbes* probes = nullptr);

class LinkCycle final : public ConnectionCycle {
 public:
  LinkCycle();
  // Stops the link's senders and closes its connection.
  ~LinkCycle() override;
  LinkCycle(const LinkCycle&) = delete;
  LinkCycle& operator=(const LinkCycle&) = delete;

  // One cycle of the link; an error the link calls fatal (enrolment
  // material missing or unreadable) comes back as a FatalError.
  CycleOutcome InitAndRun(Worker& worker) override;
  DisconnectReason ClassifyDisconnect(const Error& err) const override;
  void Shutdown() override;

 private:
  // The services outlive the link: they are made first and go last.
  std::unique_ptr<PlatformServices> services_;
  // The worker as the link sees it; outlives the link.
  std::unique_ptr<conn::LinkOwner> owner_;
  std::unique_ptr<conn::Link> link_;
};

}  // namespace korvanth::worker
