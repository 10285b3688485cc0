/*
 * Checks the codec from outside: images are encoded, or written directly with libpng and libjpeg
 * for other layouts, then decoded and compared by pixels, size, format or error message. For the
 * size limits, small files declare huge dimensions and are decoded under a memory limit in a
 * child, whose return code tells which check failed. ASSERT lines come before the dereferences
 * that depend on them.
 */
#include "core/imaging/codec.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/mman.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "core/imaging/test_images.h"

namespace korvanth::core::imaging {
namespace {

using testing::Noise;
using testing::PngDeclaring;

// A PNG written by libpng itself from raw rows, for the layouts our own
// encoder never writes (grey, palette, 16-bit, interlaced).
struct PngSpec {
  // The tests fill this struct with designated initializers, which must follow the order of
  // declaration, so a moved field breaks them.
  int width = 0, height = 0;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette{};
  // May be shorter than the palette: entries without an alpha here are opaque.
  std::vector<png_byte> trns{};  // palette alpha
  // The packed rows from top to bottom, with equal byte counts, in the sample layout that
  // color_type and bit_depth describe.
  std::vector<unsigned char> rows{};
};

// The spec is taken by value because libpng wants row pointers to non-const bytes.
std::string WritePng(PngSpec spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, testing::AppendPngBytes, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // PLTE and tRNS have to be set before png_write_info, which writes them out along with the
  // header.
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.trns.empty()) {
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  }
  png_write_info(png, info);
  // The row length comes from the data, not from the colour type: the 9x9 RGB case has 243 bytes,
  // so 243 / 9 = 27 a row. The height must not be 0.
  const size_t stride = spec.rows.size() / spec.height;
  std::vector<png_bytep> rows;
  for (int y = 0; y < spec.height; ++y) rows.push_back(spec.rows.data() + y * stride);
  // Takes pointers to the whole set of rows at once, since an interlaced file goes over them in
  // several passes.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A greyscale JPEG from libjpeg itself.
std::string WriteGrayJpeg(int width, int height, unsigned char value) {
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  // With a null buffer and size 0, libjpeg allocates the output itself and leaves it to the
  // caller, hence the free after the bytes are copied out.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on in_color_space, so the input fields are set before this call.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(width, value);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

// A JPEG from libjpeg itself in the given colour space, each sample from
// `sample(x, y, component)`; CMYK files carry an Adobe marker.
std::string WriteJpeg(int width, int height, J_COLOR_SPACE space, int components, bool progressive,
                      const std::function<unsigned char(int, int, int)>& sample) {
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  // Must follow jpeg_set_defaults, which would otherwise put its own quality back. TRUE keeps the
  // quantisation tables within the baseline range.
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Samples are interleaved, so pixel x starts at x * components; the cast keeps the product out
  // of int.
  std::vector<unsigned char> row(static_cast<size_t>(width) * components);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < components; ++k) row[x * components + k] = sample(x, y, k);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

// A repeatable pattern with sharp local changes, different in each component. The cast keeps the
// low eight bits: x = 10, y = 4, k = 1 gives (70 + 52 + 50) ^ (40 >> 3) = 172 ^ 5 = 169.
unsigned char Texture(int x, int y, int k) {
  return static_cast<unsigned char>((x * 7 + y * 13 + k * 50) ^ (x * y >> 3));
}

TEST(Codec, PNGRoundTrip) {
  const Image noise = Noise(37, 23, 1, /*alpha=*/true);
  auto png = EncodePNG(noise);
  ASSERT_TRUE(png) << png.error().message();
  // Byte 25 follows the 8-byte signature, the chunk's length and type (8), width and height (8)
  // and the bit depth (1).
  EXPECT_EQ(static_cast<unsigned char>((*png)[25]), PNG_COLOR_TYPE_RGBA);  // IHDR colour type
  auto config = DecodeConfig(*png);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->format, "png");
  EXPECT_EQ(config->width, 37);
  EXPECT_EQ(config->height, 23);
  auto decoded = Decode(*png);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->format, "png");
  EXPECT_EQ(decoded->image.alpha, Image::Alpha::kStraight);
  // The raw bytes can be compared because both images hold straight alpha, so no premultiplying
  // rounds them on the way.
  EXPECT_EQ(decoded->image.pix, noise.pix);

