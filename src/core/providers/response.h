// The streamed answer of one model call.
//
// A Response is one stream shared by exactly one producer (the client's
// streaming thread) and one consumer (the caller of Completion). It carries
// the answer's deltas in order (at most 5 unread at a time), at most one
// error, and the token counts of the call:
//
//   producer                                  consumer
//   resp->Send(ctx, delta)   ... repeated      for (;;) {
//   resp->SendError(err)     on failure          auto item = resp->Recv(ctx);
//   resp->SetTokens(tokens)  on success          if (item.kind != kDelta) break;
//   resp->Close()            on every way out    ...
//                                              }
//                                              resp->Tokens()   after kEnd
//
// Reading order: Recv hands out the deltas sent before the error, then the
// error, and ends the stream there; deltas the producer sends after its
// error are never handed out. An error is always seen before the end of the
// deltas, whatever the order in which the producer finishes.
//
// A producer never blocks forever on a consumer that went away: receiving the
// error or calling Stop() makes every later Send return false at once, as
// does the end of the context given to Send. A consumer that leaves before
// kError or kEnd (cancelled, timed out) therefore calls Stop().
//
// Completion hands the stream out as std::shared_ptr<Response>: the producer
// thread and the consumer each hold it, and either may be the last to let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/providers/delta.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::providers {

// One step of reading a response.
struct StreamItem {
  enum class Kind {
    kDelta,     // `delta` holds the next piece of the answer
    kError,     // `error` holds the call's error; the stream has ended
    kEnd,       // the call ended without an error; the token counts are final
    kCanceled,  // the consumer's context ended first; `error` holds its error
    kTimeout,   // the deadline passed first; nothing was taken
  };
  Kind kind = Kind::kEnd;
  Delta delta{};
  std::optional<Error> error{};
};

class Response {
 public:
  // Capacity of the delta queue: a Send waits while this many are unread.
  static constexpr std::size_t kDeltaCapacity = 5;

  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // --- Producer side (one thread). ---

  // Queues the delta, waiting while kDeltaCapacity deltas are unread. Returns
  // false, dropping the delta, when the consumer has stopped reading, the
  // stream is closed or `ctx` ends first.
  bool Send(const Context& ctx, Delta delta);
  // Records the call's error. Only the first error of a stream is kept; the
  // deltas sent before it are handed out before it. Never blocks.
  void SendError(Error error);
  // The call's token use; written on success before Close.
  void SetTokens(const providers::Tokens& tokens);
  // How the answer ended, when it was cut; written on success before Close.
  void SetCut(AnswerCut cut);
  // Ends the stream; idempotent. The producer calls it on every way out.
  void Close();
  // Records that bytes arrived from the provider although no delta may come
  // of them yet (text held back by a tag parser, keep-alive events). The
  // consumer's idle limit is about the provider's silence, so this restarts
  // it. Safe from any thread; cheap enough to call per received chunk.
  void NoteActivity();
  // Every later NoteActivity of this stream also notes activity on `outer`,
  // a stream that forwards this one's deltas (the fallback client's), for as
  // long as `outer` lives. Safe from any thread.
  void ForwardActivityTo(std::weak_ptr<Response> outer);

  // --- Consumer side (one thread; Stop may be called from any thread). ---

  // The next item, waiting until one is there, `ctx` ends or the deadline
  // passes. An ended context wins over queued items (the stream stays as it
  // is; call Stop to give up on it). After kError or kEnd every call returns
  // kEnd.
  StreamItem Recv(const Context& ctx,
                  std::optional<SteadyClock::time_point> deadline = std::nullopt);
  // The consumer stops reading: queued and later deltas are dropped, the
  // producer's sends fail from now on and Recv returns kEnd. Idempotent.
  void Stop();
  // A copy of the token counts. Meaningful once Recv returned kEnd; earlier,
  // or after an error, it may show zeros.
  providers::Tokens Tokens() const;
  // How the answer ended. Meaningful once Recv returned kEnd.
  AnswerCut Cut() const;
  // When NoteActivity was last called, or nullopt if never.
  std::optional<SteadyClock::time_point> LastActivity() const;

 private:
  std::optional<StreamItem> TryTake();
  bool Wait(const Context& ctx, std::optional<SteadyClock::time_point> deadline);

  Channel<Delta> deltas_{kDeltaCapacity};
  Channel<Error> errors_{1};
  // The number of deltas sent before the error, or -1 while there is none.
  std::atomic<int64_t> error_position_{-1};
  int64_t sent_ = 0;         // producer only
  bool error_sent_ = false;  // producer only
  int64_t received_ = 0;     // consumer only
  bool finished_ = false;    // consumer only
  std::atomic<bool> stopped_{false};
  // SteadyClock ticks since its epoch of the last NoteActivity; 0 = never.
  std::atomic<int64_t> last_activity_{0};
  std::atomic<bool> forwards_activity_{false};
  std::mutex forward_mu_;
  std::weak_ptr<Response> activity_outer_;  // guarded by forward_mu_
  mutable std::mutex tokens_mu_;
  providers::Tokens tokens_;
  AnswerCut cut_;  // guarded by tokens_mu_
};

// A new, empty stream with zero token counts.
std::shared_ptr<Response> NewCommonResponse();

// The text of a drained response.
struct CollectedText {
  std::string text;            // the contents of the deltas received
  std::optional<Error> error;  // the stream's error, if it had one
};

// Reads the response to its end and joins the deltas' contents. On an error
// it returns the text gathered before it together with the error. A null
// response gives empty text and no error. It waits as long as the producer
// takes: it relies on the producer closing the stream.
CollectedText CollectStreamingText(Response* response);

}  // namespace korvanth::core::providers
