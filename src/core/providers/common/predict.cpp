#include "core/providers/common/predict.h"

#include <utility>

#include "core/providers/common/json_extract.h"
#include "util/numbers.h"
#include "util/text.h"

namespace korvanth::core::providers::common {

Status WaitBackoff(const Context& ctx, Duration delay) {
  if (delay > Duration::zero() && ctx.Sleep(delay)) return {};
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

korvanth::Result<std::string> ReadAllContent(const Context& ctx, Response* response) {
  if (response == nullptr) return Fail("response is nil");
  std::string text;
  for (;;) {
    StreamItem item = response->Recv(ctx);
    switch (item.kind) {
      case StreamItem::Kind::kDelta:
        text += item.delta.content;
        break;
      case StreamItem::Kind::kError:
        return Fail(std::move(*item.error));
      case StreamItem::Kind::kCanceled:
        response->Stop();
        return Fail(std::move(*item.error));
      case StreamItem::Kind::kEnd:
      case StreamItem::Kind::kTimeout:  // no deadline is given, so never
        return text;
    }
  }
}

Status StructuredPredictWithFallback(const Context& ctx, const Request& request,
                                     StructuredTarget* target, const OneShotCall& one_shot,
                                     const StreamingCall& streaming,
                                     const std::shared_ptr<util::logging::Logger>& logger) {
  if (target == nullptr) return Fail("model must be a non-nil pointer");
  auto answer = one_shot(ctx, request);
  // The streamed call is the way round a one-shot call that failed or came
  // back empty (a proxy that cuts long one-shot answers, an endpoint that
  // only streams). A model that answered with text holding no usable JSON
  // was asked the same question the streamed call would ask: asking it
  // again costs a request of the same size for the same answer.
  if (answer.has_value() && !TrimSpace(*answer).empty()) return ExtractJSON(*answer, target);
  Status first = answer.has_value() ? Fail("empty answer") : Fail(answer.error());
  const Error& one_shot_error = first.error();
  if (logger != nullptr) {
    logger->Warnw("structured predict non-streaming failed, falling back to streaming", "err",
                  one_shot_error);
  }
  std::shared_ptr<Response> response = streaming(ctx, request);
  auto text = ReadAllContent(ctx, response.get());
  if (!text.has_value()) {
    return Fail(Errorf("structured predict fallback failed after non-streaming error: {}: {}",
                       one_shot_error, text.error()));
  }
  if (auto extracted = ExtractJSON(*text, target); !extracted.has_value()) {
    return Fail(Errorf(
        "structured predict fallback returned invalid json after non-streaming error: {}: {}",
        one_shot_error, extracted.error()));
  }
  return {};
}

TokenCounts ApplyTokenFallback(int64_t prompt_tokens, int64_t completion_tokens,
                               std::string_view answer, const std::vector<types::Message>& messages,
                               int64_t request_overhead) {
  // A server's figure below zero or beyond any model's reach is no figure:
  // the estimate stands in for it, so that every sum of counts downstream
  // (a session's history, a fallback's attempts) stays in range.
  auto reported = [](int64_t n) { return n < 0 || n > kMaxTokenCount ? 0 : n; };
  TokenCounts counts{.prompt_tokens = reported(prompt_tokens),
                     .completion_tokens = reported(completion_tokens)};
  if (counts.prompt_tokens == 0) {
    counts.prompt_tokens = request_overhead;
    for (const types::Message& m : messages) {
      counts.prompt_tokens = util::SaturatingAdd(counts.prompt_tokens, m.FuzzyTokens());
    }
  }
  if (counts.completion_tokens == 0) {
    counts.completion_tokens = static_cast<int64_t>(static_cast<double>(RuneCount(answer)) * 0.6);
  }
  counts.total_tokens = util::SaturatingAdd(counts.prompt_tokens, counts.completion_tokens);
  return counts;
}

}  // namespace korvanth::core::providers::common
