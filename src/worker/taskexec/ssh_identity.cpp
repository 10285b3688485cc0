/*
 * Turns the SSH credentials of a message into an identity, and that identity into a remote home.
 * Resolve settles the key first, storing a delivered one in the cache or taking the cached one
 * when the fingerprint matches. HomeFor then answers from homes_ or calls the probe, and
 * HomeDelegation chains the two. Keys are filed by platform user id but homes by SSH user name,
 * each map under its own lock.
 */
#include "worker/taskexec/ssh_identity.h"

#include <fmt/format.h>
#include <string.h>

#include "util/text.h"
#include "worker/workdir/failure.h"

namespace korvanth::worker::taskexec {
namespace {

// explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not read
// again. It covers size() bytes, so it has to run before clear().
void Wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

SSHKeyCache::~SSHKeyCache() {
  for (auto& [user, identity] : entries_) Wipe(identity.key);
}

void SSHKeyCache::Put(std::string_view user_id, std::string username, std::string key,
                      std::string fingerprint) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxCachedSSHKeys) {
    auto victim = entries_.begin();
    // The map yields the smallest id first, so with user0 to user127 stored, user0 goes: 128
    // entries become 127, and a new user makes it 128 again.
    Wipe(victim->second.key);
    entries_.erase(victim);
  }
  SSHIdentity& slot = entries_[std::string(user_id)];
  // Wiped before the assignment, which may free or reuse the old buffer without zeroing it. For a
  // new user the slot is empty and this does nothing.
  Wipe(slot.key);
  slot = SSHIdentity{std::move(username), std::move(key), std::move(fingerprint)};
}

std::optional<SSHIdentity> SSHKeyCache::Get(std::string_view user_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SSHKeyCache::Evict(std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return;
  Wipe(it->second.key);
  entries_.erase(it);
}

size_t SSHKeyCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<SSHIdentity> SSHIdentities::Resolve(std::string_view user_id, std::string_view username,
                                           std::string_view key, std::string_view fingerprint) {
  const std::string user = TrimSpace(user_id);
  const std::string name = TrimSpace(username);
  const std::string print = TrimSpace(fingerprint);
  if (name.empty()) {
    return Fail(fmt::format(
        "ssh_username is required for workdir.mode=ssh_user (user_id={}); the platform supplied "
        "no SSH identity",
        user));
  }
  // The key is taken untrimmed. With a blank fingerprint it is still cached, but no later message
  // can match it, since the lookup below needs a non-empty one.
  if (!key.empty()) {
    keys_.Put(user, name, std::string(key), print);
    return SSHIdentity{name, std::string(key), print};
  }
  if (!print.empty()) {
    std::optional<SSHIdentity> cached = keys_.Get(user);
    if (cached && cached->fingerprint == print) {
      return SSHIdentity{name, std::move(cached->key), std::move(cached->fingerprint)};
    }
    // Only this local copy is wiped. The cached entry stays, so after F is cached and G is
    // refused, a message with F still resolves.
    if (cached) Wipe(cached->key);
    return Fail(workdir::NewFailure(
        workdir::kKindSSHKeyRequired,
        fmt::format("ssh key required (fingerprint={}); retry to re-deliver credentials", print)));
  }
  keys_.Evict(user);
  return Fail(fmt::format(
      "ssh_user mode requires an SSH private key; user {} has none configured on the platform",
      user));
}

std::optional<std::string> SSHIdentities::KnownHome(std::string_view username) const {
  std::shared_lock lock(homes_mu_);
  auto it = homes_.find(username);
  if (it == homes_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> SSHIdentities::HomeFor(const Context& ctx, const SSHIdentity& identity) {
  if (std::optional<std::string> home = KnownHome(identity.username)) return *home;
  if (!probe_) {
    return Fail(
        fmt::format("probe ssh home for {}: no probe is configured", Quote(identity.username)));
  }
  // No lock is held while probing, so a slow login does not hold up other lookups.
  Result<std::string> probed = probe_(ctx, identity.username, identity.key);
  if (!probed) {
    return Fail(Errorf("probe ssh home for {}: {}", Quote(identity.username), probed.error()));
  }
  std::unique_lock lock(homes_mu_);
  homes_[identity.username] = *probed;
  return *probed;
}

Result<SSHDelegationPart> SSHIdentities::HomeDelegation(const Context& ctx,
                                                        std::string_view user_id,
                                                        std::string_view username,
                                                        std::string_view fingerprint,
                                                        std::string_view key) {
  // Resolve takes the key before the fingerprint, this method the reverse, and a swap would still
  // compile. If the probe then fails, a delivered key stays cached.
  KV_ASSIGN_OR_RETURN(SSHIdentity identity, Resolve(user_id, username, key, fingerprint));
  KV_ASSIGN_OR_RETURN(std::string home, HomeFor(ctx, identity));
  return SSHDelegationPart{std::move(identity.username), std::move(home), std::move(identity.key)};
}

}  // namespace korvanth::worker::taskexec
