/*
 * Dials a server with libssh and keeps the resulting session behind one mutex until it is closed.
 * Dial works in a fixed order: parse the private key, connect, show the server's key to the
 * callback, then authenticate; a failure once the session exists closes it and frees the key.
 * Public keys from the server and from authorized-keys lines both pass through FromKey, so the two
 * can be compared by type and blob. Alive and WaitReadable check for a closed connection before
 * they use it.
 */
#include "executor/ssh/conn.h"

#include <arpa/inet.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "executor/ssh/ssh_api.h"
#include "util/base64.h"
#include "util/sha256.h"
#include "util/text.h"

namespace korvanth::executor::ssh {
namespace {

// The key's wire encoding, through its base64 form.
Result<PublicKey> FromKey(ssh_key key) {
  // libssh allocates this string and the caller owns it. It is freed straight after decoding,
  // before the result is checked, so the bad-base64 return does not leak it.
  char* b64 = nullptr;
  if (Ssh().pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return Fail("export public key");
  }
  Result<std::string> blob = util::DecodeBase64(b64);
  Ssh().string_free_char(b64);
  if (!blob || blob->empty()) return Fail("export public key: bad base64");
  const char* type = Ssh().key_type_to_char(Ssh().key_type(key));
  return PublicKey{type != nullptr ? type : "unknown", *blob};
}

// Asks the socket for its peer, so the text holds the numeric address that was reached, not the
// host name dialled. A bad descriptor, a failed lookup or another address family gives an empty
// string.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace

std::string PublicKey::AuthorizedKey() const { return type + " " + util::EncodeBase64(blob); }

// The blob is hashed, not its base64 text. A 32-byte digest encodes to 44 characters ending in one
// '=', so 43 remain after the prefix, the form OpenSSH prints.
std::string PublicKey::Fingerprint() const {
  std::string b64 = util::EncodeBase64(util::Sha256(blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Tries each field as a key type and takes the next field as its data. In "no-pty ssh-ed25519
// AAAA... me@host" the first field is no key type and is skipped, and the second one matches. The
// first known type decides: bad data after it is an error, and the search does not go on.
Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  KV_RETURN_IF_ERROR(LibSsh());
  std::vector<std::string> fields = util::Fields(line);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    ssh_keytypes_e type = Ssh().key_type_from_name(fields[i].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (Ssh().pki_import_pubkey_base64(fields[i + 1].c_str(), type, &key) != SSH_OK) {
      return Fail("ssh: invalid key data for " + fields[i]);
    }
    auto pk = FromKey(key);
    Ssh().key_free(key);
    return pk;
  }
  return Fail("ssh: no key found");
}

std::string DialAddress(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Copies the text out, because libssh keeps it inside the session. It has to be called before the
// session is freed.
std::string SessionError(ssh_session session) {
  if (session == nullptr) return "connection lost";
  const char* e = Ssh().get_error(session);
  return e != nullptr && *e != '\0' ? e : "unknown ssh error";
}

Result<std::shared_ptr<Client>> Client::Dial(const SSHDialOptions& o) {
  KV_RETURN_IF_ERROR(LibSsh());
  ssh_key key = nullptr;
  if (Ssh().pki_import_privkey_base64(o.private_key.c_str(), nullptr, nullptr, nullptr, &key) !=
      SSH_OK) {
    return Fail(Error::Wrap("parse private key", Error("ssh: no key found")));
  }
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client());
  c->session_ = Ssh().new_session();
  ssh_session s = c->session_;
  // libssh takes this time-out in whole seconds, so it is rounded up and kept at 1 or more: 1500
  // ms becomes 2 s and 0 becomes 1 s.
  long secs = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(o.connect_timeout).count()));
  c->request_timeout_ = std::chrono::seconds(secs);
  unsigned int port = static_cast<unsigned int>(o.port);
  int no = 0;
  Ssh().options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
  Ssh().options_set(s, SSH_OPTIONS_PORT, &port);
  Ssh().options_set(s, SSH_OPTIONS_USER, o.username.c_str());
  Ssh().options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  // Set before connect, so that OpenSSH configuration files play no part in the connection.
  Ssh().options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // Every error return below goes through this, since both the key and the session are live from
  // here on. The arguments are evaluated first, so SessionError still reads an open session.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Client>> {
    Ssh().key_free(key);
    c->Close();
    return Fail(std::move(e));
  };
  if (Ssh().connect(s) != SSH_OK) {
    return fail(Error("ssh: connect to " + DialAddress(o.host, o.port) + ": " + SessionError(s)));
  }
  c->fd_ = Ssh().get_fd(s);
  c->remote_ = PeerAddress(c->fd_);
  ssh_key server_key = nullptr;
  if (Ssh().get_server_publickey(s, &server_key) != SSH_OK) {
    return fail(Error("ssh: handshake failed: no host key: " + SessionError(s)));
  }
  auto presented = FromKey(server_key);
  Ssh().key_free(server_key);
  if (!presented) return fail(Error::Wrap("ssh: handshake failed", presented.error()));
  // This runs before authentication, so a server whose key is refused gets no login attempt.
  if (o.host_key_callback) {
    std::string remote = c->remote_;
    if (auto st = o.host_key_callback(o.host, remote, *presented); !st) {
      return fail(Error::Wrap("ssh: handshake failed", st.error()));
    }
  }
  if (Ssh().userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) {
    return fail(Error("ssh: handshake failed: ssh: unable to authenticate: " + SessionError(s)));
  }
  Ssh().key_free(key);
  return c;
}

Client::~Client() { Close(); }

// Waits for any libssh call in progress, as that call holds the same lock. Nulling the session is
// what makes a second Close, or the destructor after a Close, return early.
void Client::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (session_ == nullptr) return;
  Ssh().disconnect(session_);
  Ssh().free_session(session_);
  session_ = nullptr;
}

// Lends the session a time-out for one probe and judges the answer by how long it took. With a
// timeout of 5 s, a result after 4.7 s counts as alive and one after 4.9 s does not.
bool Client::Alive(Duration timeout) {
  std::lock_guard lock(mu_);
  if (session_ == nullptr || !Ssh().is_connected(session_)) return false;
  long secs = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(timeout).count()));
  Ssh().options_set(session_, SSH_OPTIONS_TIMEOUT, &secs);
  auto start = std::chrono::steady_clock::now();
  int rc = Ssh().send_keepalive(session_);
  auto waited = std::chrono::steady_clock::now() - start;
  // The time-out belongs to the whole session, so later channel requests would run under the
  // probe's bound if it were not put back.
  long restore = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(request_timeout_).count()));
  Ssh().options_set(session_, SSH_OPTIONS_TIMEOUT, &restore);
  // libssh gives the same result for an answer and for a time-out (and the
  // server answers this request with a failure, which is still an answer),
  // so only a result that came before the time-out ran out is an answer.
  return (rc == SSH_OK || rc == SSH_ERROR) && Ssh().is_connected(session_) &&
         waited < std::chrono::seconds(secs) - std::chrono::milliseconds(200);
}

void Client::WaitReadable(Duration max) {
  if (fd_ < 0 || closed_) return;
  pollfd p{fd_, POLLIN, 0};
  // The cast drops fractions, so 500 us would become 0 and make a waiting loop spin; a negative
  // value would make poll wait without end. The floor of 1 ms below prevents both.
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(max).count());
  (void)::poll(&p, 1, std::max(ms, 1));
}

Result<std::shared_ptr<Client>> NetSSHDialer::Dial(const Context&, const SSHDialOptions& options) {
  return Client::Dial(options);
}

}  // namespace korvanth::executor::ssh
