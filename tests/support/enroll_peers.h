// Loopback peers for tests of enrolment and of the platform proxy.
//
// TestCA is a certificate authority made in memory. EnrollServer plays the
// platform's enrolment endpoint over TLS on 127.0.0.1 (a port the kernel
// picks) with a server certificate from its CA: it checks the bearer token,
// signs the CSRs it gets with that CA, and checks the client certificate of
// every renewal against the CA (or plain HTTP, on request). ConnectProxy is an HTTP CONNECT proxy
// on 127.0.0.1, plain or over TLS, that records each CONNECT and then relays bytes between the
// client and the target.
//
//   auto server = EnrollServer::Start({.token = "tok"}).value();
//   ... Enroll(server->BaseURL(), "tok", dir, {.trusted_roots_pem = server->ca().cert_pem()}) ...
//   EXPECT_EQ(server->Requests()[0].headers.at("Authorization"), "Bearer tok");
//
// Both stop in their destructors, joining every thread they started.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/fileio.h"
#include "util/time.h"

struct MHD_Daemon;

namespace korvanth::testing {

class TestCA {
 public:
  // A fresh P-256 CA, valid from an hour ago for a day, subject CN=`name`.
  static Result<TestCA> Make(std::string_view name = "Test Platform CA");

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate and key (PEM) for 127.0.0.1 and localhost.
  Result<std::pair<std::string, std::string>> IssueServer() const;
  // A client certificate with subject CN=`cn` for the public key of the CSR
  // (DER), valid from an hour ago until `valid_for` from now. Fails when the
  // CSR's signature does not verify.
  Result<std::string> SignCSR(std::string_view csr_der, std::string_view cn,
                              Duration valid_for = std::chrono::hours(24 * 90)) const;
  // True when the certificate (DER) chains to this CA now.
  bool Verifies(std::string_view cert_der) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::string cert_pem_;
};

struct EnrollRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names as the client wrote them
  std::string body;
  // The CSR of the body, when there was one that parsed: its subject in
  // RFC 2253 form ("O=Korvanth Workers") and its number of extensions.
  std::optional<std::string> csr_subject;
  int csr_extensions = 0;
  bool csr_signature_ok = false;
  // The client certificate: whether one was sent, whether it chains to the
  // CA, and its subject common name.
  bool client_cert = false;
  bool client_cert_verified = false;
  std::string client_cn;
};

struct EnrollAnswer {
  int status = 200;
  std::string body;
};

struct EnrollServerOptions {
  std::string token = "enrol-token";
  std::string worker_id = "worker-7";
  std::string grpc_addr = "127.0.0.1:7443";
  // Validity of issued certificates.
  Duration valid_for = std::chrono::hours(24 * 90);
  // Serve plain HTTP instead of TLS: the built program trusts only the
  // system's roots for enrolment, and takes an http:// address on loopback.
  // Renewals then never see a client certificate.
  bool plain_http = false;
};

class EnrollServer {
 public:
  static Result<std::unique_ptr<EnrollServer>> Start(EnrollServerOptions options = {});
  ~EnrollServer();
  EnrollServer(const EnrollServer&) = delete;
  EnrollServer& operator=(const EnrollServer&) = delete;

  // "https://127.0.0.1:<port>", or "http://..." when serving plain HTTP.
  std::string BaseURL() const;
  uint16_t port() const { return port_; }
  const TestCA& ca() const { return ca_; }

  // The next request gets this answer instead of the platform's behaviour
  // (answers queue in order).
  void Push(EnrollAnswer answer);
  // Every request so far, in arrival order.
  std::vector<EnrollRequest> Requests() const;

  // What the platform answers (public for the server callbacks).
  EnrollAnswer Handle(EnrollRequest& request);
  void Record(EnrollRequest request);

 private:
  EnrollServer() = default;
  Status Listen();

  EnrollServerOptions options_;
  TestCA ca_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::deque<EnrollAnswer> answers_;
  std::vector<EnrollRequest> requests_;
};

struct ConnectRecord {
  std::string request_line;                    // "CONNECT host:port HTTP/1.1"
  std::map<std::string, std::string> headers;  // as written
};

struct ConnectProxyOptions {
  // Speak TLS to clients with a certificate from `tls_ca` (for 127.0.0.1).
  const TestCA* tls_ca = nullptr;
  // Answer every CONNECT with this status line text instead of tunnelling
  // ("407 Proxy Authentication Required").
  std::string refuse_with = {};
  // Sent in the same write as the 200 response header, before any relayed byte.
  std::string after_ok = {};
  // Answers CONNECT with "407 Proxy Authentication Required" unless the
  // request carries "Proxy-Authorization: Basic <base64 of this>" (when set).
  std::string required_credentials = {};
};

class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> Start(ConnectProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string HostPort() const;
  std::vector<ConnectRecord> Records() const;

 private:
  struct Peer;
  ConnectProxy() = default;
  void AcceptLoop();
  void Serve(Peer* peer);

  ConnectProxyOptions options_;
  std::string cert_pem_, key_pem_;
  std::shared_ptr<void> ssl_ctx_;  // SSL_CTX, when serving TLS
  UniqueFd listener_;
  UniqueFd stop_read_, stop_write_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<ConnectRecord> records_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::jthread acceptor_;
};

}  // namespace korvanth::testing
