/*
 * Hands out shared SSH connections by key and closes those that break, stay idle too long or
 * exceed the idle limit. Acquire tries in turn a connection in use with room left, an idle one
 * that answers a probe, a dial another caller has under way, and a dial of its own. Each
 * successful Acquire needs one Release, as the count decides whether a connection is busy or idle.
 * mu_ guards the maps and the bookkeeping in PooledConn, and is let go during dials and probes so
 * that one slow server does not hold up callers for other keys.
 */
#include "executor/ssh/pool.h"

#include <algorithm>

#include "util/sha256.h"
#include "util/text.h"

namespace korvanth::executor::ssh {

// Leaves every field above zero. TrimIdleLocked casts its limit to size_t, and a zero interval
// would make the reaper loop without pause.
void SSHPoolConfig::ApplyDefaults() {
  if (idle_timeout <= Duration::zero()) idle_timeout = std::chrono::minutes(10);
  if (max_idle_per_identity <= 0) max_idle_per_identity = 2;
  if (max_sessions_per_conn <= 0) max_sessions_per_conn = 4;
  if (reaper_interval <= Duration::zero()) reaper_interval = std::chrono::seconds(60);
}

// Only the hash of the private key is kept, so the key text does not stay in the pool's maps. Host
// "::1" with port 22 gives the address "[::1]:22".
PoolKey NewPoolKey(std::string_view host, int port, std::string_view username,
                   std::string_view private_key) {
  return PoolKey{DialAddress(host, port), std::string(username), util::Sha256Hex(private_key)};
}

bool SSHClientAlive(Client& client) { return client.Alive(std::chrono::seconds(5)); }

SSHConnPool::SSHConnPool(SSHPoolConfig config, DialFunc dial)
    : cfg_(config), dial_(std::move(dial)) {
  cfg_.ApplyDefaults();
  // Started after ApplyDefaults because the thread reads the interval. It lets go of mu_ around
  // ReapIdle, which takes that lock itself.
  reaper_ = std::jthread([this] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (stop_cv_.wait_for(lock, cfg_.reaper_interval, [this] { return stopped_; })) break;
      lock.unlock();
      ReapIdle();
      lock.lock();
    }
  });
}

SSHConnPool::~SSHConnPool() { Close(); }

Result<std::shared_ptr<PooledConn>> SSHConnPool::Acquire(const Context& ctx, const PoolKey& key,
                                                         const SSHDialOptions& options) {
  for (;;) {
    std::unique_lock lock(mu_);
    auto& list = conns_[key];
    std::shared_ptr<PooledConn> busy, idle;
    for (auto& c : list) {
      // Picks the least loaded connection that has room: with a limit of 4 and counts of 3, 1 and
      // 4, the second one is taken. A connection in use is shared without a probe.
      if (c->ref_count > 0 && c->ref_count < cfg_.max_sessions_per_conn &&
          (!busy || c->ref_count < busy->ref_count)) {
        busy = c;
      }
      if (c->ref_count == 0 && !c->dropped && (!idle || c->idle_since < idle->idle_since)) {
        idle = c;
      }
    }
    // The lookup above creates an empty list for an unknown key; it is removed so that keys
    // without connections do not pile up. The list reference must not be used after this.
    if (list.empty()) conns_.erase(key);
    if (busy) {
      ++busy->ref_count;
      return busy;
    }
    if (idle) {
      // Counted as held before the lock is let go, so that neither the reaper nor a trim takes it
      // as idle during the probe. A failed probe drops it and the search starts again.
      idle->ref_count = 1;
      lock.unlock();
      if (SSHClientAlive(*idle->client)) return idle;
      Drop(idle);
      continue;
    }
    if (auto it = dialing_.find(key); it != dialing_.end()) {
      std::shared_ptr<DialCall> call = it->second;
      // The callback takes mu_ before it notifies, so a cancellation cannot slip in between the
      // waiter's check and its sleep.
      auto token = ctx.AfterFunc([this] {
        std::lock_guard l(mu_);
        dial_done_.notify_all();
      });
      dial_done_.wait(lock, [&] { return call->done || ctx.IsDone(); });
      // A finished dial wins over a cancelled context, since only an unfinished one is reported as
      // cancelled.
      if (!call->done) return Fail(*ctx.Err());
      if (call->err) return Fail(*call->err);
      // The dialling caller already holds one place. With a limit of 4, three waiters can join and
      // a fourth goes round again, as it also does when the new connection has been dropped
      // meanwhile.
      if (!call->conn->dropped && call->conn->ref_count < cfg_.max_sessions_per_conn) {
        ++call->conn->ref_count;
        return call->conn;
      }
      continue;
    }
    auto call = std::make_shared<DialCall>();
    // Registered before the lock is released, so a second caller for this key finds the dial and
    // waits instead of starting its own.
    dialing_[key] = call;
    lock.unlock();
    auto client = dial_(ctx, options);
    lock.lock();
    dialing_.erase(key);
    call->done = true;
    if (!client) {
      call->err = Error::Wrap("ssh pool dial as " + util::Quote(key.username), client.error());
      dial_done_.notify_all();
      return Fail(*call->err);
    }
    auto conn = std::make_shared<PooledConn>();
    conn->key = key;
    conn->client = *client;
    conn->ref_count = 1;
    conns_[key].push_back(conn);
    call->conn = conn;
    dial_done_.notify_all();
    return conn;
  }
}