  const Image opaque = Noise(5, 4, 2);
  auto rgb = EncodePNG(opaque);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(static_cast<unsigned char>((*rgb)[25]), PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(Decode(*rgb)->image.pix, opaque.pix);

  // A premultiplied image is written straight.
  Image premultiplied = Image::New(1, 1);
  premultiplied.Set(0, 0, {200, 100, 0, 128});
  // The expected value is read back through At, not taken from the literal, because premultiplying
  // truncates: 200 at alpha 128 is stored as 100 and reads back as 199.
  EXPECT_EQ(Decode(*EncodePNG(premultiplied))->image.At(0, 0), premultiplied.At(0, 0));
}

TEST(Codec, PNGLayoutsExpandToRGBA) {
  PngSpec gray{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .rows = {7, 250}};
  EXPECT_EQ(Decode(WritePng(gray))->image.pix,
            (std::vector<uint8_t>{7, 7, 7, 255, 250, 250, 250, 255}));

  // 16-bit samples keep their high byte: 0x12FF becomes 0x12, not 0x13.
  PngSpec deep{.width = 1,
               .height = 1,
               .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
               .bit_depth = 16,
               .rows = {0x12, 0xFF, 0x00, 0x80, 0xFF, 0xFF, 0x80, 0x00}};
  EXPECT_EQ(Decode(WritePng(deep))->image.pix, (std::vector<uint8_t>{0x12, 0x00, 0xFF, 0x80}));

  // Three colours but two alphas: index 1 turns transparent and keeps its green, while index 2 has
  // no entry and stays at 255. At two bits a pixel the last two bits of the byte are padding.
  PngSpec palette{.width = 3,
                  .height = 1,
                  .color_type = PNG_COLOR_TYPE_PALETTE,
                  .bit_depth = 2,
                  .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                  .trns = {255, 0},
                  .rows = {0b00011000}};  // indices 0, 1, 2
  EXPECT_EQ(Decode(WritePng(palette))->image.pix,
            (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255}));

  // Nine pixels a side run one past the 8x8 interlace pattern, so the passes end on partial tiles.
  // The samples count from 0 to 80 * 3 + 2 = 242, so each fits a byte and no two pixels are alike.
  PngSpec interlaced{.width = 9, .height = 9, .interlaced = true};
  for (int i = 0; i < 9 * 9; ++i) {
    for (int k = 0; k < 3; ++k) interlaced.rows.push_back(static_cast<unsigned char>(i * 3 + k));
  }
  auto decoded = Decode(WritePng(interlaced));
  ASSERT_TRUE(decoded);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) {
      const auto i = static_cast<uint8_t>((y * 9 + x) * 3);
      ASSERT_EQ(decoded->image.At(x, y), (NRGBA{i, uint8_t(i + 1), uint8_t(i + 2), 255}));
    }
  }
}

TEST(Codec, JPEGRoundTrip) {
  const Image gradient = testing::Gradient(64, 48);
  auto jpeg = EncodeJPEG(gradient, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  auto config = DecodeConfig(*jpeg);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->format, "jpeg");
  EXPECT_EQ(config->width, 64);
  EXPECT_EQ(config->height, 48);
  auto decoded = Decode(*jpeg);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->format, "jpeg");
  ASSERT_EQ(decoded->image.width, 64);
  EXPECT_TRUE(decoded->image.Opaque());
  // A step of 7 lands on a different position in each successive 8x8 block: 0, 7, then 14, which
  // is position 6 of the second block. The tolerance of 8 allows for JPEG's loss.
  for (int y = 0; y < 48; y += 7) {
    for (int x = 0; x < 64; x += 7) {
      NRGBA want = gradient.At(x, y), got = decoded->image.At(x, y);
      EXPECT_NEAR(got.r, want.r, 8);
      EXPECT_NEAR(got.g, want.g, 8);
      EXPECT_NEAR(got.b, want.b, 8);
    }
  }
  // Lower quality, fewer bytes; out-of-range qualities are clamped.
  EXPECT_LT(EncodeJPEG(Noise(64, 64, 3), 55)->size(), EncodeJPEG(Noise(64, 64, 3), 85)->size());
  EXPECT_TRUE(EncodeJPEG(gradient, 0));
  EXPECT_TRUE(EncodeJPEG(gradient, 101));
}

// White at alpha 0 premultiplies to 0, so the file must come out black; an encoder that took the
// straight colours would give 255. The bound of 2 leaves room for JPEG rounding.
TEST(Codec, JPEGTakesColoursAsIfOverBlack) {
  Image straight = Image::New(16, 16, Image::Alpha::kStraight);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) straight.Set(x, y, {255, 255, 255, 0});
  }
  auto decoded = Decode(*EncodeJPEG(straight, 90));
  ASSERT_TRUE(decoded);
  EXPECT_LE(decoded->image.At(8, 8).r, 2);
}

TEST(Codec, GrayJPEGDecodesToRGB) {
  auto decoded = Decode(WriteGrayJpeg(16, 8, 200));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->image.width, 16);
  const NRGBA c = decoded->image.At(3, 3);
  // The level may shift by one in coding, but the three channels are copies of one grey sample and
  // must agree exactly.
  EXPECT_NEAR(c.r, 200, 1);
  EXPECT_EQ(c.r, c.g);
  EXPECT_EQ(c.g, c.b);
  EXPECT_EQ(c.a, 255);
}

