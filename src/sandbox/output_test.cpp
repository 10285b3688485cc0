/*
 * Checks the bounds just at and just past their limits, for the tail kept by
 * TruncateOutputWithFlag and the head kept by BoundedOutputBuffer.
 */
#include "sandbox/output.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanth::sandbox {
namespace {

// With final_newline the text splits into n + 1 pieces, the last empty; without it, into n.
std::string Lines(int n, bool final_newline) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line" + std::to_string(i);
    if (i < n || final_newline) out += '\n';
  }
  return out;
}

TEST(TruncateOutputTest, Pieces) {
  // 300 pieces stay whole.
  const std::string exact = Lines(300, false);
  EXPECT_EQ(TruncateOutputWithFlag(exact), std::make_pair(exact, false));

  // 301 pieces: the marker, then the last 299.
  std::string expected(kTruncationMarker);
  for (int i = 3; i <= 301; ++i) expected += "\nline" + std::to_string(i);
  EXPECT_EQ(TruncateOutputWithFlag(Lines(301, false)), std::make_pair(expected, true));

  // 300 lines ended by line feeds are 301 pieces, the last one empty.
  std::string with_final(kTruncationMarker);
  for (int i = 3; i <= 300; ++i) with_final += "\nline" + std::to_string(i);
  with_final += "\n";
  EXPECT_EQ(TruncateOutputWithFlag(Lines(300, true)), std::make_pair(with_final, true));
  EXPECT_EQ(TruncateOutput(Lines(300, true)), with_final);
  EXPECT_EQ(TruncateOutputWithFlag(""), std::make_pair(std::string(), false));
}

TEST(TruncateOutputTest, Bytes) {
  // 614,401 bytes in two pieces, so only the byte bound applies; the kept tail still begins among
  // the a's.
  const std::string big = std::string(300 * 1024, 'a') + "\n" + std::string(300 * 1024, 'b');
  auto [text, cut] = TruncateOutputWithFlag(big);
  EXPECT_TRUE(cut);
  EXPECT_EQ(text, big.substr(big.size() - kMaxOutputBytes));
  EXPECT_EQ(TruncateOutputWithFlag(std::string(kMaxOutputBytes, 'x')).second, false);

  // A cut inside a character moves past its remaining bytes.
  std::string utf8 = "\xc3\xa9" + std::string(kMaxOutputBytes - 1, 'z');
  // The text is 524,289 bytes, one too many: the cut drops \xc3 and leaves \xa9 in front, which is
  // then skipped too.
  auto [tail, tail_cut] = TruncateOutputWithFlag(utf8);
  EXPECT_TRUE(tail_cut);
  EXPECT_EQ(tail, std::string(kMaxOutputBytes - 1, 'z'));
}

TEST(BoundedOutputBufferTest, KeepsTheFirstBytes) {
  BoundedOutputBuffer over(10);
  over.Write("0123456");
  // Seven bytes are held, so three of these eight fit.
  over.Write("789abcde");
  EXPECT_EQ(over.String(), "0123456789");
  EXPECT_TRUE(over.truncated());

  BoundedOutputBuffer exact(10);
  exact.Write("01234");
  exact.Write("56789");
  exact.Write("");
  EXPECT_EQ(exact.String(), "0123456789");
  EXPECT_FALSE(exact.truncated());
}

}  // namespace
}  // namespace korvanth::sandbox
