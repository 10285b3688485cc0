// The SSH identities of platform users in ssh_user mode. The platform sends
// an SSH user name, a private key and its fingerprint with a dispatch or a
// work-directory request, and may later send the fingerprint alone; the key
// is then taken from an in-memory cache that starts empty in every process.
// The remote home of each SSH user is probed once per process and becomes
// the root of that user's work.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::worker::taskexec {

struct SSHIdentity {
  std::string username{};
  std::string key{};          // the private key as the platform sent it
  std::string fingerprint{};  // as the platform sent it
};

// The most platform users whose keys are kept at once.
inline constexpr size_t kMaxCachedSSHKeys = 128;

// Keys by platform user id (trimmed). Every entry owns its key bytes: Put
// stores a copy, Get hands out a copy, and an entry that goes (evicted,
// pushed out for room, replaced, or with the cache) has its key overwritten
// with zeros first. Thread-safe.
class SSHKeyCache {
 public:
  SSHKeyCache() = default;
  ~SSHKeyCache();
  SSHKeyCache(const SSHKeyCache&) = delete;
  SSHKeyCache& operator=(const SSHKeyCache&) = delete;

  // With kMaxCachedSSHKeys entries or more, first removes one (whichever the
  // map yields first; no order of use is kept), also when `user_id` already
  // has one; then stores the identity under the user, replacing theirs.
  void Put(std::string_view user_id, std::string username, std::string key,
           std::string fingerprint);
  std::optional<SSHIdentity> Get(std::string_view user_id) const;
  void Evict(std::string_view user_id);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SSHIdentity, std::less<>> entries_;  // guarded by mu_
};

// Logs in as `username` with `key` and gives the remote home.
using SSHProbeHomeFunc = std::function<Result<std::string>(
    const Context& ctx, const std::string& username, const std::string& key)>;

// What a delegation needs of an SSH identity.
struct SSHDelegationPart {
  std::string username{};
  std::string home{};
  std::string key{};
};

// The key cache, the probed homes and the probe of one worker process.
// Thread-safe; two threads that need a new user's home at once both probe,
// and the later store wins.
class SSHIdentities {
 public:
  explicit SSHIdentities(SSHProbeHomeFunc probe) : probe_(std::move(probe)) {}
  SSHIdentities(const SSHIdentities&) = delete;
  SSHIdentities& operator=(const SSHIdentities&) = delete;

  // The identity of a message, user name and fingerprint (and the user id
  // as cache key) trimmed. A blank user name fails "ssh_username is required
  // for workdir.mode=ssh_user (user_id=<id>); the platform supplied no SSH
  // identity" and caches nothing. A key is cached and returned. A
  // fingerprint alone gives the cached key when the cached fingerprint is
  // the same, with the user name given now; otherwise a failure of kind
  // ssh_key_required "ssh key required (fingerprint=<fp>); retry to
  // re-deliver credentials". Neither evicts the user's key and fails
  // "ssh_user mode requires an SSH private key; user <id> has none
  // configured on the platform".
  Result<SSHIdentity> Resolve(std::string_view user_id, std::string_view username,
                              std::string_view key, std::string_view fingerprint);

  // The home of the identity's user: the one probed before in this process,
  // else a new probe, remembered only when it succeeds ("probe ssh home for
  // <quoted user>: <cause>").
  Result<std::string> HomeFor(const Context& ctx, const SSHIdentity& identity);

  // Resolve, then HomeFor; their errors unchanged.
  Result<SSHDelegationPart> HomeDelegation(const Context& ctx, std::string_view user_id,
                                           std::string_view username, std::string_view fingerprint,
                                           std::string_view key);

  SSHKeyCache& keys() { return keys_; }
  // The home remembered for a user, if any.
  std::optional<std::string> KnownHome(std::string_view username) const;

 private:
  SSHKeyCache keys_;
  SSHProbeHomeFunc probe_;
  mutable std::shared_mutex homes_mu_;
  std::map<std::string, std::string, std::less<>> homes_;  // guarded by homes_mu_
};

}  // namespace korvanth::worker::taskexec
