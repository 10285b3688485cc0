#include "core/agents/api.h"

#include <fmt/format.h>

#include <utility>

#include "util/wait.h"

namespace korvanth::core::agents {

void Request::AppendTools(ToolList more) {
  for (auto& tool : more) tools.push_back(std::move(tool));
}

bool ResponseQueues::SendDelta(const Context& ctx, types::Delta delta) {
  return delta_.Send(ctx, std::move(delta)) == SendStatus::kOk;
}

void ResponseQueues::Fail(korvanth::Error err) { err_.TrySend(std::move(err)); }

void ResponseQueues::Close() {
  err_.Close();
  delta_.Close();
}

Response::Response() : queues_(std::make_shared<ResponseQueues>()) {}

Response::Response(Response&& other) noexcept
    : queues_(std::move(other.queues_)),
      cancel_(std::exchange(other.cancel_, nullptr)),
      producer_(std::move(other.producer_)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Release();
    queues_ = std::move(other.queues_);
    cancel_ = std::exchange(other.cancel_, nullptr);
    producer_ = std::move(other.producer_);
  }
  return *this;
}

Response::~Response() { Release(); }

void Response::Release() {
  if (cancel_) std::exchange(cancel_, nullptr)();
  if (producer_.joinable()) producer_.join();
}

void Response::Adopt(std::jthread producer, CancelFunc cancel) {
  producer_ = std::move(producer);
  cancel_ = std::move(cancel);
}

ContentResult ReadAllContent(const Context& ctx, Response& response) {
  ContentResult out;
  Channel<types::Delta>& deltas = response.Deltas();
  Channel<Error>& errors = response.Error();
  for (;;) {
    auto delta = deltas.TryRecv();
    if (delta.ok()) {
      out.text += delta->content;
      continue;
    }
    if (delta.status == RecvStatus::kClosed) {
      if (auto err = errors.TryRecv(); err.ok()) out.error = std::move(*err);
      return out;
    }
    if (auto err = errors.TryRecv(); err.ok()) {
      out.error = std::move(*err);
      return out;
    }
    if (auto err = ctx.Err()) {
      out.error = std::move(*err);
      return out;
    }
    // A closed, drained error queue stays ready; waiting on it would spin.
    if (errors.closed() && errors.size() == 0) {
      WaitAny({&deltas, &ctx.Done()});
    } else {
      WaitAny({&deltas, &errors, &ctx.Done()});
    }
  }
}

std::string StreamIdleTimeoutError::Message() const {
  return fmt::format("stream idle timeout: no data for {} ({} messages received before timeout)",
                     FormatDuration(timeout), received);
}

korvanth::Error NewStreamIdleTimeoutError(Duration timeout, int64_t received) {
  StreamIdleTimeoutError detail{.timeout = timeout, .received = received};
  return korvanth::Error(kStreamIdleTimeout, detail.Message()).WithDetail(detail);
}

bool IsStreamIdleTimeout(const korvanth::Error& err) {
  return err.As<StreamIdleTimeoutError>() != nullptr;
}

}  // namespace korvanth::core::agents
