/*
 * Plays the two remote ends of worker enrolment on loopback: an HTTP or HTTPS server that signs
 * certificate requests, and a CONNECT proxy that can itself speak TLS. A throwaway TestCA issues
 * the certificates for both and checks the ones clients present. The server collects a request
 * over several library callbacks, answers it from a queue of scripted replies or by its own rules,
 * and records it. The proxy gives each client a thread that records the request head, applies the
 * refusal rules and then relays bytes. Handler threads and the test share queues and records under
 * a mutex, and both peers stop their threads on destruction.
 */
#include "tests/support/enroll_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace korvanth::testing {
namespace {

// Takes the free function as a template argument, so the deleter is an empty type that needs no
// value at construction. The function must return void, which is why BIO uses BIO_free_all.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

// Reports the oldest queued OpenSSL error and then empties the queue. The queue is per thread, so
// a leftover entry would otherwise show up in the message of a later, unrelated failure.
std::string SSLError(std::string_view what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

std::string CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own buffer, which is not null-terminated and dies with `bio`;
  // hence the copy by length.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase, so the key is written as plain PEM that the servers can load
  // without a prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Returns null for bytes that do not parse, with the error queue emptied, so callers treat a bad
// certificate as an ordinary outcome. The parser advances the pointer it is given, which is why it
// gets a local one.
X509Ptr ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

void RandomSerial(X509* cert) {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof(bytes));
  // Clearing the top bit keeps the serial below 2^63, so its DER form fits the eight bytes without
  // a leading zero.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

// Builds one extension from its text form, such as "serverAuth". The context supplies the
// certificates that "hash" and "keyid" take their values from, so the subject's key must already
// be set on `cert`.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Setting the certificates does not touch the configuration database field, so it has to be
  // cleared separately.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with subject CN=cn issued by the CA (or itself
// when issuer is null).
Result<X509Ptr> NewCert(EVP_PKEY* key, std::string_view cn, X509* issuer, EVP_PKEY* issuer_key,
                        Duration valid_for, const std::vector<std::pair<int, const char*>>& exts) {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  RandomSerial(cert.get());
  // Starts an hour in the past to allow for clock differences. With `valid_for` at 24 hours the
  // window is 25 hours long, and a negative value of less than an hour gives a certificate that
  // has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(valid_for).count());
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  // For a self-signed certificate the issuer name is copied from the subject, so the subject has
  // to be filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (auto [nid, value] : exts) {
    if (!AddExt(cert.get(), signer, nid, value)) return Fail(SSLError("certificate extension"));
  }
  // Signing comes last because the signature covers every field set above; a change after it would
  // invalidate the certificate.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return Fail(SSLError("sign certificate"));
  }
  return cert;
}

// Decodes padded base64 and returns nothing for text of the wrong length or with invalid
// characters. The decoder writes padding as zero bytes and counts them: "TQ==" yields n = 3, two
// '=' are found, and the result is cut to one byte.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Wraps every built-in answer in the same JSON shape. Code 0 goes with success, and the refusals
// repeat their HTTP status as the code.
std::string Envelope(int code, const nlohmann::json& data) {
  return nlohmann::json{{"code", code}, {"data", data}}.dump();
}

// A request while it is still arriving. It hangs on the library's per-request state pointer:
// OnRequest creates it and OnCompleted deletes it.
struct Pending {
  EnrollRequest request;
};

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // A header may come without a value, which is stored as an empty string. When a name is
  // repeated, the last value wins.
  static_cast<EnrollRequest*>(cls)->headers[key] = value != nullptr ? value : "";
  return MHD_YES;
}

// Reads the client certificate of the connection's TLS session, if any.
void ReadClientCert(MHD_Connection* connection, const TestCA& ca, EnrollRequest& req) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) return;
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) return;
  req.client_cert = true;
  // The first entry is the client's own certificate; any that follow are its chain.
  std::string der(reinterpret_cast<const char*>(peers[0].data), peers[0].size);
  // `client_cert` says that a certificate was sent, `client_cert_verified` that this CA issued it.
  // Keeping them apart lets a test tell a missing certificate from a foreign one.
  req.client_cert_verified = ca.Verifies(der);
  if (X509Ptr cert = ParseDER(der)) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn,
                                  sizeof(cn)) > 0) {
      req.client_cn = cn;
    }
  }
}

