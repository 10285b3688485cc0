// PNG through libpng. libpng reports errors by longjmp to the setjmp of the
// current call, so every function below that calls setjmp keeps no object
// with a destructor of its own: the buffers it fills live in its caller's
// frame and are reached through pointers, and survive the jump intact.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/imaging/codec_internal.h"
#include "util/dynlib.h"

namespace korvanth::core::imaging::internal {
namespace {

// libpng, opened on the first PNG read or written rather than with the
// program.
#define KV_PNG_FUNCTIONS(X)                                     \
  X(create_read_struct, png_create_read_struct)                 \
  X(create_write_struct, png_create_write_struct)               \
  X(create_info_struct, png_create_info_struct)                 \
  X(destroy_read_struct, png_destroy_read_struct)               \
  X(destroy_write_struct, png_destroy_write_struct)             \
  X(get_error_ptr, png_get_error_ptr)                           \
  X(get_io_ptr, png_get_io_ptr)                                 \
  X(error, png_error)                                           \
  X(set_read_fn, png_set_read_fn)                               \
  X(set_write_fn, png_set_write_fn)                             \
  X(set_user_limits, png_set_user_limits)                       \
  X(read_info, png_read_info)                                   \
  X(get_image_width, png_get_image_width)                       \
  X(get_image_height, png_get_image_height)                     \
  X(get_color_type, png_get_color_type)                         \
  X(get_bit_depth, png_get_bit_depth)                           \
  X(get_valid, png_get_valid)                                   \
  X(set_strip_16, png_set_strip_16)                             \
  X(set_packing, png_set_packing)                               \
  X(set_palette_to_rgb, png_set_palette_to_rgb)                 \
  X(set_expand_gray_1_2_4_to_8, png_set_expand_gray_1_2_4_to_8) \
  X(set_tRNS_to_alpha, png_set_tRNS_to_alpha)                   \
  X(set_gray_to_rgb, png_set_gray_to_rgb)                       \
  X(set_add_alpha, png_set_add_alpha)                           \
  X(set_interlace_handling, png_set_interlace_handling)         \
  X(read_update_info, png_read_update_info)                     \
  X(get_rowbytes, png_get_rowbytes)                             \
  X(read_row, png_read_row)                                     \
  X(set_IHDR, png_set_IHDR)                                     \
  X(write_info, png_write_info)                                 \
  X(write_row, png_write_row)                                   \
  X(write_end, png_write_end)
struct PngApi {
  KV_PNG_FUNCTIONS(KV_DYNLIB_MEMBER)
};

Result<const PngApi*> LoadPngApi() {
  KV_ASSIGN_OR_RETURN(const util::DynLib* lib, util::DynLib::Open("libpng16.so.16"));
  static PngApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_PNG_FUNCTIONS, lib, &api);
  return &api;
}

Result<const PngApi*> LibPng() {
  static const Result<const PngApi*> api = LoadPngApi();
  return api;
}

// The table for the callbacks, which libpng runs only inside a call that
// the loaded table made.
const PngApi& LoadedPng() { return **LibPng(); }

// Shared by the callbacks and the function that set the jump point.
struct PngContext {
  std::jmp_buf jump;
  char message[256];
  // Reading.
  const unsigned char* data;
  size_t size;
  size_t pos;
  // Writing.
  std::string* out;
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(LoadedPng().get_error_ptr(png));
  std::snprintf(ctx->message, sizeof(ctx->message), "%s", message);
  std::longjmp(ctx->jump, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep out, size_t n) {
  auto* ctx = static_cast<PngContext*>(LoadedPng().get_io_ptr(png));
  if (ctx->size - ctx->pos < n) LoadedPng().error(png, "unexpected EOF");
  std::memcpy(out, ctx->data + ctx->pos, n);
  ctx->pos += n;
}

void WriteBytes(png_structp png, png_bytep data, size_t n) {
  auto* ctx = static_cast<PngContext*>(LoadedPng().get_io_ptr(png));
  ctx->out->append(reinterpret_cast<const char*>(data), n);
}

void Flush(png_structp) {}

PngContext ReadContext(std::string_view data) {
  PngContext ctx{};
  ctx.data = reinterpret_cast<const unsigned char*>(data.data());
  ctx.size = data.size();
  return ctx;
}

DecodeBudget Budget(const PngContext& ctx) {
  return {.bytes = ctx.size, .pixels_per_byte = kMaxPNGPixelsPerByte};
}

// What a read found: the header, and whether the pixels were read.
struct ReadOutcome {
  bool ok = false;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
};

// Reads the header into `outcome` and, when `image` is not null and the size
// passes the decode limit, the pixels into `image` as straight 8-bit RGBA.
void ReadPNG(const PngApi* api, PngContext* ctx, Image* image, ReadOutcome* outcome) {
  png_structp png = api->create_read_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(ctx->message, sizeof(ctx->message), "png: out of memory");
    return;
  }
  png_infop info = api->create_info_struct(png);
  if (setjmp(ctx->jump)) {
    api->destroy_read_struct(&png, &info, nullptr);
    return;
  }
  if (info == nullptr) api->error(png, "png: out of memory");
  api->set_read_fn(png, ctx, ReadBytes);
  // The decode limit below is ours; libpng's own (1e6 per side) would only
  // give a vaguer message.
  api->set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  api->read_info(png, info);
  outcome->width = api->get_image_width(png, info);
  outcome->height = api->get_image_height(png, info);
  if (image == nullptr || ExceedsDecodeLimit(outcome->width, outcome->height, Budget(*ctx))) {
    outcome->ok = image == nullptr;
    api->destroy_read_struct(&png, &info, nullptr);
    return;
  }

