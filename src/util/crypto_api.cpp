/*
 * Resolves libcrypto's functions once into a static table that the random and digest helpers call
 * through. A failed load is kept too, so later calls get the same error without a retry.
 */
#include "util/crypto_api.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace korvanth::util {
namespace {

Result<const CryptoApi*> LoadCryptoApi() {
  KV_ASSIGN_OR_RETURN(const DynLib* lib, DynLib::Open("libcrypto.so.3"));
  static CryptoApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_CRYPTO_FUNCTIONS, lib, &api);
  return &api;
}

}  // namespace

Result<const CryptoApi*> LibCrypto() {
  static const Result<const CryptoApi*> api = LoadCryptoApi();
  return api;
}

const CryptoApi& Crypto() {
  Result<const CryptoApi*> api = LibCrypto();
  if (!api) {
    std::fprintf(stderr, "fatal: %s\n", api.error().message().c_str());
    std::abort();
  }
  return **api;
}

Status RandomBytes(std::span<unsigned char> out) {
  KV_ASSIGN_OR_RETURN(const CryptoApi* api, LibCrypto());
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span is filled in pieces of at most
    // INT_MAX bytes.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (api->rand_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Fail("random source failed");
    }
    out = out.subspan(n);
  }
  return {};
}

bool DigestsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, and this answer needs no library.
  if (a.empty()) return true;
  return Crypto().memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvanth::util
