/*
 * Checks URL resolution, the byte limit on piece readers and the status text, without any network.
 * Resolution and limits are driven by tables whose failures print the input concerned. For the
 * reader tests, Pieces plays back a fixed list as a source and Drain collects a reader's output up
 * to the first empty piece.
 */
#include "tools/fetch.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace korvanth::tools {
namespace {

TEST(ResolveURLReferenceTest, FollowsTheReferenceResolutionRules) {
  // The normal and abnormal examples of RFC 3986 section 5.4, and the forms
  // servers put into Location headers.
  const std::string base = "http://a/b/c/d;p?q";
  // Rows such as "../../../g" climb further than the base has directories and must stop at the
  // root, while "g." and "..g" are ordinary names that only look like dot segments.
  const struct {
    std::string ref, want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x?y#z", "https://other:8443/x?y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveURLReference(base, c.ref), c.want) << c.ref;
  }
  // This base has no path at all, so the slash between host and "next" must be supplied by the
  // resolver.
  EXPECT_EQ(ResolveURLReference("http://127.0.0.1:9", "next"), "http://127.0.0.1:9/next");
}

// The queue is shared because LimitPieces takes its source by value: a copied reader continues the
// same sequence instead of starting again.
PieceReader Pieces(std::vector<std::string> pieces) {
  auto queue = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  return [queue]() -> korvanth::Result<std::string> {
    if (queue->empty()) return std::string();
    std::string next = queue->front();
    queue->pop_front();
    return next;
  };
}

std::string Drain(const PieceReader& reader, int* reads = nullptr) {
  std::string all;
  for (;;) {
    std::string piece = reader().value();
    if (reads) ++*reads;
    if (piece.empty()) return all;
    all += piece;
  }
}

TEST(LimitPiecesTest, CutsAtTheLimitAndStopsReading) {
  const struct {
    int64_t limit;
    std::string want;
  } cases[] = {{0, ""}, {2, "ab"}, {3, "abc"}, {4, "abcd"}, {7, "abcdefg"}, {100, "abcdefg"}};
  // With pieces of three and four bytes, 3 ends exactly on a boundary, 4 cuts the second piece to
  // "d", and 100 lets the source end first.
  for (const auto& c : cases) {
    EXPECT_EQ(Drain(LimitPieces(Pieces({"abc", "defg"}), c.limit)), c.want) << c.limit;
  }
  // Past the limit the source is not asked again (the network is not read on).
  int source_reads = 0;
  PieceReader counted = [&]() -> korvanth::Result<std::string> {
    ++source_reads;
    return std::string("xxxx");
  };
  // The budget runs 10, 6, 2, 0: two whole pieces, then one cut to "xx". The fourth call returns
  // empty by itself, hence three source reads.
  EXPECT_EQ(Drain(LimitPieces(counted, 10)), "xxxxxxxxxx");
  EXPECT_EQ(source_reads, 3);
}

TEST(StatusLineTest, CodeAndReason) {
  EXPECT_EQ(StatusLine(204), "204 No Content");
  EXPECT_EQ(StatusLine(404), "404 Not Found");
  EXPECT_EQ(StatusLine(599), "599");
}

}  // namespace
}  // namespace korvanth::tools
