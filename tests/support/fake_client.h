// A model client played from a script, for tests of everything that calls a
// model (the agent loop, compaction, reviewers, memory notes).
//
// Each Completion takes the next queued FakeTurn (or, with none queued, asks
// the responder), records a copy of the request, and plays the turn into the
// returned stream: deltas in order, pauses, a stall that holds the stream open
// until the call's context ends, an error. A turn that ends without an error
// sets its token counts and closes the stream.
//
//   auto client = std::make_shared<FakeClient>();
//   client->Push(FakeTurn().Text("hello ").Text("world").Usage(10, 2));
//   client->Push(FakeTurn().Text("partial").Stall());
//   ... run the code under test with client ...
//   EXPECT_EQ(client->Requests().size(), 2u);
//
// Turns that need no waiting (no pause or stall, at most 5 deltas) are played
// on the caller's thread before Completion returns, so an instantly answering
// client costs no thread; the others are played on a thread the client owns.
// The destructor ends every stall and pause still in progress and joins those
// threads. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/providers/client.h"
#include "core/providers/delta.h"
#include "core/providers/request.h"
#include "core/providers/response.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::testing {

// One scripted answer. The builders append steps in the order they are
// called and return the turn, so a script reads left to right.
class FakeTurn {
 public:
  struct PauseStep {
    Duration duration;
  };
  struct StallStep {};
  struct NotifyStep {
    std::function<void()> notify;
  };
  struct ActivityStep {
    Duration total;
    Duration every;
  };
  using Step =
      std::variant<core::providers::Delta, PauseStep, StallStep, NotifyStep, ActivityStep, Error>;

  // A delta with only the given field set.
  FakeTurn& Text(std::string content);
  FakeTurn& Reasoning(std::string reasoning);
  FakeTurn& Signature(std::string signature);
  // A delta holding one complete tool call.
  FakeTurn& Call(std::string id, std::string name, std::string arguments);
  // Any delta as it is.
  FakeTurn& Send(core::providers::Delta delta);
  // Waits before the next step; the call's context ending cuts it short and
  // ends the stream with the context's error.
  FakeTurn& Pause(Duration duration);
  // Holds the stream open, sending nothing, until the call's context ends (or
  // the client is destroyed); the stream then ends with the context's error.
  FakeTurn& Stall();
  // For `total`, records provider activity (Response::NoteActivity) every
  // `every` without sending a delta, as a client does while a tag parser
  // holds text back. The call's context ending cuts it short, like Pause.
  FakeTurn& Activity(Duration total, Duration every);
  // Runs the function on the playing thread when the script gets here (to
  // tell a test how far the stream has got).
  FakeTurn& Notify(std::function<void()> notify);
  // Sends the error and ends the stream; later steps are not played.
  FakeTurn& Fail(Error error);
  FakeTurn& Fail(std::string message) { return Fail(Error(std::move(message))); }
  // The token counts set when the turn ends without an error.
  FakeTurn& Usage(int64_t prompt_tokens, int64_t completion_tokens);

  const std::vector<Step>& steps() const { return steps_; }
  const core::providers::Tokens& tokens() const { return tokens_; }
  // True when playing the turn can never wait: no pause, stall or notify
  // step, and no more deltas than a stream holds unread.
  bool Instant() const;

 private:
  std::vector<Step> steps_;
  core::providers::Tokens tokens_;
};

class FakeClient final : public core::providers::Client,
                         public core::providers::ModelNameProvider,
                         public core::providers::MaxOutputTokensProvider {
 public:
  // Makes the turn of a call for which no turn was queued.
  using Responder = std::function<FakeTurn(const core::providers::Request& request)>;

  FakeClient();
  ~FakeClient() override;
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;

  // Queues the answer of a later call; calls take queued turns in order.
  void Push(FakeTurn turn);
  // Answers calls that find no queued turn. Without a responder such a call
  // fails with "fake client: no turn scripted".
  void SetResponder(Responder responder);

  // Copies of the requests received, oldest first.
  std::vector<core::providers::Request> Requests() const;
  std::size_t CallCount() const;
  // Waits until at least `count` calls were received; false when the timeout
  // passed first.
  bool WaitForCalls(std::size_t count, Duration timeout) const;

  void set_model_name(std::string name);

  // --- Client. ---
  std::shared_ptr<core::providers::Response> Completion(
      const Context& ctx, const core::providers::Request& request) override;
  // Plays the turn and returns its text, or its error.
  Result<std::string> CompletionNonStreaming(const Context& ctx,
                                             const core::providers::Request& request) override;
  // Plays the turn and fills the target from its text parsed as JSON.
  Status StructuredPredict(const Context& ctx, const core::providers::Request& request,
                           core::providers::StructuredTarget* target) override;

  std::string ModelName() const override;
  int64_t MaxOutputTokens() const override;

 private:
  struct Player {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  FakeTurn NextTurn(const core::providers::Request& request);
  void JoinFinished();  // requires mu_

  mutable std::mutex mu_;
  mutable std::condition_variable calls_cv_;
  std::deque<FakeTurn> turns_;                      // guarded by mu_
  Responder responder_;                             // guarded by mu_
  std::vector<core::providers::Request> requests_;  // guarded by mu_
  std::string model_name_ = "fake-model";           // guarded by mu_
  std::vector<Player> players_;                     // guarded by mu_
  // Ended by the destructor, which ends every play still waiting.
  Context stop_ctx_;
  CancelFunc stop_;
};

// A model that answers every call at once with the text "ok" on the caller's
// thread and keeps nothing of the request, as a client that has sent it does:
// what a caller measures or checks is its own loop, not a client's
// bookkeeping.
class ForgetfulClient final : public core::providers::Client {
 public:
  std::shared_ptr<core::providers::Response> Completion(
      const Context& ctx, const core::providers::Request& request) override;
  Result<std::string> CompletionNonStreaming(const Context& ctx,
                                             const core::providers::Request& request) override;
  Status StructuredPredict(const Context& ctx, const core::providers::Request& request,
                           core::providers::StructuredTarget* target) override;
};

}  // namespace korvanth::testing
