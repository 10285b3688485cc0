// The chat-completions endpoint of an OpenAI-compatible server, over the
// shared HTTP client: one POST per exchange, the answer streamed as
// server-sent events or returned whole.
//
// An API value holds settings only and is shared by all calls of a client;
// concurrent calls are safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/providers/openai/chunk.h"
#include "http/client.h"
#include "http/sse.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"

namespace korvanth::core::providers::openai {

struct APIOptions {
  // Requests go to "<base_url>/chat/completions" (one slash between).
  std::string base_url{};
  // Sent as profile::kOpenAI's key header ("Authorization: Bearer <key>");
  // no such header when empty.
  std::string api_key{};
  // Sent with every request as they are ("OpenAI-Organization", say).
  http::Headers headers{};
  http::ClientOptions http{};
  // Gets the whole body of every error answer. May be null.
  std::shared_ptr<util::logging::Logger> logger{};
};

// The chunks of one streamed answer. Read from one thread, under the context
// of the exchange that opened it; destroying it closes the connection.
class ChunkStream {
 public:
  explicit ChunkStream(http::Response response)
      : response_(std::move(response)), events_(response_.body) {}
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // The next chunk; nullopt once "[DONE]" arrived (nothing after it is read)
  // or the body ended. Fails with the body's read error ("unexpected EOF" for
  // a cut connection, the context's error), of kind common::kStreamCut, or
  // with the error of a chunk that does not parse.
  Result<std::optional<Chunk>> Next();
  // Whether the stream ended with "[DONE]".
  bool saw_done() const { return saw_done_; }

 private:
  http::Response response_;
  http::SSEReader events_;  // reads response_.body
  bool done_ = false;
  bool saw_done_ = false;
};

class API {
 public:
  explicit API(APIOptions options);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The endpoint every request goes to.
  const std::string& url() const { return url_; }

  // Posts `body` and returns the event stream once a 2xx status has arrived.
  // Fails with the HTTP client's error, or with http::StatusError (method,
  // quoted URL, status, reason and an excerpt of the answer's body, see
  // common::APIStatusError) for any other status.
  Result<std::unique_ptr<ChunkStream>> Stream(const Context& ctx, std::string body) const;
  // Posts `body` and returns the parsed answer. Fails as Stream does, or when
  // the answer does not parse.
  Result<ChatCompletion> Create(const Context& ctx, std::string body) const;

 private:
  http::Request NewRequest(std::string body, bool stream) const;
  Result<http::Response> Post(const Context& ctx, std::string body, bool stream) const;

  APIOptions options_;
  std::string url_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace korvanth::core::providers::openai
