#include "worker/enroll/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>

namespace korvanth::worker::enroll {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EncoderPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using DecoderPtr =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// The reason of the latest OpenSSL failure, and the queue emptied so that it
// does not leak into the next caller on this thread.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    reason = buf;
  }
  ERR_clear_error();
  return reason.empty() ? std::string(fallback) : reason;
}

// Before main and before anything the process loads can call OpenSSL.
[[maybe_unused]] const bool kKeptThroughExit = (KeepOpenSSLThroughExit(), true);

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Fail("x509: malformed certificate");
  }
  return cert;
}

// Parses a private key in any of the forms a TLS library accepts.
PKey ParseAnyPrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return key;
}

}  // namespace

Result<PKey> GenerateKey() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSSLReason("key generation failed"));
  return key;
}

Result<std::string> EncodeSEC1PEM(const EVP_PKEY* key) {
  EncoderPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
      OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    return Fail(OpenSSLReason("x509: unknown elliptic curve"));
  }
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

Result<std::string> CreateCSR(EVP_PKEY* key) {
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Fail(OpenSSLReason("x509: request"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCSROrganization.data()),
                                 static_cast<int>(kCSROrganization.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return Fail(OpenSSLReason("x509: failed to sign request"));
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(OpenSSLReason("x509: failed to encode request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::vector<PEMBlock> DecodePEM(std::string_view text, bool all) {
  std::vector<PEMBlock> blocks;
  BioPtr bio = MemBio(text);
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!all) break;
  }
  ERR_clear_error();
  return blocks;
}

Result<PKey> ParseSEC1Key(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  DecoderPtr dec(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR,
                                               nullptr, nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &p, &left) != 1 || raw == nullptr || left != 0) {
    EVP_PKEY_free(raw);
    ERR_clear_error();
    return Fail("x509: failed to parse EC private key");
  }
  return PKey(raw);
}

Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<PEMBlock> certs;
  for (PEMBlock& b : DecodePEM(cert_pem, true)) {
    if (b.type == "CERTIFICATE") certs.push_back(std::move(b));
  }
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  PKey key;
  for (const PEMBlock& b : DecodePEM(key_pem, true)) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key = ParseAnyPrivateKey(b.bytes);
      break;
    }
  }
  if (!key) return Fail("tls: failed to parse private key");
  KV_ASSIGN_OR_RETURN(X509Ptr cert, ParseCertificate(certs[0].bytes));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

int CountCertificates(std::string_view pem) {
  int n = 0;
  for (const PEMBlock& b : DecodePEM(pem, true)) {
    if (b.type == "CERTIFICATE" && ParseCertificate(b.bytes)) ++n;
  }
  return n;
}

Result<Time> CertificateNotAfter(std::string_view der) {
  KV_ASSIGN_OR_RETURN(X509Ptr cert, ParseCertificate(der));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    ERR_clear_error();
    return Fail("x509: malformed certificate");
  }
  return Time::FromCivilUTC(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                            tm.tm_sec);
}

Status VerifyIssuedCertificate(std::string_view cert_pem, std::string_view ca_pem, EVP_PKEY* key) {
  std::vector<PEMBlock> blocks = DecodePEM(cert_pem);
  if (blocks.empty()) return Fail("issued certificate does not parse");
  Result<X509Ptr> cert = ParseCertificate(blocks[0].bytes);
  if (!cert) return Fail("issued certificate does not parse");
  if (X509_check_private_key(cert->get(), key) != 1) {
    ERR_clear_error();
    return Fail("issued certificate does not match the worker key");
  }
  StorePtr store(X509_STORE_new());
  int roots = 0;
  for (const PEMBlock& b : DecodePEM(ca_pem, true)) {
    if (b.type != "CERTIFICATE") continue;
    Result<X509Ptr> ca = ParseCertificate(b.bytes);
    if (ca && X509_STORE_add_cert(store.get(), ca->get()) == 1) ++roots;
  }
  ERR_clear_error();
  if (roots == 0) {
    return Fail("issued certificate does not chain to the returned CA: no CA certificate");
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr) != 1) {
    return Fail("issued certificate does not chain to the returned CA: " +
                OpenSSLReason("verifier setup failed"));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return Fail("issued certificate does not chain to the returned CA: " + reason);
  }
  return {};
}

void KeepOpenSSLThroughExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace korvanth::worker::enroll
