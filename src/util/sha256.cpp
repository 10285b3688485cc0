#include "util/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "util/hash.h"

namespace korvanth::util {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The built-in digest fails only when the library cannot allocate; a digest
  // of nothing would pass for a real one, so that is no way to go on.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace korvanth::util
