// The streaming call of the fallback client: one thread per call forwards
// the deltas of the model that answers.
#include <chrono>
#include <utility>

#include "core/providers/common/stream_start.h"
#include "core/providers/fallback/fallback.h"
#include "core/tracing/tracing.h"
#include "util/numbers.h"

namespace korvanth::core::providers::fallback {
namespace {

// How reading one model's answer ended.
struct AttemptOutcome {
  enum Kind {
    kSucceeded,  // the model ended after at least one delta
    kEmpty,      // the model ended without a delta and without an error
    kFailed,     // an error before any output that allows a fallback
    kFinal,      // the call ends here, with `error` when there is one to report
  } kind = kFinal;
  std::optional<Error> error{};
  Tokens tokens{};
  AnswerCut cut{};
};

}  // namespace

struct FallbackClient::Call {
  Context ctx;  // the span's context, cancelled also by the client's end
  std::shared_ptr<tracing::Span> span;
  std::shared_ptr<Response> response;
  Request request;
  std::vector<const ModelEntry*> candidates;
};

namespace {

AttemptOutcome ForwardAttempt(const Context& ctx, Response& out, Response& model) {
  bool started = false;
  for (;;) {
    StreamItem item = model.Recv(ctx);
    switch (item.kind) {
      case StreamItem::Kind::kDelta:
        started = true;
        if (!out.Send(ctx, std::move(item.delta))) {
          // The consumer left, or the call's context ended.
          model.Stop();
          return {.kind = AttemptOutcome::kFinal, .error = ctx.Err()};
        }
        break;
      case StreamItem::Kind::kError:
        if (started || !ShouldFallbackOnError(*item.error)) {
          return {.kind = AttemptOutcome::kFinal, .error = std::move(item.error)};
        }
        return {.kind = AttemptOutcome::kFailed, .error = std::move(item.error)};
      case StreamItem::Kind::kEnd:
        return {.kind = started ? AttemptOutcome::kSucceeded : AttemptOutcome::kEmpty,
                .error = std::nullopt,
                .tokens = model.Tokens(),
                .cut = model.Cut()};
      case StreamItem::Kind::kCanceled:
        model.Stop();
        return {.kind = AttemptOutcome::kFinal, .error = std::move(item.error)};
      case StreamItem::Kind::kTimeout:  // no deadline is given
        break;
    }
  }
}

void AddTokens(Tokens& sum, const Tokens& more) {
  // Each answer's counts are a server's: their sum holds at the bound.
  using util::SaturatingAdd;
  sum.prompt_tokens = SaturatingAdd(sum.prompt_tokens, more.prompt_tokens);
  sum.completion_tokens = SaturatingAdd(sum.completion_tokens, more.completion_tokens);
  sum.cached_prompt_tokens = SaturatingAdd(sum.cached_prompt_tokens, more.cached_prompt_tokens);
  sum.cache_creation_tokens = SaturatingAdd(sum.cache_creation_tokens, more.cache_creation_tokens);
}

}  // namespace

std::shared_ptr<Response> FallbackClient::Completion(const Context& ctx, const Request& request) {
  auto [span_ctx, span] = tracing::Start(ctx, "llm.fallback.completion");
  auto [call_ctx, cancel] = WithCancel(span_ctx);
  auto call = std::make_shared<Call>(Call{.ctx = call_ctx,
                                          .span = span,
                                          .response = NewCommonResponse(),
                                          .request = request,
                                          .candidates = Candidates(request)});
  std::shared_ptr<Response> response = call->response;

  common::StartStream(
      streams_, [this, call] { RunStream(*call); }, cancel, response, span);
  return response;
}

void FallbackClient::RunStream(Call& call) {
  if (Status result = StreamAttempts(call); !result.has_value()) {
    call.response->SendError(result.error());
  }
  // The span ends before the queues close, so a consumer that has read to
  // the end finds the call's record complete.
  call.span->End();
  call.response->Close();
}

Status FallbackClient::StreamAttempts(Call& call) {
  if (call.candidates.empty()) return Fail("fallback has no models configured");
  std::size_t position = StartPosition(call.candidates.size());
  std::optional<Error> last_error;
  Tokens sums;
  for (int counter = 0;;) {
    if (counter >= max_total_retries_) return Fail(FallbackExhaustedError(counter, last_error));
    const ModelEntry& model = *call.candidates[position];
    call.span->SetAttributes(
        {tracing::String("fallback.model", model.name), tracing::Int("fallback.attempt", counter)});
    std::shared_ptr<Response> answer =
        model.client->Completion(call.ctx, PrepareRequest(call.request, model));
    // The model's own activity (held text, keep-alives) is the call's too.
    answer->ForwardActivityTo(call.response);
    if (answer->LastActivity().has_value()) call.response->NoteActivity();
    AttemptOutcome outcome = ForwardAttempt(call.ctx, *call.response, *answer);
    switch (outcome.kind) {
      case AttemptOutcome::kSucceeded:
        AddTokens(sums, outcome.tokens);
        sums.total_tokens = util::SaturatingAdd(sums.prompt_tokens, sums.completion_tokens);
        call.response->SetTokens(sums);
        call.response->SetCut(std::move(outcome.cut));
        return {};
      case AttemptOutcome::kEmpty:
        // An answer with nothing in it is no answer: try the next model now.
        AddTokens(sums, outcome.tokens);
        position = (position + 1) % call.candidates.size();
        ++counter;
        last_error.reset();
        continue;
      case AttemptOutcome::kFinal:
        if (outcome.error.has_value()) return Fail(std::move(*outcome.error));
        return {};
      case AttemptOutcome::kFailed:
        break;
    }
    logger_->Warnw("model error, falling back", "model", model.name, "attempt", counter, "error",
                   *outcome.error);
    position = (position + 1) % call.candidates.size();
    // No model is left to wait for after the last allowed attempt.
    if (counter + 1 < max_total_retries_) {
      KV_RETURN_IF_ERROR(backoff_wait_(call.ctx, std::chrono::seconds(counter + 1)));
    }
    last_error = std::move(outcome.error);
    ++counter;
  }
}

}  // namespace korvanth::core::providers::fallback
