// The provider client for servers that speak the OpenAI Chat Completions API:
// the OpenAI API itself or a compatible server.
//
//   auto client = openai::NewClient("https://api.openai.com/v1", key,
//                                   {.name = "gpt-4o", .temperature = 0.2});
//   std::shared_ptr<providers::Response> answer = client->Completion(ctx, request);
//
// One client serves one configured model and any number of concurrent calls.
// Its settings are fixed at construction; its rate limiter (QPM / 60 tokens a
// second, a burst of QPM / 2) is shared by all its calls, streaming or not.
//
// Every call POSTs to "<base>/chat/completions" with the key as a bearer
// token. Beneath each attempt the HTTP layer tries a failed connection or a
// 408, 409, 429 or 5xx answer up to twice more; an attempt that still fails
// with a rate-limit, overload, 502, 503 or 529 error is repeated after 10 s,
// 20 s and 30 s, but never once anything of it has reached the caller.
//
// Streamed answers: answer text is passed on as it arrives (held back by at
// most 9 bytes while it may be the start of a thinking tag); reasoning comes
// from thinking tags and from the reasoning keys of compatible servers; tool
// calls are assembled from their fragments by index and delivered whole when
// the stream ends; token use is read from the last chunk.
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

#include "core/providers/client.h"
#include "core/providers/common/attempts.h"
#include "core/providers/openai/api.h"
#include "core/providers/openai/model.h"
#include "core/providers/profile/profile.h"
#include "http/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/rate_limiter.h"
#include "util/thread_group.h"
#include "util/time.h"

namespace korvanth::core::providers::openai {

// Used when neither the configuration nor OPENAI_BASE_URL gives a base address.
inline constexpr std::string_view kDefaultBaseURL = profile::kOpenAI.default_base_url;

// What the process around the client provides; the logger defaults to the
// named logger "openai".
using ClientEnvironment = common::ClientEnvironment;

// Which failed attempts are repeated: see IsRetriableError.
inline constexpr std::string_view kRetriableWords[] = {
    "rate_limit", "rate limit", "too many requests", "overloaded", "capacity"};
inline constexpr std::string_view kRetriableStatuses[] = {"429", "529", "503", "502"};
inline constexpr common::RetryRule kRetryRule{.words = kRetriableWords,
                                              .statuses = kRetriableStatuses};

class Client final : public providers::Client,
                     public ContextWindowProvider,
                     public ModelNameProvider {
 public:
  // See NewClient.
  Client(std::string base_url, std::string api_key, Model model, ClientEnvironment env);
  // Cancels the calls still streaming and waits for their threads.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Streams on a thread of the client's own and returns at once; the thread
  // works on its own copy of the request. Ending `ctx` ends the stream
  // within milliseconds with the context's error.
  std::shared_ptr<Response> Completion(const Context& ctx, const Request& request) override;
  // The first choice's message content as the server sent it (thinking tags
  // included, reasoning keys ignored). Fails with "no completion choices
  // returned" for an answer without choices, or with the last attempt's
  // error as the HTTP layer gives it.
  Result<std::string> CompletionNonStreaming(const Context& ctx, const Request& request) override;
  // Asks for one JSON object of the target's shape and fills the target. The
  // whole request is sent: the instructions, with the request's system prompt
  // as the caller's instructions and the target's schema, become the system
  // prompt, followed by the request's history (its tools are not offered). A
  // request without history sends the instructions as its one user message.
  // Fails with "user request is empty" when the request has no messages or
  // its first one is empty, before anything is sent.
  Status StructuredPredict(const Context& ctx, const Request& request,
                           StructuredTarget* target) override;

  int64_t ContextWindow() const override { return model_.context_window; }
  std::string ModelName() const override { return model_.name; }

  // The settings in force (qpm after its default).
  const Model& model() const { return model_; }
  // "<base>/chat/completions".
  const std::string& endpoint() const { return api_->url(); }

 private:
  struct Call;

  void RunStream(Call& call);
  Status StreamOnce(Call& call, const std::string& body);
  std::string SerializeBody(const Request& request, bool stream) const;

  Model model_;
  std::unique_ptr<API> api_;
  RateLimiter api_limiter_;
  std::shared_ptr<util::logging::Logger> logger_;
  common::BackoffWait backoff_wait_;

  util::ThreadGroup streams_;  // last member: joined before the rest goes
};

// A client for the model. An empty `base_url` or `api_key` is taken from
// OPENAI_BASE_URL or OPENAI_API_KEY (the base address then defaults to
// kDefaultBaseURL); a set OPENAI_ORG_ID adds the header "OpenAI-Organization"
// and a set OPENAI_PROJECT_ID the header "OpenAI-Project". A qpm of 0 becomes
// 20. The transport bounds each exchange, streamed body included, to 3600 s;
// it uses `model.proxy` when set (an address that is no URL means no proxy
// at all), else the environment's proxy settings, and skips the certificate
// check with `model.insecure_skip_verify`. Every request body sent, retries
// included, goes to CaptureRequestBody of the call's context. Never fails.
std::shared_ptr<Client> NewClient(std::string base_url, std::string api_key, Model model,
                                  ClientEnvironment env = {});
// NewClient with the real environment, as a provider client.
std::shared_ptr<providers::Client> New(std::string base_url, std::string api_key, Model model);

// Whether an attempt that failed with `err` is worth repeating: its text,
// lower-cased, names a rate limit ("429", "rate_limit", "rate limit", "too
// many requests"), an overload ("529", "overloaded", "capacity") or a 502 or
// 503, by the rule of common::IsRetriable.
bool IsRetriableError(const Error& err);

}  // namespace korvanth::core::providers::openai
