// One SSH client connection over libssh, and the dialer that makes them.
//
// libssh sessions are not thread-safe. Every libssh call on a connection's
// session is made while holding the connection's lock, and no caller blocks
// on the network while holding it: channel reads are non-blocking, and the
// wait for more bytes is a poll of the socket with the lock released. The
// blocking requests that remain (opening a channel, an exec or subsystem
// request, a keep-alive) are bounded by the session's time-out.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::executor::ssh {

// A public key as the server presented it.
struct PublicKey {
  std::string type;  // "ssh-ed25519", ...
  std::string blob;  // the SSH wire encoding

  // "<type> <base64 of blob>".
  std::string AuthorizedKey() const;
  // "SHA256:" and the unpadded base64 of the blob's SHA-256 digest.
  std::string Fingerprint() const;
};

// Parses an authorized-keys line (options before the key type and a comment
// after the key are accepted).
Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// Checks the server's key: the host name dialled, the remote address
// ("1.2.3.4:22", "[::1]:22"; empty when unknown) and the key. An error refuses.
using HostKeyCallback =
    std::function<Status(std::string_view host, std::string_view remote, const PublicKey& key)>;

struct SSHDialOptions {
  std::string host;
  int port = 22;
  std::string username;
  std::string private_key;  // PEM or OpenSSH form, unencrypted
  Duration connect_timeout = std::chrono::seconds(10);
  HostKeyCallback host_key_callback;
};

// "host:port", a host holding a colon in square brackets.
std::string DialAddress(std::string_view host, int port);

// One authenticated SSH connection. Shared by the executors and the pool that
// use it; closing is idempotent and later calls fail as a lost connection.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, checks the host key and authenticates. The connect, the
  // handshake and the authentication are each bounded by connect_timeout.
  static Result<std::shared_ptr<Client>> Dial(const SSHDialOptions& options);

  // Disconnects; later operations fail with "connection lost".
  void Close();
  bool closed() const { return closed_.load(); }

  // The keep-alive global request; true when the server answered (success
  // or failure) within `timeout`.
  bool Alive(Duration timeout);

  // For the channel code of this backend: the lock over every libssh call,
  // the session (null once closed), and a wait of at most `max` for the
  // socket to become readable, made without the lock.
  std::mutex& mu() { return mu_; }
  ssh_session session() { return session_; }
  void WaitReadable(Duration max);
  // The bound of the blocking requests on the session.
  Duration request_timeout() const { return request_timeout_; }

 private:
  Client() = default;

  std::mutex mu_;
  ssh_session session_ = nullptr;
  int fd_ = -1;
  std::string remote_;  // as pinned ("1.2.3.4:22"), empty when unknown
  Duration request_timeout_ = std::chrono::seconds(10);
  std::atomic<bool> closed_{false};
};

// The text of libssh's last error on the session.
std::string SessionError(ssh_session session);

// Opens SSH connections; the factory takes one so tests can count dials.
class SSHDialer {
 public:
  virtual ~SSHDialer() = default;
  virtual Result<std::shared_ptr<Client>> Dial(const Context& ctx,
                                               const SSHDialOptions& options) = 0;
};

// Dials over TCP with libssh. The context is not consulted; the dial is
// bounded by its time-out instead.
class NetSSHDialer final : public SSHDialer {
 public:
  Result<std::shared_ptr<Client>> Dial(const Context& ctx, const SSHDialOptions& options) override;
};

}  // namespace korvanth::executor::ssh
