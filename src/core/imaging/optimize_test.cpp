/*
 * Runs OptimizeForLLM on small hand-made byte strings and on pictures generated in memory, and
 * checks the returned type, bytes or error text. The content steers the outcome: noise hardly
 * compresses and pushes the search on to JPEG or to failure, while a gradient fits at once. Where
 * the route matters, a vector of Attempt records shows which encodings were tried and in what
 * order. Results carry base64, so DecodeBase64 turns them back into bytes for comparison or for
 * the image decoder. Noise takes fixed seeds, and the tests share no state, so they can run in any
 * order.
 */
#include "core/imaging/optimize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/imaging/codec.h"
#include "core/imaging/test_images.h"
#include "util/base64.h"

namespace korvanth::core::imaging {
namespace {

using ::testing::ElementsAreArray;
using testing::Gradient;
using testing::Noise;

// Decodes the base64 data of a result (test-only inverse of EncodeBase64).
std::string DecodeBase64(const std::string& text) {
  // Gives a character its 6-bit value. Anything unlisted counts as 63, the value of '/', so
  // malformed text is not detected and the input has to be valid base64.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
  };
  std::string out;
  // acc is never cleared: old bits move up and fall off the top, and the mask below picks out the
  // wanted byte. At most 12 bits are pending at a time, so 32 are plenty.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(value(c));
    bits += 6;
    // One test is enough, as 6 new bits complete at most one byte. For "Zg==", Z (25) and g (32)
    // make 25 * 64 + 32 = 1632 in 12 bits; shifted right by 4 that is 102, 'f', and the 4 left
    // over are dropped at '='.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, want;
  };
  // Lengths 1, 2 and 3 give two, one and no padding characters. The last input splits into the
  // 6-bit groups 62, 63, 62, 63 and so covers the two symbols that differ in the URL-safe
  // alphabet.
  const std::vector<Case> cases = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::EncodeBase64(c.in), c.want);
}

TEST(Optimize, RefusesWhatItCannotHandle) {
  struct Case {
    std::string data, type, error;
  };
  const std::string png = *EncodePNG(Gradient(8, 8));
  // The first two cases hand in a valid PNG, so only the media type can be what is refused. The
  // 2000 bytes of the WebP case need no real header: they are over the limit of 1000 passed below.
  const std::vector<Case> cases = {
      {png, "image/bmp", "unsupported image type: image/bmp"},
      {png, "", "unsupported image type: "},
      {"GIF89a\x01\x00\x01\x00", "image/gif", "failed to inspect image: image: unknown format"},
      {"not an image", "image/png", "failed to inspect image: image: unknown format"},
      {std::string(2000, 'x'), "image/webp",
       "webp image exceeds the image size limit and cannot be resized without additional decoder "
       "support"},
  };
  for (const Case& c : cases) {
    auto result = OptimizeForLLM(c.data, c.type, 1000, 100);
    ASSERT_FALSE(result) << c.type;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(Optimize, WebPWithinTheByteLimitIsPassedThrough) {
  // The length 16 is needed because the literal contains zero bytes, at the first of which a plain
  // C string would end. With the filler the input is 116 bytes, far below the default limit that
  // the 0 selects.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(100, '\x7F');
  auto result = OptimizeForLLM(webp, " image/WEBP ", 0, 10);  // edge limit not applied
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "base64");
  EXPECT_EQ(result->media_type, "image/webp");
  EXPECT_EQ(DecodeBase64(result->data), webp);
}

TEST(Optimize, ImageWithinLimitsComesBackUnchangedWithoutDecoding) {
  std::string png = *EncodePNG(Noise(900, 600, 7));
  // Shows that the input is big but still allowed: 900 x 600 x 3 is 1,620,000 bytes of samples,
  // which noise barely compresses, against a default of 5,242,880. The longer edge of 900 is
  // within the default 1000 too.
  ASSERT_GT(png.size(), 1'000'000u);
  // Break the pixel data: were it decoded, the call would fail.
  png[png.size() - 20] ^= 0x55;
  std::vector<Attempt> attempts;
  auto result = OptimizeForLLM(png, "image/png", 0, 0, &attempts);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->media_type, "image/png");
  EXPECT_EQ(result->data, util::EncodeBase64(png));
  EXPECT_EQ(*result, BytesToImageContent("image/png", png));
  // An empty list shows that nothing was re-encoded on the way.
  EXPECT_TRUE(attempts.empty());

  // Typed by what it is, not by what the caller said.
  const std::string small = *EncodePNG(Gradient(20, 10));
  EXPECT_EQ(OptimizeForLLM(small, "image/jpeg", 0, 0)->media_type, "image/png");
}

