/*
 * Turns scripted FakeTurn steps into provider responses. The builders append to a step list;
 * FakeClient::Completion records the request, picks a turn through NextTurn and has Play write it
 * into a new stream, on the caller's thread if the turn is Instant and otherwise on a thread kept
 * in players_. The non-streaming and structured calls are layered on Completion, so they consume
 * turns and record requests the same way. One mutex guards the queue, the records and the players,
 * and is released before a responder runs or the destructor joins. ForgetfulClient shares none of
 * this and gives fixed answers.
 */
#include "tests/support/fake_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/json.h"

namespace korvanth::testing {

namespace providers = core::providers;

FakeTurn& FakeTurn::Text(std::string content) {
  return Send(providers::Delta{.content = std::move(content)});
}

FakeTurn& FakeTurn::Reasoning(std::string reasoning) {
  return Send(providers::Delta{.reasoning = std::move(reasoning)});
}

FakeTurn& FakeTurn::Signature(std::string signature) {
  return Send(providers::Delta{.reasoning_signature = std::move(signature)});
}

// The whole call travels in one delta, so its arguments arrive unsplit and it counts once towards
// the limit in Instant.
FakeTurn& FakeTurn::Call(std::string id, std::string name, std::string arguments) {
  providers::Delta delta;
  delta.tool_use.push_back(
      {.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)});
  return Send(std::move(delta));
}

FakeTurn& FakeTurn::Send(providers::Delta delta) {
  steps_.emplace_back(std::move(delta));
  return *this;
}

FakeTurn& FakeTurn::Pause(Duration duration) {
  steps_.emplace_back(PauseStep{duration});
  return *this;
}

FakeTurn& FakeTurn::Stall() {
  steps_.emplace_back(StallStep{});
  return *this;
}

FakeTurn& FakeTurn::Activity(Duration total, Duration every) {
  steps_.emplace_back(ActivityStep{.total = total, .every = every});
  return *this;
}

FakeTurn& FakeTurn::Notify(std::function<void()> notify) {
  steps_.emplace_back(NotifyStep{std::move(notify)});
  return *this;
}

FakeTurn& FakeTurn::Fail(Error error) {
  steps_.emplace_back(std::move(error));
  return *this;
}

// Kept beside the steps rather than among them, so its place in the script does not matter and a
// second call replaces the first. Usage(10, 2) gives a total of 12.
FakeTurn& FakeTurn::Usage(int64_t prompt_tokens, int64_t completion_tokens) {
  tokens_.prompt_tokens = prompt_tokens;
  tokens_.completion_tokens = completion_tokens;
  tokens_.total_tokens = prompt_tokens + completion_tokens;
  return *this;
}

bool FakeTurn::Instant() const {
  std::size_t deltas = 0;
  for (const Step& step : steps_) {
    // A notify step also rules out instant play, so its function runs on a player thread and not
    // inside Completion.
    if (!std::holds_alternative<providers::Delta>(step) && !std::holds_alternative<Error>(step)) {
      return false;
    }
    if (std::holds_alternative<providers::Delta>(step)) ++deltas;
  }
  // With a capacity of 5, five deltas fit before anyone reads; a sixth would have to wait for a
  // reader that has not yet been handed the stream.
  return deltas <= providers::Response::kDeltaCapacity;
}

namespace {

// Plays the turn into the stream and closes it, as a real client's streaming
// thread does.
void Play(const Context& ctx, const FakeTurn& turn, providers::Response& stream) {
  // Falls back to kCanceled so that the reader gets an error even when the context reports none.
  auto fail_with_context = [&] { stream.SendError(ctx.Err().value_or(Error(kCanceled))); };
  for (const FakeTurn::Step& step : turn.steps()) {
    if (const auto* delta = std::get_if<providers::Delta>(&step)) {
      // A failed send ends the play either way, but only an ended context is reported as an error;
      // otherwise the stream is just closed.
      if (!stream.Send(ctx, *delta)) {
        if (ctx.IsDone()) fail_with_context();
        stream.Close();
        return;
      }
    } else if (const auto* pause = std::get_if<FakeTurn::PauseStep>(&step)) {
      if (!ctx.Sleep(pause->duration)) {
        fail_with_context();
        stream.Close();
        return;
      }
    } else if (const auto* activity = std::get_if<FakeTurn::ActivityStep>(&step)) {
      const SteadyClock::time_point end = SteadyClock::now() + activity->total;
      // Notes activity at the start and after each sleep. A total of 100 ms every 30 ms sleeps
      // about 30, 30, 30 and 10 ms, the last sleep being cut to what remains.
      for (stream.NoteActivity(); SteadyClock::now() < end; stream.NoteActivity()) {
        if (!ctx.Sleep(std::min<Duration>(activity->every, end - SteadyClock::now()))) {
          fail_with_context();
          stream.Close();
          return;
        }
      }
    } else if (const auto* notify = std::get_if<FakeTurn::NotifyStep>(&step)) {
      if (notify->notify) notify->notify();
    } else if (std::holds_alternative<FakeTurn::StallStep>(step)) {
      ctx.WaitDone();
      fail_with_context();
      stream.Close();
      return;
    } else {
      stream.SendError(std::get<Error>(step));
      stream.Close();
      return;
    }
  }
  // Reached only when all steps have played; each early return above leaves the token counts
  // unset.
  stream.SetTokens(turn.tokens());
  stream.Close();
}

}  // namespace

