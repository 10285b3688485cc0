/*
 * Computes SHA-256 digests through the function table that Crypto() returns, either in one call or
 * over pieces. A hasher owns one library context from constructor to destructor: Update feeds it,
 * Finish reads the digest out and readies it for new input. A failed digest step ends the process,
 * so callers have no error to handle.
 */
#include "util/sha256.h"

#include <cstdio>
#include <cstdlib>

#include "util/crypto_api.h"
#include "util/hash.h"

namespace korvanth::util {
namespace {

// The built-in digest fails only when the library cannot allocate; a digest
// of nothing would pass for a real one, so that is no way to go on.
void Sha256MustSucceed(int rc, const char* step) {
  if (rc == 1) return;
  std::fprintf(stderr, "fatal: libcrypto.so.3: SHA-256 %s failed\n", step);
  std::abort();
}

}  // namespace

std::string Sha256(std::string_view data) {
  const CryptoApi& api = Crypto();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Sha256MustSucceed(api.digest(data.data(), data.size(), digest, &len, api.sha256(), nullptr),
                    "digest");
  // The length is passed along because a raw digest may hold zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

Sha256Hasher::Sha256Hasher() {
  const CryptoApi& api = Crypto();
  EVP_MD_CTX* ctx = api.md_ctx_new();
  // Allocation reports failure by a null pointer, not a return code; passing 0 takes the branch
  // that aborts.
  if (ctx == nullptr) Sha256MustSucceed(0, "context allocation");
  ctx_ = ctx;
  Sha256MustSucceed(api.digest_init_ex(ctx, api.sha256(), nullptr), "initialisation");
}

Sha256Hasher::~Sha256Hasher() { Crypto().md_ctx_free(ctx_); }

void Sha256Hasher::Update(std::string_view data) {
  Sha256MustSucceed(Crypto().digest_update(ctx_, data.data(), data.size()), "update");
}

std::string Sha256Hasher::Finish() {
  const CryptoApi& api = Crypto();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Sha256MustSucceed(api.digest_final_ex(ctx_, digest, &len), "finalisation");
  // A finalised context takes no further updates until it is initialised again.
  Sha256MustSucceed(api.digest_init_ex(ctx_, api.sha256(), nullptr), "initialisation");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace korvanth::util
