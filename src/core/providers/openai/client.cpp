/*
 * Builds a chat-completions client and runs its calls that return a whole answer. The constructor
 * merges arguments, environment variables and defaults into the settings of one API object, which
 * the client's calls then share. CompletionNonStreaming serialises the request once and posts it
 * through common::RunAttempts under the client's retry rule, rate limiter and backoff.
 * StructuredPredict wraps the conversation in an instruction template with a JSON schema and
 * leaves the asking and decoding to a common helper, which gets this client's own completion
 * methods as callbacks. Both record their outcome on a tracing span before ending it.
 */
#include "core/providers/openai/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/providers/common/predict.h"
#include "core/providers/openai/mapping.h"
#include "core/providers/profile/profile.h"
#include "core/providers/raw_body.h"
#include "core/tracing/tracing.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::openai {
namespace {

using nlohmann::ordered_json;

// One hour, given to the HTTP client as its timeout.
constexpr auto kExchangeTimeout = std::chrono::seconds(3600);

// The instructions of a structured answer; the caller's system prompt and the
// target's schema take the places of the two markers.
constexpr std::string_view kStructuredPredictTemplate =
    "<background>\n"
    "You are an intelligent structured extraction and reasoning engine. You read the "
    "conversation messages given with this request, apply the caller's system "
    "instructions when there are any, and produce exactly one JSON object that "
    "strictly matches the response schema.\n"
    "</background>\n"
    "\n"
    "<processing_instructions>\n"
    "1. Analyse the conversation messages and the task content carefully.\n"
    "2. Follow any caller system instructions included below.\n"
    "3. Populate the response strictly according to the response schema.\n"
    "4. When information is missing or uncertain, reflect that through the schema "
    "fields rather than by inventing unsupported facts.\n"
    "</processing_instructions>\n"
    "\n"
    "<output_instructions>\n"
    "- Output exactly one JSON object.\n"
    "- Do not add markdown fences, explanations, or commentary.\n"
    "- The JSON must be directly parsable.\n"
    "</output_instructions>\n"
    "\n"
    "<caller_system_instructions>\n"
    "{insert_original_system_prompt_here}\n"
    "</caller_system_instructions>\n"
    "\n"
    "<response_schema>\n"
    "{insert_json_schema_here}\n"
    "</response_schema>";

// Clamps before narrowing, so a large setting does not wrap around: with a 32-bit int, 3000000000
// becomes 2147483647. Zero and negative values in range pass unchanged.
int ClampQPM(int64_t qpm) {
  return static_cast<int>(
      std::clamp<int64_t>(qpm, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Takes env by reference and moves proxy_environment and http_retry out of it. getenv and logger
// are copied, because the constructor reads env.logger again afterwards.
APIOptions MakeAPIOptions(std::string base_url, std::string api_key, const Model& model,
                          ClientEnvironment& env) {
  const profile::Profile& row = profile::kOpenAI;
  auto getenv = env.getenv ? env.getenv : common::ProcessGetenv;
  // An argument wins over the variable, and the variable over kDefaultBaseURL. A variable set to
  // "" counts as unset. The key has no default and may stay empty.
  if (base_url.empty()) base_url = getenv(row.base_url_variable).value_or("");
  if (base_url.empty()) base_url = kDefaultBaseURL;
  if (api_key.empty()) api_key = getenv(row.key_variable).value_or("");
  APIOptions options{.base_url = std::move(base_url), .api_key = std::move(api_key)};
  for (const profile::VariableHeader& h : row.variable_headers) {
    std::string value = getenv(h.variable).value_or("");
    if (!value.empty()) options.headers.Set(std::string(h.header), std::move(value));
  }
  options.http.proxy = model.proxy;
  options.http.proxy_environment = std::move(env.proxy_environment);
  options.http.insecure_skip_verify = model.insecure_skip_verify;
  options.http.timeout = kExchangeTimeout;
  options.http.retry = common::TellingWaits(std::move(env.http_retry));
  options.logger = env.logger ? env.logger : util::logging::New("openai");
  options.http.capture_body = [](const Context& ctx, std::string_view body) {
    CaptureRequestBody(ctx, body);
  };
  return options;
}

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// expanded again and the loop ends. The marker must not be empty.
void ReplaceAll(std::string& text, std::string_view marker, std::string_view with) {
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
}

// The target's own schema when it describes one; otherwise the schema only
// promises an object and the target's decoding checks the rest.
std::string TargetSchema(const StructuredTarget* target) {
  // A null target and a target whose Schema() is null both fall through to {"type":"object"}.
  if (target != nullptr) {
    if (nlohmann::json described = target->Schema(); !described.is_null()) {
      return EncodeJSON(described);
    }
  }
  return EncodeJSON(ordered_json{{"type", "object"}});
}

}  // namespace

bool IsRetriableError(const Error& err) { return common::IsRetriable(kRetryRule, err); }

// The initialiser of api_ reads model_, so model_ has to be initialised before it. The limiter is
// built from the configured qpm, before the constructor's body replaces that value with the
// effective one.
Client::Client(std::string base_url, std::string api_key, Model model, ClientEnvironment env)
    : model_(std::move(model)),
      api_(std::make_unique<API>(
          MakeAPIOptions(std::move(base_url), std::move(api_key), model_, env))),
      api_limiter_(RateLimitForQPM(ClampQPM(model_.qpm))),
      logger_(env.logger ? env.logger : util::logging::New("openai")),
      backoff_wait_(env.backoff_wait ? env.backoff_wait
                                     : common::BackoffWait(common::WaitBackoff)) {
  model_.qpm = EffectiveQPM(ClampQPM(model_.qpm));
}

// Runs before any member is destroyed, so the streams are cancelled and joined while the API,
// limiter and logger still exist.
Client::~Client() { streams_.CancelAndJoin(); }

std::string Client::SerializeBody(const Request& request, bool stream) const {
  ordered_json body = ChatCompletionNewParams(model_, request);
  if (stream) {
    body["stream"] = true;
    // Only streamed answers can carry usage this way; servers refuse the
    // option on a call without streaming.
    body["stream_options"] = ordered_json{{"include_usage", true}};
  }
  // These options are assigned after the request's parameters and replace keys of the same name.
  // On a call without streaming, "stream" is set after them, so they cannot turn it on.
  for (auto& [key, value] : ReasoningOpts(model_)) body[key] = std::move(value);
  if (!stream) body["stream"] = false;
  return EncodeJSON(body);
}

Result<std::string> Client::CompletionNonStreaming(const Context& ctx, const Request& request) {
  auto [span_ctx, span] =
      tracing::Start(ctx, "llm.openai.completion_sync",
                     tracing::WithAttributes({tracing::String("model", model_.name)}));
  logger_->Infow("llm processing...");
  // Serialised once, outside the attempts, so every retry posts the same bytes.
  const std::string body = SerializeBody(request, false);
  const auto start = SteadyClock::now();

  std::string content;
  Status status = common::RunAttempts(
      span_ctx,
      {.rule = kRetryRule,
       .limiter = api_limiter_,
       .logger = *logger_,
       .backoff_wait = backoff_wait_,
       .start = start},
      [&]() -> Status {
        KV_ASSIGN_OR_RETURN(ChatCompletion answer, api_->Create(span_ctx, body));
        // An answer without choices is an error of kind common::kFinalAnswer. A first choice with
        // null content is not: ParseCompletion reads it as "", and the call succeeds with an empty
        // string.
        if (answer.choice_contents.empty()) {
          return Fail(Error(common::kFinalAnswer, "no completion choices returned"));
        }
        content = std::move(answer.choice_contents.front());
        return {};
      });
  Result<std::string> result =
      status ? Result<std::string>(std::move(content)) : Fail(status.error());
  // The time covers the whole RunAttempts call, not just the last attempt.
  logger_->Infow("completion-non-streaming finish", "elapsed",
                 FormatDuration(SteadyClock::now() - start));
  // Gets a pointer into result, so result has to stay alive and unchanged until the span has
  // ended.
  tracing::DeferStatus(*span, result.has_value() ? nullptr : &result.error());
  span->End();
  return result;
}

Status Client::StructuredPredict(const Context& ctx, const Request& request,
                                 StructuredTarget* target) {
  auto [span_ctx, span] =
      tracing::Start(ctx, "llm.openai.structured_predict",
                     tracing::WithAttributes({tracing::String("model", model_.name)}));
  // A lambda, so that the early failure and the normal return both reach the span handling below
  // it. span_ctx is copied in by name.
  auto predict = [&, span_ctx = span_ctx]() -> Status {
    std::vector<types::Message> messages = request.Messages();
    // Checked before the prompt is built: with no messages, or an empty first one, no request is
    // sent.
    if (messages.empty() || messages.front().content.empty()) return Fail("user request is empty");
    std::string prompt(kStructuredPredictTemplate);
    ReplaceAll(prompt, "{insert_original_system_prompt_here}", request.SystemPrompt());
    ReplaceAll(prompt, "{insert_json_schema_here}", TargetSchema(target));
    // The model sees the conversation itself, not only its first message;
    // without history the instructions are the whole request.
    Request structured = request.History().empty() ? NewPromptRequest(std::move(prompt))
                                                   : NewRequest(prompt, request.History());
    // The callbacks are this client's own methods, so each whole-answer call made here brings its
    // own retries, rate limiting and span.
    return common::StructuredPredictWithFallback(
        span_ctx, structured, target,
        [this](const Context& c, const Request& r) { return CompletionNonStreaming(c, r); },
        [this](const Context& c, const Request& r) { return Completion(c, r); }, logger_);
  };
  Status result = predict();
  tracing::DeferStatus(*span, result.has_value() ? nullptr : &result.error());
  span->End();
  return result;
}

std::shared_ptr<Client> NewClient(std::string base_url, std::string api_key, Model model,
                                  ClientEnvironment env) {
  return std::make_shared<Client>(std::move(base_url), std::move(api_key), std::move(model),
                                  std::move(env));
}

// Returns the client as the provider-neutral interface and leaves env at NewClient's default.
std::shared_ptr<providers::Client> New(std::string base_url, std::string api_key, Model model) {
  return NewClient(std::move(base_url), std::move(api_key), std::move(model));
}

}  // namespace korvanth::core::providers::openai
