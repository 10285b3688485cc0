// Decoding and encoding of PNG (libpng) and JPEG (libjpeg-turbo) images held
// in memory. GIF and WebP are not decoded.
//
// A file's header can declare a size far beyond its data (a few hundred
// bytes may claim 60000 x 60000 pixels, or 8000 x 8000 under the cap); Decode
// therefore refuses any image above kMaxDecodePixels, or with more pixels than
// its bytes can hold, before it allocates the raster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/imaging/image.h"
#include "util/error.h"

namespace korvanth::core::imaging {

// The largest image Decode accepts, in pixels (width x height): 100
// megapixels, 400 MB of raster, well above any camera photo a model is shown.
inline constexpr int64_t kMaxDecodePixels = 100'000'000;

// The most pixels one byte of a file can stand for, well above what an
// encoder reaches: a baseline or progressive JPEG spends at least a bit on
// each 8x8 block of its full-resolution component (512 pixels a byte); a PNG
// at one bit a pixel under deflate's best ratio of 1032 to 1 holds about
// 8300. A declared size beyond this is a header that lies about its data.
inline constexpr int64_t kMaxJPEGPixelsPerByte = 1024;
inline constexpr int64_t kMaxPNGPixelsPerByte = 16384;

// The kind of Decode's refusal of an image above kMaxDecodePixels or above
// what its bytes can hold.
inline constexpr ErrorKind kErrImageTooLarge{"image too large to decode"};

// What an image's header says.
struct ImageConfig {
  std::string format{};  // "png" or "jpeg"
  int width = 0;
  int height = 0;
};

// Reads only the header. Fails with "image: unknown format" for anything but
// PNG and JPEG (GIF included), or with the decoder's message for a broken
// header.
Result<ImageConfig> DecodeConfig(std::string_view data);

// The decoded image and its format name. PNG keeps its alpha
// (non-premultiplied; 16-bit samples keep their high byte, palettes and grey
// expand to RGBA); JPEG (grey, YCbCr, CMYK) is opaque. Refuses an image
// above kMaxDecodePixels, or above its byte count times the format's pixels
// per byte, with kErrImageTooLarge:
//   image too large to decode: 60000x60000 pixels exceeds the limit of 100000000 pixels
//   image too large to decode: 8435x8455 pixels cannot come from 181 bytes
// Other failures carry the decoder's message ("image: unknown format",
// "unexpected EOF", "IDAT: CRC error", ...).
struct Decoded {
  Image image;
  std::string format;
};
Result<Decoded> Decode(std::string_view data);

// Decode, then ResizeToMaxEdge(image, max_edge), with the same pixels. A
// JPEG is scaled as the decoder hands out its rows, so its full-size raster
// is never held (a PNG still is).
Result<Decoded> DecodeToMaxEdge(std::string_view data, int max_edge);

// PNG bytes at the default compression: 8-bit RGB when the image is opaque,
// else 8-bit RGBA with straight alpha. Fails with the encoder's message.
Result<std::string> EncodePNG(const Image& image);

// Baseline JPEG bytes at the given quality (clamped to 1..100), 4:2:0
// chroma. The colour channels are taken premultiplied, as if over black:
// flatten an image with transparency first. Fails with the encoder's
// message.
Result<std::string> EncodeJPEG(const Image& image, int quality);

}  // namespace korvanth::core::imaging