FakeClient::FakeClient() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

FakeClient::~FakeClient() {
  // Must come before the joins: a stalled player would otherwise never finish.
  stop_();
  std::vector<Player> players;
  {
    // Moves the players out so the joins happen without mu_; a notify function still running may
    // call a member that locks it.
    std::lock_guard lock(mu_);
    players.swap(players_);
  }
  players.clear();  // joins
}

void FakeClient::Push(FakeTurn turn) {
  std::lock_guard lock(mu_);
  turns_.push_back(std::move(turn));
}

void FakeClient::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<providers::Request> FakeClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeClient::CallCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeClient::WaitForCalls(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  // Returns at once when enough calls are already recorded, and extra calls also satisfy it.
  return calls_cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeClient::set_model_name(std::string name) {
  std::lock_guard lock(mu_);
  model_name_ = std::move(name);
}

std::string FakeClient::ModelName() const {
  std::lock_guard lock(mu_);
  return model_name_;
}

int64_t FakeClient::MaxOutputTokens() const { return 0; }

FakeTurn FakeClient::NextTurn(const providers::Request& request) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    // Recorded before a turn is chosen, so calls that end in the "no turn scripted" error count
    // too.
    requests_.push_back(request);
    calls_cv_.notify_all();
    if (!turns_.empty()) {
      FakeTurn turn = std::move(turns_.front());
      turns_.pop_front();
      return turn;
    }
    responder = responder_;
  }
  // Outside the lock: a responder may look at the client.
  if (responder) return responder(request);
  return FakeTurn().Fail("fake client: no turn scripted");
}

void FakeClient::JoinFinished() {
  // Erasing a player joins its thread. This is brief, because done is set as the thread's last
  // step.
  std::erase_if(players_, [](const Player& p) { return p.done->load(); });
}

std::shared_ptr<providers::Response> FakeClient::Completion(const Context& ctx,
                                                            const providers::Request& request) {
  FakeTurn turn = NextTurn(request);
  auto stream = providers::NewCommonResponse();
  if (turn.Instant()) {
    Play(ctx, turn, *stream);
    return stream;
  }
  // The play ends when the call's context or the client's stop does.
  auto [play_ctx, cancel] = WithCancel(ctx);
  // Shared by the thread, which sets it, and the Player entry, which JoinFinished reads.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  JoinFinished();
  // Links the client's stop to this play, so that either the caller's context or the destructor
  // ends it.
  WatchToken stop_watch = stop_ctx_.AfterFunc(cancel);
  players_.push_back(
      Player{.thread = std::jthread([play_ctx, cancel, stream, done, turn = std::move(turn),
                                     stop_watch = std::move(stop_watch)]() mutable {
               Play(play_ctx, turn, *stream);
               stop_watch.Reset();
               cancel();
               // Stays last: once it is true, another Completion may join this thread while
               // holding mu_.
               done->store(true);
             }),
             .done = done});
  return stream;
}

Result<std::string> FakeClient::CompletionNonStreaming(const Context& ctx,
                                                       const providers::Request& request) {
  auto stream = Completion(ctx, request);
  providers::CollectedText collected = providers::CollectStreamingText(stream.get());
  // An error discards any text already collected: "partial" followed by a failure returns only the
  // error.
  if (collected.error) return Fail(*collected.error);
  return collected.text;
}

Status FakeClient::StructuredPredict(const Context& ctx, const providers::Request& request,
                                     providers::StructuredTarget* target) {
  // Checked before the call, so a null target uses up no turn and records no request.
  if (target == nullptr) return Fail("model must be a non-nil pointer");
  KV_ASSIGN_OR_RETURN(std::string text, CompletionNonStreaming(ctx, request));
  KV_ASSIGN_OR_RETURN(nlohmann::json value, ParseJSON(text));
  return target->Fill(value);
}

std::shared_ptr<core::providers::Response> ForgetfulClient::Completion(
    const Context& ctx, const core::providers::Request&) {
  auto stream = core::providers::NewCommonResponse();
  // A single delta fits in an unread stream, so this needs no player thread.
  stream->Send(ctx, core::providers::Delta{.content = "ok"});
  stream->SetTokens({.completion_tokens = 1, .prompt_tokens = 10, .total_tokens = 11});
  stream->Close();
  return stream;
}

Result<std::string> ForgetfulClient::CompletionNonStreaming(const Context&,
                                                            const core::providers::Request&) {
  return std::string("ok");
}

Status ForgetfulClient::StructuredPredict(const Context&, const core::providers::Request&,
                                          core::providers::StructuredTarget*) {
  return Fail("not supported");
}

}  // namespace korvanth::testing
