/*
 * Carries an answer from the loop that produces it to the caller that reads it, and decides how
 * that loop is stopped. The producer pushes into the shared queues; Recv takes deltas, then an
 * error or the end, and ReadAllContent repeats it to gather the text. Release, run by the
 * destructor and by move assignment, cancels first, then waits for the producer, and only then
 * drops what was kept alive for it. The idle time-out helpers build and recognise an error by its
 * typed detail.
 */
#include "core/agents/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/wait.h"

namespace korvanth::core::agents {

namespace {
constexpr std::chrono::nanoseconds kAnswerSpin = std::chrono::microseconds(50);
}  // namespace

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

void ProducerDone::Finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // Notified after the lock is released, so a waiter may already have returned; the caller of
  // Finish must hold its own reference to this object until the call is over.
  finished_cv_.notify_all();
}

void ProducerDone::Wait() {
  std::unique_lock lock(mu_);
  // The flag lets Wait return at once when Finish ran first, and guards against spurious wake-ups.
  finished_cv_.wait(lock, [this] { return finished_; });
}

// Nulling the source's cancel_ keeps its destructor from cancelling the loop that now belongs
// here. The source is left without queues, so it may only be destroyed or assigned to.
Response::Response(Response&& other) noexcept
    : queues_(std::move(other.queues_)),
      cancel_(std::exchange(other.cancel_, nullptr)),
      producer_(std::move(other.producer_)),
      done_(std::move(other.done_)),
      keep_alive_(std::move(other.keep_alive_)),
      ended_(other.ended_),
      spin_(other.spin_) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // Must precede the moves: assigning over a joinable jthread joins it, and without the cancel
    // that join could wait on a producer blocked on a full queue.
    Release();
    queues_ = std::move(other.queues_);
    cancel_ = std::exchange(other.cancel_, nullptr);
    producer_ = std::move(other.producer_);
    done_ = std::move(other.done_);
    keep_alive_ = std::move(other.keep_alive_);
    ended_ = other.ended_;
    spin_ = other.spin_;
  }
  return *this;
}

Response::~Response() { Release(); }

void Response::Release() {
  if (cancel_) std::exchange(cancel_, nullptr)();
  if (producer_.joinable()) producer_.join();
  // The exchanged temporary keeps the ProducerDone alive until Wait returns.
  if (done_) std::exchange(done_, nullptr)->Wait();
  keep_alive_.reset();
}

void Response::Adopt(std::jthread producer, CancelFunc cancel) {
  producer_ = std::move(producer);
  cancel_ = std::move(cancel);
}

void Response::Adopt(std::shared_ptr<ProducerDone> done, CancelFunc cancel,
                     std::shared_ptr<const void> keep_alive) {
  done_ = std::move(done);
  cancel_ = std::move(cancel);
  keep_alive_ = std::move(keep_alive);
}

StreamItem Response::Recv(const Context& ctx, std::optional<SteadyClock::time_point> deadline) {
  if (ended_) return {};
  Channel<types::Delta>& deltas = Deltas();
  Channel<korvanth::Error>& errors = Error();
  auto end_with = [this](std::optional<korvanth::Error> err) {
    ended_ = true;
    if (!err) return StreamItem{};
    return StreamItem{.kind = StreamItem::Kind::kError, .error = std::move(err)};
  };
  for (;;) {
    auto delta = deltas.TryRecv();
    if (delta.ok()) return {.kind = StreamItem::Kind::kDelta, .delta = std::move(*delta)};
    if (delta.status == RecvStatus::kClosed) {
      auto err = errors.TryRecv();
      return end_with(err.ok() ? std::optional(std::move(*err)) : std::nullopt);
    }
    if (auto err = errors.TryRecv(); err.ok()) return end_with(std::move(*err));
    // Does not set ended_, so a later call with a live context can go on reading.
    if (auto err = ctx.Err()) return {.kind = StreamItem::Kind::kCanceled, .error = std::move(err)};
    // A closed, drained error queue stays ready; waiting on it would spin.
    const bool errors_spent = errors.closed() && errors.size() == 0;
    // Against a fast producer the next item is microseconds away, and
    // looking for it a little while is cheaper than sleeping and being
    // woken. Once a look finds nothing, the answer comes from farther away
    // (a model over the network) and the reader only sleeps.
    if (spin_) {
      auto spin = kAnswerSpin;
      if (deadline) {
        // With 20 microseconds left before the deadline, the look lasts 20 instead of 50.
        spin = std::min(spin, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  *deadline - SteadyClock::now()));
      }
      if (SpinUntil(spin, [&] {
            return deltas.Ready() || (!errors_spent && errors.Ready()) || ctx.IsDone();
          })) {
        // Nothing has been taken yet; the top of the loop decides which source goes first.
        continue;
      }
      spin_ = false;
    }
    const auto woken = errors_spent ? WaitAny({&deltas, &ctx.Done()}, deadline)
                                    : WaitAny({&deltas, &errors, &ctx.Done()}, deadline);
    if (!woken) return {.kind = StreamItem::Kind::kTimeout};
  }
}

ContentResult ReadAllContent(const Context& ctx, Response& response) {
  ContentResult out;
  for (;;) {
    StreamItem item = response.Recv(ctx);
    switch (item.kind) {
      case StreamItem::Kind::kDelta:
        out.text += item.delta.content;
        break;
      case StreamItem::Kind::kTimeout:  // no deadline was given
        break;
      // Reached for kError, kCanceled and kEnd; the last carries no error, so out.error stays
      // empty.
      default:
        out.error = std::move(item.error);
        return out;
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
