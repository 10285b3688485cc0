/*
 * Pins the pixel arithmetic of the raster functions on images small enough to work out by hand.
 * Colours go in through Set, often by way of the Row helper, pass through a resize or a flatten,
 * and are read back with At or straight from pix. The expected values include the fractions lost
 * to truncation, so a change of rounding shows up here as an off-by-one.
 */
#include "core/imaging/image.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvanth::core::imaging {
namespace {

// A one-row image as wide as the list. Straight alpha is the default so that Set stores the bytes
// as given and the colour under a zero alpha survives.
Image Row(const std::vector<NRGBA>& pixels, Image::Alpha alpha = Image::Alpha::kStraight) {
  Image image = Image::New(static_cast<int>(pixels.size()), 1, alpha);
  for (size_t x = 0; x < pixels.size(); ++x) image.Set(static_cast<int>(x), 0, pixels[x]);
  return image;
}

TEST(Image, PremultipliedStorageReadsBackStraight) {
  Image image = Image::New(1, 1);
  image.Set(0, 0, {200, 100, 0, 128});
  // 200 * 257 * 128 / 255 = 25800, high byte 100.
  EXPECT_EQ(image.pix, (std::vector<uint8_t>{100, 50, 0, 128}));
  // Premultiplying dropped the fractions, so the way back gives 100 * 255 / 128 = 199 and 50 * 255
  // / 128 = 99, each one below what was set.
  EXPECT_EQ(image.At(0, 0), (NRGBA{199, 99, 0, 128}));
  image.Set(0, 0, {9, 9, 9, 0});
  // Alpha 0 scales every channel to 0, so the colour is lost for good.
  EXPECT_EQ(image.At(0, 0), NRGBA{});
  EXPECT_FALSE(image.Opaque());
  image.Set(0, 0, {9, 8, 7, 255});
  EXPECT_EQ(image.At(0, 0), (NRGBA{9, 8, 7, 255}));
  EXPECT_TRUE(image.Opaque());

  Image straight = Image::New(1, 1, Image::Alpha::kStraight);
  straight.Set(0, 0, {200, 100, 0, 128});
  EXPECT_EQ(straight.pix, (std::vector<uint8_t>{200, 100, 0, 128}));
}

TEST(Image, ResizeToMaxEdgeSizes) {
  struct Case {
    int w, h, limit, want_w, want_h;
  };
  // For 3 x 1000 the width scales to 0.3, which would round to an empty image without the lower
  // bound.
  const std::vector<Case> cases = {
      {3, 1000, 100, 1, 100},  // the narrow side stays at least 1
      {400, 300, 100, 100, 75},   {300, 400, 100, 75, 100},
      {1000, 750, 850, 850, 638},  // 637.5 rounds away from zero
      {100, 50, 100, 100, 50},     // within the limit: unchanged
      {100, 50, 500, 100, 50},
  };
  for (const Case& c : cases) {
    Image source = Image::New(c.w, c.h, Image::Alpha::kStraight);
    Image out = ResizeToMaxEdge(source, c.limit);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h << " to " << c.limit;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << " to " << c.limit;
  }
  // The limit equals the longer side, so nothing is resized; the straight alpha that comes back
  // tells this apart from a copy.
  Image same = ResizeToMaxEdge(Image::New(10, 10, Image::Alpha::kStraight), 10);
  EXPECT_EQ(same.alpha, Image::Alpha::kStraight);  // the image itself
  EXPECT_EQ(ResizeToMaxEdge(Image::New(20, 10, Image::Alpha::kStraight), 10).alpha,
            Image::Alpha::kPremultiplied);
}

TEST(Image, BilinearSamplesPixelCentres) {
  const Image source = Row({{0, 0, 0, 255}, {255, 255, 255, 255}});
  // Up: centres at -0.25, 0.25, 0.75 and 1.25 of the source; the outer ones clamp.
  Image up = ResizeBilinear(source, 4, 1);
  std::vector<uint8_t> reds;
  for (int x = 0; x < 4; ++x) reds.push_back(up.At(x, 0).r);
  // The inner samples are 255 * 0.25 = 63.75 and 255 * 0.75 = 191.25, both truncated.
  EXPECT_EQ(reds, (std::vector<uint8_t>{0, 63, 191, 255}));

  // Down: 4 -> 2 samples at 0.5 and 2.5, halfway between neighbours (truncated).
  Image down = ResizeBilinear(
      Row({{0, 0, 0, 255}, {101, 0, 0, 255}, {200, 0, 0, 255}, {255, 0, 0, 255}}), 2, 1);
  // (0 + 101) / 2 = 50.5 and (200 + 255) / 2 = 227.5 lose their halves.
  EXPECT_EQ(down.At(0, 0).r, 50);
  EXPECT_EQ(down.At(1, 0).r, 227);

  // Colours are interpolated straight, alpha alongside, then premultiplied.
  Image alpha = ResizeBilinear(Row({{255, 0, 0, 0}, {255, 0, 0, 255}}), 1, 1);
  // The one target centre lies midway between alpha 0 and 255. Red is 255 on both sides and stays
  // so; had the transparent pixel lost its red, the stored byte would be 63.
  EXPECT_EQ(alpha.At(0, 0).a, 127);
  EXPECT_EQ(alpha.pix[0], 127);  // 255 premultiplied by 127
}

TEST(Image, BilinearInterpolatesRowsToo) {
  Image source = Image::New(1, 2, Image::Alpha::kStraight);
  source.Set(0, 0, {0, 0, 0, 255});
  source.Set(0, 1, {0, 0, 200, 255});
  Image out = ResizeBilinear(source, 1, 4);
  std::vector<uint8_t> blues;
  for (int y = 0; y < 4; ++y) blues.push_back(out.At(0, y).b);
  // Target centres fall at source rows -0.25, 0.25, 0.75 and 1.25: clamped, 200 * 0.25, 200 *
  // 0.75, clamped.
  EXPECT_EQ(blues, (std::vector<uint8_t>{0, 50, 150, 200}));
}

TEST(Image, ReadsThroughTheOrigin) {
  Image source = Row({{10, 0, 0, 255}, {20, 0, 0, 255}});
  source.origin_x = 5;
  source.origin_y = 7;
  // One pixel to the right of the origin (5, 7), hence the second of the row.
  EXPECT_EQ(source.At(6, 7).r, 20);
  Image flat = FlattenToOpaque(source, {255, 255, 255, 255});
  EXPECT_EQ(flat.origin_x, 0);
  EXPECT_EQ(flat.At(1, 0).r, 20);
  Image up = ResizeBilinear(source, 4, 1);
  EXPECT_EQ(up.origin_x, 0);
  EXPECT_EQ(up.At(3, 0).r, 20);
}

TEST(Image, FlattenComposesOverTheBackground) {
  const Image source = Row({{0, 0, 0, 0}, {100, 50, 10, 128}, {1, 2, 3, 255}});
  // The pixels have no, partial and full coverage. For the red of the second, white adds 127 and
  // the pixel 100 * 128 / 255 = 50.2, which makes 177.
  Image flat = FlattenToOpaque(source, {255, 255, 255, 0});  // background alpha unused
  EXPECT_TRUE(flat.Opaque());
  EXPECT_EQ(flat.At(0, 0), (NRGBA{255, 255, 255, 255}));
  // 255 * (1 - 128/255) + v * 128/255, truncated.
  EXPECT_EQ(flat.At(1, 0), (NRGBA{177, 152, 132, 255}));
  EXPECT_EQ(flat.At(2, 0), (NRGBA{1, 2, 3, 255}));

  Image over_red = FlattenToOpaque(source, {200, 0, 0, 255});
  EXPECT_EQ(over_red.At(0, 0), (NRGBA{200, 0, 0, 255}));
}

}  // namespace
}  // namespace korvanth::core::imaging