// Fills in what the tests want to know about a certificate request in the body. `der_out` stays
// empty unless the body is a JSON object whose "csr" is base64 of a parseable request, and Handle
// takes empty to mean bad input.
void InspectCSR(EnrollRequest& req, std::string& der_out) {
  // With exceptions turned off, a malformed body gives a discarded value, which the is_object
  // check then rejects.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("csr") || !body["csr"].is_string()) return;
  std::optional<std::string> der = DecodeBase64(body["csr"].get<std::string>());
  if (!der) return;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ReqPtr csr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  if (!csr) {
    ERR_clear_error();
    return;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_REQ_get_subject_name(csr.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  req.csr_subject = std::string(data, static_cast<size_t>(n));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr.get());
  // A request without extensions may give a null list, which counts as zero and which the free
  // call below accepts.
  req.csr_extensions = exts != nullptr ? sk_X509_EXTENSION_num(exts) : 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.get());
  req.csr_signature_ok = pub != nullptr && X509_REQ_verify(csr.get(), pub) == 1;
  ERR_clear_error();
  // Handed out even when the signature check failed: the flag records that for the test, and
  // SignCSR refuses the request on its own.
  der_out = std::move(*der);
}

}  // namespace

Result<TestCA> TestCA::Make(std::string_view name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SSLError("CA key"));
  KV_ASSIGN_OR_RETURN(X509Ptr cert,
                      NewCert(key.get(), name, nullptr, nullptr, std::chrono::hours(24),
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}}));
  TestCA ca;
  ca.cert_pem_ = CertPEM(cert.get());
  // Shared ownership lets copies of a TestCA use one key and certificate. The PEM text is made
  // first, while `cert` still owns the object.
  ca.key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  ca.cert_ = std::shared_ptr<X509>(cert.release(), X509_free);
  return ca;
}

Result<std::pair<std::string, std::string>> TestCA::IssueServer() const {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SSLError("server key"));
  KV_ASSIGN_OR_RETURN(
      X509Ptr cert, NewCert(key.get(), "127.0.0.1", cert_.get(), key_.get(), std::chrono::hours(24),
                            {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_authority_key_identifier, "keyid"}}));
  return std::pair(CertPEM(cert.get()), KeyPEM(key.get()));
}

// Takes only the public key from the request. The subject comes from `cn`, so whatever name the
// client asked for has no effect on the certificate.
Result<std::string> TestCA::SignCSR(std::string_view csr_der, std::string_view cn,
                                    Duration valid_for) const {
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  ReqPtr csr(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
  if (!csr) return Fail(SSLError("parse CSR"));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.get());
  // The request is signed with its own key, so this check shows that the sender holds the matching
  // private key.
  if (pub == nullptr || X509_REQ_verify(csr.get(), pub) != 1) {
    return Fail(SSLError("CSR signature"));
  }
  KV_ASSIGN_OR_RETURN(X509Ptr cert, NewCert(pub, cn, cert_.get(), key_.get(), valid_for,
                                            {{NID_ext_key_usage, "clientAuth"},
                                             {NID_authority_key_identifier, "keyid"}}));
  return CertPEM(cert.get());
}

