/*
 * Passes a request body from the sending code back to the model call through a holder both reach
 * by the context, with a mutex guarding the text.
 */
#include "core/providers/raw_body.h"

#include <utility>

namespace korvanth::core::providers {

namespace {
const ContextKey<std::shared_ptr<RawRequestBody>> kRawRequestBodyKey;
}  // namespace

void RawRequestBody::Store(std::string body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}

std::string RawRequestBody::Bytes() const {
  std::lock_guard lock(mu_);
  // Copied under the lock, since a reference would let the caller read while Store replaces the
  // text.
  return body_;
}

Context WithRawRequestBody(const Context& ctx, std::shared_ptr<RawRequestBody> holder) {
  return ctx.WithValue(kRawRequestBodyKey, std::move(holder));
}

std::shared_ptr<RawRequestBody> RawRequestBodyFrom(const Context& ctx) {
  const std::shared_ptr<RawRequestBody>* holder = ctx.Value(kRawRequestBodyKey);
  return holder != nullptr ? *holder : nullptr;
}

void CaptureRequestBody(const Context& ctx, std::string_view body) {
  // Returning here keeps the body captured earlier.
  if (body.empty()) return;
  if (auto holder = RawRequestBodyFrom(ctx)) holder->Store(std::string(body));
}

}  // namespace korvanth::core::providers
