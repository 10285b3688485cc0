/*
 * Hashes bytes through one running state, shared by the piecewise and one-shot forms, and spells
 * bytes in hex.
 */
#include "util/hash.h"

namespace korvanth::util {

void Fnv1a64Hasher::Write(std::string_view data) {
  for (const char c : data) {
    // Without the cast, a negative char would sign-extend and flip the upper 56 bits too.
    state_ ^= static_cast<unsigned char>(c);
    state_ *= kPrime;
  }
}

uint64_t Fnv1a64(std::string_view data) {
  Fnv1a64Hasher hasher;
  hasher.Write(data);
  return hasher.Sum();
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace korvanth::util
