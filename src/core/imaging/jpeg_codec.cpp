// JPEG through libjpeg-turbo. Its errors longjmp back to the setjmp of the
// current call; as with PNG, the functions that set the jump point keep their
// state (the codec structs and the buffers they fill) in the caller's frame.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "core/imaging/codec_internal.h"
#include "util/dynlib.h"

namespace korvanth::core::imaging::internal {
namespace {

// libjpeg, opened on the first JPEG read or written rather than with the
// program.
#define KV_JPEG_FUNCTIONS(X)                     \
  X(std_error, jpeg_std_error)                   \
  X(CreateDecompress, jpeg_CreateDecompress)     \
  X(CreateCompress, jpeg_CreateCompress)         \
  X(destroy_decompress, jpeg_destroy_decompress) \
  X(destroy_compress, jpeg_destroy_compress)     \
  X(mem_src, jpeg_mem_src)                       \
  X(read_header, jpeg_read_header)               \
  X(start_decompress, jpeg_start_decompress)     \
  X(read_scanlines, jpeg_read_scanlines)         \
  X(finish_decompress, jpeg_finish_decompress)   \
  X(set_defaults, jpeg_set_defaults)             \
  X(set_quality, jpeg_set_quality)               \
  X(start_compress, jpeg_start_compress)         \
  X(write_scanlines, jpeg_write_scanlines)       \
  X(finish_compress, jpeg_finish_compress)
struct JpegApi {
  KV_JPEG_FUNCTIONS(KV_DYNLIB_MEMBER)
};

Result<const JpegApi*> LoadJpegApi() {
  KV_ASSIGN_OR_RETURN(const util::DynLib* lib, util::DynLib::Open("libjpeg.so.62"));
  static JpegApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_JPEG_FUNCTIONS, lib, &api);
  return &api;
}

Result<const JpegApi*> LibJpeg() {
  static const Result<const JpegApi*> api = LoadJpegApi();
  return api;
}

constexpr size_t kOutputChunk = 64 * 1024;

struct JpegContext {
  // First: libjpeg hands a pointer to this member back, which ContextOf
  // takes for the whole context.
  jpeg_error_mgr errors;
  const JpegApi* api;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  jpeg_decompress_struct decompress;
  jpeg_compress_struct compress;
  jpeg_destination_mgr destination;
  std::string* out;
  unsigned char chunk[kOutputChunk];
};

JpegContext* ContextOf(j_common_ptr cinfo) { return reinterpret_cast<JpegContext*>(cinfo->err); }

[[noreturn]] void OnError(j_common_ptr cinfo) {
  JpegContext* ctx = ContextOf(cinfo);
  (*cinfo->err->format_message)(cinfo, ctx->message);
  std::longjmp(ctx->jump, 1);
}

// Warnings (a truncated file, for one) are not fatal and not printed.
void OnMessage(j_common_ptr) {}

void InstallErrors(JpegContext* ctx) {
  ctx->api->std_error(&ctx->errors);
  ctx->errors.error_exit = OnError;
  ctx->errors.output_message = OnMessage;
}

void InitDestination(j_compress_ptr cinfo) {
  JpegContext* ctx = ContextOf(reinterpret_cast<j_common_ptr>(cinfo));
  ctx->destination.next_output_byte = ctx->chunk;
  ctx->destination.free_in_buffer = kOutputChunk;
}

boolean EmptyOutput(j_compress_ptr cinfo) {
  JpegContext* ctx = ContextOf(reinterpret_cast<j_common_ptr>(cinfo));
  ctx->out->append(reinterpret_cast<const char*>(ctx->chunk), kOutputChunk);
  InitDestination(cinfo);
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  JpegContext* ctx = ContextOf(reinterpret_cast<j_common_ptr>(cinfo));
  ctx->out->append(reinterpret_cast<const char*>(ctx->chunk),
                   kOutputChunk - ctx->destination.free_in_buffer);
}

struct JpegReadOutcome {
  bool ok = false;
  JDIMENSION width = 0;
  JDIMENSION height = 0;
};

// One CMYK row to opaque RGB. Files with an Adobe marker store the inks
// inverted (as Photoshop writes them).
void CMYKToRGBA(const unsigned char* in, unsigned char* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 4) {
    const unsigned c = inverted ? in[0] : 255 - in[0];
    const unsigned m = inverted ? in[1] : 255 - in[1];
    const unsigned y = inverted ? in[2] : 255 - in[2];
    const unsigned k = inverted ? in[3] : 255 - in[3];
    out[0] = static_cast<unsigned char>(c * k / 255);
    out[1] = static_cast<unsigned char>(m * k / 255);
    out[2] = static_cast<unsigned char>(y * k / 255);
    out[3] = 255;
  }
}