bool TestCA::Verifies(std::string_view cert_der) const {
  X509Ptr cert = ParseDER(cert_der);
  if (!cert) return false;
  X509_STORE* store = X509_STORE_new();
  // The store holds this CA alone and takes its own reference, so freeing it leaves `cert_`
  // intact. Validity dates are checked too, so an expired certificate from this CA does not
  // verify.
  X509_STORE_add_cert(store, cert_.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, cert.get(), nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

// The server library's callbacks, with the library's own signatures.
struct EnrollServerCallbacks {
  // Called several times for one request: once when the headers are in, once for each piece of the
  // body, and once more with no data when the body is complete. The state pointer, null at first,
  // tells these calls apart.
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload_data,
                              size_t* upload_size, void** state) {
    auto* server = static_cast<EnrollServer*>(cls);
    auto* pending = static_cast<Pending*>(*state);
    if (pending == nullptr) {
      pending = new Pending{};
      pending->request.method = method;
      pending->request.path = url;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &pending->request);
      ReadClientCert(connection, server->ca(), pending->request);
      *state = pending;
      return MHD_YES;
    }
    // The size must be set to zero to say that the piece was consumed; otherwise the library would
    // offer the same bytes again.
    if (*upload_size > 0) {
      pending->request.body.append(upload_data, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    EnrollAnswer answer = server->Handle(pending->request);
    // Recorded before the reply is queued, so a test that has received the answer will also find
    // the request in Requests(). Handle comes first because it still fills in fields of the
    // request.
    server->Record(std::move(pending->request));
    // The library copies the body because `answer` is gone before the reply has been sent.
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    // Drops only this function's reference; a queued response is held by the connection until it
    // has been sent.
    MHD_destroy_response(response);
    return queued;
  }

  // Also runs when a connection breaks off early, so a half-read request is freed too. Deleting a
  // null state is harmless.
  static void OnCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }
};

Result<std::unique_ptr<EnrollServer>> EnrollServer::Start(EnrollServerOptions options) {
  // On the heap because Listen gives `this` to the library's threads, so the object must not move
  // afterwards.
  std::unique_ptr<EnrollServer> server(new EnrollServer());
  server->options_ = std::move(options);
  // The certificates have to exist before Listen, which passes their PEM text to the TLS daemon.
  KV_ASSIGN_OR_RETURN(server->ca_, TestCA::Make());
  KV_ASSIGN_OR_RETURN(auto pair, server->ca_.IssueServer());
  server->server_cert_pem_ = std::move(pair.first);
  server->server_key_pem_ = std::move(pair.second);
  KV_RETURN_IF_ERROR(server->Listen());
  return server;
}

Status EnrollServer::Listen() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One thread per connection lets a slow or idle client wait without holding up the others. It
  // also means that Handle and Record can run at the same time, hence the mutex.
  constexpr unsigned kFlags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  if (options_.plain_http) {
    daemon_ = MHD_start_daemon(kFlags, 0, nullptr, nullptr, &EnrollServerCallbacks::OnRequest, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                               MHD_OPTION_NOTIFY_COMPLETED, &EnrollServerCallbacks::OnCompleted,
                               nullptr, MHD_OPTION_END);
  } else {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      return Fail("enrol server: the HTTP server library has no TLS");
    }
    // A trusted CA makes the server ask for (not require) client certificates.
    daemon_ = MHD_start_daemon(
        kFlags | MHD_USE_TLS, 0, nullptr, nullptr, &EnrollServerCallbacks::OnRequest, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_NOTIFY_COMPLETED,
        &EnrollServerCallbacks::OnCompleted, nullptr, MHD_OPTION_HTTPS_MEM_KEY,
        server_key_pem_.c_str(), MHD_OPTION_HTTPS_MEM_CERT, server_cert_pem_.c_str(),
        MHD_OPTION_HTTPS_MEM_TRUST, ca_.cert_pem().c_str(), MHD_OPTION_END);
  }
  if (daemon_ == nullptr) return Fail("enrol server: cannot start listening");
  // The address asks for port 0, so the kernel picks a free one and the real number has to be read
  // back.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info == nullptr ? 0 : info->port;
  if (port_ == 0) return Fail("enrol server: no port");
  return {};
}

