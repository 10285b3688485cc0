// What a caller gives an agent and how the answer streams back.
//
// A Request names the session to continue, the message and its images, tags
// for the messages the turn adds, and tools for this request only. A Response
// carries the answer: a queue of text and reasoning deltas (at most 5 unread),
// then at most one error, both closed when the agent's loop ends.
//
//   Response response = agent->Chat(ctx, request);
//   ContentResult all = ReadAllContent(ctx, response);
//   if (all.error) ...;
//
// Reading a response by hand, as a provider's stream is read:
//   for (;;) {
//     StreamItem item = response.Recv(ctx);
//     if (item.kind != StreamItem::Kind::kDelta) break;  // kError, kEnd, ...
//     ...
//   }
// Keep reading: the loop waits while 5 deltas are unread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/tools/tool.h"
#include "core/types/message.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::agents {

// The tools of an agent or of one request, shared and never changed.
using ToolList = std::vector<std::shared_ptr<const tools::Tool>>;
using Metadata = std::map<std::string, std::string>;

// The caller's request for one Chat. Hooks of the "before_agent" point see it
// through the AgentRequest view and may change the user message and add
// tools before the loop reads them.
class Request final : public session::AgentRequest {
 public:
  // The conversation to continue; null starts a new session (which is not
  // written back here).
  std::shared_ptr<session::Session> session;
  std::string user_message;
  // Text the system puts on the user's side; when not empty it is what the
  // session receives (role "agent") instead of user_message.
  std::string agent_message;
  std::optional<types::ImageContent> image;
  std::vector<types::ImageContent> images;
  // Tags copied into every message this Chat adds to the session.
  Metadata metadata;
  // Tools for this request only; they win over agent tools of the same name.
  ToolList tools;

  std::string GetUserMessage() const override { return user_message; }
  void SetUserMessage(std::string text) override { user_message = std::move(text); }
  ToolList GetTools() const override { return tools; }
  // Appends the tools in the order given.
  void AppendTools(ToolList more) override;
};

// One step of reading a response.
struct StreamItem {
  enum class Kind {
    kDelta,     // `delta` holds the next piece of the answer
    kError,     // `error` holds the answer's error; the answer has ended
    kEnd,       // the answer ended without an error
    kCanceled,  // the reader's context ended first; `error` holds its error
    kTimeout,   // the deadline passed first; nothing was taken
  };
  Kind kind = Kind::kEnd;
  types::Delta delta{};
  std::optional<korvanth::Error> error{};
};

// The two queues of one answer, shared by the loop that fills them and the
// Response that its caller reads. Safe for one producer and one reader.
class ResponseQueues {
 public:
  static constexpr std::size_t kDeltaCapacity = 5;

  ResponseQueues() = default;
  ResponseQueues(const ResponseQueues&) = delete;
  ResponseQueues& operator=(const ResponseQueues&) = delete;

  // Queues the delta, waiting while kDeltaCapacity deltas are unread. False
  // when the queues are closed or `ctx` ended first (the delta is dropped).
  bool SendDelta(const Context& ctx, types::Delta delta);
  // Queues the error; the first one never waits, later ones are dropped.
  void Fail(korvanth::Error err);
  // Closes both queues (the error queue first, so a reader that finds the
  // delta queue closed also finds any error). Idempotent.
  void Close();

  Channel<types::Delta>& Deltas() { return delta_; }
  Channel<korvanth::Error>& Error() { return err_; }

 private:
  Channel<types::Delta> delta_{kDeltaCapacity};
  Channel<korvanth::Error> err_{1};
};

// Tells a response that the producer filling it, on a thread the response
// does not own, is done with everything the response keeps alive for it.
class ProducerDone {
 public:
  // The producer's last use of what the response keeps alive.
  void Finish();
  // Waits for Finish.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;  // guarded by mu_
};

// The caller's handle on one answer. Move-only. When an agent runs its loop
// for this answer, the response owns that loop (on a thread of its own, or
// on a thread the agent reuses between chats): destroying the response
// cancels the loop and waits for it to end. A tool handler cut off
// by that cancellation is not waited for: it runs on, owned by the agent,
// which joins it when the agent ends. A caller that wants the whole answer
// therefore keeps the response until its queues are closed.
class [[nodiscard]] Response {
 public:
  // NewResponse: fresh queues (deltas capacity 5, errors capacity 1).
  Response();
  ~Response();
  Response(Response&& other) noexcept;
  Response& operator=(Response&&) noexcept;

  bool SendDelta(const Context& ctx, types::Delta delta) {
    return queues_->SendDelta(ctx, std::move(delta));
  }
  // The next item, waiting until one is there, `ctx` ends or the deadline
  // passes. Queued deltas come first, then the error; the delta queue found
  // closed ends the answer (with an error already waiting, kError). Items
  // already queued win over an ended context. After kError or kEnd every
  // call returns kEnd. One reader at a time.
  StreamItem Recv(const Context& ctx,
                  std::optional<SteadyClock::time_point> deadline = std::nullopt);

  // The queues themselves, for code that waits on them with other sources.
  Channel<types::Delta>& Deltas() { return queues_->Deltas(); }
  Channel<korvanth::Error>& Error() { return queues_->Error(); }
  void Fail(korvanth::Error err) { queues_->Fail(std::move(err)); }
  void Close() { queues_->Close(); }

  // The shared queues, for the producer.
  const std::shared_ptr<ResponseQueues>& queues() const { return queues_; }

  // For agent implementations: hands the response the thread that fills it
  // and the function that cancels that thread's work. Called at most once.
  void Adopt(std::jthread producer, CancelFunc cancel);
  // The same for a producer on a thread that outlives it (a loop thread an
  // agent reuses): destroying the response cancels, waits for `done` and
  // only then lets go of `keep_alive` (what the producer works with).
  void Adopt(std::shared_ptr<ProducerDone> done, CancelFunc cancel,
             std::shared_ptr<const void> keep_alive);

 private:
  void Release();

  std::shared_ptr<ResponseQueues> queues_;
  CancelFunc cancel_;
  std::jthread producer_;
  std::shared_ptr<ProducerDone> done_;
  std::shared_ptr<const void> keep_alive_;
  bool ended_ = false;  // Recv handed out kError or kEnd
  bool spin_ = true;    // Recv looks for the next item before it sleeps
};

inline Response NewResponse() { return Response(); }

// The text of an answer read to its end.
struct ContentResult {
  std::string text{};            // the contents of the deltas, reasoning left out
  std::optional<Error> error{};  // the answer's error, or the context's
};

// Reads the response until its delta queue is closed, an error arrives or
// `ctx` ends, and returns the content gathered so far with the error (the
// context's error when it ended first).
ContentResult ReadAllContent(const Context& ctx, Response& response);

// The detail carried by the error of a model stream that fell silent.
struct StreamIdleTimeoutError {
  Duration timeout{};    // the idle limit that was exceeded
  int64_t received = 0;  // provider deltas received before the silence

  // "stream idle timeout: no data for 100ms (3 messages received before timeout)"
  std::string Message() const;
};

inline constexpr ErrorKind kStreamIdleTimeout{"stream idle timeout"};

// An error with the detail's message, kind kStreamIdleTimeout and the detail.
korvanth::Error NewStreamIdleTimeoutError(Duration timeout, int64_t received);
// True when the error is, or wraps, a stream idle time-out.
bool IsStreamIdleTimeout(const korvanth::Error& err);

}  // namespace korvanth::core::agents
