/*
 * Checks the one-call and the piecewise digests against fixed hex values, running the same input
 * through both. The second test keeps one hasher through three Finish calls, so state left over
 * from an earlier digest would show as a wrong later one.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "util/hash.h"

namespace korvanth::util {
namespace {

TEST(Sha256Hex, KnownDigests) {
  const struct {
    // A std::string rather than a C string, so the case with an embedded zero byte keeps all 3 of
    // its bytes.
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(Sha256(c.in).size(), kSha256Size);
    EXPECT_EQ(HexLower(Sha256(c.in)), c.hex);
    // The same bytes given to the hasher in one piece.
    Sha256Hasher hasher;
    hasher.Update(c.in);
    EXPECT_EQ(HexLower(hasher.Finish()), c.hex);
  }
}

TEST(Sha256Hasher, StreamsInUnevenPiecesAndStartsOverAfterFinish) {
  // A million 'a' in pieces of sizes that straddle the 64-byte block.
  const std::string million(1'000'000, 'a');
  const size_t sizes[] = {1, 63, 64, 65, 7, 4093, 127, 0, 100'003};
  Sha256Hasher hasher;
  size_t at = 0;
  for (size_t i = 0; at < million.size(); ++i) {
    // One round of the sizes covers 104,423 bytes, so nine rounds reach 939,807 and the tenth ends
    // with its last piece cut from 100,003 to 55,773. The size 0 feeds an empty piece, which must
    // not change the digest.
    const size_t n = std::min(sizes[i % std::size(sizes)], million.size() - at);
    hasher.Update(std::string_view(million).substr(at, n));
    at += n;
  }
  EXPECT_EQ(HexLower(hasher.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Finished, the hasher holds nothing of the million.
  EXPECT_EQ(HexLower(hasher.Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Split input on the reused hasher must give the digest of "abc".
  hasher.Update("ab");
  hasher.Update("c");
  EXPECT_EQ(HexLower(hasher.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvanth::util
