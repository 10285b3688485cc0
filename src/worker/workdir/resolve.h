// Where a work-directory request is performed, per work-directory mode, and
// the layout of the worker's two storage roots: the data root (platform
// users' directories in logical_multi_user mode, `<data root>/users/<name>`)
// and the data directory (the worker's own state: jobs/, ssh_known_hosts,
// outbox/audit/).
//
// The pure path rules come first; the Resolver applies them to the worker's
// configuration, which is fixed for its life. Nothing here touches the file
// system: the operation executor creates a work directory before it works in
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "executor/principal.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::worker::workdir {

// The worker user's home: $HOME, or "/tmp" when it is unset or empty.
std::string UserHomeDir();

// A base path normalised: trimmed; empty is <home>/.korvanth/worker-data; a
// leading "~/" is the home joined with the rest (a lone "~" or "~name" stays
// literal); then cleaned lexically. Relative stays relative. Idempotent.
std::string WorkdirBasePath(std::string_view path);

// One directory name made from untrusted text: trimmed, every "/" and "\"
// replaced by "_", leading and trailing dots removed; "run" when nothing is
// left. Names trash and scope folders.
std::string SafeWorkdirComponent(std::string_view text);

// The directory name of a platform user below <base>/users. It is the safe
// component of the trimmed user id when that changed nothing; otherwise the
// safe component, "~" and 16 hex digits of the SHA-256 of the trimmed id. So
// two user ids share a directory only when they are equal after trimming
// ("a/b" and "a_b", or ".." and "run", no longer meet in one directory).
std::string UserDirName(std::string_view user_id);
// <WorkdirBasePath(base)>/users/<UserDirName(user_id)>.
std::string UserWorkdir(std::string_view base, std::string_view user_id);

// The configured data root before normalisation: empty in current_user and
// linux_user modes (and without a configuration); otherwise workdir.base
// trimmed when not blank, else workdir_base exactly as configured.
std::string EffectiveWorkdirBase(const config::Config* config);

// What resolution needs of a request.
struct RequestIdentity {
  std::string request_id{};
  std::string user_id{};
  std::string linux_username{};
  std::string ssh_username{};
  std::string ssh_private_key{};
  std::string ssh_key_fingerprint{};
};

// A resolved work directory and, in linux_user mode, the account it belongs
// to (the owner of what the worker creates there).
struct ResolvedWorkdir {
  std::string path{};
  std::optional<executor::Principal> principal{};
};

// The remote home of an ssh_user request (credential handling and the SSH
// probe live with the task execution side). Its errors are returned as they
// are, failure kinds included.
using SSHHomeFunc =
    std::function<Result<std::string>(const Context& ctx, const RequestIdentity& request)>;

// The smallest UID a linux_user request may name, unless configured.
inline constexpr uint32_t kDefaultMinLinuxUID = 1000;

class Resolver {
 public:
  struct Options {
    // The worker's configuration; null behaves like the defaults with no
    // mode flags set.
    std::shared_ptr<const config::Config> config{};
    // The executor's policy resolver when the worker set one up; without it
    // accounts are looked up through `principals` directly.
    std::shared_ptr<const executor::PolicyResolver> policy{};
    // The account database; the operating system's when null.
    std::shared_ptr<executor::PrincipalResolver> principals{};
    // Accounts with a UID below this are refused like root.
    uint32_t min_linux_uid = kDefaultMinLinuxUID;
    // The ssh_user road; without it ssh_user requests fail.
    SSHHomeFunc ssh_home{};
    // The worker's lifetime context, handed to the SSH probe.
    Context lifetime{};
  };

  explicit Resolver(Options options);

  bool IsCurrentUserMode() const;
  bool IsLinuxUserMode() const;
  bool IsSSHUserMode() const;
  bool IsSingleUserMode() const;

  // The work directory of a request, first failure wins: "request_id is
  // required", "user_id is required", "linux_username is required for
  // workdir.mode=linux_user (user_id=<id>)", "resolve workdir for linux user
  // <quoted name>: <cause>", the SSH road's errors, or the user's directory.
  Result<ResolvedWorkdir> Resolve(const RequestIdentity& request) const;

  // The account a linux_user request names, through the policy resolver
  // when there is one. Refuses UID 0 and UIDs below the minimum ("linux user
  // <quoted> has UID <n>, below the minimum <m> allowed for delegation").
  Result<executor::Principal> LookupLinuxUserPrincipal(std::string_view name) const;

  // A user's directory by mode: empty in linux_user mode, the worker's home
  // in current_user or single-user mode, else UserWorkdir(data root, user).
  std::string UserWorkdirFor(std::string_view user_id) const;
  // The run home of a task; empty means none.
  std::string ResolveRunHome(std::string_view user_id, std::string_view linux_username) const;
  // The root the state checks examine; empty in linux_user mode.
  std::string EffectiveWorkdirRoot() const;
  // The queue key of a user's requests: "__single__" in current_user or
  // single-user mode, "linux_user:<id>", "ssh_user:<id>", else the user's
  // directory.
  std::string QueueKey(std::string_view user_id) const;

  std::string DataRootPath() const;
  std::string DataDirPath() const;

 private:
  const std::string& Mode() const;

  Options options_;
  std::string data_root_;
  std::string data_dir_;
};

}  // namespace korvanth::worker::workdir
