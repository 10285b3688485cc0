// The streaming call: one thread per call reads the server's chunks and
// turns them into provider deltas.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "core/providers/common/arguments.h"
#include "core/providers/common/attempts.h"
#include "core/providers/common/predict.h"
#include "core/providers/common/stream_start.h"
#include "core/providers/estimate.h"
#include "core/providers/openai/client.h"
#include "core/providers/openai/thinking.h"
#include "core/providers/openai/tool_calls.h"
#include "core/tracing/tracing.h"
#include "util/numbers.h"

namespace korvanth::core::providers::openai {
namespace {

constexpr std::size_t kMaxLoggedArguments = 80;

std::string TruncateArgs(std::string_view arguments) {
  if (arguments.size() <= kMaxLoggedArguments) return std::string(arguments);
  return std::string(arguments.substr(0, kMaxLoggedArguments)) + "...";
}

}  // namespace

// The state of one streaming call. The streaming thread alone touches it.
struct Client::Call {
  Context ctx;  // the span's context, cancelled also by the client's end
  std::shared_ptr<tracing::Span> span;
  std::shared_ptr<Response> response;
  Request request;
  SteadyClock::time_point start{};

  // The state of the current attempt.
  Tokens tokens{};
  ToolCallAssembler tool_calls{};
  std::string accumulated_content{};
  bool emitted = false;
  ThinkingStreamParser thinking{};
  // The deltas of the chunk at hand; kept so its buffer serves every chunk.
  std::vector<Delta> chunk_deltas{};
  // The consumer stopped reading; nothing more is worth sending.
  bool consumer_gone = false;
  // The last finish_reason of the attempt: a stream that ends with neither
  // one nor "[DONE]" was cut short.
  std::string finish_reason{};
  Context parent{};  // the span's context, without the call's bound

  AnswerCut Cut() const {
    if (finish_reason == "length") {
      return {.kind = AnswerCut::Kind::kOutputLimit, .reason = finish_reason};
    }
    if (finish_reason == "content_filter") {
      return {.kind = AnswerCut::Kind::kRefused, .reason = finish_reason};
    }
    return {};
  }

  void Emit(Delta delta) {
    emitted = true;
    if (consumer_gone) return;
    if (!response->Send(ctx, std::move(delta))) consumer_gone = true;
  }

  void EmitParsedContent(std::span<Delta> deltas) {
    for (Delta& d : deltas) {
      if (bound_error) return;
      if (Status taken = bounds.Take(d); !taken) {
        bound_error = taken.error();
        return;
      }
      accumulated_content += d.content;
      Emit(std::move(d));
    }
  }

  // The reply's bounds, counted as the text is decoded; the first passing
  // ends the stream.
  ReplyBounds bounds{};
  std::optional<Error> bound_error{};

  void ResetForRetry() {
    tokens = {};
    tool_calls.Reset();
    accumulated_content.clear();
    bounds = ReplyBounds();
    bound_error.reset();
    emitted = false;
    thinking = ThinkingStreamParser();
    finish_reason.clear();
  }

  void UpdateUsage(const Chunk& chunk) {
    if (!chunk.usage) return;
    // The server's counts, summed over its chunks, must not overflow.
    using util::SaturatingAdd;
    tokens.prompt_tokens = SaturatingAdd(tokens.prompt_tokens, chunk.usage->prompt_tokens);
    tokens.completion_tokens =
        SaturatingAdd(tokens.completion_tokens, chunk.usage->completion_tokens);
    tokens.cached_prompt_tokens =
        SaturatingAdd(tokens.cached_prompt_tokens, chunk.usage->cached_tokens);
    tokens.total_tokens = SaturatingAdd(tokens.total_tokens, chunk.usage->total_tokens);
  }

  // Within one chunk: answer text (with its thinking-tag reasoning), then the
  // reasoning keys, then the signature. Tool calls wait for the end. The
  // choice's texts move into the deltas.
  void NextChoice(ChunkChoice& choice) {
    if (!choice.finish_reason.empty()) finish_reason = choice.finish_reason;
    ChunkDelta& delta = choice.delta;
    tool_calls.Add(delta.tool_calls);
    chunk_deltas.clear();
    if (!delta.content.empty()) thinking.Write(std::move(delta.content), chunk_deltas);
    // Reasoning deltas carry no answer text, so they go the same way.
    TakeReasoningDeltas(std::move(delta.reasoning), chunk_deltas);
    EmitParsedContent(chunk_deltas);
  }

