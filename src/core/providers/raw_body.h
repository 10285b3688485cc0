// The raw body of the last HTTP request of one model call, for the call's
// statistics.
//
// The model call puts a fresh holder into the call's context; the HTTP layer
// of an adapter calls CaptureRequestBody with the context and the body of
// every request it sends (every retry replaces the earlier body). Contexts
// without a holder make the capture do nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/context.h"

namespace korvanth::core::providers {

class RawRequestBody {
 public:
  RawRequestBody() = default;
  RawRequestBody(const RawRequestBody&) = delete;
  RawRequestBody& operator=(const RawRequestBody&) = delete;

  // Replaces the stored body with `body` (taken over, not copied).
  void Store(std::string body);
  // A copy of the stored body; empty when none was stored.
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string body_;
};

// A child of `ctx` that carries the holder.
Context WithRawRequestBody(const Context& ctx, std::shared_ptr<RawRequestBody> holder);
// The holder `ctx` carries, or null.
std::shared_ptr<RawRequestBody> RawRequestBodyFrom(const Context& ctx);
// Stores a copy of `body` in the holder `ctx` carries; does nothing without a
// holder or with an empty body. Never fails.
void CaptureRequestBody(const Context& ctx, std::string_view body);

}  // namespace korvanth::core::providers
