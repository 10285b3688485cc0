// Image files made for the imaging tests.
#pragma once

#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/imaging/codec.h"
#include "core/imaging/image.h"

namespace korvanth::core::imaging::testing {

inline uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline std::string BigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string PngChunk(const std::string& type, const std::string& body) {
  return BigEndian(static_cast<uint32_t>(body.size())) + type + body +
         BigEndian(Crc32(type + body));
}

// A well-formed PNG whose header declares width x height (8-bit RGBA) but
// whose data holds a single tiny zlib stream: a few dozen bytes in all.
inline std::string PngDeclaring(uint32_t width, uint32_t height) {
  std::string ihdr = BigEndian(width) + BigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string idat("\x78\x9C\x63\x00\x00\x00\x01\x00\x01", 9);  // zlib of one zero byte
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) +
         PngChunk("IEND", "");
}

// Opaque (or, with `alpha`, randomly translucent) noise: incompressible.
inline Image Noise(int width, int height, uint32_t seed, bool alpha = false) {
  Image image = Image::New(width, height, Image::Alpha::kStraight);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < image.pix.size(); i += 4) {
    state ^= state << 13;  // xorshift64: cheap enough for 12 megapixels under sanitizers
    state ^= state >> 7;
    state ^= state << 17;
    image.pix[i] = static_cast<uint8_t>(state);
    image.pix[i + 1] = static_cast<uint8_t>(state >> 8);
    image.pix[i + 2] = static_cast<uint8_t>(state >> 16);
    image.pix[i + 3] = alpha ? static_cast<uint8_t>(state >> 24) : 255;
  }
  return image;
}

inline void AppendPngBytes(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// An opaque straight image as an uncompressed 8-bit RGB PNG: a quick way to
// make a large test file (libpng aborts the test on failure).
inline std::string StoredPNG(const Image& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendPngBytes, nullptr);
  png_set_compression_level(png, 0);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);  // rows hold RGBA; the A byte is dropped
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, image.pix.data() + static_cast<size_t>(y) * image.width * 4);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The data segment this process has mapped so far, in bytes (under
// AddressSanitizer it includes the sanitizer's reservations).
inline size_t MappedDataBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmData:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

// Runs `body` in a child process that may map at most `headroom` more bytes
// of data than it has at the start; an allocation beyond that fails (and
// ends the child). Returns the child's exit status, or 128 + the signal.
inline int RunWithMemoryLimit(size_t headroom, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlim_t limit = MappedDataBytes() + headroom;
    const rlimit r{limit, limit};
    if (setrlimit(RLIMIT_DATA, &r) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline constexpr size_t kChildHeadroom = 256u << 20;

// A smooth opaque gradient: compresses well in either format.
inline Image Gradient(int width, int height) {
  Image image = Image::New(width, height, Image::Alpha::kStraight);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.Set(x, y,
                {static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height), 128,
                 255});
    }
  }
  return image;
}

}  // namespace korvanth::core::imaging::testing
