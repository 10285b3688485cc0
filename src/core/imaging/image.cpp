/*
 * Holds RGBA rasters and scales or flattens them. Pixels may be stored premultiplied or straight,
 * but At hands out straight colours and Set converts back, so the resizing and blending code works
 * on straight values. ResizeBilinear scales a whole image, while RowScaler does the same from
 * source rows that arrive one by one. Both take their positions from SampleTap and their
 * truncating blend from LerpChannel, which is what keeps their pixels identical.
 */
#include "core/imaging/image.h"

#include <algorithm>
#include <cmath>

namespace korvanth::core::imaging {
namespace {

// v = c * 257 * a / 255 with 16-bit precision, stored as its high byte.
uint8_t Premultiply(uint8_t c, uint8_t a) {
  // The largest product, 255 * 257 * 255, fits 32 bits. Example: 200 at alpha 128 gives 51400 *
  // 128 / 255 = 25800, whose high byte is 100.
  return static_cast<uint8_t>((uint32_t{c} * 257 * a / 255) >> 8);
}

// The reverse of Premultiply at 16-bit precision.
uint8_t Unpremultiply(uint8_t c, uint8_t a) {
  // The alpha must not be 0, as it is the divisor; At returns before that. Truncation can lose one
  // step: 100 at alpha 128 gives 51199, whose high byte is 199 and not 200.
  const uint32_t c16 = uint32_t{c} * 257;
  const uint32_t a16 = uint32_t{a} * 257;
  return static_cast<uint8_t>((c16 * 0xFFFF / a16) >> 8);
}

// Truncates instead of rounding: from 10 to 11 at 0.9 is 10.9, stored as 10. The order and number
// of these steps therefore affect the result.
uint8_t LerpChannel(uint8_t a, uint8_t b, double t) {
  return static_cast<uint8_t>(a + (static_cast<double>(b) - static_cast<double>(a)) * t);
}

NRGBA Lerp(NRGBA a, NRGBA b, double t) {
  return {LerpChannel(a.r, b.r, t), LerpChannel(a.g, b.g, t), LerpChannel(a.b, b.b, t),
          LerpChannel(a.a, b.a, t)};
}

// The sample position along one axis: the two neighbouring source indices
// and the weight of the second.
struct AxisTap {
  int i0, i1;
  double t;
};

// Aligns pixel centres. Four source pixels to two: index 0 gives 2 * 0.5 - 0.5 = 0.5, so pixels 0
// and 1 at half weight each. When enlarging, the first position can be negative; the clamps then
// repeat the edge pixel with weight 0.
AxisTap SampleTap(int source_size, int target_size, int index) {
  const double s = (double(source_size) / target_size) * (index + 0.5) - 0.5;
  const int i0 = std::clamp(static_cast<int>(std::floor(s)), 0, source_size - 1);
  const int i1 = std::clamp(i0 + 1, 0, source_size - 1);
  const double t = std::max(s - i0, 0.0);
  return {i0, i1, t};
}

int RoundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

Image Image::New(int width, int height, Alpha alpha) {
  Image image;
  image.width = width;
  image.height = height;
  image.alpha = alpha;
  // Both factors are widened before multiplying, since large dimensions would overflow int. The
  // zero fill makes the new image transparent black.
  image.pix.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  return image;
}

// Coordinates include the image's origin and must lie inside the image.
NRGBA Image::At(int x, int y) const {
  const size_t at =
      (static_cast<size_t>(y - origin_y) * static_cast<size_t>(width) + (x - origin_x)) * 4;
  NRGBA c{pix[at], pix[at + 1], pix[at + 2], pix[at + 3]};
  if (alpha == Alpha::kStraight || c.a == 255) return c;
  // Avoids dividing by zero in Unpremultiply; a premultiplied pixel has no colour left at alpha 0.
  if (c.a == 0) return {};
  return {Unpremultiply(c.r, c.a), Unpremultiply(c.g, c.a), Unpremultiply(c.b, c.a), c.a};
}

void Image::Set(int x, int y, NRGBA c) {
  const size_t at =
      (static_cast<size_t>(y - origin_y) * static_cast<size_t>(width) + (x - origin_x)) * 4;
  if (alpha == Alpha::kPremultiplied && c.a != 255) {
    c = {Premultiply(c.r, c.a), Premultiply(c.g, c.a), Premultiply(c.b, c.a), c.a};
  }
  pix[at] = c.r;
  pix[at + 1] = c.g;
  pix[at + 2] = c.b;
  pix[at + 3] = c.a;
}

// Looks at every fourth byte, the alpha. An image with no pixels counts as opaque.
bool Image::Opaque() const {
  for (size_t i = 3; i < pix.size(); i += 4) {
    if (pix[i] != 255) return false;
  }
  return true;
}

std::pair<int, int> MaxEdgeSize(int width, int height, int max_edge) {
  const int longer = std::max(width, height);
  if (max_edge >= longer) return {width, height};
  const double scale = double(max_edge) / longer;
  // The short edge rounds but never drops to 0: 3x1999 at edge 1000 becomes 2x1000, and at edge 2
  // it becomes 1x2.
  return {std::max(1, RoundHalfAway(width * scale)), std::max(1, RoundHalfAway(height * scale))};
}

Image ResizeToMaxEdge(const Image& image, int max_edge) {
  if (max_edge >= image.MaxEdge()) return image;
  const auto [width, height] = MaxEdgeSize(image.width, image.height, max_edge);
  return ResizeBilinear(image, width, height);
}

Image ResizeBilinear(const Image& image, int width, int height) {
  if (width == image.width && height == image.height) return image;
  Image out = Image::New(width, height);
  std::vector<AxisTap> columns(static_cast<size_t>(width));
  // The column positions are the same for each row, so they are worked out once.
  for (int j = 0; j < width; ++j) columns[j] = SampleTap(image.width, width, j);
  const int ox = image.origin_x;
  const int oy = image.origin_y;
  for (int i = 0; i < height; ++i) {
    const AxisTap row = SampleTap(image.height, height, i);
    for (int j = 0; j < width; ++j) {
      const AxisTap& col = columns[j];
      const NRGBA c00 = image.At(ox + col.i0, oy + row.i0);
      const NRGBA c10 = image.At(ox + col.i1, oy + row.i0);
      const NRGBA c01 = image.At(ox + col.i0, oy + row.i1);
      const NRGBA c11 = image.At(ox + col.i1, oy + row.i1);
      const NRGBA top = Lerp(c00, c10, col.t);
      const NRGBA bottom = Lerp(c01, c11, col.t);
      out.Set(j, i, Lerp(top, bottom, row.t));
    }
  }
  return out;
}

RowScaler::RowScaler(int source_width, int source_height, int width, int height)
    : source_height_(source_height), out_(Image::New(width, height)) {
  columns_.reserve(static_cast<size_t>(width));
  for (int j = 0; j < width; ++j) {
    const AxisTap tap = SampleTap(source_width, width, j);
    // Stored as byte offsets into an RGBA row, so CommitRow can add the channel number directly.
    columns_.push_back({static_cast<size_t>(tap.i0) * 4, static_cast<size_t>(tap.i1) * 4, tap.t});
  }
  for (std::vector<uint8_t>& row : rows_) row.resize(static_cast<size_t>(source_width) * 4);
}

// Expects source row n, counted from 0 in order, to be in rows_[n & 1] already. Shrinking four
// rows to two, target 0 is written when row 1 arrives and target 1 when row 3 does; when
// enlarging, one source row can complete several targets.
void RowScaler::CommitRow() {
  const int committed = next_source_++;
  // Target rows read source rows in order, so each one is written as soon as
  // the later of its two rows arrives; the earlier is still held then.
  while (next_target_ < out_.height) {
    const AxisTap row = SampleTap(source_height_, out_.height, next_target_);
    if (row.i1 > committed) return;
    // The two rows are neighbours or the same row, so their parity picks different buffers or
    // rightly the same one.
    const uint8_t* r0 = rows_[row.i0 & 1].data();
    const uint8_t* r1 = rows_[row.i1 & 1].data();
    uint8_t* out = out_.pix.data() + static_cast<size_t>(next_target_) * out_.width * 4;
    // The arithmetic of ResizeBilinear on opaque pixels, channel by channel.
    for (const Tap& col : columns_) {
      for (size_t k = 0; k < 3; ++k) {
        const uint8_t top = LerpChannel(r0[col.i0 + k], r0[col.i1 + k], col.t);
        const uint8_t bottom = LerpChannel(r1[col.i0 + k], r1[col.i1 + k], col.t);
        out[k] = LerpChannel(top, bottom, row.t);
      }
      out[3] = 255;
      out += 4;
    }
    ++next_target_;
  }
}

Image FlattenToOpaque(const Image& image, NRGBA background) {
  Image out = Image::New(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const NRGBA c = image.At(image.origin_x + x, image.origin_y + y);
      const double a = c.a / 255.0;
      auto blend = [a](uint8_t bg, uint8_t v) {
        // Truncates: 100 at alpha 128 over 255 gives 127 + 50.2, stored as 177.
        return static_cast<uint8_t>(bg * (1 - a) + v * a);
      };
      out.Set(x, y,
              {blend(background.r, c.r), blend(background.g, c.g), blend(background.b, c.b), 255});
    }
  }
  return out;
}

}  // namespace korvanth::core::imaging
