// The key, signing-request and certificate work of enrolment, on OpenSSL.
//
// Keys travel between these functions as owned EVP_PKEY handles; texts are
// PEM as the certificate directory stores them. Nothing here touches files
// or the network, and every function may run on any thread.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::worker::enroll {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The subject organisation of every signing request; it is the only subject
// attribute the platform gets from a worker.
inline constexpr std::string_view kCSROrganization = "Korvanth Workers";

// A fresh ECDSA key on NIST P-256 from the system's random source.
Result<PKey> GenerateKey();

// The key as one PEM block "EC PRIVATE KEY" holding its SEC 1 DER encoding
// (curve named, public key included).
Result<std::string> EncodeSEC1PEM(const EVP_PKEY* key);

// The DER of the signing request for `key`: subject O=Korvanth Workers only,
// no extensions or attributes, signed with ECDSA and SHA-256.
Result<std::string> CreateCSR(EVP_PKEY* key);

// One decoded PEM block.
struct PEMBlock {
  std::string type;   // "CERTIFICATE", "EC PRIVATE KEY", ...
  std::string bytes;  // the DER
};
// The first PEM block in `text`, skipping anything before it; every block
// when `all`. An empty list when there is none.
std::vector<PEMBlock> DecodePEM(std::string_view text, bool all = false);

// Parses DER as a SEC 1 EC private key only. Fails with
// "x509: failed to parse EC private key".
Result<PKey> ParseSEC1Key(std::string_view der);

// Checks what a mutual-TLS client needs from the stored texts: a
// certificate, a private key (PKCS 8, SEC 1 or PKCS 1) and that the two
// belong together. Fails with "tls: failed to find any PEM data in
// certificate input", "tls: failed to parse private key" or "tls: private
// key does not match public key".
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// The number of certificates in `pem` that parse.
int CountCertificates(std::string_view pem);

// The end of the validity period of the certificate in DER. Fails with
// "x509: malformed certificate".
Result<Time> CertificateNotAfter(std::string_view der);

// Checks an issued certificate before it replaces the current one: the first
// certificate of `cert_pem` must carry the public key of `key` and chain,
// at the present time, to the certificates of `ca_pem` (all of them trusted).
// Fails with "issued certificate does not parse", "issued certificate does
// not match the worker key" or "issued certificate does not chain to the
// returned CA: <reason>".
Status VerifyIssuedCertificate(std::string_view cert_pem, std::string_view ca_pem, EVP_PKEY* key);

// Keeps OpenSSL's process-wide state until the process is gone instead of
// tearing it down at exit. gRPC lets some of its threads end on their own,
// after the objects that started them are destroyed; one still ending while
// the process exits would find OpenSSL's thread keys already deleted, so its
// error queue is never freed, or would use tables the teardown has freed.
// Takes effect only before the process's first OpenSSL call: every process
// that links this module makes it while it starts.
void KeepOpenSSLThroughExit();

}  // namespace korvanth::worker::enroll