EnrollServer::~EnrollServer() {
  // Stopping joins the library's threads. It happens in the destructor body, before the members
  // those threads use are destroyed.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

std::string EnrollServer::BaseURL() const {
  return (options_.plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

// Each pushed answer serves one request, first in, first out. When none are left, the built-in
// rules of Handle take over again.
void EnrollServer::Push(EnrollAnswer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<EnrollRequest> EnrollServer::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can look through it while requests are still being added.
  return requests_;
}

void EnrollServer::Record(EnrollRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

// Inspects the certificate request first, so that its details are recorded even when a scripted
// answer decides the reply.
EnrollAnswer EnrollServer::Handle(EnrollRequest& req) {
  std::string csr;
  InspectCSR(req, csr);
  {
    std::lock_guard lock(mu_);
    if (!answers_.empty()) {
      // A scripted answer goes ahead of every check below, including method, path and token, so a
      // test can force any reply to any request.
      EnrollAnswer answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    }
  }
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  if (req.method != "POST") return {405, Envelope(405, nullptr)};
  if (req.path == "/api/v1/workers/enroll") {
    if (header("Authorization") != "Bearer " + options_.token) return {401, Envelope(401, nullptr)};
    // Empty means that InspectCSR could not read a certificate request. One that parses but has a
    // bad signature fails in SignCSR and gets the same 400.
    if (csr.empty()) return {400, Envelope(400, nullptr)};
    // The name comes from the options and not from the client, so the certificate carries the same
    // worker id that the answer reports.
    Result<std::string> cert = ca_.SignCSR(csr, options_.worker_id, options_.valid_for);
    if (!cert) return {400, Envelope(400, nullptr)};
    return {200, Envelope(0, {{"worker_id", options_.worker_id},
                              {"cert", *cert},
                              {"ca_cert", ca_.cert_pem()},
                              {"grpc_addr", options_.grpc_addr}})};
  }
  if (req.path == "/api/v1/workers/renew") {
    // Renewal rests on the current certificate instead of the token: it must come from this CA,
    // and its common name must equal the worker id in the header.
    if (!req.client_cert_verified || header("X-Worker-ID") != req.client_cn) {
      return {401, Envelope(401, nullptr)};
    }
    if (csr.empty()) return {400, Envelope(400, nullptr)};
    // The new certificate keeps the name of the old one, whatever subject the request carries.
    Result<std::string> cert = ca_.SignCSR(csr, req.client_cn, options_.valid_for);
    if (!cert) return {400, Envelope(400, nullptr)};
    return {200, Envelope(0, {{"cert", *cert}, {"ca_cert", ca_.cert_pem()}})};
  }
  return {404, Envelope(404, nullptr)};
}

// ---------------------------------------------------------------------------
// The CONNECT proxy.

struct ConnectProxy::Peer {
  // Members are destroyed in reverse order, so the thread is joined before the client socket
  // closes. Until then the descriptor number cannot be reused under a running relay.
  UniqueFd client;
  // Minus one means that no target is connected. The destructor reads it from another thread to
  // know what to shut down.
  std::atomic<int> target{-1};
  std::jthread thread;
};

namespace {

// One side of the proxy's client connection: the socket, or TLS over it.
class ClientStream {
 public:
  // Owns the SSL object but not the descriptor, which belongs to the Peer. A null `ssl` means
  // plain traffic, for which Accept has nothing to do.
  ClientStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ClientStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  bool Accept() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
  ssize_t Read(char* buf, size_t n) {
    if (ssl_ == nullptr) return ::read(fd_, buf, n);
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    // Folds every TLS failure into 0, the value of an ordinary end of stream, so callers need just
    // one test, n <= 0.
    return r > 0 ? r : 0;
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes already decrypted inside the SSL object no longer show up in poll on the socket, so the
  // relay has to ask here before it waits.
  bool Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

 private:
  int fd_;
  SSL* ssl_;
};

bool IsLoopbackTarget(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1";
}

// Returns a connected descriptor that the caller must close, or -1 for a malformed, non-loopback
// or unreachable target.
int DialLoopback(const std::string& hostport) {
  // Splits at the last colon because an IPv6 address has colons of its own: "[::1]:443" gives
  // "[::1]" and "443", and the brackets are then removed.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (!IsLoopbackTarget(host)) return -1;  // tests never leave the machine
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // "localhost" may resolve to both an IPv6 and an IPv4 address. A failed connect sets `fd` back
  // to -1, which keeps the loop going to the next address.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(ConnectProxyOptions options) {
  std::unique_ptr<ConnectProxy> proxy(new ConnectProxy());
  proxy->options_ = std::move(options);
  if (proxy->options_.tls_ca != nullptr) {
    KV_ASSIGN_OR_RETURN(auto pair, proxy->options_.tls_ca->IssueServer());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BioPtr cert_bio(BIO_new_mem_buf(pair.first.data(), static_cast<int>(pair.first.size())));
    BioPtr key_bio(BIO_new_mem_buf(pair.second.data(), static_cast<int>(pair.second.size())));
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    // The context takes its own references to certificate and key, so the local owners can free
    // theirs on return.
    if (ctx == nullptr || !cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      SSL_CTX_free(ctx);
      return Fail(SSLError("proxy TLS"));
    }
    proxy->ssl_ctx_ =
        std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  }
  int pipe_fds[2];
  // The stop pipe gives blocked threads something to wake on: the accept loop and every relay poll
  // its read end next to their sockets.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
  proxy->stop_read_.Reset(pipe_fds[0]);
  proxy->stop_write_.Reset(pipe_fds[1]);
  proxy->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (!proxy->listener_.valid() ||
      ::bind(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(proxy->listener_.get(), 16) != 0 ||
      ::getsockname(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(SyscallError("proxy listen", errno));
  }
  proxy->port_ = ntohs(addr.sin_port);
  // Started last, because the thread reads the listener, pipe and options at once and without a
  // lock.
  proxy->acceptor_ = std::jthread([p = proxy.get()] { p->AcceptLoop(); });
  return proxy;
}

ConnectProxy::~ConnectProxy() {
  char b = 1;
  // One byte is enough for all threads: nobody reads it, so the pipe stays readable for everyone
  // who polls it.
  [[maybe_unused]] ssize_t n = ::write(stop_write_.get(), &b, 1);
  // Once the acceptor has ended no new peer can appear, so the swap below catches them all. After
  // a failed Start there is no thread to join.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    peers.swap(peers_);
  }
  // Wakes every relay blocked on either socket; each thread then ends. The
  // lock keeps a relay from closing its target between the load and the
  // shutdown.
  {
    std::lock_guard lock(mu_);
    for (auto& peer : peers) {
      ::shutdown(peer->client.get(), SHUT_RDWR);
      if (int t = peer->target.load(); t >= 0) ::shutdown(t, SHUT_RDWR);
    }
  }
  // Joined without the lock, because a relay takes the same mutex on its way out to forget its
  // target; holding it here would deadlock.
  for (auto& peer : peers) {
    if (peer->thread.joinable()) peer->thread.join();
  }
}

std::string ConnectProxy::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<ConnectRecord> ConnectProxy::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void ConnectProxy::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is checked before the listener, so a connection that arrives during shutdown
    // is not accepted.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto peer = std::make_unique<Peer>();
    peer->client.Reset(fd);
    // The vector may move its pointers as it grows, but the Peer itself stays put. It is kept
    // until the destructor takes it, so the thread can rely on this address.
    Peer* raw = peer.get();
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(peer));
    raw->thread = std::jthread([this, raw] { Serve(raw); });
  }
}

// Handles one client from handshake to the end of the tunnel: read the head, record it, decide on
// refusal, connect to the target, then relay.
void ConnectProxy::Serve(Peer* peer) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_.get()));
    SSL_set_fd(ssl, peer->client.get());
  }
  ClientStream client(peer->client.get(), ssl);
  if (!client.Accept()) {
    ERR_clear_error();
    return;
  }
  std::string data;
  char buf[16 * 1024];
  size_t end;
  // Reads until the blank line that ends the head. The size is checked before each append, so
  // `data` can reach 64 KiB plus one 16 KiB read before the connection is given up without an
  // answer.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = client.Read(buf, sizeof(buf));
    if (n <= 0 || data.size() > 64 * 1024) return;
    data.append(buf, static_cast<size_t>(n));
  }
  ConnectRecord record;
  std::string head = data.substr(0, end);
  // A client may send tunnel data right behind its head. Those bytes are kept here and forwarded
  // once the target is connected.
  std::string rest = data.substr(end + 4);
  size_t line_end = head.find("\r\n");
  record.request_line = head.substr(0, line_end);
  // `pos` stands on the line break before each header. In "CONNECT h:1 HTTP/1.1\r\nA: b" it starts
  // at 20, the line begins at 22, and the result is "A" with value "b". Without headers it is npos
  // and the loop is skipped.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      record.headers[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before any refusal, so a test can inspect the attempts that were turned away as
    // well.
    records_.push_back(record);
  }
  auto refuse = [&](std::string_view status) {
    client.Write("HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\n\r\n");
  };
  // The fixed refusal comes first, then the credentials, then the method. A request that is wrong
  // in several ways therefore gets the answer of the earliest check.
  if (!options_.refuse_with.empty()) return refuse(options_.refuse_with);
  if (!options_.required_credentials.empty()) {
    // Base64 needs four characters for every three bytes begun, plus one for the terminating null
    // the encoder writes. Nine bytes give 4 * 3 + 1 = 13, and the resize to the returned 12 drops
    // the null.
    std::string expected(4 * ((options_.required_credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(expected.data()),
        reinterpret_cast<const unsigned char*>(options_.required_credentials.data()),
        static_cast<int>(options_.required_credentials.size()));
    expected.resize(static_cast<size_t>(n));
    auto it = record.headers.find("Proxy-Authorization");
    if (it == record.headers.end() || it->second != "Basic " + expected) {
      return refuse("407 Proxy Authentication Required");
    }
  }
  std::string method = record.request_line.substr(0, record.request_line.find(' '));
  if (method != "CONNECT") return refuse("405 Method Not Allowed");
  size_t sp = record.request_line.find(' ');
  std::string target = record.request_line.substr(sp + 1, record.request_line.rfind(' ') - sp - 1);
  int target_fd = DialLoopback(target);
  if (target_fd < 0) return refuse("502 Bad Gateway");
  UniqueFd upstream(target_fd);
  {
    std::lock_guard lock(mu_);
    // Publishing the descriptor lets the destructor shut it down and so wake this thread from a
    // blocked read or send on the target.
    peer->target.store(target_fd);
  }
  // Declared after `upstream`, so it runs first: the target is forgotten
  // before its descriptor is closed, on every way out.
  struct ForgetTarget {
    ConnectProxy* proxy;
    Peer* peer;
    ~ForgetTarget() {
      std::lock_guard lock(proxy->mu_);
      peer->target.store(-1);
    }
  } forget{this, peer};
  // `after_ok` goes out in the same write as the response head, so a client may receive tunnel
  // bytes in the read that completes the head and must not lose them.
  if (!client.Write("HTTP/1.1 200 Connection established\r\n\r\n" + options_.after_ok)) return;
  if (!rest.empty() && ::send(target_fd, rest.data(), rest.size(), MSG_NOSIGNAL) < 0) return;
  // The tunnel ends as a whole when either side closes or fails. The client descriptor stays open
  // inside the Peer, so the shutdown after the loop is what tells the client that it is over.
  while (true) {
    // With decrypted bytes waiting, the poll is skipped and they are read at once; otherwise it
    // could block although there is data to forward.
    if (!client.Pending()) {
      pollfd p[3] = {
          {peer->client.get(), POLLIN, 0}, {target_fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents != 0) break;
      if (p[1].revents != 0) {
        ssize_t n = ::read(target_fd, buf, sizeof(buf));
        if (n <= 0 || !client.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      // Only the target had something to say, so the thread goes back to waiting instead of
      // blocking in a read from a silent client.
      if (p[0].revents == 0) continue;
    }
    ssize_t n = client.Read(buf, sizeof(buf));
    if (n <= 0 || ::send(target_fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(peer->client.get(), SHUT_RDWR);
  ERR_clear_error();
}

}  // namespace korvanth::testing
