/*
 * Signs protobuf messages and checks their signatures with OpenSSL. Signing and checking both
 * start from SigningPayload, which copies the message, empties the signature field and encodes the
 * copy deterministically, so both work on the same bytes. SignMessage then reads a private key and
 * returns the signature without storing it; VerifyMessageSignature reads the signature from the
 * message and the key from a certificate or public key. KeyFingerprint shares the private key
 * reader. OpenSSL's error queue is per thread and outlives a call, so the helpers empty it after
 * attempts that may fail.
 */
#include "worker/platform/signing.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "util/hash.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::platform {
namespace {

namespace v1 = ::worker::v1;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The text of OpenSSL's most recent error, and the queue emptied.
std::string OpenSSLErrorText(std::string_view fallback) {
  // Takes the oldest entry of the queue; the clear drops the others so that they do not show up in
  // a later, unrelated error. A code of 0 means that the queue was empty.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads the caller's bytes in place, without a copy, so data must outlive it.
Bio MemoryBio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The signature field of one of the signed types, or null for any other.
std::string* MutableSignature(google::protobuf::Message& message) {
  // The types handled here and in Signature must stay the same: VerifyMessageSignature relies on
  // SigningPayload having refused a type for which Signature returns null.
  if (auto* m = dynamic_cast<v1::WorkerRegistration*>(&message)) {
    return m->mutable_capability_signature();
  }
  if (auto* m = dynamic_cast<v1::PreflightAttestation*>(&message)) return m->mutable_signature();
  if (auto* m = dynamic_cast<v1::StateAttestationResponse*>(&message)) {
    return m->mutable_signature();
  }
  return nullptr;
}

const std::string* Signature(const google::protobuf::Message& message) {
  if (auto* m = dynamic_cast<const v1::WorkerRegistration*>(&message)) {
    return &m->capability_signature();
  }
  if (auto* m = dynamic_cast<const v1::PreflightAttestation*>(&message)) return &m->signature();
  if (auto* m = dynamic_cast<const v1::StateAttestationResponse*>(&message)) {
    return &m->signature();
  }
  return nullptr;
}

Result<Pkey> ParsePrivateKey(std::string_view key_pem) {
  Bio bio = MemoryBio(key_pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Takes the first PEM block under any label, so the kind of key is found from its content
  // further down.
  const bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  ERR_clear_error();
  if (!found) return Fail("worker private key is invalid");
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded bytes were allocated by OpenSSL and must go back through OPENSSL_free; the holder
  // does that on each return below.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(
      data, [](unsigned char* p) { OPENSSL_free(p); });

  Pkey key;
  {
    // The d2i functions move the pointer past what they have read, so each attempt starts with a
    // new one.
    const unsigned char* p = der.get();
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
      // The key is a separate object, so the PKCS #8 structure is freed whether or not the
      // conversion gave one.
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  // Reached without a key only when the block was not usable PKCS #8. The first type that parses
  // wins.
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    if (key) break;
    const unsigned char* p = der.get();
    key.reset(d2i_PrivateKey(type, nullptr, &p, len));
  }
  // Failed attempts are a normal part of the search, and their errors must not leak into later
  // calls.
  ERR_clear_error();
  if (!key) return Fail("unsupported worker private key");
  return key;
}

Result<Pkey> ParsePublicKey(std::string_view pem) {
  {
    Bio bio = MemoryBio(pem);
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // X509_get_pubkey hands out a reference of its own, so the certificate can be freed at once.
      Pkey key(X509_get_pubkey(cert));
      X509_free(cert);
      ERR_clear_error();
      if (key) return key;
    }
  }
  // The attempt above has consumed its BIO, so the second one starts again from the first byte.
  Bio bio = MemoryBio(pem);
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Fail("public key is invalid");
  return key;
}

}  // namespace

Result<std::string> DeterministicEncoding(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner scope matters: the coded stream hands back its unused buffer space when destroyed,
    // so out has its final length only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map entries otherwise have no fixed order, and two encodings of equal messages could differ.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      return Fail("encode " + message.GetDescriptor()->full_name() + " failed");
    }
  }
  return out;
}

Result<std::string> SigningPayload(const google::protobuf::Message& message) {
  // New gives the same concrete type as the message, which the casts in MutableSignature need.
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  std::string* signature = MutableSignature(*copy);
  if (signature == nullptr) {
    return Fail("unsupported attestation message " + message.GetDescriptor()->full_name());
  }
  // With the field emptied, the payload is the same before and after the caller stores the
  // signature.
  signature->clear();
  return DeterministicEncoding(*copy);
}

Result<std::string> SignMessage(const google::protobuf::Message& message,
                                std::string_view key_pem) {
  KV_ASSIGN_OR_RETURN(std::string payload, SigningPayload(message));
  KV_ASSIGN_OR_RETURN(Pkey key, ParsePrivateKey(key_pem));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  // With a null output buffer EVP_DigestSign signs nothing and only reports the largest size a
  // signature can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    return Fail("sign: " + OpenSSLErrorText("signing failed"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    return Fail("sign: " + OpenSSLErrorText("signing failed"));
  }
  // The second call sets size to the length really written. A P-256 signature may need 72 bytes,
  // but if 70 were written, the two spare zero bytes are cut off here.
  signature.resize(size);
  return signature;
}

Status VerifyMessageSignature(const google::protobuf::Message& message, std::string_view pem) {
  KV_ASSIGN_OR_RETURN(std::string payload, SigningPayload(message));
  // Never null here: SigningPayload has already failed for types without a signature field.
  const std::string& signature = *Signature(message);
  KV_ASSIGN_OR_RETURN(Pkey key, ParsePublicKey(pem));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Only 1 means a match; 0 and negative results are mismatches or errors. A malformed signature
  // and a wrong key therefore end in the same message.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail("signature does not verify");
  return {};
}

Result<std::string> KeyFingerprint(std::string_view key_pem) {
  KV_ASSIGN_OR_RETURN(Pkey key, ParsePrivateKey(key_pem));
  unsigned char* der = nullptr;
  // With a null der the function allocates the buffer itself. Only the public half of the key is
  // encoded.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return Fail("encode public key: " + OpenSSLErrorText("encoding failed"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const bool ok =
      EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr) == 1;
  // Freed before ok is tested, so the failure path releases it too.
  OPENSSL_free(der);
  if (!ok) return Fail("digest public key: " + OpenSSLErrorText("digest failed"));
  return "sha256:" + HexLower(std::string_view(reinterpret_cast<char*>(digest), digest_len));
}

}  // namespace korvanth::worker::platform
