/*
 * Serves one controller connection: a single loop reads frames and starts a task for each call,
 * and the tasks write their replies through one locked writer. Each running call has an entry in
 * cancels_, which Cancel frames and the shutdown use, and is counted in running_ until its reply
 * has been handed to the connection. When the loop ends, for whatever reason, Run cancels the
 * calls, waits for that count to reach zero or for its context, and closes the socket. An Exit
 * frame goes out only if the controller had asked for the shutdown.
 */
#include "executor/ipc/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace korvanth::executor {
namespace {

constexpr auto kExitWriteLimit = std::chrono::seconds(2);

// Matches on text, so it also recognises errors that were wrapped on the way, but it depends on
// the wording of the system errors. A reset inside a frame therefore counts as an ordinary end,
// while an end of stream inside a frame does not.
bool IsClosedConnErr(const Error& err) {
  const std::string& text = err.message();
  return text.find("use of closed") != std::string::npos ||
         text.find("broken pipe") != std::string::npos ||
         text.find("connection reset") != std::string::npos;
}

v1::Frame NewFrame() {
  v1::Frame frame;
  frame.set_protocol_version(kProtocolVersion);
  return frame;
}

}  // namespace

Server::Server(UniqueFd conn, std::shared_ptr<Handler> handler)
    : conn_(std::move(conn)), handler_(std::move(handler)) {
  // Built on the background context, so it ends only through drained_cancel_ and not when the
  // context of Run does.
  std::tie(drained_, drained_cancel_) = WithCancel(Context::Background());
}

// The call tasks use this object, so they must be joined before its members are destroyed.
Server::~Server() { calls_.CancelAndJoin(); }

Status Server::Write(const v1::Frame& frame) {
  std::lock_guard lock(write_mu_);
  return WriteFrame(conn_.get(), &frame);
}

Status Server::WriteReady(const v1::Ready& ready) {
  v1::Frame frame = NewFrame();
  *frame.mutable_ready() = ready;
  return Write(frame);
}

void Server::WriteExit(int32_t code, std::string_view text) {
  v1::Frame frame = NewFrame();
  frame.mutable_exit()->set_code(code);
  frame.mutable_exit()->set_error(std::string(text));
  (void)Write(frame);  // a controller that has gone simply does not read it
}

Status Server::Run(const Context& ctx) {
  Status result = Serve(ctx);
  Shutdown(ctx);
  return result;
}

Status Server::Serve(const Context& ctx) {
  for (;;) {
    auto frame = ReadFrame(conn_.get());
    if (!frame) {
      if (frame.error().Is(kErrEndOfStream) || IsClosedConnErr(frame.error())) return {};
      return Fail(Error::Wrap("read frame", frame.error()));
    }
    // Comes before the body is looked at, so a frame of another version is never acted on, not
    // even a Cancel.
    KV_RETURN_IF_ERROR(CheckVersion(*frame));
    switch (frame->body_case()) {
      case v1::Frame::kCancel:
        CancelCall(frame->cancel().target_request_id());
        break;
      case v1::Frame::kShutdown:
        graceful_.store(true);
        return {};
      case v1::Frame::kCall:
        Dispatch(ctx, *frame);
        break;
      case v1::Frame::kHello:
        break;
      default:
        return Fail(fmt::format("unexpected frame from controller: {}", BodyTypeName(*frame)));
    }
  }
}

