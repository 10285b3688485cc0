// The body of one Anthropic Messages API request, built from a provider
// request and the model's settings.
//
// MessageCreateParams maps the system prompt to `system` text blocks, the
// history to `messages` with their content blocks (after the shared history
// repair and the Messages API's own tool-pairing repair, see
// tool_history.h), the tool definitions to `tools` sorted by name byte by
// byte, and adds up to three prompt-cache marks when the request carries a
// cache key. Building never fails and never changes the request.
//
// The API rejects empty text blocks and messages without blocks with a 400,
// so neither is ever built: an empty text is left out, and a message that is
// left with no block at all is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/request.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::providers::anthropics {

// The settings of one configured Anthropic model.
struct Model {
  std::string name{};                   // sent as "model"
  std::optional<double> temperature{};  // sent only when present
  std::optional<int64_t> max_tokens{};  // sent as "max_tokens"; kDefaultMaxTokens when absent
  // "" or "default": nothing is sent; "none": the body gets the top-level
  // {"reasoning":{"effort":"none"}} (see ReasoningOpts); anything else is sent
  // as {"output_config":{"effort":<value>}} exactly as written.
  std::string reasoning_effort{};
  bool strict_mode = false;  // carried with the settings; nothing is sent for it
  int64_t qpm = 0;           // requests per minute of the client's rate limiter; 0: the default
  std::string proxy{};       // proxy of the client's transport; empty: the environment's
  int64_t context_window = 0;
  bool insecure_skip_verify = false;  // accept any server certificate
  // The bound of one call, every attempt and wait included; 0: the default
  // (common::kDefaultCallTimeout).
  Duration call_timeout{0};
};

inline constexpr int64_t kDefaultMaxTokens = 4096;

// The request body for `model` and `request`, fields in this order: model,
// max_tokens, temperature, output_config, system, messages, tools ("system"
// and "tools" left out when empty). Streaming calls add "stream" themselves.
nlohmann::ordered_json MessageCreateParams(const Model& model, const Request& request);

// An edit of a finished request body, applied before it is serialised.
using BodyOption = std::function<void(nlohmann::ordered_json& body)>;

// The per-call body edits of the reasoning effort: one that sets the
// top-level "reasoning" to {"effort":"none"} for the effort "none" (exact,
// case-sensitive), none otherwise.
std::vector<BodyOption> ReasoningOpts(const Model& model);

// The request of a structured answer: `request` with the structured-answer
// instructions and `schema` (compact JSON text, may be empty) wrapped around
// the text of its last history message, which must be a user or agent
// message with text; a request without history has its joined system prompt
// wrapped instead and sent as the only (user) message. The system prompt,
// the rest of the history, the tools and the cache key stay. Fails with
// "user request is empty" when there is no text to wrap.
Result<Request> StructuredPredictRequest(const Request& request, std::string_view schema);

}  // namespace korvanth::core::providers::anthropics
