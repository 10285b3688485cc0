// The provider-client factory and the image-capability test.
#include <algorithm>

#include "core/providers/anthropics/client.h"
#include "core/providers/fallback/fallback.h"
#include "core/providers/openai/client.h"
#include "core/providers/profile/profile.h"
#include "setup/setup.h"
#include "util/text.h"

namespace korvanth::setup {
namespace {

// Stands in for a context window that is zero or negative in the configuration.
constexpr int64_t kDefaultContextWindow = 128000;
// Longer bounds than a year are cut to one, rather than overflowing the
// clock.
constexpr int64_t kMaxCallTimeoutSeconds = int64_t{366} * 24 * 3600;

// Makes the client for one model entry: the key is checked first, then the numeric settings are
// normalised, and the provider's profile decides which client class is built. An unset key
// variable or an unknown provider comes back as an error, before any client exists.
Result<std::shared_ptr<core::providers::Client>> CreateSingleProviderClient(
    const config::ModelConfig& entry) {
  namespace openai = core::providers::openai;
  namespace anthropics = core::providers::anthropics;
  // Sent without its key, the request would only come back refused, and
  // nothing would name the variable that was meant.
  if (!entry.key_unset_variable.empty()) {
    return Fail(
        Errorf("the key of model {} refers to the environment variable {}, which is not set",
               entry.model, entry.key_unset_variable));
  }
  // Profiles are looked up by the lower-case name, so the configuration may write it in any case;
  // the unknown-provider error shows the lowered form too.
  const std::string provider = util::ToLower(entry.provider);
  const int64_t window = entry.context_window <= 0 ? kDefaultContextWindow : entry.context_window;
  // Zero or a negative value gives a zero duration. The cut is made while the value is still in
  // seconds: 60 stays 60, and anything above 31,622,400 (366 days) becomes that.
  const Duration call_timeout =
      entry.timeout_seconds > 0
          ? Duration(std::chrono::seconds(std::min(entry.timeout_seconds, kMaxCallTimeoutSeconds)))
          : Duration::zero();
  const core::providers::profile::Profile* row = core::providers::profile::Find(provider);
  if (row == nullptr) return Fail(Errorf("unknown provider: {}", provider));
  switch (row->kind) {
    case core::providers::profile::ClientKind::kOpenAI: {
      openai::Model model{.name = entry.model,
                          .temperature = entry.temperature,
                          .reasoning_effort = entry.reasoning_effort,
                          .qpm = entry.qpm,
                          .context_window = window,
                          .call_timeout = call_timeout};
      return std::shared_ptr<core::providers::Client>(
          openai::New(entry.base_url, entry.key, std::move(model)));
    }
    case core::providers::profile::ClientKind::kAnthropic: {
      // A max_tokens of zero or less is passed as no value at all, so the client can tell "not
      // configured" from a real limit.
      anthropics::Model model{.name = entry.model,
                              .temperature = entry.temperature,
                              .max_tokens = entry.max_tokens > 0
                                                ? std::optional<int64_t>(entry.max_tokens)
                                                : std::nullopt,
                              .reasoning_effort = entry.reasoning_effort,
                              .qpm = entry.qpm,
                              .proxy = entry.proxy,
                              .context_window = window,
                              .call_timeout = call_timeout};
      return std::shared_ptr<core::providers::Client>(
          anthropics::NewClient(entry.base_url, entry.key, std::move(model)));
    }
  }
  // Only a value outside the enumeration gets here: the switch names every
  // kind, and the compiler holds it to that.
  return Fail(Errorf("unknown provider: {}", provider));
}

}  // namespace

// Two or more list entries give a fallback client over all of them, a single entry gives its plain
// client, and a missing or empty list falls back to config->model. When the list has entries,
// config->model is not looked at.
Result<std::shared_ptr<core::providers::Client>> CreateProviderClient(
    const config::Config* config) {
  if (config == nullptr) return Fail("config is nil");
  const auto& models = config->models;
  if (models && models->size() >= 2) {
    std::vector<core::providers::fallback::ModelEntry> entries;
    // The entries keep the order of the configuration. One that cannot be built fails the whole
    // call, with its model named in the error, rather than being dropped from the list.
    for (const config::ModelConfig& entry : *models) {
      auto client = CreateSingleProviderClient(entry);
      if (!client) {
        return Fail(Errorf("create provider for model {}: {}", entry.model, client.error()));
      }
      // Image support is recorded per entry, because HasImageSupport later asks the fallback
      // client and not the configuration.
      entries.push_back({.client = std::move(*client),
                         .capabilities = {.supports_image = entry.HasInput("image")},
                         .name = entry.model});
    }
    return std::shared_ptr<core::providers::Client>(
        core::providers::fallback::NewFallbackClient(std::move(entries)));
  }
  if (models && models->size() == 1) return CreateSingleProviderClient(models->front());
  return CreateSingleProviderClient(config->model);
}

// The client's own answer comes first; the configuration decides only for a client that is not a
// fallback client. A null client fails the cast and is also judged by the configuration.
bool HasImageSupport(const core::providers::Client* client, const config::Config* config) {
  if (const auto* fallback =
          dynamic_cast<const core::providers::fallback::FallbackClient*>(client)) {
    return fallback->SupportsImage();
  }
  if (config == nullptr) return false;
  // For a one-entry list this is the entry CreateProviderClient used. With a longer list and a
  // client supplied from elsewhere, the first entry alone counts.
  if (config->models && !config->models->empty()) return config->models->front().HasInput("image");
  return config->model.HasInput("image");
}

}  // namespace korvanth::setup
