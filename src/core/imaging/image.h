// 8-bit RGBA rasters and the two transformations that prepare them for a
// model: bilinear down-scaling to an edge limit and flattening onto an
// opaque background.
//
// An Image owns its pixels. Its origin is the coordinate of its top-left
// pixel, so an image cut from a larger one keeps its place; every image made
// here starts at (0, 0) and holds premultiplied pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvanth::core::imaging {

// A non-premultiplied 8-bit colour.
struct NRGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;

  friend bool operator==(const NRGBA&, const NRGBA&) = default;
};

struct Image {
  // How the colour channels relate to alpha.
  enum class Alpha {
    kStraight,       // non-premultiplied (as PNG stores them)
    kPremultiplied,  // each channel already scaled by alpha/255
  };

  int origin_x = 0;
  int origin_y = 0;
  int width = 0;
  int height = 0;
  Alpha alpha = Alpha::kPremultiplied;
  // Rows top to bottom, 4 bytes (R, G, B, A) per pixel, no padding.
  std::vector<uint8_t> pix{};

  // A width x height raster at (0, 0), all pixels zero (transparent black).
  static Image New(int width, int height, Alpha alpha = Alpha::kPremultiplied);

  int MaxEdge() const { return width > height ? width : height; }
  // The colour at (x, y) in image coordinates (offset by the origin), as
  // non-premultiplied 8-bit RGBA. The point must lie inside the image.
  NRGBA At(int x, int y) const;
  // Stores a non-premultiplied colour at (x, y) in image coordinates,
  // premultiplying it first when the image is premultiplied.
  void Set(int x, int y, NRGBA c);
  // True when every pixel has alpha 255.
  bool Opaque() const;
};

// The image itself when its longer side is at most `max_edge`; otherwise a
// bilinear copy whose longer side is `max_edge`, each side scaled by
// max_edge / longer side, rounded half away from zero, and at least 1.
// The result of a resize is premultiplied, with its origin at (0, 0).
Image ResizeToMaxEdge(const Image& image, int max_edge);

// The size ResizeToMaxEdge gives a `width` x `height` image (the same size
// when its longer side is at most `max_edge`).
std::pair<int, int> MaxEdgeSize(int width, int height, int max_edge);

// A copy `width` x `height` of the image by bilinear sampling of pixel
// centres in non-premultiplied colour (the source itself when the size is
// unchanged).
Image ResizeBilinear(const Image& image, int width, int height);

// Bilinear scaling of an opaque raster that arrives one row at a time, top to
// bottom: the pixels ResizeBilinear gives for the whole raster, while only
// two source rows are held besides the result. Rows are 4 bytes (R, G, B, A)
// a pixel; their alpha bytes are taken to be 255.
class RowScaler {
 public:
  // Source and target sizes are at least 1.
  RowScaler(int source_width, int source_height, int width, int height);
  RowScaler(const RowScaler&) = delete;
  RowScaler& operator=(const RowScaler&) = delete;

  // Where the next source row is to be written (source_width * 4 bytes);
  // valid until CommitRow.
  uint8_t* NextRow() { return rows_[next_source_ & 1].data(); }
  // The row from NextRow is complete: writes every target row it finishes.
  void CommitRow();
  // The premultiplied (here opaque) result at (0, 0); all source rows must
  // have been committed.
  Image Take() { return std::move(out_); }

 private:
  struct Tap {
    size_t i0, i1;  // byte offsets of the two source pixels
    double t;       // weight of the second
  };

  int source_height_;
  int next_source_ = 0;  // the index of the row NextRow hands out
  int next_target_ = 0;  // the first target row not yet written
  std::vector<Tap> columns_;
  std::vector<uint8_t> rows_[2];  // source row y lives in rows_[y & 1]
  Image out_;
};

// An opaque copy of the image composited over `background` (whose alpha is
// not used), at (0, 0).
Image FlattenToOpaque(const Image& image, NRGBA background);

}  // namespace korvanth::core::imaging
