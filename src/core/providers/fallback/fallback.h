// A provider client over an ordered list of models.
//
// Each call goes to one model. When that model fails before it has produced
// any output, the call moves on to the next model, waiting one second more
// each time (1 s, 2 s, ...), until a total number of attempts over all
// models is spent. Cancellation and deadlines never move on: they end the
// call at once. Requests that carry images go only to models that accept
// images; when no model does, each image is replaced by a short text
// placeholder. `Fallback` advances the primary model for all later calls.
//
//   auto client = fallback::NewFallbackClient({
//       {.client = primary, .capabilities = {.supports_image = true}, .name = "big"},
//       {.client = backup, .capabilities = {}, .name = "small"}});
//
// The client holds its models for its whole life; any thread may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/providers/client.h"
#include "core/providers/common/predict.h"
#include "core/providers/request.h"
#include "core/providers/response.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"
#include "util/time.h"

namespace korvanth::core::providers::fallback {

struct ModelCapabilities {
  bool supports_image = false;  // the model accepts images
};

struct ModelEntry {
  std::shared_ptr<providers::Client> client{};  // never null in a client's list
  ModelCapabilities capabilities{};
  std::string name{};
};

using BackoffWait = common::BackoffWait;

// What the options of NewFallbackClient set.
struct Config {
  // Attempts one call may make over all models; below 1: three per model.
  int max_total_retries = 0;
  // Default: common::WaitBackoff. Tests record the waits instead.
  BackoffWait backoff_wait{};
};
using Option = std::function<void(Config&)>;

Option WithMaxTotalRetries(int attempts);
Option WithBackoffWait(BackoffWait wait);

class FallbackClient final : public providers::Client,
                             public ContextWindowProvider,
                             public ModelNameProvider,
                             public Fallbackable {
 public:
  // See NewFallbackClient.
  FallbackClient(std::vector<ModelEntry> models, Config config);
  // Cancels the calls still streaming and waits for their threads.
  ~FallbackClient() override;
  FallbackClient(const FallbackClient&) = delete;
  FallbackClient& operator=(const FallbackClient&) = delete;

  // Streams on a thread of the client's own, which forwards the deltas of
  // the model that answers. A model's error before any of its output moves
  // the call on; after output it is the call's error. A model that ends
  // without any delta counts as a failed attempt and is followed at once by
  // the next. Token counts are the sums over the call's attempts, written
  // only on success. Errors: "fallback has no models configured", the
  // exhausted error (FallbackExhaustedError), a model's error that allows no
  // fallback, or the context's error.
  std::shared_ptr<Response> Completion(const Context& ctx, const Request& request) override;
  // The same schedule on the caller's thread.
  Result<std::string> CompletionNonStreaming(const Context& ctx, const Request& request) override;
  Status StructuredPredict(const Context& ctx, const Request& request,
                           StructuredTarget* target) override;

  // The smallest positive window the models report; 128000 when none does.
  int64_t ContextWindow() const override;
  // The primary model's name; empty when the primary position is outside
  // the list.
  std::string ModelName() const override;
  // Moves the primary model one on (wrapping), for calls that start later.
  // Nothing with at most one model.
  void Fallback() override;
  bool HasFallback() const override { return models_.size() > 1; }

  // Whether some model accepts images.
  bool SupportsImage() const;
  // A copy of the model list.
  std::vector<ModelEntry> Entries() const { return models_; }
  // The attempt budget of one call.
  int max_total_retries() const { return max_total_retries_; }

 private:
  struct Call;

  // The models a request may go to, in configured order.
  std::vector<const ModelEntry*> Candidates(const Request& request) const;
  std::size_t StartPosition(std::size_t candidates) const;
  Request PrepareRequest(const Request& request, const ModelEntry& model) const;
  void RunStream(Call& call);
  Status StreamAttempts(Call& call);
  template <class T, class F>
  Result<T> RunOneShot(const Context& ctx, const Request& request, std::string_view warning,
                       F&& attempt);

  std::vector<ModelEntry> models_;
  int max_total_retries_;
  std::shared_ptr<util::logging::Logger> logger_;
  BackoffWait backoff_wait_;
  std::atomic<int32_t> primary_index_{0};

  util::ThreadGroup streams_;  // last member: joined before the rest goes
};

// The client over the models (in order), with the options applied to a
// configuration whose budget is 0. Logs "fallback client created" with the
// models and the budget through the default structured logger.
std::shared_ptr<FallbackClient> NewFallbackClient(std::vector<ModelEntry> models,
                                                  const std::vector<Option>& options = {});

// Whether any of the models accepts images.
bool AnySupportsImage(const std::vector<ModelEntry>& models);
// Whether a message of the request's history carries an image.
bool RequestHasImage(const Request& request);
// The request with every image of its history replaced by a text placeholder
// ahead of the message's content; the request itself when it has no image.
// The system prompt, tools and prompt-cache key are kept.
Request StripImagesFromRequest(const Request& request);
// "[image: <url>]" for a URL image, "[image: <file name>]" for another image
// with a file name, "[image attached (base64)]" for base64 data without a
// file name, "[image attached]" otherwise.
std::string ImagePlaceholder(const types::ImageContent& image);

// Whether an error before any output lets a call move on to the next model:
// every error does except cancellation and an exceeded deadline (or one that
// wraps them). Logs "falling back after model error" when it does.
bool ShouldFallbackOnError(const Error& err);

// "fallback exhausted after <n> attempts, last error: <last>", wrapping
// `last`, or "fallback exhausted after <n> attempts" without one.
Error FallbackExhaustedError(int attempts, const std::optional<Error>& last);

}  // namespace korvanth::core::providers::fallback