  // Held answer text and the assembled tool calls, each call whole and alone.
  // They are held to the reply's bounds like the text that streamed: the
  // first that passes them is not delivered, nor anything after it, and
  // bound_error says why.
  void FlushHeld(util::logging::Logger& log) {
    if (std::optional<Delta> held = thinking.Flush()) EmitParsedContent({&*held, 1});
    for (AssembledToolCall& call : tool_calls.Take()) {
      if (bound_error) return;
      common::NormalizedArguments args =
          common::NormalizeToolUseArguments(call.arguments, call.name);
      Delta delta{.tool_use = {ToolCall{.id = std::move(call.id),
                                        .name = std::move(call.name),
                                        .arguments = std::move(args.arguments),
                                        .error = std::move(args.message)}}};
      if (Status taken = bounds.Take(delta); !taken) {
        bound_error = taken.error();
        return;
      }
      if (!args.valid) {
        log.Warnw("non-object tool_use arguments emitted; replacing with empty object", "tool",
                  delta.tool_use.front().name, "raw", TruncateArgs(call.arguments));
      }
      Emit(std::move(delta));
    }
  }

  void ApplyTokenFallback() {
    int64_t overhead = EstimateRequestOverhead(&request);
    common::TokenCounts counts =
        common::ApplyTokenFallback(tokens.prompt_tokens, tokens.completion_tokens,
                                   accumulated_content, request.Messages(), overhead);
    tokens.prompt_tokens = counts.prompt_tokens;
    tokens.completion_tokens = counts.completion_tokens;
    tokens.total_tokens = counts.total_tokens;
  }
};

std::shared_ptr<Response> Client::Completion(const Context& ctx, const Request& request) {
  logger_->Infow("llm processing...");
  auto [span_ctx, span] =
      tracing::Start(ctx, "llm.openai.completion",
                     tracing::WithAttributes({tracing::String("model", model_.name)}));
  auto [call_ctx, cancel] = common::BoundOf(model_.call_timeout).Apply(span_ctx);
  auto call = std::make_shared<Call>(
      Call{.ctx = call_ctx, .span = span, .response = NewCommonResponse(), .request = request});
  call->parent = span_ctx;
  std::shared_ptr<Response> response = call->response;

  common::StartStream(
      streams_, [this, call] { RunStream(*call); }, cancel, response, span);
  return response;
}

void Client::RunStream(Call& call) {
  const std::string body = SerializeBody(call.request, true);
  call.start = SteadyClock::now();
  Status result = common::RunAttempts(call.ctx,
                                      {.rule = kRetryRule,
                                       .limiter = api_limiter_,
                                       .logger = *logger_,
                                       .backoff_wait = backoff_wait_,
                                       .start = call.start,
                                       .streaming = true,
                                       .repeatable = [&call] { return !call.emitted; },
                                       .reset = [&call] { call.ResetForRetry(); }},
                                      [&] { return StreamOnce(call, body); });
  if (result.has_value()) {
    call.ApplyTokenFallback();
    call.response->SetTokens(call.tokens);
    call.response->SetCut(call.Cut());
  } else {
    result = Fail(common::BoundOf(model_.call_timeout)
                      .Explain(call.parent, call.ctx, std::move(result.error())));
  }
  // Held text and assembled calls go out before the error, so the consumer
  // still sees them: a reader stops at the error. What of them passes the
  // reply's bounds fails a call that had gone well.
  call.FlushHeld(*logger_);
  if (result.has_value() && call.bound_error) result = Fail(*call.bound_error);
  if (!result.has_value()) call.response->SendError(result.error());

  call.span->SetAttributes({tracing::Int("prompt_tokens", call.tokens.prompt_tokens),
                            tracing::Int("completion_tokens", call.tokens.completion_tokens)});
  tracing::DeferStatus(*call.span, result.has_value() ? nullptr : &result.error());
  Duration elapsed = SteadyClock::now() - call.start;
  double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 1.0);
  logger_->Infow(
      "completion-with-streaming finish", "elapsed", FormatDuration(elapsed), "tps",
      fmt::format("{:.2f}", static_cast<double>(call.tokens.completion_tokens) / seconds));
  // The span ends before the queues close, so a consumer that has read to
  // the end finds the call's record complete.
  call.span->End();
  call.response->Close();
}

Status Client::StreamOnce(Call& call, const std::string& body) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ChunkStream> stream, api_->Stream(call.ctx, body));
  while (!call.consumer_gone) {
    Result<std::optional<Chunk>> next = stream->Next();
    if (!next) {
      if (auto err = call.ctx.Err()) return Fail(*err);
      return Fail(next.error());
    }
    std::optional<Chunk>& chunk = *next;
    if (!chunk) break;
    // Text the thinking-tag parser holds back still shows the provider alive.
    call.response->NoteActivity();
    call.UpdateUsage(*chunk);
    if (!chunk->choices.empty()) call.NextChoice(chunk->choices.front());
    if (call.bound_error) return Fail(*call.bound_error);
  }
  // A send cut short by the end of the call's context ends the call with it.
  if (auto err = call.ctx.Err()) return Fail(*err);
  if (!call.consumer_gone && !stream->saw_done() && call.finish_reason.empty()) {
    return Fail(Error(common::kStreamCut,
                      "openai: the answer stream ended before its end ([DONE] or a "
                      "finish_reason)"));
  }
  return {};
}

}  // namespace korvanth::core::providers::openai