TEST(Codec, BrokenInputFailsWithTheDecodersMessage) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  for (const std::string& data : {gif, std::string("BM...."), std::string()}) {
    EXPECT_EQ(DecodeConfig(data).error().message(), "image: unknown format");
    EXPECT_EQ(Decode(data).error().message(), "image: unknown format");
  }
  std::string png = *EncodePNG(Noise(8, 8, 4));
  // Twenty bytes hold the signature, the chunk's length and type and the width, and stop before
  // the height.
  EXPECT_FALSE(DecodeConfig(png.substr(0, 20)));
  EXPECT_FALSE(Decode(png.substr(0, png.size() / 2)));
  std::string bad_crc = png;
  // The CRC starts after 8 bytes of signature, 8 of length and type and 13 of header data, at
  // offset 29. The dimensions stay intact, so the failure comes from the checksum alone.
  bad_crc[29] ^= 0x01;  // inside the IHDR CRC
  EXPECT_FALSE(DecodeConfig(bad_crc));

  std::string jpeg = *EncodeJPEG(Noise(8, 8, 5), 80);
  // Four bytes end before the frame header, which carries the dimensions.
  EXPECT_FALSE(DecodeConfig(jpeg.substr(0, 4)));
  EXPECT_FALSE(EncodeJPEG(Image::New(0, 0), 80));
  EXPECT_FALSE(EncodePNG(Image::New(0, 0)));
}

// Scaling while decoding gives the pixels of scaling the decoded raster,
// across sizes that do not divide, extreme aspect ratios and every JPEG
// colour layout the decoder reads.
TEST(Codec, DecodeToMaxEdgeMatchesDecodeThenResize) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<int> edges;
  };
  // The edges cover both sides of the long edge: 1001 and 2000 leave the 1001-pixel image
  // unscaled, and 1 shrinks it to a single pixel. The thin image at edge 2 has a width of 3 * 2 /
  // 1999, which rounds to 0 and is raised to 1.
  const std::vector<Case> cases = {
      {"rgb, odd size", *EncodeJPEG(Noise(1001, 667, 7), 90), {1000, 500, 333, 1, 1001, 2000}},
      {"tall and thin", *EncodeJPEG(Noise(3, 1999, 8), 90), {1000, 2}},
      {"one row", *EncodeJPEG(Noise(1999, 1, 9), 90), {1000}},
      {"barely larger", *EncodeJPEG(Noise(17, 13, 10), 90), {16, 12}},
      {"grey", WriteJpeg(641, 479, JCS_GRAYSCALE, 1, false, Texture), {640, 100}},
      {"cmyk", WriteJpeg(333, 251, JCS_CMYK, 4, false, Texture), {300, 77}},
      {"progressive", WriteJpeg(515, 387, JCS_RGB, 3, true, Texture), {512}},
      {"png", *EncodePNG(Noise(301, 199, 11, /*alpha=*/true)), {300, 50}},
  };
  for (const Case& c : cases) {
    auto full = Decode(c.data);
    ASSERT_TRUE(full) << c.name << ": " << full.error().message();
    for (int edge : c.edges) {
      SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(edge));
      const Image want = ResizeToMaxEdge(full->image, edge);
      auto got = DecodeToMaxEdge(c.data, edge);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->format, full->format);
      EXPECT_EQ(got->image.width, want.width);
      EXPECT_EQ(got->image.height, want.height);
      // The alpha kind is compared as well, because an image that needs no scaling keeps its own
      // while a scaled one is a new image.
      EXPECT_EQ(got->image.alpha, want.alpha);
      // Equality is exact, with no tolerance, so the row-by-row arithmetic has to truncate at the
      // same steps as ResizeBilinear.
      EXPECT_TRUE(got->image.pix == want.pix);
    }
  }
}

using testing::RunWithMemoryLimit;
constexpr size_t kHeadroom = testing::kChildHeadroom;

