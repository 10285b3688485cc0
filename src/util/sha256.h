// SHA-256 digests, raw or as lower-case hexadecimal text. The digest comes
// from libcrypto, opened on the first call (crypto_api.h); when it cannot be
// loaded the process stops, since no caller could go on without the digest.
#pragma once

#include <string>
#include <string_view>

// The library's digest context, kept opaque so this header needs none of
// the library's own.
struct evp_md_ctx_st;

namespace korvanth::util {

// The length of a raw digest in bytes.
inline constexpr size_t kSha256Size = 32;

// The raw SHA-256 of the bytes (kSha256Size bytes).
std::string Sha256(std::string_view data);

// The lower-case hex SHA-256 of the bytes (64 characters).
std::string Sha256Hex(std::string_view data);

// A SHA-256 over bytes given in pieces, for input too large to hold.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest of everything given so far; the hasher then starts
  // over, empty.
  std::string Finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::kSha256Size;
using util::Sha256;
using util::Sha256Hasher;
using util::Sha256Hex;
}  // namespace korvanth
