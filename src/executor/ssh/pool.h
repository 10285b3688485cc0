// The connection pool: executors of one identity (address, user, key) share
// SSH connections, up to MaxSessionsPerConn executors each, and a released
// connection stays open for a while for the next start.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "executor/ssh/conn.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::executor::ssh {

struct SSHPoolConfig {
  Duration idle_timeout{};        // <= 0: 10 minutes
  int max_idle_per_identity = 0;  // <= 0: 2
  int max_sessions_per_conn = 0;  // <= 0: 4
  Duration reaper_interval{};     // <= 0: 60 s
  void ApplyDefaults();
};

struct PoolKey {
  std::string addr;
  std::string username;
  std::string key_hash;  // SHA-256 of the private key, lower-case hex
  auto operator<=>(const PoolKey&) const = default;
};
PoolKey NewPoolKey(std::string_view host, int port, std::string_view username,
                   std::string_view private_key);

struct PooledConn {
  PoolKey key;
  std::shared_ptr<Client> client;
  // Guarded by the pool's lock.
  int ref_count = 0;
  SteadyClock::time_point idle_since{};
  bool verified = false;
  std::string home;
  bool dropped = false;
};

class SSHConnPool {
 public:
  using DialFunc =
      std::function<Result<std::shared_ptr<Client>>(const Context&, const SSHDialOptions&)>;
  // Starts the reaper thread.
  SSHConnPool(SSHPoolConfig config, DialFunc dial);
  ~SSHConnPool();
  SSHConnPool(const SSHConnPool&) = delete;
  SSHConnPool& operator=(const SSHConnPool&) = delete;

  // A connection now counting the caller. Dials are single-flight per key;
  // a failed dial reads "ssh pool dial as %q: <cause>" for every waiter.
  Result<std::shared_ptr<PooledConn>> Acquire(const Context& ctx, const PoolKey& key,
                                              const SSHDialOptions& options);
  // The caller no longer holds it; `bad` drops and closes it.
  void Release(const std::shared_ptr<PooledConn>& conn, bool bad);
  void MarkVerified(const std::shared_ptr<PooledConn>& conn, const std::string& home);
  std::pair<bool, std::string> VerifiedState(const std::shared_ptr<PooledConn>& conn);
  void Drop(const std::shared_ptr<PooledConn>& conn);
  // Closes every idle connection idle longer than the idle time-out.
  void ReapIdle();
  // Stops the reaper and closes every connection, held ones included.
  void Close();

  // For tests: the connections of a key.
  size_t CountLocked(const PoolKey& key);
  const SSHPoolConfig& config() const { return cfg_; }

 private:
  struct DialCall {
    bool done = false;
    std::shared_ptr<PooledConn> conn;
    std::optional<Error> err;
  };
  void RemoveLocked(const std::shared_ptr<PooledConn>& conn);
  void TrimIdleLocked(const PoolKey& key);

  SSHPoolConfig cfg_;
  DialFunc dial_;
  std::mutex mu_;
  std::condition_variable dial_done_;
  std::map<PoolKey, std::vector<std::shared_ptr<PooledConn>>> conns_;
  std::map<PoolKey, std::shared_ptr<DialCall>> dialing_;
  bool stopped_ = false;
  std::condition_variable stop_cv_;
  std::jthread reaper_;
};

// The keep-alive probe: answered within 5 s.
bool SSHClientAlive(Client& client);

}  // namespace korvanth::executor::ssh
