/*
 * Turns an image argument into message content, either by keeping a URL or by loading a local
 * file. A local path is visited three times: a stat for the size, a short open and read to sniff
 * the type, then the full read and base64 encoding. The first failing step ends the load, so a
 * file found too large or of an unsupported type is not read whole.
 */
#include "cmd/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "http/sniff.h"
#include "util/base64.h"
#include "util/fileio.h"

namespace korvanth::cmd {

namespace types = core::types;

Result<std::optional<types::ImageContent>> ProcessImage(const std::string& arg) {
  if (arg.empty()) return std::optional<types::ImageContent>();
  if (arg.starts_with("http://") || arg.starts_with("https://")) {
    types::ImageContent image;
    image.type = types::kImageTypeURL;
    image.url = arg;
    return image;
  }
  auto image = LoadImageAsBase64(arg);
  if (!image) return Fail(image.error());
  return std::move(*image);
}

Result<types::ImageContent> LoadImageAsBase64(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::Wrap("failed to stat file", PathError("stat", path, errno)));
  }
  // Tested before any content is read: 5242880 bytes pass, 5242881 fail.
  if (st.st_size > kMaxImageBytes) {
    return Fail(fmt::format("file too large: {} bytes (max 5MB)", st.st_size));
  }
  auto media_type = DetectImageMediaType(path);
  if (!media_type) return Fail(media_type.error());
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(Error::Wrap("failed to read file", bytes.error()));
  types::ImageContent image;
  image.type = types::kImageTypeBase64;
  image.media_type = std::move(*media_type);
  image.data = util::EncodeBase64(*bytes);
  return image;
}

Result<std::string> DetectImageMediaType(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  std::array<char, http::kSniffLen> head{};
  ssize_t n;
  // A signal arriving before any data makes read return -1 with EINTR, so the call is repeated
  // instead of reported.
  do {
    n = ::read(fd.get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  // A directory gets this far, since it can be opened read-only; it is the read that fails.
  if (n < 0) return Fail(PathError("read", path, errno));
  if (n == 0) return Fail("EOF");
  // The whole buffer, zeros past what was read included.
  std::string type = http::DetectContentType(std::string_view(head.data(), head.size()));
  for (const char* accepted : {"image/jpeg", "image/png", "image/gif", "image/webp"}) {
    if (type == accepted) return type;
  }
  return Fail(fmt::format("unsupported image type: {}", type));
}

}  // namespace korvanth::cmd
