/*
 * Sends a request to one model after another until one answers or the attempt budget is spent. The
 * one-shot calls share RunOneShot, which picks the candidates, starts at the primary position,
 * prepares the request for the model at hand and waits between attempts through backoff_wait_. The
 * primary position is an atomic shared by the calls; RunOneShot reads it once at its start, so
 * Fallback does not redirect a one-shot call already under way.
 */
#include "core/providers/fallback/fallback.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/providers/common/predict.h"
#include "core/tracing/tracing.h"
#include "util/json.h"
#include "util/logging/slog.h"

namespace korvanth::core::providers::fallback {
namespace {

constexpr int64_t kDefaultContextWindow = 128000;

Duration Seconds(int n) { return std::chrono::seconds(n); }

}  // namespace

bool ShouldFallbackOnError(const Error& err) {
  // Cancellation and deadlines are the caller's decisions: another model
  // would not change them.
  if (IsContextError(err)) return false;
  slog::Info("falling back after model error", "error", err);
  return true;
}

// The number is stored as given; the FallbackClient constructor turns anything below 1 into the
// default budget.
Option WithMaxTotalRetries(int attempts) {
  return [attempts](Config& config) { config.max_total_retries = attempts; };
}

Option WithBackoffWait(BackoffWait wait) {
  // The captured function is copied into the config, so one option can be applied more than once.
  return [wait = std::move(wait)](Config& config) { config.backoff_wait = wait; };
}

std::string ImagePlaceholder(const types::ImageContent& image) {
  // The URL type is tested first, so a URL image shows its address even when it also has a file
  // name. A base64 image with a file name shows the name.
  if (image.type == types::kImageTypeURL) return fmt::format("[image: {}]", image.url);
  if (!image.filename.empty()) return fmt::format("[image: {}]", image.filename);
  if (image.type == types::kImageTypeBase64) return "[image attached (base64)]";
  return "[image attached]";
}

bool AnySupportsImage(const std::vector<ModelEntry>& models) {
  return std::any_of(models.begin(), models.end(),
                     [](const ModelEntry& m) { return m.capabilities.supports_image; });
}

bool RequestHasImage(const Request& request) {
  const auto& history = request.History();
  return std::any_of(history.begin(), history.end(), [](const types::Message& m) {
    return m.image.has_value() || !m.images.empty();
  });
}

Request StripImagesFromRequest(const Request& request) {
  std::vector<types::Message> history = request.History();
  int64_t stripped = 0;
  for (types::Message& m : history) {
    std::vector<types::ImageContent> images = m.ImageContents();
    if (images.empty()) continue;
    std::string placeholders;
    for (const types::ImageContent& image : images) {
      if (!placeholders.empty()) placeholders += "\n";
      placeholders += ImagePlaceholder(image);
    }
    // A message "hi" with the images a.png and b.png, neither of URL type, becomes three lines:
    // "[image: a.png]", "[image: b.png]" and "hi". Without text, the placeholders stand alone with
    // no trailing line break.
    m.content = m.content.empty() ? placeholders : placeholders + "\n" + m.content;
    m.image.reset();
    m.images.clear();
    stripped += static_cast<int64_t>(images.size());
  }
  if (stripped == 0) return request;
  slog::Info("stripped images from request", "stripped_count", stripped, "history_len",
             static_cast<int64_t>(history.size()));
  // A copy keeps the system prompt parts as they are: joining them into one
  // part would add a blank line to the prompt the model sees.
  Request out = request;
  out.SetHistory(std::move(history));
  return out;
}

Error FallbackExhaustedError(int attempts, const std::optional<Error>& last) {
  if (last.has_value()) {
    return Errorf("fallback exhausted after {} attempts, last error: {}", attempts, *last);
  }
  return Error(fmt::format("fallback exhausted after {} attempts", attempts));
}

// The default budget reads models_, and members are initialised in the order the header declares
// them, so models_ has to stay declared ahead of max_total_retries_. Three models with a budget of
// 0 give 9 attempts.
FallbackClient::FallbackClient(std::vector<ModelEntry> models, Config config)
    : models_(std::move(models)),
      max_total_retries_(config.max_total_retries < 1 ? 3 * static_cast<int>(models_.size())
                                                      : config.max_total_retries),
      logger_(util::logging::New("fallback")),
      backoff_wait_(config.backoff_wait ? std::move(config.backoff_wait)
                                        : BackoffWait(common::WaitBackoff)) {}

FallbackClient::~FallbackClient() { streams_.CancelAndJoin(); }

std::shared_ptr<FallbackClient> NewFallbackClient(std::vector<ModelEntry> models,
                                                  const std::vector<Option>& options) {
  Config config;
  // Options run in the order given, so a later one overrides an earlier one for the same setting.
  for (const Option& option : options) option(config);
  auto client = std::make_shared<FallbackClient>(std::move(models), std::move(config));
  nlohmann::json names = nlohmann::json::array();
  for (const ModelEntry& m : client->Entries()) {
    names.push_back(
        fmt::format("{}({})", m.name, m.capabilities.supports_image ? "text+image" : "text-only"));
  }
  slog::Info("fallback client created", "models", names, "max_retries",
             client->max_total_retries());
  return client;
}

// Models whose client is no ContextWindowProvider, or that report zero or less, are passed over.
// Reported windows of 200000, 0 and 32000 give 32000, because a call may land on the model with
// the smallest one.
int64_t FallbackClient::ContextWindow() const {
  int64_t smallest = 0;
  for (const ModelEntry& m : models_) {
    const auto* window = dynamic_cast<const ContextWindowProvider*>(m.client.get());
    if (window == nullptr) continue;
    int64_t w = window->ContextWindow();
    if (w > 0 && (smallest == 0 || w < smallest)) smallest = w;
  }
  return smallest > 0 ? smallest : kDefaultContextWindow;
}

std::string FallbackClient::ModelName() const {
  int32_t primary = primary_index_.load();
  // This also covers an empty list, where position 0 is already outside.
  if (primary < 0 || static_cast<std::size_t>(primary) >= models_.size()) return "";
  return models_[static_cast<std::size_t>(primary)].name;
}

void FallbackClient::Fallback() {
  // Besides having nowhere to move, an empty list would make the modulo below divide by zero.
  if (models_.size() <= 1) return;
  const auto n = static_cast<int32_t>(models_.size());
  int32_t from = primary_index_.load();
  int32_t to = 0;
  // A failed compare_exchange_weak loads the current position into from, so the next round
  // computes to from the fresh value and concurrent calls each advance by one. With 3 models the
  // position goes 0, 1, 2, 0.
  do {
    to = (from + 1) % n;
  } while (!primary_index_.compare_exchange_weak(from, to));
  slog::Info("fallback client primary model advanced", "from_index", from, "to_index", to,
             "to_model", models_[static_cast<std::size_t>(to)].name);
}

bool FallbackClient::SupportsImage() const { return AnySupportsImage(models_); }

std::vector<const ModelEntry*> FallbackClient::Candidates(const Request& request) const {
  // When no model accepts images, the whole list stays eligible and PrepareRequest replaces the
  // images instead. The returned pointers refer into models_ and are valid only while the client
  // lives.
  const bool image_only = RequestHasImage(request) && SupportsImage();
  std::vector<const ModelEntry*> out;
  for (const ModelEntry& m : models_) {
    if (!image_only || m.capabilities.supports_image) out.push_back(&m);
  }
  return out;
}

std::size_t FallbackClient::StartPosition(std::size_t candidates) const {
  // The primary position counts in the whole list; the image-capable subset
  // may be shorter, and then the call starts at its first model.
  int32_t primary = primary_index_.load();
  // With primary position 2 and only 2 candidates, the call starts at 0. An empty list gives 0 as
  // well, so a caller must rule that out before indexing, as RunOneShot does.
  if (primary < 0 || static_cast<std::size_t>(primary) >= candidates) return 0;
  return static_cast<std::size_t>(primary);
}

Request FallbackClient::PrepareRequest(const Request& request, const ModelEntry& model) const {
  // If some model accepts images, Candidates has already left out the text-only ones for such a
  // request. In RunOneShot, stripping therefore happens only when no model accepts them.
  if (model.capabilities.supports_image || !RequestHasImage(request)) return request;
  slog::Info("stripping images from request for text-only model", "model", model.name);
  return StripImagesFromRequest(request);
}

// Goes round the candidates, wrapping at the end, so a single model is simply tried again. With
// candidates A and B, a start at A and a budget of 3, failures run A, wait 1 s, B, wait 2 s, A,
// and then the exhausted error reports 3 attempts.
template <class T, class F>
Result<T> FallbackClient::RunOneShot(const Context& ctx, const Request& request,
                                     std::string_view warning, F&& attempt) {
  std::vector<const ModelEntry*> candidates = Candidates(request);
  if (candidates.empty()) return Fail("fallback has no models configured");
  std::size_t position = StartPosition(candidates.size());
  std::optional<Error> last_error;
  int counter = 0;
  while (counter < max_total_retries_) {
    const ModelEntry& model = *candidates[position];
    Result<T> result = attempt(*model.client, PrepareRequest(request, model));
    if (result.has_value()) return result;
    // A cancellation or deadline error goes back unchanged, without a wait or the exhausted
    // message around it.
    if (!ShouldFallbackOnError(result.error())) return result;
    logger_->Warnw(warning, "model", model.name, "attempt", counter, "error", result.error());
    position = (position + 1) % candidates.size();
    // Counting before the wait makes the first wait 1 s, not 0. An error from the wait itself ends
    // the call and is returned in place of the model's error.
    ++counter;
    // No model is left to wait for after the last allowed attempt.
    if (counter < max_total_retries_) KV_RETURN_IF_ERROR(backoff_wait_(ctx, Seconds(counter)));
    last_error = result.error();
  }
  return Fail(FallbackExhaustedError(counter, last_error));
}

Result<std::string> FallbackClient::CompletionNonStreaming(const Context& ctx,
                                                           const Request& request) {
  return RunOneShot<std::string>(ctx, request, "non-streaming model error, falling back",
                                 [&](providers::Client& client, const Request& prepared) {
                                   return client.CompletionNonStreaming(ctx, prepared);
                                 });
}

Status FallbackClient::StructuredPredict(const Context& ctx, const Request& request,
                                         StructuredTarget* target) {
  // T is void because only success or failure is returned; the prediction goes through target, and
  // each attempt receives that same target again.
  return RunOneShot<void>(ctx, request, "structured predict model error, falling back",
                          [&](providers::Client& client, const Request& prepared) {
                            return client.StructuredPredict(ctx, prepared, target);
                          });
}

}  // namespace korvanth::core::providers::fallback
