// libcrypto, loaded when the first digest or random bytes are asked for
// rather than with the program: most local commands hash nothing, and the
// library costs as much to map and relocate as all the other small ones
// together. Only util's own digest and random functions call the table;
// other code uses those functions (sha256.h, RandomBytes, DigestsEqual).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <span>
#include <string_view>

#include "util/dynlib.h"
#include "util/error.h"

namespace korvanth::util {

#define KV_CRYPTO_FUNCTIONS(X)           \
  X(digest, EVP_Digest)                  \
  X(sha256, EVP_sha256)                  \
  X(md_ctx_new, EVP_MD_CTX_new)          \
  X(md_ctx_free, EVP_MD_CTX_free)        \
  X(digest_init_ex, EVP_DigestInit_ex)   \
  X(digest_update, EVP_DigestUpdate)     \
  X(digest_final_ex, EVP_DigestFinal_ex) \
  X(rand_bytes, RAND_bytes)              \
  X(memcmp, CRYPTO_memcmp)

// The libcrypto functions this program calls, named without their prefix.
struct CryptoApi {
  KV_CRYPTO_FUNCTIONS(KV_DYNLIB_MEMBER)
};

// libcrypto, loaded on the first call (thread-safe); an error naming the
// library when it cannot be loaded.
Result<const CryptoApi*> LibCrypto();

// The loaded table for callers that cannot report an error (a digest is
// part of a name or a key): when the library cannot be loaded the process
// stops with the reason on stderr, since an empty or made-up digest would
// pass for a real one.
const CryptoApi& Crypto();

// Fills `out` from the library's cryptographically secure generator; fails
// when the library cannot be loaded or the generator is not seeded.
Status RandomBytes(std::span<unsigned char> out);

// Whether the two byte strings are equal, in time that depends only on
// their lengths, so a comparison with a secret or expected digest leaks
// nothing of where they differ.
bool DigestsEqual(std::string_view a, std::string_view b);

}  // namespace korvanth::util
