#include "executor/ipc/client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include "util/text.h"

namespace korvanth::executor {
namespace {

// The detail of an error that came as a reply's error text.
struct ReplyDetail {
  Reply reply;
};

class ClientOperations final : public Operations {
 public:
  explicit ClientOperations(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Result<Reply> Call(const Context& ctx, const executor::Call& call) override {
    return client_->Call(ctx, call);
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

Client::Client(UniqueFd conn)
    : conn_(std::move(conn)),
      cancels_(Channel<std::string>::Make(Channel<std::string>::kUnbounded)) {
  reader_ = std::jthread([this] { ReadLoop(); });
  canceller_ = std::jthread([this] { CancelLoop(); });
}

Client::~Client() {
  Terminate(Error("client closed"));
  reader_ = {};
  canceller_ = {};
}

Status Client::Write(const v1::Frame& frame) {
  std::lock_guard lock(write_mu_);
  return WriteFrame(conn_.get(), &frame);
}

Result<Reply> Client::Call(const Context& ctx, const executor::Call& call) {
  if (closed_.load()) return Fail("executor client closed");
  if (call.id.empty()) return Fail("call ID is required");
  auto slot = Slot::Make(1);
  {
    std::lock_guard lock(pending_mu_);
    // Checked again under the lock: a termination that has begun has taken
    // or will not see the table, so an entry made now would never be answered.
    if (closed_.load()) return Fail("executor client closed");
    if (pending_.contains(call.id)) {
      return Fail(fmt::format("duplicate call ID {}", Quote(call.id)));
    }
    pending_.emplace(call.id, slot);
  }
  v1::Frame frame;
  frame.set_protocol_version(kProtocolVersion);
  frame.set_request_id(call.id);
  frame.mutable_call()->set_operation(call.kind);
  frame.mutable_call()->set_payload(call.payload);
  if (auto ok = Write(frame); !ok) {
    Forget(call.id);
    return Fail(Error::Wrap("write call", ok.error()));
  }
  auto got = slot->Recv(ctx);
  if (!got) {
    Abandon(call.id);
    // Ending the call here, not when the server answers: the Cancel goes out
    // on the writer's thread and whatever reply follows is dropped.
    (void)cancels_->TrySend(call.id);
    return Fail(ctx.Err().value_or(Error(util::kCanceled)));
  }
  if (got->err) return Fail(*got->err);
  Reply reply{.payload = got->reply->payload(), .err = got->reply->error()};
  if (!reply.err.empty()) return Fail(Error(reply.err).WithDetail(ReplyDetail{reply}));
  return reply;
}

void Client::Forget(const std::string& id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(id);
}

void Client::Abandon(const std::string& id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  // Delivered meanwhile: the result in the slot is simply not read.
  if (it == pending_.end()) return;
  // The server still runs the call and answers it; until then the ID stays
  // taken, so that answer cannot reach a new call under the same ID.
  it->second = nullptr;
}

Status Client::Close(const Context& ctx) {
  (void)ctx;  // termination below is immediate, so there is nothing to wait for
  v1::Frame frame;
  frame.set_protocol_version(kProtocolVersion);
  frame.mutable_shutdown();
  // A peer that has gone cannot be asked; the termination still happens.
  (void)Write(frame);
  Terminate(Error("client closed"));
  return {};
}

void Client::ReadLoop() {
  for (;;) {
    auto frame = ReadFrame(conn_.get());
    if (!frame) {
      Terminate(frame.error());
      return;
    }
    if (auto ok = CheckVersion(*frame); !ok) {
      Terminate(ok.error());
      return;
    }
    if (frame->has_reply()) {
      Deliver(frame->request_id(), std::move(*frame->mutable_reply()));
      continue;
    }
    if (frame->has_exit()) {
      Terminate(Error(fmt::format("child exited: code={} err={}", frame->exit().code(),
                                  Quote(frame->exit().error()))));
      return;
    }
    Terminate(Error(fmt::format("unexpected frame from child: {}", BodyTypeName(*frame))));
    return;
  }
}

void Client::CancelLoop() {
  for (;;) {
    auto id = cancels_->Recv();
    if (!id) return;
    v1::Frame frame;
    frame.set_protocol_version(kProtocolVersion);
    frame.set_request_id(*id);
    frame.mutable_cancel()->set_target_request_id(*id);
    // The caller is gone already; a connection that cannot take the Cancel
    // ends with its own error soon enough.
    (void)Write(frame);
  }
}

void Client::Deliver(const std::string& id, v1::Reply reply) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // never sent, or already answered
    slot = std::move(it->second);
    pending_.erase(it);
  }
  if (slot == nullptr) return;  // its caller gave up
  (void)slot->TrySend(CallResult{.reply = std::move(reply), .err = std::nullopt});
}

void Client::Terminate(const Error& err) {
  std::lock_guard close_lock(close_mu_);
  if (closed_.exchange(true)) return;
  std::map<std::string, std::shared_ptr<Slot>> taken;
  {
    std::lock_guard lock(pending_mu_);
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) {
    if (slot != nullptr) (void)slot->TrySend(CallResult{.reply = std::nullopt, .err = err});
  }
  // Wakes the reader and any blocked writer; the descriptor itself is
  // closed only when no thread can touch it any more (the destructor).
  ::shutdown(conn_.get(), SHUT_RDWR);
  cancels_->Close();
}

const Reply* ReplyOf(const Error& err) {
  const ReplyDetail* d = err.As<ReplyDetail>();
  return d == nullptr ? nullptr : &d->reply;
}

std::shared_ptr<Client> NewClient(UniqueFd conn) {
  return std::make_shared<Client>(std::move(conn));
}

std::shared_ptr<Operations> NewClientOperations(std::shared_ptr<Client> client) {
  return std::make_shared<ClientOperations>(std::move(client));
}

}  // namespace korvanth::executor