// A large PNG that no encoding brings under the limit walks the whole edge
// sequence: PNG, then JPEG 85..55 at each edge, 15 % smaller each round,
// until the next edge would drop below 512.
TEST(Optimize, NoisePNGShrinksThroughTheEdgeSequenceAndGivesUp) {
  // Stored without compression, 12 megapixels of noise become a file of about 36 MB quickly. The
  // limit of 10,000 bytes is low enough that even 523 pixels at quality 55 stays above it.
  const std::string png = testing::StoredPNG(Noise(4000, 3000, 8));
  std::vector<Attempt> attempts;
  auto result = OptimizeForLLM(png, "image/png", 10'000, 1000, &attempts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "image is still too large after resizing and compression");

  std::vector<int> edges;
  std::vector<std::string> steps;
  for (const Attempt& a : attempts) {
    // Folds the attempts of one round into a single edge value, since they share a size.
    if (edges.empty() || edges.back() != std::max(a.width, a.height)) {
      edges.push_back(std::max(a.width, a.height));
    }
    steps.push_back(a.media_type == "image/png" ? "png" : std::to_string(a.quality));
  }
  // Each edge comes from the rounded one before it: 850 * 0.85 = 722.5 gives 723, and 723 * 0.85 =
  // 614.55 gives 615, where the unrounded 722.5 would lead to 614. After 523 comes 444.55, below
  // 512, so five rounds are made.
  EXPECT_THAT(edges, ElementsAreArray({1000, 850, 723, 615, 523}));
  std::vector<std::string> round = {"png", "85", "75", "65", "55"};
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(steps, want);
  EXPECT_EQ(attempts[0].height, 750);
  // A failed encoding is recorded with 0 bytes, so this also rules out that one was skipped over.
  for (const Attempt& a : attempts) EXPECT_GT(a.bytes, 10'000u);
}

TEST(Optimize, ReturnsTheFirstEncodingWithinTheLimit) {
  const std::string png = *EncodePNG(Noise(700, 500, 9));
  // A first run with a hopeless limit only collects sizes. Index 0 is the PNG, 1 is JPEG 85 and 2
  // is JPEG 75.
  std::vector<Attempt> probe;
  ASSERT_FALSE(OptimizeForLLM(png, "image/png", 1000, 1000, &probe));
  ASSERT_GE(probe.size(), 3u);
  EXPECT_EQ(probe[0].width, 700);  // within the edge limit: not resized
  EXPECT_EQ(probe[2].quality, 75);

  // A limit equal to an encoding's size accepts that encoding.
  std::vector<Attempt> attempts;
  auto result =
      OptimizeForLLM(png, "image/png", static_cast<int64_t>(probe[2].bytes), 1000, &attempts);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->media_type, "image/jpeg");
  EXPECT_EQ(DecodeBase64(result->data).size(), probe[2].bytes);
  // PNG and JPEG 85 were too big and the third try matched exactly. This relies on the encoders
  // giving the same size for the same pixels in both runs.
  EXPECT_EQ(attempts.size(), 3u);
}

TEST(Optimize, LargeImageThatCompressesWellStaysPNG) {
  const std::string png = *EncodePNG(Gradient(2000, 1000));
  auto result = OptimizeForLLM(png, "image/png", 0, 500);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->media_type, "image/png");
  // Reads the size back from the returned bytes, so the file itself is checked and not just the
  // record of it.
  auto config = DecodeConfig(DecodeBase64(result->data));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->width, 500);
  EXPECT_EQ(config->height, 250);
}

TEST(Optimize, JPEGInputIsNeverReencodedAsPNG) {
  const std::string jpeg = *EncodeJPEG(Gradient(1600, 1200), 95);
  std::vector<Attempt> attempts;
  auto result = OptimizeForLLM(jpeg, "image/jpg", 0, 1000, &attempts);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->media_type, "image/jpeg");
  ASSERT_EQ(attempts.size(), 1u);
  // The byte count is copied from the attempt itself, so the comparison covers the other fields
  // and leaves the size open.
  EXPECT_EQ(attempts[0], (Attempt{1000, 750, "image/jpeg", 85, attempts[0].bytes}));
}