// The caller holds mu_. This only unlists the connection and leaves closing to the caller; doing
// it twice is harmless. Other holders keep their pointer, and the dropped flag tells Release not
// to treat it as idle.
void SSHConnPool::RemoveLocked(const std::shared_ptr<PooledConn>& conn) {
  conn->dropped = true;
  auto it = conns_.find(conn->key);
  if (it == conns_.end()) return;
  std::erase(it->second, conn);
  if (it->second.empty()) conns_.erase(it);
}

// A bad report closes the connection for every executor that shares it, whatever the count.
// Otherwise the last holder to leave starts the idle clock.
void SSHConnPool::Release(const std::shared_ptr<PooledConn>& conn, bool bad) {
  std::unique_lock lock(mu_);
  if (bad || conn->dropped) {
    RemoveLocked(conn);
    lock.unlock();
    conn->client->Close();
    return;
  }
  if (conn->ref_count > 0) --conn->ref_count;
  if (conn->ref_count == 0) {
    conn->idle_since = SteadyClock::now();
    TrimIdleLocked(conn->key);
  }
}

// The caller holds mu_. Connections in use do not count towards the limit: with the default of 2,
// one is closed when a third becomes idle.
void SSHConnPool::TrimIdleLocked(const PoolKey& key) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  std::vector<std::shared_ptr<PooledConn>> idle;
  for (auto& c : it->second) {
    if (c->ref_count == 0) idle.push_back(c);
  }
  if (idle.size() <= static_cast<size_t>(cfg_.max_idle_per_identity)) return;
  std::stable_sort(idle.begin(), idle.end(),
                   [](auto& a, auto& b) { return a->idle_since > b->idle_since; });
  size_t extra = idle.size() - static_cast<size_t>(cfg_.max_idle_per_identity);
  for (size_t i = 0; i < extra; ++i) {
    RemoveLocked(idle[i]);
    idle[i]->client->Close();
  }
}

void SSHConnPool::MarkVerified(const std::shared_ptr<PooledConn>& conn, const std::string& home) {
  std::lock_guard lock(mu_);
  conn->verified = true;
  conn->home = home;
}

std::pair<bool, std::string> SSHConnPool::VerifiedState(const std::shared_ptr<PooledConn>& conn) {
  std::lock_guard lock(mu_);
  return {conn->verified, conn->home};
}

void SSHConnPool::Drop(const std::shared_ptr<PooledConn>& conn) {
  {
    std::lock_guard lock(mu_);
    RemoveLocked(conn);
  }
  conn->client->Close();
}

// Unlists under the lock and closes after it, since Close may have to wait for the client's own
// lock. A connection idle for exactly the time-out is kept.
void SSHConnPool::ReapIdle() {
  auto now = SteadyClock::now();
  std::vector<std::shared_ptr<PooledConn>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      std::erase_if(it->second, [&](const std::shared_ptr<PooledConn>& c) {
        if (c->ref_count != 0 || now - c->idle_since <= cfg_.idle_timeout) return false;
        c->dropped = true;
        gone.push_back(c);
        return true;
      });
      it = it->second.empty() ? conns_.erase(it) : std::next(it);
    }
  }
  for (auto& c : gone) c->client->Close();
}

void SSHConnPool::Close() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stop_cv_.notify_all();
  }
  // Joined without mu_, which the reaper needs in order to see stopped_ and leave. Once it has
  // ended, no reaping from that thread overlaps the clearing below.
  if (reaper_.joinable()) reaper_.join();
  std::vector<std::shared_ptr<PooledConn>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, list] : conns_) {
      for (auto& c : list) {
        c->dropped = true;
        all.push_back(c);
      }
    }
    conns_.clear();
  }
  for (auto& c : all) c->client->Close();
}

// Takes mu_ itself, so it must not be called with the lock held. Held and idle connections both
// count; a dial in progress does not.
size_t SSHConnPool::CountLocked(const PoolKey& key) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(key);
  return it == conns_.end() ? 0 : it->second.size();
}

}  // namespace korvanth::executor::ssh