void Server::Dispatch(const Context& ctx, const v1::Frame& frame) {
  const std::string& id = frame.request_id();
  if (id.empty() || !frame.has_call()) return;
  auto [call_ctx, call_cancel] = WithCancel(ctx);
  {
    // Releasable by hand, so that the refusal below is written without calls_mu_; a controller
    // that is slow to read would otherwise hold up every task that needs the lock.
    std::unique_lock lock(calls_mu_);
    if (cancels_.contains(id)) {
      lock.unlock();
      call_cancel();
      v1::Reply refused;
      refused.set_error("duplicate request id");
      WriteReply(id, std::move(refused));
      return;
    }
    cancels_.emplace(id, call_cancel);
    // Counted here and not in the task, so a shutdown cannot see zero while a started call has yet
    // to run.
    ++running_;
  }
  // The task gets its own copy, since the frame belongs to the read loop and is gone after this
  // pass.
  const v1::Call call = frame.call();
  Status started = calls_.Start(
      [this, call_ctx, id, call, call_cancel] {
        v1::Reply reply = RunCall(call_ctx, id, call);
        // The ID is free before its answer goes out: a caller that has its
        // answer may use the ID again at once.
        {
          std::lock_guard lock(calls_mu_);
          cancels_.erase(id);
        }
        call_cancel();
        WriteReply(id, std::move(reply));
        std::lock_guard lock(calls_mu_);
        // Counted down only after the reply was written, which is what puts the replies ahead of
        // Exit. The last call to finish during a shutdown wakes the waiting thread.
        if (--running_ == 0 && draining_) drained_cancel_();
      },
      nullptr);
  // No task will do the cleanup in this case, so the entry and the count are taken back here and
  // the caller gets the reason as its reply.
  if (!started) {
    {
      std::lock_guard lock(calls_mu_);
      cancels_.erase(id);
      if (--running_ == 0 && draining_) drained_cancel_();
    }
    call_cancel();
    v1::Reply failed;
    failed.set_error(started.error().message());
    WriteReply(id, std::move(failed));
  }
}

v1::Reply Server::RunCall(const Context& ctx, const std::string& id, const v1::Call& call) {
  // A failed result travels as error text alone, whereas a Reply that carries err keeps its
  // payload beside it.
  Result<Reply> handled = handler_->Handle(
      ctx, executor::Call{.id = id, .kind = call.operation(), .payload = call.payload()});
  v1::Reply reply;
  if (handled) {
    reply.set_payload(handled->payload);
    reply.set_error(handled->err);
  } else {
    reply.set_error(handled.error().message());
  }
  return reply;
}

void Server::WriteReply(const std::string& id, v1::Reply reply) {
  v1::Frame frame = NewFrame();
  frame.set_request_id(id);
  *frame.mutable_reply() = std::move(reply);
  // Measures the whole frame, with ID and field headers, so a payload of exactly the maximum is
  // already too large.
  const size_t size = frame.ByteSizeLong();
  if (size > kMaxFrameBytes) {
    // A reply that cannot travel would leave its caller waiting for ever;
    // it gets this error in its place.
    v1::Reply too_large;
    too_large.set_error(
        fmt::format("reply too large: frame body {} bytes exceeds max {}", size, kMaxFrameBytes));
    *frame.mutable_reply() = std::move(too_large);
  }
  (void)Write(frame);  // a controller that has gone simply stops receiving
}

void Server::CancelCall(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(calls_mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return;
    // Copied out because the call's task may erase the entry as soon as the lock is released. An
    // ID that is not found belongs to a call that has finished or never ran, and is ignored.
    cancel = it->second;
  }
  cancel();
}

void Server::Shutdown(const Context& ctx) {
  std::lock_guard close_lock(close_mu_);
  // Only the first caller does the work. Others wait on close_mu_ until it is done and then return
  // here.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(calls_mu_);
    for (auto& [id, cancel] : cancels_) cancel();
    // Set under the same lock as the count is read: a call still running will see the flag when it
    // finishes, and if none is running, the next line ends the wait itself.
    draining_ = true;
    if (running_ == 0) drained_cancel_();
  }
  // If ctx ends first, the shutdown goes on while calls may still be running; the destructor joins
  // those.
  WaitAny({&drained_.Done(), &ctx.Done()});
  if (graceful_.load()) {
    auto [written, mark_written] = WithCancel(Context::Background());
    // A controller that has stopped reading can block this write, so it runs in its own thread and
    // is waited for at most two seconds.
    std::jthread exit_writer([this, mark = mark_written] {
      WriteExit(0, "");
      mark();
    });
    written.WaitDone(SteadyClock::now() + kExitWriteLimit);
    // Closing below unblocks a write that is still stuck; then it is joined.
    ::shutdown(conn_.get(), SHUT_RDWR);
    return;
  }
  ::shutdown(conn_.get(), SHUT_RDWR);
}

}  // namespace korvanth::executor
