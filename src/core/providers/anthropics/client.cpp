/*
 * Sends chat requests to the Messages API and returns the answer as a stream of deltas, a plain
 * string or a filled target object. Both completion paths serialise the request once, then give
 * RunAttempts a function that makes one exchange; they share one rate limiter and one retry rule.
 * A streaming call keeps its state in a Call used by a background thread, where events pass from
 * the HTTP body through the decoder into the response the caller already holds. Structured
 * prediction builds on both completions. The destructor cancels and joins the streaming threads
 * first, since they use the client's members.
 */
#include "core/providers/anthropics/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/providers/anthropics/stream.h"
#include "core/providers/common/api_errors.h"
#include "core/providers/common/attempts.h"
#include "core/providers/common/predict.h"
#include "core/providers/common/stream_start.h"
#include "core/providers/estimate.h"
#include "core/providers/profile/profile.h"
#include "core/providers/raw_body.h"
#include "http/sse.h"
#include "util/json.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::core::providers::anthropics {
namespace {

using nlohmann::ordered_json;

// One exchange, streamed answer included, is bounded by an hour.
constexpr Duration kExchangeTimeout = std::chrono::seconds(3600);
// Bounds of the answer bodies read whole.
constexpr std::size_t kMaxErrorBody = 1 << 20;
// 64 MiB, or 67,108,864 bytes, against 1 MiB for an error. A streamed answer falls under neither
// bound, as StreamOnce takes it event by event.
constexpr std::size_t kMaxAnswerBody = 64 << 20;

// Takes the first non-empty source in the order configuration, environment, fallback. A variable
// that is set but empty counts as unset.
std::string FirstNonEmpty(std::string configured, const std::optional<std::string>& from_env,
                          std::string_view fallback) {
  if (!configured.empty()) return configured;
  if (from_env.has_value() && !from_env->empty()) return *from_env;
  return std::string(fallback);
}

// Narrows a 64-bit figure without wrapping round: with a 32-bit int, 3,000,000,000 becomes
// 2,147,483,647 and not a negative number.
int ClampToInt(int64_t value) {
  return static_cast<int>(
      std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Keeps the fraction, so 2500 ms gives 2.5.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<tracing::SpanOption> ModelAttribute(const std::string& name) {
  return {tracing::WithAttributes({tracing::String("model", name)})};
}

// Serves the log record only, so a missing key or a value that is no array counts as 0 instead of
// failing the call.
std::size_t ListSize(const ordered_json& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() || !it->is_array() ? 0 : it->size();
}

// The text of an answer without streaming. An answer that holds no text
// ends the call without a retry (kFinalAnswer).
Result<std::string> FirstTextBlock(std::string_view body) {
  Result<nlohmann::json> answer = ParseJSON(body);
  if (!answer) return Fail(Error::Wrap("anthropic: decode answer", answer.error()));
  const nlohmann::json* content = FindKeyFold(*answer, "content");
  if (content == nullptr || !content->is_array() || content->empty()) {
    return Fail(Error(common::kFinalAnswer, "no completion content returned"));
  }
  for (const nlohmann::json& block : *content) {
    const nlohmann::json* type = FindKeyFold(block, "type");
    // Blocks of other types are passed over: for a thinking block, then text "one", then text
    // "two", the result is "one".
    if (type == nullptr || *type != "text") continue;
    const nlohmann::json* text = FindKeyFold(block, "text");
    // The first text block decides even when its text is missing or no string. The result is then
    // an empty success, and later blocks are not looked at.
    return text != nullptr && text->is_string() ? text->get<std::string>() : "";
  }
  return Fail(Error(common::kFinalAnswer, "no text content returned"));
}

}  // namespace

// Applies the same kRetryRule that both completion paths give to RunAttempts, so the two cannot
// drift apart.
bool IsRetriableError(const Error& err) { return common::IsRetriable(kRetryRule, err); }

// The body of one call, serialised once for all its attempts, with the
// figures its log record shows.
struct Client::PreparedBody {
  std::string bytes;
  bool has_thinking = false;
  std::size_t system_count = 0;
  std::size_t message_count = 0;
  std::size_t tool_count = 0;
};

// The state of one streaming call, owned by its thread.
struct Client::Call {
  // Leaves parent unset. Completion has to assign it before the thread starts, because RunStream
  // reads it when the call fails.
  Call(Context call_ctx, std::shared_ptr<tracing::Span> call_span, Request call_request,
       std::shared_ptr<util::logging::Logger> logger)
      : ctx(std::move(call_ctx)),
        span(std::move(call_span)),
        request(std::move(call_request)),
        response(NewCommonResponse()),
        decoder(std::move(logger)),
        sink([this](Delta delta) { return response->Send(ctx, std::move(delta)); }) {}
  // The sink captures this, so a copied Call would go on sending through the original's context
  // and response.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Context ctx;     // the span's context under the call's bound, cancelled also by the
                   // client's destructor
  Context parent;  // the span's context
  std::shared_ptr<tracing::Span> span;
  Request request;
  std::shared_ptr<Response> response;
  StreamDecoder decoder;
  DeltaSink sink;
};

Client::Client(std::string base_url, std::string api_key, Model model, ClientEnvironment env)
    : model_(std::move(model)),
      api_limiter_(RateLimitForQPM(ClampToInt(model_.qpm))),
      logger_(env.logger != nullptr ? env.logger : util::logging::New("anthropics")),
      backoff_wait_(env.backoff_wait ? std::move(env.backoff_wait) : common::WaitBackoff) {
  // The limiter was already built from the configured figure. From here on model_ shows the
  // effective one, so a qpm of 0 reads back as 20.
  model_.qpm = EffectiveQPM(ClampToInt(model_.qpm));
  auto getenv = env.getenv ? env.getenv : common::ProcessGetenv;
  const profile::Profile& row = profile::kAnthropic;
  std::string base =
      FirstNonEmpty(std::move(base_url), getenv(row.base_url_variable), kDefaultBaseURL);
  if (!base.ends_with('/')) base += '/';
  endpoint_ = base + std::string(row.endpoint);

  std::string key = FirstNonEmpty(std::move(api_key), getenv(row.key_variable), "");
  headers_.Set("Content-Type", "application/json");
  headers_.Set("User-Agent", "ruvazadozod");
  // Without a key from either source the header is left out, not sent empty.
  if (!key.empty())
    headers_.Set(std::string(row.key_header), fmt::format("{}{}", row.key_prefix, key));
  headers_.Set("anthropic-version", std::string(kAPIVersion));
  // Sent beside the key, not in its place: with both set, a request carries both headers.
  if (std::optional<std::string> token = getenv(row.token_variable);
      token.has_value() && !token->empty()) {
    headers_.Set(std::string(row.token_header), fmt::format("{}{}", row.token_prefix, *token));
  }

  http::ClientOptions options;
  options.proxy = model_.proxy;
  options.proxy_environment = env.proxy_environment;
  options.insecure_skip_verify = model_.insecure_skip_verify;
  options.timeout = kExchangeTimeout;
  options.retry = common::TellingWaits(env.http_retry);
  options.capture_body = [](const Context& ctx, std::string_view body) {
    CaptureRequestBody(ctx, body);
  };
  http_ = std::make_unique<http::Client>(std::move(options));
}

// The threads started by Completion hold the client as a bare this, so they have to end here,
// while the members they use still exist.
Client::~Client() { streams_.CancelAndJoin(); }

std::shared_ptr<Client> NewClient(std::string base_url, std::string api_key, Model model,
                                  ClientEnvironment env) {
  return std::make_shared<Client>(std::move(base_url), std::move(api_key), std::move(model),
                                  std::move(env));
}

// --- Shared by all calls. ---

http::Request Client::NewHTTPRequest(const std::string& body) const {
  return http::Request{.method = "POST", .url = endpoint_, .headers = headers_, .body = body};
}

// If the error body cannot be read, the read's own message takes its place, so the status is
// reported either way.
Error Client::ErrorOfStatus(const http::Request& req, http::Response& res) const {
  Result<std::string> body = res.body.ReadAll(kMaxErrorBody);
  return common::APIStatusError(req, res.status, body.has_value() ? *body : body.error().message(),
                                common::APIDialect::kAnthropic, logger_.get());
}

// Key order matters, since the encoded bytes keep the order of insertion: a new stream key goes in
// before anything the reasoning options add. Without streaming the key is absent, not false.
Client::PreparedBody Client::Prepare(const Request& request, bool stream) const {
  ordered_json body = MessageCreateParams(model_, request);
  if (stream) body["stream"] = true;
  for (const BodyOption& option : ReasoningOpts(model_)) option(body);
  return PreparedBody{.bytes = EncodeJSON(body),
                      .has_thinking = body.contains("thinking"),
                      .system_count = ListSize(body, "system"),
                      .message_count = ListSize(body, "messages"),
                      .tool_count = ListSize(body, "tools")};
}

void Client::LogRequest(const PreparedBody& body) const {
  logger_->Infow("[DEBUG] anthropic request", "model", model_.name, "max_tokens",
                 model_.max_tokens.value_or(kDefaultMaxTokens), "has_thinking", body.has_thinking,
                 "system_count", body.system_count, "msg_count", body.message_count, "tool_count",
                 body.tool_count);
}

// --- Streaming. ---

std::shared_ptr<Response> Client::Completion(const Context& ctx, const Request& request) {
  logger_->Infow("llm processing...");
  auto [span_ctx, span] =
      tracing::StartWithOptions(ctx, "llm.anthropic.completion", ModelAttribute(model_.name));
  auto [call_ctx, cancel] = common::BoundOf(model_.call_timeout).Apply(span_ctx);
  auto call = std::make_shared<Call>(call_ctx, span, request, logger_);
  call->parent = span_ctx;
  std::shared_ptr<Response> response = call->response;

  // The lambda shares ownership of the Call, so the request copy, decoder and sink last until the
  // thread is done, even if the caller drops the response at once.
  common::StartStream(
      streams_, [this, call] { RunStream(*call); }, cancel, response, span);
  return response;
}

// Runs one streaming call to its close. The order at the end matters: tokens or error first, then
// the pending output, then Close, because a reader takes the token figures once the stream has
// ended.
void Client::RunStream(Call& call) {
  PreparedBody body = Prepare(call.request, true);
  const SteadyClock::time_point start = SteadyClock::now();
  // A repeat is allowed only while the decoder has emitted nothing; later, a second answer would
  // be appended to the fragment the caller already has. The reset keeps half-read blocks of a
  // failed attempt out of the next one.
  Status status = common::RunAttempts(call.ctx,
                                      {.rule = kRetryRule,
                                       .limiter = api_limiter_,
                                       .logger = *logger_,
                                       .backoff_wait = backoff_wait_,
                                       .start = start,
                                       .streaming = true,
                                       .repeatable = [&call] { return !call.decoder.emitted(); },
                                       .reset = [&call] { call.decoder.ResetForRetry(); }},
                                      [&] {
                                        LogRequest(body);
                                        return StreamOnce(call, body.bytes);
                                      });
  if (status) {
    // Reached on success only, so a failed call leaves the response's token figures at zero even
    // after partial text. The fallback estimates usage the stream did not report: "Hello there"
    // has 11 characters and counts as 11 * 6 / 10 = 6 completion tokens.
    call.decoder.ApplyTokenFallback(call.request.Messages(),
                                    EstimateRequestOverhead(&call.request));
    call.response->SetTokens(call.decoder.tokens());
    call.response->SetCut(call.decoder.cut());
  } else {
    // Both contexts are passed because call.ctx can end through the call's own bound while the
    // parent lives on. The error is moved out and status assigned anew, so the span below can
    // still read it.
    status = Fail(common::BoundOf(model_.call_timeout)
                      .Explain(call.parent, call.ctx, std::move(status.error())));
    call.response->SendError(status.error());
  }

  const Tokens& tokens = call.decoder.tokens();
  call.span->SetAttributes({tracing::Int("prompt_tokens", tokens.prompt_tokens),
                            tracing::Int("completion_tokens", tokens.completion_tokens)});
  tracing::DeferStatus(*call.span, status ? nullptr : &status.error());
  Duration elapsed = SteadyClock::now() - start;
  // Elapsed time counts as one second at least, which avoids dividing by zero: 55 tokens in 0.2 s
  // are logged as 55.00, in 2.5 s as 22.00. Waits between attempts are included, as start was
  // taken before the first.
  double tps = static_cast<double>(tokens.completion_tokens) / std::max(1.0, Seconds(elapsed));
  logger_->Infow("completion-with-streaming finish", "elapsed", FormatDuration(elapsed), "tps",
                 fmt::format("{:.2f}", tps));

  // What was still open is delivered even after an error; the response
  // drops what comes after its error, and a cancelled context drops it at
  // once.
  call.decoder.FlushPending(call.sink);
  call.response->Close();
  call.span->End();
}

Status Client::StreamOnce(Call& call, const std::string& body) {
  http::Request req = NewHTTPRequest(body);
  req.headers.Set("Accept", "text/event-stream");
  KV_ASSIGN_OR_RETURN(http::Response res, http_->Do(call.ctx, req));
  if (res.status < 200 || res.status > 299) return Fail(ErrorOfStatus(req, res));
  http::SSEReader events(res.body);
  for (;;) {
    Result<std::optional<http::SSEEvent>> next = events.Next();
    if (!next) {
      // A cancelled context also breaks the read, so it is asked first; the caller then gets the
      // context's error and not a cut stream.
      if (std::optional<Error> err = call.ctx.Err()) return Fail(*err);
      // The connection broke after the headers: the answer is not whole.
      return Fail(
          Error::WithCauses("anthropic: the answer stream broke off: " + next.error().message(),
                            {next.error()}, &common::kStreamCut));
    }
    std::optional<http::SSEEvent>& event = *next;
    if (!event.has_value()) {
      // The end of the body alone is no success. Without this check a truncated answer would pass
      // as a complete one.
      if (call.decoder.finished()) return {};
      return Fail(Error(common::kStreamCut,
                        "anthropic: the answer stream ended before its end (message_stop)"));
    }
    // Pings and blocks that yield nothing yet still show the provider alive.
    call.response->NoteActivity();
    if (Status handled = call.decoder.HandleEvent(event->data, call.sink); !handled) {
      // A refused delta is the context's end, when it has ended.
      if (handled.error().Is(kDeliveryFailed)) {
        if (std::optional<Error> err = call.ctx.Err()) return Fail(*err);
      }
      return handled;
    }
  }
}

// --- Without streaming. ---

Result<std::string> Client::SendOnce(const Context& ctx, const std::string& body) {
  http::Request req = NewHTTPRequest(body);
  req.headers.Set("Accept", "application/json");
  KV_ASSIGN_OR_RETURN(http::Response res, http_->Do(ctx, req));
  if (res.status < 200 || res.status > 299) return Fail(ErrorOfStatus(req, res));
  return res.body.ReadAll(kMaxAnswerBody);
}

Result<std::string> Client::CompletionNonStreaming(const Context& ctx, const Request& request) {
  auto [span_ctx, span] =
      tracing::StartWithOptions(ctx, "llm.anthropic.completion_sync", ModelAttribute(model_.name));
  // Declared before the guard that reads it by reference: locals are destroyed in reverse order,
  // so it is still alive when the guard runs.
  std::optional<Error> final_error;
  SteadyClock::time_point start = SteadyClock::now();
  ScopeExit finish([&, span = span] {
    logger_->Infow("completion-non-streaming finish", "elapsed",
                   FormatDuration(SteadyClock::now() - start));
    tracing::DeferStatus(*span, final_error ? &*final_error : nullptr);
    span->End();
  });

  logger_->Infow("llm processing...");
  PreparedBody body = Prepare(request, false);
  // Set again once the body is built. The guard holds start by reference, so the logged time
  // leaves out the serialising.
  start = SteadyClock::now();
  std::string text;
  Status status =
      common::RunAttempts(span_ctx,
                          {.rule = kRetryRule,
                           .limiter = api_limiter_,
                           .logger = *logger_,
                           .backoff_wait = backoff_wait_,
                           .start = start},
                          [&]() -> Status {
                            KV_ASSIGN_OR_RETURN(std::string answer, SendOnce(span_ctx, body.bytes));
                            KV_ASSIGN_OR_RETURN(text, FirstTextBlock(answer));
                            return {};
                          });
  if (!status) {
    final_error = status.error();
    return Fail(status.error());
  }
  return text;
}

// --- Structured answers. ---

Status Client::StructuredPredict(const Context& ctx, const Request& request,
                                 StructuredTarget* target) {
  auto [span_ctx, span] = tracing::StartWithOptions(ctx, "llm.anthropic.structured_predict",
                                                    ModelAttribute(model_.name));
  // Predict is a function of its own so that its early returns still pass through the span's
  // status and End.
  Status status = Predict(span_ctx, request, target);
  tracing::DeferStatus(*span, status ? nullptr : &status.error());
  span->End();
  return status;
}

Status Client::Predict(const Context& ctx, const Request& request, StructuredTarget* target) {
  // Stays empty when there is no target or the target describes no schema.
  std::string schema;
  if (target != nullptr) {
    if (nlohmann::json described = target->Schema(); !described.is_null()) {
      schema = EncodeJSON(described);
    }
  }
  // A request without usable text fails here, before anything is sent.
  KV_ASSIGN_OR_RETURN(Request prompt, StructuredPredictRequest(request, schema));
  return common::StructuredPredictWithFallback(
      ctx, prompt, target,
      [this](const Context& c, const Request& r) { return CompletionNonStreaming(c, r); },
      [this](const Context& c, const Request& r) { return Completion(c, r); }, logger_);
}

}  // namespace korvanth::core::providers::anthropics