// What ReadJPEG does with the pixels. With `image` null only the header is
// read; with `max_edge` > 0 and below the longer side, the rows are scaled as
// they are decoded (through `scaler`) and only the result lands in `image`.
struct PixelTarget {
  Image* image = nullptr;
  int max_edge = 0;
  std::optional<RowScaler>* scaler = nullptr;
  std::vector<unsigned char>* cmyk_row = nullptr;  // CMYK rows pass through here
};

// Reads the header into `outcome` and, when the target wants pixels and the
// size passes the decode limit, the pixels (opaque RGBA).
void ReadJPEG(JpegContext* ctx, std::string_view data, const PixelTarget& target,
              JpegReadOutcome* outcome) {
  const JpegApi* api = ctx->api;
  InstallErrors(ctx);
  ctx->decompress.err = &ctx->errors;
  if (setjmp(ctx->jump)) {
    api->destroy_decompress(&ctx->decompress);
    return;
  }
  // What jpeg_create_decompress expands to, through the loaded table.
  api->CreateDecompress(&ctx->decompress, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
  jpeg_decompress_struct& d = ctx->decompress;
  api->mem_src(&d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  api->read_header(&d, TRUE);
  outcome->width = d.image_width;
  outcome->height = d.image_height;
  const DecodeBudget budget{.bytes = data.size(), .pixels_per_byte = kMaxJPEGPixelsPerByte};
  if (target.image == nullptr || ExceedsDecodeLimit(d.image_width, d.image_height, budget)) {
    outcome->ok = target.image == nullptr;
    api->destroy_decompress(&d);
    return;
  }

  const bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  d.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  api->start_decompress(&d);
  const int width = static_cast<int>(d.output_width);
  const int height = static_cast<int>(d.output_height);
  const bool scale = target.max_edge > 0 && target.max_edge < std::max(width, height);
  RowScaler* scaler = nullptr;
  if (scale) {
    const std::pair<int, int> size = MaxEdgeSize(width, height, target.max_edge);
    scaler = &target.scaler->emplace(width, height, size.first, size.second);
  } else {
    *target.image = Image::New(width, height);
  }
  const size_t stride = size_t{d.output_width} * 4;
  if (cmyk) target.cmyk_row->resize(stride);
  while (d.output_scanline < d.output_height) {
    unsigned char* line =
        scale ? scaler->NextRow() : target.image->pix.data() + d.output_scanline * stride;
    JSAMPROW rows = cmyk ? target.cmyk_row->data() : line;
    api->read_scanlines(&d, &rows, 1);
    if (cmyk) CMYKToRGBA(target.cmyk_row->data(), line, d.output_width, d.saw_Adobe_marker);
    if (scale) scaler->CommitRow();
  }
  api->finish_decompress(&d);
  api->destroy_decompress(&d);
  if (scale) *target.image = scaler->Take();
  outcome->ok = true;
}

// Encodes `image` into ctx->out, premultiplied rows passing through `row`
// when the image holds straight alpha.
bool WriteJPEG(JpegContext* ctx, const Image* image, int quality, std::vector<unsigned char>* row) {
  const JpegApi* api = ctx->api;
  InstallErrors(ctx);
  ctx->compress.err = &ctx->errors;
  if (setjmp(ctx->jump)) {
    api->destroy_compress(&ctx->compress);
    return false;
  }
  api->CreateCompress(&ctx->compress, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
  jpeg_compress_struct& c = ctx->compress;
  ctx->destination.init_destination = InitDestination;
  ctx->destination.empty_output_buffer = EmptyOutput;
  ctx->destination.term_destination = TermDestination;
  c.dest = &ctx->destination;
  c.image_width = static_cast<JDIMENSION>(image->width);
  c.image_height = static_cast<JDIMENSION>(image->height);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;  // the alpha byte is ignored
  api->set_defaults(&c);
  api->set_quality(&c, quality, TRUE);
  api->start_compress(&c, TRUE);
  const bool straight = image->alpha == Image::Alpha::kStraight;
  const size_t stride = static_cast<size_t>(image->width) * 4;
  while (c.next_scanline < c.image_height) {
    const unsigned char* line = image->pix.data() + c.next_scanline * stride;
    if (straight) {
      for (size_t i = 0; i < stride; i += 4) {
        const unsigned a = line[i + 3];
        for (size_t k = 0; k < 3; ++k) {
          (*row)[i + k] = static_cast<unsigned char>((line[i + k] * 257u * a / 255u) >> 8);
        }
      }
      line = row->data();
    }
    JSAMPROW source = const_cast<unsigned char*>(line);
    api->write_scanlines(&c, &source, 1);
  }
  api->finish_compress(&c);
  api->destroy_compress(&c);
  return true;
}

}  // namespace

Result<ImageConfig> DecodeJPEGConfig(std::string_view data) {
  KV_ASSIGN_OR_RETURN(const JpegApi* api, LibJpeg());
  auto ctx = std::make_unique<JpegContext>();
  ctx->api = api;
  JpegReadOutcome outcome;
  ReadJPEG(ctx.get(), data, PixelTarget{}, &outcome);
  if (!outcome.ok) return Fail(std::string(ctx->message));
  return ImageConfig{"jpeg", static_cast<int>(outcome.width), static_cast<int>(outcome.height)};
}

Result<Image> DecodeJPEG(std::string_view data, int max_edge) {
  KV_ASSIGN_OR_RETURN(const JpegApi* api, LibJpeg());
  auto ctx = std::make_unique<JpegContext>();
  ctx->api = api;
  JpegReadOutcome outcome;
  Image image;
  std::optional<RowScaler> scaler;
  std::vector<unsigned char> cmyk_row;
  ReadJPEG(ctx.get(), data,
           {.image = &image, .max_edge = max_edge, .scaler = &scaler, .cmyk_row = &cmyk_row},
           &outcome);
  if (outcome.ok) return image;
  if (outcome.width != 0) {
    KV_RETURN_IF_ERROR(
        CheckDecodeSize(outcome.width, outcome.height,
                        {.bytes = data.size(), .pixels_per_byte = kMaxJPEGPixelsPerByte}));
  }
  return Fail(std::string(ctx->message));
}

}  // namespace korvanth::core::imaging::internal

namespace korvanth::core::imaging {

Result<std::string> EncodeJPEG(const Image& image, int quality) {
  KV_ASSIGN_OR_RETURN(const internal::JpegApi* api, internal::LibJpeg());
  auto ctx = std::make_unique<internal::JpegContext>();
  ctx->api = api;
  std::string out;
  ctx->out = &out;
  std::vector<unsigned char> row;
  if (image.alpha == Image::Alpha::kStraight) row.resize(static_cast<size_t>(image.width) * 4);
  if (!internal::WriteJPEG(ctx.get(), &image, std::clamp(quality, 1, 100), &row)) {
    return Fail(std::string(ctx->message));
  }
  return out;
}

}  // namespace korvanth::core::imaging
