// Non-cryptographic hashing and hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanth::util {

// The 64-bit FNV-1a hash of the bytes. Stable across runs and machines, so it
// may be stored and shown (identifiers are derived from it); not suitable
// where an adversary chooses the input to collide.
uint64_t Fnv1a64(std::string_view data);

// FNV-1a 64 over data given in pieces: writing "ab" then "c" sums the same as
// Fnv1a64("abc"). A default-constructed hasher sums to the hash of no bytes.
class Fnv1a64Hasher {
 public:
  static constexpr uint64_t kOffsetBasis = 14695981039346656037ULL;
  static constexpr uint64_t kPrime = 1099511628211ULL;

  // Adds the bytes to the hashed data.
  void Write(std::string_view data);
  // The hash of everything written so far; writing may go on afterwards.
  uint64_t Sum() const { return state_; }

 private:
  uint64_t state_ = kOffsetBasis;
};

// Two lower-case hexadecimal digits per byte, most significant nibble first.
std::string HexLower(std::string_view bytes);

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::Fnv1a64;
using util::Fnv1a64Hasher;
using util::HexLower;
}  // namespace korvanth
