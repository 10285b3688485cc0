/*
 * Posts chat-completion requests over HTTP and turns the answers into parsed values. Stream and
 * Create both go through Post, which builds the request and makes an error of any status outside
 * 200 to 299. Create then reads and parses the whole body, while Stream hands the open response to
 * a ChunkStream, whose Next is called until it returns an empty optional or an error.
 */
#include "core/providers/openai/api.h"

#include <utility>

#include "core/providers/common/api_errors.h"
#include "core/providers/common/attempts.h"
#include "core/providers/profile/profile.h"

namespace korvanth::core::providers::openai {
namespace {

// Error answers are short JSON documents; anything longer is cut off rather
// than held in memory whole.
constexpr std::size_t kMaxErrorBody = 1 << 20;
// 64 << 20 is 64 MiB, the bound for a whole answer that is not streamed.
constexpr std::size_t kMaxAnswerBody = 64 << 20;

// Adds a slash only when the base lacks one, so bases ending in "/v1" and "/v1/" lead to the same
// URL.
std::string EndpointURL(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base + std::string(profile::kOpenAI.endpoint);
}

}  // namespace

// Gives one parsed chunk per call, and an empty optional at the end. Once done_ is set, later
// calls return the empty optional without touching the body.
Result<std::optional<Chunk>> ChunkStream::Next() {
  while (!done_) {
    Result<std::optional<http::SSEEvent>> next = events_.Next();
    if (!next) {
      // The connection broke after the headers: the answer is not whole.
      return Fail(
          Error::WithCauses("openai: the answer stream broke off: " + next.error().message(),
                            {next.error()}, &common::kStreamCut));
    }
    std::optional<http::SSEEvent>& event = *next;
    if (!event) break;
    if (event->data.starts_with("[DONE]")) {
      // Set only for the end marker. A body that simply runs out also ends the loop, but leaves
      // this flag as it was.
      saw_done_ = true;
      break;
    }
    // An event without data holds no JSON, and parsing it would end the stream with an error.
    if (event->data.empty()) continue;
    KV_ASSIGN_OR_RETURN(Chunk chunk, ParseChunk(event->data));
    return chunk;
  }
  // Whatever the server sends after the end marker is never read.
  if (!done_) response_.body.Close();
  done_ = true;
  return std::nullopt;
}

// The parameter has been moved from by the time the URL and the HTTP client are built, so both
// read the member options_, which has to be initialized first.
API::API(APIOptions options)
    : options_(std::move(options)),
      url_(EndpointURL(options_.base_url)),
      http_(std::make_unique<http::Client>(options_.http)) {}

http::Request API::NewRequest(std::string body, bool stream) const {
  http::Request req{.method = "POST", .url = url_, .headers = {}, .body = std::move(body)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  req.headers.Set("User-Agent", "ruvazadozod");
  const profile::Profile& row = profile::kOpenAI;
  // Without a key no key header is sent at all, rather than one with a bare prefix.
  if (!options_.api_key.empty()) {
    req.headers.Set(std::string(row.key_header), std::string(row.key_prefix) + options_.api_key);
  }
  // Configured headers are set last, after the built-in ones.
  for (const auto& [name, value] : options_.headers.entries()) req.headers.Set(name, value);
  return req;
}

Result<http::Response> API::Post(const Context& ctx, std::string body, bool stream) const {
  http::Request req = NewRequest(std::move(body), stream);
  KV_ASSIGN_OR_RETURN(http::Response res, http_->Do(ctx, req));
  // The body is still unread here; the caller decides whether to stream it or read it whole.
  if (res.status >= 200 && res.status < 300) return res;
  // If the error body cannot be read, an empty text is used, so the status itself is still
  // reported.
  auto text = res.body.ReadAll(kMaxErrorBody);
  return Fail(common::APIStatusError(req, res.status, text.has_value() ? *text : "",
                                     common::APIDialect::kOpenAICompatible, options_.logger.get()));
}

Result<std::unique_ptr<ChunkStream>> API::Stream(const Context& ctx, std::string body) const {
  KV_ASSIGN_OR_RETURN(http::Response res, Post(ctx, std::move(body), true));
  return std::make_unique<ChunkStream>(std::move(res));
}

Result<ChatCompletion> API::Create(const Context& ctx, std::string body) const {
  KV_ASSIGN_OR_RETURN(http::Response res, Post(ctx, std::move(body), false));
  KV_ASSIGN_OR_RETURN(std::string text, res.body.ReadAll(kMaxAnswerBody));
  return ParseCompletion(text);
}

}  // namespace korvanth::core::providers::openai
