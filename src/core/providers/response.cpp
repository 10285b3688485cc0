#include "core/providers/response.h"

#include <utility>

#include "util/wait.h"

namespace korvanth::core::providers {

bool Response::Send(const Context& ctx, Delta delta) {
  if (deltas_.Send(ctx, std::move(delta)) != SendStatus::kOk) return false;
  ++sent_;
  return true;
}

void Response::SendError(Error error) {
  if (error_sent_) return;
  error_sent_ = true;
  // The position is published before the error so the consumer never takes
  // the error ahead of deltas that were queued before it.
  error_position_.store(sent_, std::memory_order_release);
  errors_.TrySend(std::move(error));
}

void Response::SetTokens(const providers::Tokens& tokens) {
  std::lock_guard lock(tokens_mu_);
  tokens_ = tokens;
}

void Response::SetCut(AnswerCut cut) {
  std::lock_guard lock(tokens_mu_);
  cut_ = std::move(cut);
}

AnswerCut Response::Cut() const {
  std::lock_guard lock(tokens_mu_);
  return cut_;
}

void Response::Close() {
  // Errors first: a consumer that finds the deltas closed then knows that any
  // error is already queued.
  errors_.Close();
  deltas_.Close();
}

void Response::NoteActivity() {
  const int64_t ticks = SteadyClock::now().time_since_epoch().count();
  last_activity_.store(ticks == 0 ? 1 : ticks, std::memory_order_relaxed);
  if (!forwards_activity_.load(std::memory_order_acquire)) return;
  std::shared_ptr<Response> outer;
  {
    std::lock_guard lock(forward_mu_);
    outer = activity_outer_.lock();
  }
  if (outer != nullptr) outer->NoteActivity();
}

void Response::ForwardActivityTo(std::weak_ptr<Response> outer) {
  {
    std::lock_guard lock(forward_mu_);
    activity_outer_ = std::move(outer);
  }
  forwards_activity_.store(true, std::memory_order_release);
}

std::optional<SteadyClock::time_point> Response::LastActivity() const {
  const int64_t ticks = last_activity_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return SteadyClock::time_point(SteadyClock::duration(ticks));
}

std::optional<StreamItem> Response::TryTake() {
  auto take_error = [this]() -> std::optional<StreamItem> {
    auto error = errors_.TryRecv();
    if (!error.ok()) return std::nullopt;
    finished_ = true;
    Stop();
    return StreamItem{.kind = StreamItem::Kind::kError, .error = std::move(*error)};
  };
  int64_t position = error_position_.load(std::memory_order_acquire);
  if (position >= 0 && received_ >= position) {
    if (auto item = take_error()) return item;
  }
  auto delta = deltas_.TryRecv();
  if (delta.ok()) {
    ++received_;
    return StreamItem{.kind = StreamItem::Kind::kDelta, .delta = std::move(*delta)};
  }
  if (delta.status != RecvStatus::kClosed) return std::nullopt;
  // The deltas are over; an error already waiting comes before the end.
  if (auto item = take_error()) return item;
  finished_ = true;
  return StreamItem{.kind = StreamItem::Kind::kEnd};
}

bool Response::Wait(const Context& ctx, std::optional<SteadyClock::time_point> deadline) {
  // A closed, empty error queue is always ready; waiting on it would spin.
  if (errors_.closed() && errors_.size() == 0) {
    return WaitAny({&deltas_, &ctx.Done()}, deadline).has_value();
  }
  return WaitAny({&deltas_, &errors_, &ctx.Done()}, deadline).has_value();
}

StreamItem Response::Recv(const Context& ctx, std::optional<SteadyClock::time_point> deadline) {
  if (finished_ || stopped_.load()) return StreamItem{.kind = StreamItem::Kind::kEnd};
  for (;;) {
    // Cancellation wins over queued items: a producer that keeps the queue
    // full must not keep a cancelled consumer reading.
    if (auto err = ctx.Err()) return StreamItem{.kind = StreamItem::Kind::kCanceled, .error = err};
    if (auto item = TryTake()) return std::move(*item);
    if (!Wait(ctx, deadline)) {
      if (auto item = TryTake()) return std::move(*item);
      return StreamItem{.kind = StreamItem::Kind::kTimeout};
    }
  }
}

void Response::Stop() {
  stopped_.store(true);
  errors_.Close();
  deltas_.Close();
}

providers::Tokens Response::Tokens() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_;
}

std::shared_ptr<Response> NewCommonResponse() { return std::make_shared<Response>(); }

CollectedText CollectStreamingText(Response* response) {
  CollectedText out;
  if (response == nullptr) return out;
  for (;;) {
    StreamItem item = response->Recv(Context::Background());
    switch (item.kind) {
      case StreamItem::Kind::kDelta:
        out.text += item.delta.content;
        break;
      case StreamItem::Kind::kError:
        out.error = std::move(item.error);
        return out;
      default:
        return out;
    }
  }
}

}  // namespace korvanth::core::providers
