// The SSH backend: runs a platform user's commands and work-directory
// operations on an SSH server, logged in as that user's SSH account with the
// key the platform supplies. Host keys are pinned on first use, in memory and
// in a pin file; every start checks the remote identity and home and that
// the server's SFTP subsystem can do an atomic rename.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "executor/model.h"
#include "executor/payload.h"
#include "executor/ssh/conn.h"
#include "executor/ssh/pool.h"
#include "executor/ssh/sftp.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::executor::ssh {

struct SSHFactoryConfig {
  std::string host;                     // required
  int port = 0;                         // <= 0: 22
  Duration connect_timeout{};           // <= 0: 10 s; also bounds the
                                        // handshake and every probe
  bool insecure_skip_host_key = false;  // accept every key, pin nothing
  std::string known_hosts_path;         // empty: pins in memory only
  bool pool_disabled = false;
  Duration pool_idle_timeout{};
  int pool_max_idle_per_identity = 0;
  int pool_max_sessions_per_conn = 0;
  Duration pool_reaper_interval{};
};

// Output kept per stream of a remote command: the first 8 MiB, like the
// machine-facing output of the local executor.
inline constexpr size_t kMaxCommandOutput = 8 << 20;
// Bounds of the reading work-directory operations.
inline constexpr size_t kMaxReadBytes = 8 << 20;
inline constexpr size_t kMaxListEntries = 100000;

class SSHExecutor;

class SSHFactory final : public Factory {
 public:
  // "ssh factory requires a host" for a blank host. A null dialer dials over
  // TCP. Unless pool_disabled, starts share pooled connections.
  static Result<std::unique_ptr<SSHFactory>> New(SSHFactoryConfig config,
                                                 std::shared_ptr<SSHDialer> dialer = nullptr);
  ~SSHFactory() override;

  // Reads the policy's principal user name and work directory and the SSH
  // key of the start request; gives a connected executor whose identity, home and SFTP
  // subsystem have been checked.
  Result<std::unique_ptr<Executor>> Start(const Context& ctx, const Spec& spec) override;
  // Closes the pool.
  void Close();

  const SSHFactoryConfig& config() const { return cfg_; }
  SSHConnPool* pool() { return pool_.get(); }

 private:
  friend Result<std::string> SSHProbeHome(const Context&, SSHFactoryConfig,
                                          std::shared_ptr<SSHDialer>, const std::string&,
                                          const std::string&);
  SSHFactory() = default;
  Result<std::unique_ptr<SSHExecutor>> StartInner(const Context& ctx, const Spec& spec,
                                                  bool preflight);
  Result<std::unique_ptr<SSHExecutor>> StartPooled(const Context& ctx, const Spec& spec,
                                                   const std::string& user,
                                                   const SSHDialOptions& options, bool preflight);
  Status CheckHostKey(std::string_view host, std::string_view remote, const PublicKey& key);

  SSHFactoryConfig cfg_;
  std::shared_ptr<SSHDialer> dialer_;
  std::unique_ptr<SSHConnPool> pool_;
  std::mutex mu_;
  std::map<std::string, PublicKey> known_hosts_;  // guarded by mu_
};

// Logs in once on a connection of its own and gives the remote home.
Result<std::string> SSHProbeHome(const Context& ctx, SSHFactoryConfig config,
                                 std::shared_ptr<SSHDialer> dialer, const std::string& username,
                                 const std::string& private_key);

// The environment of a remote command: allowed entries of `env`, then HOME,
// USER and LOGNAME.
std::vector<std::string> BuildRemoteEnv(const std::vector<std::string>& env,
                                        const std::string& username, const std::string& home);
// `cd <dir> && env -i <entries> /bin/sh -c <command>`, each word quoted where
// the shell needs it. The remote login shell is not known to be bash; the
// quoting writes only forms every POSIX shell reads.
std::string WrapRemoteCommand(const CommandRequest& request, const std::string& username,
                              const std::string& home);
// True for a broken connection, never for a command's own exit.
bool IsConnLossErr(const Error* err);

// A started executor. Calls may run concurrently: each command has its own
// channel, and the SFTP client is shared.
class SSHExecutor final : public Executor, public Operations {
 public:
  ~SSHExecutor() override;
  Status Close(const Context& ctx) override;
  std::shared_ptr<executor::Operations> Operations() override;
  Status Wait(const Context&) override { return {}; }
  Result<Reply> Call(const Context& ctx, const executor::Call& call) override;

  const std::string& remote_home() const { return remote_home_; }
  const std::string& workdir_root() const { return workdir_root_; }

  // The pieces of Call, for tests.
  Result<CommandResult> RunCommand(const Context& ctx, const CommandRequest& request);
  WorkdirResult RunWorkdir(const WorkdirRequest& request);

 private:
  friend class SSHFactory;
  SSHExecutor(std::shared_ptr<Client> client, std::string username)
      : client_(std::move(client)), username_(std::move(username)) {}

  Result<std::string> RunProbe(const std::string& command_line);
  Status VerifyIdentity();
  Result<std::string> ProbeHome();
  Status PreflightSecureWorkdir();
  Result<SFTPClient*> Sftp();
  void MarkConnBadIfLoss(const Error& err);
  Result<Reply> CallCommand(const Context& ctx, const executor::Call& call);
  Result<Reply> CallWorkdir(const executor::Call& call);

  std::shared_ptr<Client> client_;
  std::string username_;
  std::string remote_home_;
  std::string workdir_root_;
  SSHConnPool* pool_ = nullptr;
  std::shared_ptr<PooledConn> pooled_;
  std::atomic<bool> conn_bad_{false};
  std::once_flag sftp_once_;
  std::unique_ptr<SFTPClient> sftp_;
  std::optional<Error> sftp_err_;
  std::once_flag close_once_;
  Status close_result_;
  // Wraps this executor as an Operations surface that does not own it.
  std::shared_ptr<executor::Operations> ops_;
};

}  // namespace korvanth::executor::ssh