// What reaches the model as JPEG is byte for byte what decoding the input
// whole, scaling, flattening and encoding at the first quality makes.
TEST(Optimize, JPEGBytesMatchTheFullRasterPath) {
  struct Case {
    const char* name;
    std::string data, type;
    int64_t max_bytes;
    int edge;
  };
  // Odd sizes make the scale ratios uneven, and 4001 x 3 shrinks to a single row, as 3 * 1000 /
  // 4001 is about 0.75. The PNG case needs its own limit: scaled to 1000 x 750 it holds 2,250,000
  // bytes of samples, so 1,500,000 turns the PNG down and lets the first JPEG through.
  const std::vector<Case> cases = {
      {"jpeg", *EncodeJPEG(Noise(1601, 1199, 12), 92), "image/jpeg", 0, 1000},
      {"tall jpeg", *EncodeJPEG(Noise(999, 2001, 13), 92), "image/jpeg", 0, 700},
      {"one-row jpeg", *EncodeJPEG(Noise(4001, 3, 14), 92), "image/jpeg", 0, 1000},
      {"opaque png", *EncodePNG(Noise(1201, 901, 15)), "image/png", 1'500'000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Attempt> attempts;
    auto result = OptimizeForLLM(c.data, c.type, c.max_bytes, c.edge, &attempts);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->media_type, "image/jpeg");
    ASSERT_EQ(attempts.back().quality, 85);
    const Image scaled = ResizeToMaxEdge(Decode(c.data)->image, c.edge);
    const std::string want = *EncodeJPEG(FlattenToOpaque(scaled, kFlattenBackground), 85);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary strings.
    EXPECT_TRUE(DecodeBase64(result->data) == want);
  }
}

TEST(Optimize, TransparencyBecomesWhiteInJPEG) {
  // Left half transparent with random colour behind it, right half a grey
  // with slight noise: incompressible as PNG, small as JPEG.
  Image image = Noise(200, 200, 10);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (x < 100) {
        // Only alpha is cleared. The random colour stays in the file and would show up in the JPEG
        // if flattening ignored alpha.
        image.pix[(y * 200 + x) * 4 + 3] = 0;
      } else {
        const uint8_t v = static_cast<uint8_t>(120 + image.pix[(y * 200 + x) * 4] % 8);
        image.Set(x, y, {v, v, v, 255});
      }
    }
  }
  const std::string png = *EncodePNG(image);
  // The hidden colour alone is 100 x 200 x 3 = 60,000 random bytes, so the PNG is well over the
  // 30,000 allowed below and JPEG has to be used.
  ASSERT_GT(png.size(), 60'000u);
  auto result = OptimizeForLLM(png, "image/png", 30'000, 1000);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->media_type, "image/jpeg");
  auto decoded = Decode(DecodeBase64(result->data));
  ASSERT_TRUE(decoded);
  for (int y = 4; y < 196; y += 16) {
    // Samples lie inside 8 x 8 JPEG blocks and stop at x = 84, clear of the border at 100 where
    // lossy coding mixes the halves. For the same reason 250 is accepted as white.
    for (int x = 4; x < 90; x += 16) {
      const NRGBA c = decoded->image.At(x, y);
      ASSERT_GE(c.r, 250) << x << "," << y;
      ASSERT_GE(c.g, 250);
      ASSERT_GE(c.b, 250);
    }
    EXPECT_NEAR(decoded->image.At(150, y).r, 124, 8);
  }
}

TEST(Optimize, OversizedDeclarationIsRefusedAsADecodeFailure) {
  // In a child with little memory to spare: without the refusal the raster
  // alone would take 14.4 GB.
  const int status = testing::RunWithMemoryLimit(testing::kChildHeadroom, [] {
    auto result = OptimizeForLLM(testing::PngDeclaring(60000, 60000), "image/png", 0, 0);
    if (result) return 1;
    if (!result.error().Is(kErrImageTooLarge)) return 2;
    return result.error().message() ==
                   "failed to decode image: image too large to decode: 60000x60000 pixels exceeds "
                   "the limit of 100000000 pixels"
               ? 0
               : 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvanth::core::imaging
