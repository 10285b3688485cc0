// The Anthropic Messages API client of the provider layer.
//
//   auto client = anthropics::NewClient("https://api.anthropic.com", key,
//                                       {.name = "claude-sonnet-4-5", .max_tokens = 8192});
//   std::shared_ptr<providers::Response> answer = client->Completion(ctx, request);
//
// One client serves one configured model and any number of concurrent calls.
// Its settings are fixed at construction; its rate limiter (QPM / 60 tokens a
// second, a burst of QPM / 2) is shared by all its calls, streaming or not.
//
// Every call POSTs to "<base>/v1/messages" with the key in X-Api-Key and
// anthropic-version 2023-06-01. Beneath each attempt the HTTP layer tries a
// failed connection or a 408, 409, 429 or 5xx answer up to twice more; an
// attempt that still fails with a rate-limit, overload, 502, 503 or 529
// error is repeated after 10 s, 20 s and 30 s, but never once anything of it
// has reached the caller. Redirects are not followed, so the key never goes
// to another host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/providers/anthropics/params.h"
#include "core/providers/client.h"
#include "core/providers/common/attempts.h"
#include "core/providers/profile/profile.h"
#include "core/tracing/tracing.h"
#include "http/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/rate_limiter.h"
#include "util/thread_group.h"
#include "util/time.h"

namespace korvanth::core::providers::anthropics {

// Used when neither the configuration nor ANTHROPIC_BASE_URL gives a base address.
inline constexpr std::string_view kDefaultBaseURL = profile::kAnthropic.default_base_url;
inline constexpr std::string_view kAPIVersion = "2023-06-01";

// What the process around the client provides; the logger defaults to the
// named logger "anthropics".
using ClientEnvironment = common::ClientEnvironment;

// Which failed attempts are repeated: see IsRetriableError.
inline constexpr std::string_view kRetriableWords[] = {"rate_limit", "overloaded", "capacity"};
inline constexpr std::string_view kRetriableStatuses[] = {"429", "529", "503", "502"};
inline constexpr common::RetryRule kRetryRule{.words = kRetriableWords,
                                              .statuses = kRetriableStatuses};

class Client final : public providers::Client,
                     public ContextWindowProvider,
                     public MaxOutputTokensProvider,
                     public ModelNameProvider {
 public:
  // See NewClient.
  Client(std::string base_url, std::string api_key, Model model, ClientEnvironment env);
  // Cancels the calls still streaming and waits for their threads.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Streams on a thread of the client's own and returns at once. The thread
  // works on a copy of the request made before Completion returns. Ending
  // `ctx` ends the stream within milliseconds with the context's error.
  std::shared_ptr<Response> Completion(const Context& ctx, const Request& request) override;
  // The text of the answer's first text block. Fails with "no completion
  // content returned" for an answer without blocks, "no text content
  // returned" for one without a text block, or the last attempt's error.
  Result<std::string> CompletionNonStreaming(const Context& ctx, const Request& request) override;
  // Asks for a JSON object of the target's schema and fills the target. The
  // whole request is sent (system prompt, history, tools); the instructions
  // and the schema wrap the text of its last user message, or, for a request
  // without history, its system prompt. Fails with "user request is empty"
  // when there is no such text.
  Status StructuredPredict(const Context& ctx, const Request& request,
                           StructuredTarget* target) override;

  int64_t ContextWindow() const override { return model_.context_window; }
  // max_tokens when configured, else 0 (requests then carry kDefaultMaxTokens).
  int64_t MaxOutputTokens() const override { return model_.max_tokens.value_or(0); }
  std::string ModelName() const override { return model_.name; }

  // The settings in force (qpm after its default).
  const Model& model() const { return model_; }
  // "<base>/v1/messages".
  const std::string& endpoint() const { return endpoint_; }

 private:
  struct Call;
  struct PreparedBody;

  void RunStream(Call& call);
  Status StreamOnce(Call& call, const std::string& body);
  Result<std::string> SendOnce(const Context& ctx, const std::string& body);
  Status Predict(const Context& ctx, const Request& request, StructuredTarget* target);
  http::Request NewHTTPRequest(const std::string& body) const;
  Error ErrorOfStatus(const http::Request& req, http::Response& res) const;
  PreparedBody Prepare(const Request& request, bool stream) const;
  void LogRequest(const PreparedBody& body) const;

  Model model_;
  std::string endpoint_;
  http::Headers headers_;
  std::unique_ptr<http::Client> http_;
  RateLimiter api_limiter_;
  std::shared_ptr<util::logging::Logger> logger_;
  common::BackoffWait backoff_wait_;

  util::ThreadGroup streams_;  // last member: joined before the rest goes
};

// A client for the model. An empty `base_url` or `api_key` is taken from
// ANTHROPIC_BASE_URL or ANTHROPIC_API_KEY (the base address then defaults to
// kDefaultBaseURL); a set ANTHROPIC_AUTH_TOKEN adds "authorization: Bearer
// <token>". A qpm of 0 becomes 20. The transport has no time-outs of its own
// but bounds each exchange, streamed body included, to 3600 s; it uses
// `model.proxy` when set (an address that is no URL means no proxy at all),
// else the environment's proxy settings. Every request body sent, retries
// included, goes to CaptureRequestBody of the call's context. Never fails.
std::shared_ptr<Client> NewClient(std::string base_url, std::string api_key, Model model,
                                  ClientEnvironment env = {});

// Whether an attempt that failed with `err` is worth repeating: its text,
// lower-cased, names a rate limit ("rate_limit", 429), an overload (529,
// "overloaded", "capacity") or a 502 or 503, by the rule of
// common::IsRetriable.
bool IsRetriableError(const Error& err);

}  // namespace korvanth::core::providers::anthropics
