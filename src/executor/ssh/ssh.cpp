/*
 * Starts executors that run commands on an SSH server under one account, and carries those
 * commands out. A start dials directly or takes a connection from the pool, handing the dial a
 * callback that compares the host key with its pin. It then checks the remote user and home,
 * unless a pooled connection has already passed, and normally tests SFTP as well. A command is
 * wrapped into one shell line, run on its own channel and pumped in a loop until it ends, times
 * out or is cancelled. Errors that look like a lost connection set a flag, which Close hands to
 * the pool with the connection.
 */
#include "executor/ssh/ssh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "executor/ssh/channel.h"
#include "shellcmd/quote.h"
#include "util/fileio.h"
#include "util/logging/slog.h"
#include "util/text.h"

namespace korvanth::executor::ssh {
namespace {

constexpr std::string_view kAllowedEnv[] = {"HOME", "USER",   "LOGNAME",  "SHELL",     "PATH",
                                            "LANG", "LC_ALL", "LC_CTYPE", "LC_COLLATE"};

// Keeps the first `max` bytes of a stream.
void AppendBounded(std::string& dst, std::string& chunk, size_t max) {
  // With `max` at 100 and 90 bytes kept, a 30-byte chunk adds its first 10. The chunk is emptied
  // even when nothing fits, so a command with endless output cannot grow the buffers.
  if (dst.size() < max) dst.append(chunk, 0, std::min(chunk.size(), max - dst.size()));
  chunk.clear();
}

// The exit code of a command that reported only its signal.
int SignalExitCode(std::string_view name) {
  // Names come without the "SIG" prefix. The result follows the shell convention of 128 plus the
  // signal number, so "TERM" gives 143; a name not in the table gives plain 128.
  static const std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},  {"HUP", 1},   {"ILL", 4},  {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}};
  for (auto [n, v] : kSignals) {
    if (n == name) return 128 + v;
  }
  return 128;
}

