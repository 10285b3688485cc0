// Who a delegated executor acts as. The worker turns what the platform says
// about a user (a Delegation) into a Policy: the identity, the home, the work
// directory and the backend that runs it, by the work-directory mode of its
// configuration. Identities come from the local account database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::executor {

// What the platform says about the user of one task or work-directory request.
struct Delegation {
  std::string id{};                // the task ID or the request ID
  std::string platform_user_id{};  // the platform's ID of the user
  std::string linux_username{};    // the local account (linux_user mode)
  std::string ssh_username{};      // the remote account (ssh_user mode)
  std::string ssh_home{};          // the remote home, probed beforehand (ssh_user mode)
  std::string workdir_name{};      // an optional sub-directory of the base; usually empty
};

struct Principal {
  std::string username{};
  uint32_t uid = 0;
  uint32_t gid = 0;                // primary group
  std::vector<uint32_t> groups{};  // supplementary groups, first-seen order, no duplicates
  std::string home_dir{};          // absolute and clean when it comes from the account database
  std::string shell{};             // left empty by the resolvers here

  bool operator==(const Principal&) const = default;
};

// Which backend runs an executor.
using BackendKind = std::string;
inline constexpr std::string_view kBackendInProcess = "in_process";
inline constexpr std::string_view kBackendProcess = "process";
inline constexpr std::string_view kBackendSSH = "ssh";

struct Policy {
  Principal principal{};
  std::string home_dir{};  // the home the executor uses
  std::string workdir{};   // the directory the executor is confined to
  BackendKind backend{};

  bool operator==(const Policy&) const = default;
};

class PrincipalResolver {
 public:
  virtual ~PrincipalResolver() = default;
  // The account of the process's real user ID (UID 0 accepted).
  virtual Result<Principal> Current() = 0;
  // The account named `username` exactly as given; UID 0 is refused.
  virtual Result<Principal> Lookup(std::string_view username) = 0;
};

// Reads the local account database (through the system's name service) at
// every call; holds no state, so any number of threads may share one.
class OSPrincipalResolver final : public PrincipalResolver {
 public:
  Result<Principal> Current() override;
  Result<Principal> Lookup(std::string_view username) override;
};

// Applies the rule of the configured work-directory mode. The worker fills
// the three members when it sets its executor backend up; Resolve only reads
// them, so it may run on many threads at once.
struct PolicyResolver {
  std::string mode{};  // "current_user", "linux_user", "ssh_user" or "logical_multi_user"
  std::function<std::string()> data_root;  // the worker's data root
  std::shared_ptr<PrincipalResolver> principals;

  const std::string& Mode() const { return mode; }
  // The policy of the delegation, or the failure (never a partial policy).
  // The context is not used.
  Result<Policy> Resolve(const Context& ctx, const Delegation& delegation) const;
};

// The cleaned name when it can be one path element below a directory
// (surrounding white space removed; no "/" after cleaning; not "." nor
// ".."), else empty.
std::string NameComponent(std::string_view name);

}  // namespace korvanth::executor
