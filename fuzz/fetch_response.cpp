// libFuzzer target for what a server answers the image tool's fetch: the
// input is header lines and a body ("<headers>\r\n\r\n<body>", or a body
// alone), served from loopback as a 200 answer whose framing the harness
// sets (Content-Length, no transfer or content coding: the download_response
// target fuzzes framing), first to the tool's download (DownloadImage), then
// to the tool's whole preparation of a URL (PrepareImageContent: the same
// fetch, then the fitting for a model request). What matters:
// - the content type is the one the tool's rule gives: a declared image/*
//   type wins, else the body's own signature (PNG, GIF, JPEG, WebP), and an
//   answer that is neither is refused; the bytes handed on are the body's;
// - the sniffer looks at no more than the first 512 bytes;
// - the prepared picture is one of the four types a model takes, within the
//   byte and edge limits asked for, and a refused download is never
//   prepared.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging/codec.h"
#include "core/imaging/media_type.h"
#include "fuzz_support.h"
#include "http/sniff.h"
#include "sandbox/context.h"
#include "tools/fetch.h"
#include "tools/image.h"
#include "util/base64.h"
#include "util/context.h"
#include "util/text.h"

namespace {

using namespace korvanth;
using fuzz::CannedServer;
using fuzz::Die;

// Small enough that most pictures must be scaled or re-encoded.
constexpr int64_t kMaxBytes = 8192;

bool Printable(std::string_view line) {
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  }
  return true;
}

// The answer as the server sends it, and the value of its one Content-Type
// field (empty when none).
struct Answer {
  std::string response;
  std::string body;
  std::string content_type;
  bool has_header_lines = false;
};

// Keeps the fuzzed lines that are well-formed fields other than framing and
// coding, and at most one Content-Type; what is left out belongs to the
// transport's own target.
Answer MakeAnswer(std::string_view input) {
  Answer a;
  std::string_view head;
  if (const size_t cut = input.find("\r\n\r\n"); cut != std::string_view::npos) {
    head = input.substr(0, cut);
    a.body = std::string(input.substr(cut + 4));
  } else {
    a.body = std::string(input);
  }
  std::string fields;
  bool typed = false;
  while (!head.empty()) {
    const size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || !Printable(line)) continue;
    const std::string name = ToLower(TrimSpace(line.substr(0, colon)));
    if (name.find_first_of(" \t") != std::string::npos || line.front() == ' ' ||
        line.front() == '\t') {
      continue;
    }
    if (name == "content-length" || name == "transfer-encoding" || name == "content-encoding" ||
        name == "connection" || name == "trailer") {
      continue;
    }
    if (name == "content-type") {
      if (typed) continue;
      typed = true;
      a.content_type = std::string(line.substr(colon + 1));
    }
    fields.append(line).append("\r\n");
    a.has_header_lines = true;
  }
  a.response =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(a.body.size()) +
      "\r\n" + fields + "\r\n" + a.body;
  return a;
}

// The supported type the body's first bytes name by their signature, or "".
std::string SignatureType(std::string_view body) {
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (body.size() >= 14 && body.starts_with("RIFF") && body.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  return "";
}

bool Supported(std::string_view type) {
  return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fetch takes its proxy from the environment; loopback goes direct.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Answer answer = MakeAnswer(input);

  const std::string sniffed = http::DetectContentType(answer.body);
  if (sniffed != http::DetectContentType(std::string_view(answer.body).substr(0, 512))) {
    Die("the sniffer looked past the first 512 bytes", sniffed);
  }

  CannedServer server(answer.response, -1);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/picture";
  const Context ctx = Context::Background();

  auto fetched = tools::DownloadImage(ctx, nullptr, url, kMaxBytes);
  const std::string declared = core::imaging::NormalizeMediaType(answer.content_type);
  const std::string expected =
      declared.starts_with("image/") ? declared : SignatureType(answer.body);
  if (fetched) {
    if (fetched->data != answer.body) Die("the bytes handed on are not the body's", url);
    if (fetched->media_type != expected) {
      Die("the reported type is not the tool's rule's", fetched->media_type + " vs " + expected);
    }
    if (!Supported(fetched->media_type)) Die("an unsupported type passed", fetched->media_type);
  } else if (!answer.has_header_lines && !expected.empty()) {
    Die("a plain answer with an image signature was refused", fetched.error().message());
  } else if (fetched.error().message().empty()) {
    Die("a refusal without a reason", url);
  }

  sandbox::ExecutionContext ectx;
  auto prepared = tools::PrepareImageContent(ctx, nullptr, url, kMaxBytes, nullptr, ectx);
  if (!prepared) {
    if (prepared.error().message().empty()) Die("a refusal without a reason", url);
    return 0;
  }
  if (!fetched) Die("a picture was prepared from a refused download", fetched.error().message());
  if (!Supported(prepared->media_type)) Die("a prepared type a model does not take", url);
  auto bytes = util::DecodeBase64(prepared->data);
  if (!bytes) Die("the prepared picture is not base64", bytes.error().message());
  if (static_cast<int64_t>(bytes->size()) > kMaxBytes) {
    Die("the prepared picture is above the limit", std::to_string(bytes->size()));
  }
  if (bytes->empty()) Die("an empty prepared picture", url);
  // WebP is never decoded and passes unscaled; a decoded picture is scaled
  // to the edge limit, and its header says the type it is sent as.
  if (prepared->media_type != "image/webp" && prepared->media_type != "image/gif") {
    auto config = core::imaging::DecodeConfig(*bytes);
    if (!config) Die("the prepared picture does not read back", config.error().message());
    if (core::imaging::MediaTypeFromFormat(config->format, "") != prepared->media_type) {
      Die("the prepared picture is sent as another type", config->format);
    }
    if (std::max(config->width, config->height) > tools::kImageMaxEdge) {
      Die("the prepared picture is above the edge limit",
          std::to_string(config->width) + "x" + std::to_string(config->height));
    }
  }
  return 0;
}