// Reads the pin of `address` from the file; none when the file is missing.
Result<std::optional<PublicKey>> LoadKnownHostsKey(const std::string& path,
                                                   std::string_view address) {
  std::ifstream in(path);
  if (!in) {
    // Only a missing file counts as "no pin". Any other open failure is an error, since the caller
    // would otherwise pin whatever key the server presents.
    if (errno == ENOENT) return std::optional<PublicKey>();
    return Fail(util::PathError("open", path, errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = util::Fields(line);
    // The address must match the first field exactly; host patterns and comma-separated lists are
    // not understood. Blank and one-word lines are skipped.
    if (f.size() < 2 || f[0] != address) continue;
    std::string rest;
    for (size_t i = 1; i < f.size(); ++i) rest += (i > 1 ? " " : "") + f[i];
    auto key = ParseAuthorizedKey(rest);
    // A damaged entry for this address stops the lookup instead of being skipped, so it cannot
    // lead to a new key being pinned in its place.
    if (!key) return Fail(Error::Wrap("parse known_hosts entry", key.error()));
    // The first matching line wins; later lines for the same address are not read.
    return std::optional<PublicKey>(*key);
  }
  return std::optional<PublicKey>();
}

Status AppendKnownHostsKey(const std::string& path, std::string_view address,
                           const PublicKey& key) {
  // Every missing directory of the path, not only the last: the pin file may
  // be configured under a data directory that does not exist yet.
  KV_RETURN_IF_ERROR(util::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
  // O_APPEND puts the line at the end of the file even if another process has added to it since
  // the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(util::PathError("open", path, errno));
  std::string line = std::string(address) + " " + key.AuthorizedKey() + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return Fail(util::PathError("write", path, err));
  return {};
}

}  // namespace

// HOME, USER and LOGNAME may also come in through `env`, but the account's own values are appended
// last. `env` applies assignments from left to right, so HOME=/tmp followed by HOME=/home/ann
// leaves /home/ann.
std::vector<std::string> BuildRemoteEnv(const std::vector<std::string>& env,
                                        const std::string& username, const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    // Drops entries with no '=' and those with an empty name, such as "=x".
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    if (std::ranges::find(kAllowedEnv, name) == std::end(kAllowedEnv)) continue;
    out.push_back(e);
  }
  out.push_back("HOME=" + home);
  out.push_back("USER=" + username);
  out.push_back("LOGNAME=" + username);
  return out;
}

// For workdir /srv/a and command "ls | wc", the login shell sees the pipe only inside a quoted
// word, and the inner /bin/sh interprets it. If the cd fails, the && keeps the command from
// running at all, and the exit code is that of cd.
std::string WrapRemoteCommand(const CommandRequest& request, const std::string& username,
                              const std::string& home) {
  std::string line;
  if (!request.workdir.empty()) line = "cd " + shellcmd::QuoteArg(request.workdir) + " && ";
  line += "env -i";
  for (const std::string& e : BuildRemoteEnv(request.env, username, home)) {
    line += " " + shellcmd::QuoteArg(e);
  }
  return line + " /bin/sh -c " + shellcmd::QuoteArg(request.command);
}

// Works on the message text alone, case-sensitively, so wrapped errors still match. Rewording an
// error elsewhere can change whether a pooled connection is reported as bad.
bool IsConnLossErr(const Error* err) {
  if (err == nullptr) return false;
  const std::string& m = err->message();
  return m.find("connection lost") != std::string::npos ||
         m.find("use of closed network connection") != std::string::npos ||
         m.find("Socket error") != std::string::npos || m.find("EOF") != std::string::npos ||
         m.find("Broken pipe") != std::string::npos ||
         m.find("Connection reset") != std::string::npos;
}

// ---- factory ----

Result<std::unique_ptr<SSHFactory>> SSHFactory::New(SSHFactoryConfig config,
                                                    std::shared_ptr<SSHDialer> dialer) {
  if (util::TrimSpace(config.host).empty()) return Fail("ssh factory requires a host");
  if (config.port <= 0) config.port = 22;
  if (config.connect_timeout <= Duration::zero()) config.connect_timeout = std::chrono::seconds(10);
  std::unique_ptr<SSHFactory> f(new SSHFactory());
  f->cfg_ = std::move(config);
  f->dialer_ = dialer ? std::move(dialer) : std::make_shared<NetSSHDialer>();
  if (f->cfg_.insecure_skip_host_key) {
    util::logging::slog::Warn("ssh host key checking is disabled (insecure_skip_host_key)", "host",
                              f->cfg_.host);
  }
  if (!f->cfg_.pool_disabled) {
    SSHPoolConfig pc{f->cfg_.pool_idle_timeout, f->cfg_.pool_max_idle_per_identity,
                     f->cfg_.pool_max_sessions_per_conn, f->cfg_.pool_reaper_interval};
    // The pool's dial function holds its own reference to the dialer and does not depend on the
    // factory object.
    std::shared_ptr<SSHDialer> d = f->dialer_;
    f->pool_ = std::make_unique<SSHConnPool>(
        pc, [d](const Context& ctx, const SSHDialOptions& o) { return d->Dial(ctx, o); });
  }
  return f;
}

SSHFactory::~SSHFactory() { Close(); }

// The destructor calls this again after an explicit Close, so closing the pool twice has to be
// acceptable.
void SSHFactory::Close() {
  if (pool_) pool_->Close();
}

// Looks for a pin in memory, then in the file, and pins the presented key only if neither has one.
// The mutex covers just the map accesses, so file reads and writes do not hold up other starts.
Status SSHFactory::CheckHostKey(std::string_view host, std::string_view remote,
                                const PublicKey& key) {
  if (cfg_.insecure_skip_host_key) return {};
  std::string address = remote.empty() ? DialAddress(host, cfg_.port) : std::string(remote);
  std::optional<PublicKey> pinned;
  {
    std::lock_guard lock(mu_);
    if (auto it = known_hosts_.find(address); it != known_hosts_.end()) pinned = it->second;
  }
  // The file is read only while memory has no pin for the address. Once a pin is loaded, later
  // edits to its line go unnoticed by this factory.
  if (!pinned && !cfg_.known_hosts_path.empty()) {
    auto loaded = LoadKnownHostsKey(cfg_.known_hosts_path, address);
    if (!loaded) return Fail(Error::Wrap("ssh host key: read known_hosts", loaded.error()));
    if (*loaded) {
      pinned = **loaded;
      std::lock_guard lock(mu_);
      known_hosts_.emplace(address, *pinned);
    }
  }
  if (!pinned) {
    {
      std::lock_guard lock(mu_);
      known_hosts_.emplace(address, key);
    }
    if (!cfg_.known_hosts_path.empty()) {
      if (auto st = AppendKnownHostsKey(cfg_.known_hosts_path, address, key); !st) {
        return Fail(Error::Wrap("ssh host key: persist known_hosts", st.error()));
      }
    }
    return {};
  }
  if (pinned->blob == key.blob) return {};
  return Fail("ssh host key mismatch for " + address + ": pinned " + pinned->Fingerprint() +
              ", presented " + key.Fingerprint());
}

Result<std::unique_ptr<Executor>> SSHFactory::Start(const Context& ctx, const Spec& spec) {
  auto e = StartInner(ctx, spec, true);
  if (!e) return Fail(e.error());
  return std::unique_ptr<Executor>(std::move(*e));
}

Result<std::unique_ptr<SSHExecutor>> SSHFactory::StartInner(const Context& ctx, const Spec& spec,
                                                            bool preflight) {
  std::string user = util::TrimSpace(spec.policy.principal.username);
  if (user.empty()) return Fail("ssh backend requires ssh_username (policy principal is empty)");
  if (spec.ssh_key.empty()) {
    return Fail("ssh backend requires a private key (spec.SSHKey is empty)");
  }
  // The host key callback keeps a bare pointer to the factory, so it must not be called after the
  // factory is gone.
  SSHDialOptions o{cfg_.host,
                   cfg_.port,
                   user,
                   spec.ssh_key,
                   cfg_.connect_timeout,
                   [this](std::string_view h, std::string_view r, const PublicKey& k) {
                     return CheckHostKey(h, r, k);
                   }};
  if (pool_) return StartPooled(ctx, spec, user, o, preflight);
  auto client = dialer_->Dial(ctx, o);
  if (!client) return Fail(Error::Wrap("ssh dial as " + util::Quote(user), client.error()));
  std::unique_ptr<SSHExecutor> e(new SSHExecutor(*client, user));
  if (auto st = e->VerifyIdentity(); !st) {
    (*client)->Close();
    return Fail(st.error());
  }
  auto home = e->ProbeHome();
  if (!home) {
    (*client)->Close();
    return Fail(home.error());
  }
  e->remote_home_ = *home;
  e->workdir_root_ = spec.policy.workdir.empty() ? *home : spec.policy.workdir;
  if (preflight) {
    if (auto st = e->PreflightSecureWorkdir(); !st) {
      (void)e->Close(Context::Background());
      return Fail(st.error());
    }
  }
  return e;
}

Result<std::unique_ptr<SSHExecutor>> SSHFactory::StartPooled(const Context& ctx, const Spec& spec,
                                                             const std::string& user,
                                                             const SSHDialOptions& options,
                                                             bool preflight) {
  PoolKey key = NewPoolKey(cfg_.host, cfg_.port, user, spec.ssh_key);
  auto conn = pool_->Acquire(ctx, key, options);
  if (!conn) return Fail(conn.error());
  std::unique_ptr<SSHExecutor> e(new SSHExecutor((*conn)->client, user));
  e->pool_ = pool_.get();
  e->pooled_ = *conn;
  // A connection that passed the identity check before brings its home along, which saves three
  // remote commands. The pool key covers host, port, user and private key, so the remembered home
  // belongs to the same login.
  auto [verified, home] = pool_->VerifiedState(*conn);
  if (!verified) {
    auto checked = [&]() -> Result<std::string> {
      if (auto st = e->VerifyIdentity(); !st) return Fail(st.error());
      return e->ProbeHome();
    }();
    if (!checked) {
      // The connection is given back as bad, so that a login that failed its checks is not handed
      // to another start. The fields are then cleared because the executor's destructor runs
      // Close, which would otherwise release the connection a second time.
      pool_->Release(*conn, true);
      e->pooled_.reset();
      e->pool_ = nullptr;
      e->client_.reset();
      return Fail(checked.error());
    }
    home = *checked;
    pool_->MarkVerified(*conn, home);
  }
  e->remote_home_ = home;
  e->workdir_root_ = spec.policy.workdir.empty() ? home : spec.policy.workdir;
  if (preflight) {
    if (auto st = e->PreflightSecureWorkdir(); !st) {
      (void)e->Close(Context::Background());
      return Fail(st.error());
    }
  }
  return e;
}

Result<std::string> SSHProbeHome(const Context& ctx, SSHFactoryConfig config,
                                 std::shared_ptr<SSHDialer> dialer, const std::string& username,
                                 const std::string& private_key) {
  // Without a pool, closing the executor also closes the connection. The preflight is skipped
  // further down, so a server without SFTP can still report its home.
  config.pool_disabled = true;
  auto f = SSHFactory::New(std::move(config), std::move(dialer));
  if (!f) return Fail(f.error());
  Spec spec;
  spec.policy.principal.username = username;
  spec.ssh_key = private_key;
  auto e = (*f)->StartInner(ctx, spec, false);
  if (!e) return Fail(e.error());
  std::string home = (*e)->remote_home();
  (void)(*e)->Close(ctx);  // only the home was wanted
  return home;
}

// ---- executor ----

SSHExecutor::~SSHExecutor() { (void)Close(Context::Background()); }

// The aliasing constructor with an empty owner gives a pointer that keeps nothing alive, so
// callers must drop it before the executor is destroyed.
std::shared_ptr<executor::Operations> SSHExecutor::Operations() {
  // Lives as long as the executor, which owns it.
  return std::shared_ptr<executor::Operations>(std::shared_ptr<void>(), this);
}

Status SSHExecutor::Close(const Context&) {
  // Runs once, so the destructor does nothing after an explicit Close. SFTP goes first because its
  // channel lives on the connection that is then released or closed.
  std::call_once(close_once_, [this] {
    if (sftp_) sftp_->Close();
    if (pooled_) {
      // `pool_` is a bare pointer into the factory, so a pooled executor must be closed before its
      // factory is destroyed.
      pool_->Release(pooled_, conn_bad_.load());
      pooled_.reset();
    } else if (client_) {
      client_->Close();
    }
    client_.reset();
  });
  return close_result_;
}

void SSHExecutor::MarkConnBadIfLoss(const Error& err) {
  // The flag is never cleared, so one loss marks the connection for good. Without a pool it is not
  // needed, as Close ends the connection anyway.
  if (pooled_ && IsConnLossErr(&err)) conn_bad_ = true;
}

// The line goes to the remote login shell unwrapped, which is what lets "echo $HOME" expand there.
Result<std::string> SSHExecutor::RunProbe(const std::string& command_line) {
  auto ch = Channel::OpenSession(client_);
  if (!ch) return Fail(Error::Wrap("ssh probe session", ch.error()));
  auto fail = [&](const Error& e) -> Result<std::string> {
    return Fail(Error::Wrap("ssh probe " + util::Quote(command_line), e));
  };
  if (auto st = (*ch)->Exec(command_line); !st) return fail(st.error());
  (void)(*ch)->SendEof();  // empty standard input
  std::string out;
  auto deadline = SteadyClock::now() + client_->request_timeout();
  while (!(*ch)->Finished()) {
    if (auto st = (*ch)->Pump(&out, nullptr); !st) return fail(st.error());
    if (SteadyClock::now() >= deadline) return fail(Error("timed out"));
    (*ch)->Wait(kPollStep);
  }
  // Collects output that arrived between the last pump and the moment the channel was seen as
  // finished.
  if (auto st = (*ch)->Pump(&out, nullptr); !st) return fail(st.error());
  // A probe ended by a signal has no exit status and so fails with -1.
  int code = (*ch)->exit_status().value_or(-1);
  if (code != 0) return fail(Error("Process exited with status " + std::to_string(code)));
  return util::TrimSpace(out);
}

Status SSHExecutor::VerifyIdentity() {
  auto uid = RunProbe("id -u");
  if (!uid) return Fail(Error::Wrap("ssh identity check", uid.error()));
  if (*uid == "0") return Fail("ssh identity check: remote uid is 0 (root is not allowed)");
  auto who = RunProbe("whoami");
  if (!who) return Fail(Error::Wrap("ssh identity check", who.error()));
  if (*who != username_) {
    return Fail("ssh identity check: remote user " + util::Quote(*who) + " != requested " +
                util::Quote(username_));
  }
  return {};
}

Result<std::string> SSHExecutor::ProbeHome() {
  auto home = RunProbe("echo $HOME");
  if (!home) return Fail(Error::Wrap("ssh home probe", home.error()));
  if (home->empty() || (*home)[0] != '/') {
    return Fail("ssh home probe: remote $HOME " + util::Quote(*home) + " is empty or not absolute");
  }
  return *home;
}

Result<SFTPClient*> SSHExecutor::Sftp() {
  // The subsystem is opened on first use and shared afterwards. A failure is kept too: every later
  // call returns the same error without trying again.
  std::call_once(sftp_once_, [this] {
    auto c = SFTPClient::Open(client_, client_->request_timeout());
    if (c) {
      sftp_ = std::move(*c);
    } else {
      sftp_err_ = c.error();
      MarkConnBadIfLoss(c.error());
    }
  });
  if (sftp_err_) return Fail(*sftp_err_);
  return sftp_.get();
}

Status SSHExecutor::PreflightSecureWorkdir() {
  auto c = Sftp();
  if (!c) return Fail(Error::Wrap("ssh secure workdir preflight: open SFTP subsystem", c.error()));
  // A server that does not list the extension gives an empty optional, which also differs from
  // "1".
  if ((*c)->Extension(kPosixRename) != "1") {
    return Fail("ssh secure workdir preflight: server does not support " +
                std::string(kPosixRename));
  }
  return {};
}

Result<Reply> SSHExecutor::Call(const Context& ctx, const executor::Call& call) {
  if (call.kind == kOperationCommand) return CallCommand(ctx, call);
  if (call.kind == kOperationWorkdir) return CallWorkdir(call);
  return Fail("ssh executor: unknown operation kind " + util::Quote(call.kind));
}

// A request that cannot be decoded or has no command fails the call itself. A failure to run it
// becomes a normal reply with exit code -1 and the reason in `sandbox_error`.
Result<Reply> SSHExecutor::CallCommand(const Context& ctx, const executor::Call& call) {
  auto req = DecodeCommand(call);
  if (!req) return Fail(Error::Wrap("decode command", req.error()));
  if (req->command.empty()) return Fail("empty command");
  auto res = RunCommand(ctx, *req);
  CommandResult out;
  if (res) {
    out = std::move(*res);
  } else {
    out.exit_code = -1;
    out.sandbox_error = res.error().message();
  }
  return EncodeReply(out);
}

Result<CommandResult> SSHExecutor::RunCommand(const Context& ctx, const CommandRequest& request) {
  if (!client_) return Fail("ssh session: connection lost");
  auto ch = Channel::OpenSession(client_);
  if (!ch) {
    MarkConnBadIfLoss(ch.error());
    return Fail(Error::Wrap("ssh session", ch.error()));
  }
  Channel& c = **ch;
  if (auto st = c.Exec(WrapRemoteCommand(request, username_, remote_home_)); !st) {
    MarkConnBadIfLoss(st.error());
    return Fail(Error::Wrap("ssh start", st.error()));
  }
  CommandResult result;
  std::string out, err;
  auto collect = [&] {
    AppendBounded(result.stdout_text, out, kMaxCommandOutput);
    AppendBounded(result.stderr_text, err, kMaxCommandOutput);
  };
  std::optional<SteadyClock::time_point> deadline;
  if (request.timeout_seconds > 0) {
    // The time limit starts once the server has accepted the command, so opening the channel does
    // not count. Zero or a negative value means no limit.
    deadline = SteadyClock::now() + std::chrono::seconds(request.timeout_seconds);
  }
  std::string_view stdin_left = request.stdin_data;
  bool eof_sent = false;
  auto kill = [&] {
    c.Signal("KILL");
    c.Close();
  };
  for (;;) {
    // Cancellation returns an error and drops the output gathered so far, while the timeout below
    // keeps it and returns a result.
    if (ctx.IsDone()) {
      kill();
      return Fail(*ctx.Err());
    }
    if (deadline && SteadyClock::now() >= *deadline) {
      (void)c.Pump(&out, &err);
      collect();
      kill();
      result.timed_out = true;
      result.exit_code = -1;
      return result;
    }
    if (!eof_sent) {
      // Fed in pieces so a command that does not read cannot stall the wait.
      std::string_view piece = stdin_left.substr(0, std::min<size_t>(stdin_left.size(), 32768));
      // A failed write abandons the remaining input but not the command, whose output and exit
      // code still count. 70000 bytes go out as 32768, 32768 and 4464 over three rounds, with EOF
      // in the third; empty input sends EOF in the first.
      if (!piece.empty() && !c.Write(piece, &out, &err)) stdin_left = {};
      // After a failed write `stdin_left` is empty while `piece` is not; the min keeps
      // remove_prefix within bounds.
      stdin_left.remove_prefix(std::min(piece.size(), stdin_left.size()));
      if (stdin_left.empty()) {
        (void)c.SendEof();  // a command that already left does not read it
        eof_sent = true;
      }
    }
    auto st = c.Pump(&out, &err);
    collect();
    // Losing the channel midway still returns a result, so the caller gets the output received up
    // to then.
    if (!st) {
      MarkConnBadIfLoss(st.error());
      result.exit_code = -1;
      result.sandbox_error = st.error().message();
      return result;
    }
    if (c.Finished()) break;
    c.Wait(kPollStep);
  }
  (void)c.Pump(&out, &err);
  collect();
  // A real exit status takes precedence over a signal. With neither, the outcome is unknown and is
  // reported as -1 with a reason, not as success.
  if (c.exit_status()) {
    result.exit_code = *c.exit_status();
  } else if (c.exit_signal()) {
    result.exit_code = SignalExitCode(*c.exit_signal());
  } else {
    result.exit_code = -1;
    result.sandbox_error = "ssh: command exited without exit status or exit signal";
  }
  return result;
}

}  // namespace korvanth::executor::ssh