  const png_byte color = api->get_color_type(png, info);
  api->set_strip_16(png);
  api->set_packing(png);
  if (color == PNG_COLOR_TYPE_PALETTE) api->set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && api->get_bit_depth(png, info) < 8) {
    api->set_expand_gray_1_2_4_to_8(png);
  }
  if (api->get_valid(png, info, PNG_INFO_tRNS)) api->set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
    api->set_gray_to_rgb(png);
  }
  api->set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // no-op when alpha is present
  const int passes = api->set_interlace_handling(png);
  api->read_update_info(png, info);
  if (api->get_rowbytes(png, info) != size_t{outcome->width} * 4) {
    api->error(png, "png: unexpected row layout");
  }

  *image = Image::New(static_cast<int>(outcome->width), static_cast<int>(outcome->height),
                      Image::Alpha::kStraight);
  const size_t stride = size_t{outcome->width} * 4;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < outcome->height; ++y) {
      api->read_row(png, image->pix.data() + y * stride, nullptr);
    }
  }
  api->destroy_read_struct(&png, &info, nullptr);
  outcome->ok = true;
}

// Writes `image` as 8-bit RGB (opaque) or straight RGBA, converting each row
// into `row` first.
bool WritePNG(const PngApi* api, PngContext* ctx, const Image* image,
              std::vector<unsigned char>* row, bool opaque) {
  png_structp png = api->create_write_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(ctx->message, sizeof(ctx->message), "png: out of memory");
    return false;
  }
  png_infop info = api->create_info_struct(png);
  if (setjmp(ctx->jump)) {
    api->destroy_write_struct(&png, &info);
    return false;
  }
  if (info == nullptr) api->error(png, "png: out of memory");
  api->set_write_fn(png, ctx, WriteBytes, Flush);
  api->set_IHDR(png, info, static_cast<png_uint_32>(image->width),
                static_cast<png_uint_32>(image->height), 8,
                opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  api->write_info(png, info);
  const size_t stride = static_cast<size_t>(image->width) * 4;
  for (int y = 0; y < image->height; ++y) {
    const unsigned char* in = image->pix.data() + y * stride;
    if (!opaque && image->alpha == Image::Alpha::kStraight) {
      api->write_row(png, in);  // already the file's layout
      continue;
    }
    unsigned char* out = row->data();
    for (int x = 0; x < image->width; ++x, in += 4) {
      if (opaque) {  // straight and premultiplied agree
        *out++ = in[0];
        *out++ = in[1];
        *out++ = in[2];
        continue;
      }
      const NRGBA c = image->At(image->origin_x + x, image->origin_y + y);
      *out++ = c.r;
      *out++ = c.g;
      *out++ = c.b;
      *out++ = c.a;
    }
    api->write_row(png, row->data());
  }
  api->write_end(png, info);
  api->destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<ImageConfig> DecodePNGConfig(std::string_view data) {
  KV_ASSIGN_OR_RETURN(const PngApi* api, LibPng());
  PngContext ctx = ReadContext(data);
  ReadOutcome outcome;
  ReadPNG(api, &ctx, nullptr, &outcome);
  if (!outcome.ok) return Fail(std::string(ctx.message));
  return ImageConfig{"png", static_cast<int>(outcome.width), static_cast<int>(outcome.height)};
}

Result<Image> DecodePNG(std::string_view data) {
  KV_ASSIGN_OR_RETURN(const PngApi* api, LibPng());
  PngContext ctx = ReadContext(data);
  ReadOutcome outcome;
  Image image;
  ReadPNG(api, &ctx, &image, &outcome);
  if (outcome.ok) return image;
  if (outcome.width != 0) {
    KV_RETURN_IF_ERROR(CheckDecodeSize(outcome.width, outcome.height, Budget(ctx)));
  }
  return Fail(std::string(ctx.message));
}

}  // namespace korvanth::core::imaging::internal

namespace korvanth::core::imaging {

Result<std::string> EncodePNG(const Image& image) {
  KV_ASSIGN_OR_RETURN(const internal::PngApi* api, internal::LibPng());
  const bool opaque = image.Opaque();
  std::string out;
  std::vector<unsigned char> row(static_cast<size_t>(image.width) * (opaque ? 3 : 4));
  internal::PngContext ctx{};
  ctx.out = &out;
  if (!internal::WritePNG(api, &ctx, &image, &row, opaque)) return Fail(std::string(ctx.message));
  return out;
}

}  // namespace korvanth::core::imaging