// The other memory tests prove something only if the limit is enforced, so this one checks the
// helper itself.
TEST(Codec, MemoryLimitOfTheChildHolds) {
  // The limit is real: 1 GiB of private writable memory cannot be had in the
  // child (asked of the kernel directly, so no allocator reports it).
  EXPECT_EQ(RunWithMemoryLimit(kHeadroom,
                               [] {
                                 void* p = mmap(nullptr, size_t{1} << 30, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                                 return p == MAP_FAILED ? 0 : 1;
                               }),
            0);
}

TEST(Codec, RefusesADeclaredSizeAboveTheLimitBeforeDecoding) {
  const std::string png = PngDeclaring(60000, 60000);
  ASSERT_LT(png.size(), 100u);
  // Reading the config of an oversized image succeeds: the size limit belongs to decoding, and a
  // caller can still learn the declared size.
  auto config = DecodeConfig(png);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->width, 60000);

  std::string jpeg = *EncodeJPEG(Noise(16, 16, 6), 80);
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a 2-byte length and a 1-byte precision, so the height is at
  // offset 5 with the width right behind it, both big-endian. 0xEA60 is 60000.
  jpeg.replace(sof + 5, 4, std::string("\xEA\x60\xEA\x60", 4));  // 60000 x 60000
  ASSERT_EQ(DecodeConfig(jpeg)->height, 60000);

  for (const std::string& data : {png, jpeg}) {
    // A raster of this size would take 60000 * 60000 * 4 bytes, 14.4 GB, so an attempt to allocate
    // it cannot succeed in the child. Codes 1 to 3 tell a decode that passed, a wrong error kind
    // and a wrong message apart.
    const int status = RunWithMemoryLimit(kHeadroom, [&data] {
      auto decoded = Decode(data);
      if (decoded) return 1;
      if (!decoded.error().Is(kErrImageTooLarge)) return 2;
      return decoded.error().message() ==
                     "image too large to decode: 60000x60000 pixels exceeds the limit of "
                     "100000000 pixels"
                 ? 0
                 : 3;
    });
    EXPECT_EQ(status, 0);
  }
  // Below the limit the pixels are read (and found missing here).
  auto small = Decode(PngDeclaring(100, 100));
  ASSERT_FALSE(small);
  EXPECT_FALSE(small.error().Is(kErrImageTooLarge));
}

// Under the pixel cap, a header that declares far more pixels than its bytes
// can hold (a 181-byte JPEG of 8435 x 8455, a PNG of 8000 x 8000 in less
// than 100) is refused before the raster is allocated, while images that
// are merely very compact still decode.
TEST(Codec, RefusesADeclaredSizeBeyondWhatTheBytesHold) {
  std::string jpeg = *EncodeJPEG(Noise(16, 16, 7), 10);
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The height comes first: 0x2107 is 8455 and 0x20F3 is 8435.
  jpeg.replace(sof + 5, 4, std::string("\x21\x07\x20\xF3", 4));  // 8455 high, 8435 wide
  ASSERT_EQ(DecodeConfig(jpeg)->width, 8435);
  // 64000000 pixels are under the cap, but 64000000 / 16384 = 3906 is far more than the file's
  // byte count.
  const std::string png = PngDeclaring(8000, 8000);
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {jpeg, "image too large to decode: 8435x8455 pixels cannot come from " +
                 std::to_string(jpeg.size()) + " bytes"},
      {png, "image too large to decode: 8000x8000 pixels cannot come from " +
                std::to_string(png.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    // The scaling entry point is tried under the limit, and plain Decode below must give the same
    // message.
    const int status = RunWithMemoryLimit(kHeadroom, [&c] {
      auto decoded = DecodeToMaxEdge(c.data, 1000);
      if (decoded) return 1;
      if (!decoded.error().Is(kErrImageTooLarge)) return 2;
      return decoded.error().message() == c.want ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << c.want;
    auto whole = Decode(c.data);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), c.want);
  }
  // One colour all over is as compact as an encoder makes an image.
  Image flat = Image::New(3000, 2000);
  // Writing pix directly is fine at alpha 255, where premultiplied and straight values are the
  // same.
  for (size_t i = 0; i < flat.pix.size(); i += 4) {
    flat.pix[i] = 40, flat.pix[i + 1] = 90, flat.pix[i + 2] = 200, flat.pix[i + 3] = 255;
  }
  for (const std::string& data : {*EncodeJPEG(flat, 1), *EncodePNG(flat)}) {
    auto decoded = Decode(data);
    ASSERT_TRUE(decoded) << decoded.error().message() << " (" << data.size() << " bytes)";
    EXPECT_EQ(decoded->image.width, 3000);
  }
}

// A 12-megapixel JPEG scaled to 1000 pixels needs no room for its 48 MB
// raster: in a child allowed 16 MiB beyond what it has, the decode succeeds.
TEST(Codec, DecodeToMaxEdgeNeverHoldsTheFullRaster) {
  // Encoded before the child starts, so the source image and the file do not count against its 16
  // MiB. The scaled result is 1000 * 750 * 4 = 3000000 bytes.
  const std::string jpeg = *EncodeJPEG(testing::Gradient(4000, 3000), 90);
  EXPECT_EQ(RunWithMemoryLimit(16u << 20,
                               [&jpeg] {
                                 auto scaled = DecodeToMaxEdge(jpeg, 1000);
                                 return scaled && scaled->image.width == 1000 ? 0 : 1;
                               }),
            0);
  // The limit bites: the full raster does not fit.
  EXPECT_NE(RunWithMemoryLimit(16u << 20, [&jpeg] { return Decode(jpeg) ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace korvanth::core::imaging
