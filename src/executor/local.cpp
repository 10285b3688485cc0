#include "executor/local.h"

#include <atomic>
#include <mutex>

#include "executor/handler.h"

namespace korvanth::executor {
namespace {

// What the executor and the operations it hands out share, so operations
// kept beyond the executor's life still answer ("executor closed").
struct LocalState {
  LocalState(std::shared_ptr<Handler> h, const Context& parent) : handler(std::move(h)) {
    std::tie(ctx, cancel) = WithCancel(parent);
    std::tie(drained, drained_cancel) = WithCancel(Context::Background());
    std::tie(done, done_cancel) = WithCancel(Context::Background());
  }

  Result<Reply> Run(const Context& caller, const Call& call) {
    {
      std::lock_guard lock(mu);
      // Under the same lock as Close's check, so a call is either refused or
      // counted before Close starts to wait.
      if (closed.load()) return Fail("executor closed");
      ++in_flight;
    }
    auto [call_ctx, call_cancel] = WithCancel(caller);
    // Ending the executor's own context (Close, or the end of the start
    // context) cancels the call.
    WatchToken watch = ctx.AfterFunc(call_cancel);
    Result<Reply> reply = handler->Handle(call_ctx, call);
    watch.Reset();
    call_cancel();
    {
      std::lock_guard lock(mu);
      if (--in_flight == 0 && closed.load()) drained_cancel();
    }
    return reply;
  }

  Status Close(const Context& wait_ctx) {
    std::lock_guard close_lock(close_mu);
    if (closed.load()) {
      done.WaitDone();
      return {};
    }
    {
      std::lock_guard lock(mu);
      closed.store(true);
      if (in_flight == 0) drained_cancel();
    }
    cancel();
    WaitAny({&drained.Done(), &wait_ctx.Done()});
    done_cancel();
    return {};
  }

  std::shared_ptr<Handler> handler;
  Context ctx;
  CancelFunc cancel;
  std::mutex close_mu;
  std::atomic<bool> closed{false};
  std::mutex mu;
  int in_flight = 0;
  Context drained;  // ends when closed and no call is in flight
  CancelFunc drained_cancel;
  Context done;  // ends when Close has finished
  CancelFunc done_cancel;
};

class LocalOps final : public Operations {
 public:
  explicit LocalOps(std::shared_ptr<LocalState> state) : state_(std::move(state)) {}
  Result<Reply> Call(const Context& ctx, const executor::Call& call) override {
    return state_->Run(ctx, call);
  }

 private:
  std::shared_ptr<LocalState> state_;
};

class LocalExecutor final : public Executor {
 public:
  LocalExecutor(std::shared_ptr<Handler> handler, const Context& parent, Spec spec)
      : state_(std::make_shared<LocalState>(std::move(handler), parent)),
        ops_(std::make_shared<LocalOps>(state_)),
        spec_(std::move(spec)) {}
  LocalExecutor(const LocalExecutor&) = delete;
  LocalExecutor& operator=(const LocalExecutor&) = delete;

  std::shared_ptr<executor::Operations> Operations() override { return ops_; }
  Status Close(const Context& ctx) override { return state_->Close(ctx); }
  Status Wait(const Context& ctx) override {
    if (WaitAny({&state_->done.Done(), &ctx.Done()}) == 0) return {};
    return Fail(*ctx.Err());
  }

 private:
  std::shared_ptr<LocalState> state_;
  std::shared_ptr<LocalOps> ops_;
  Spec spec_;
};

}  // namespace

Result<std::unique_ptr<Executor>> LocalFactory::Start(const Context& ctx, const Spec& spec) {
  std::shared_ptr<Handler> chosen = handler;
  if (builder) {
    KV_ASSIGN_OR_RETURN(chosen, builder(spec));
  }
  if (chosen == nullptr) return Fail("local factory requires a Handler");
  return std::unique_ptr<Executor>(std::make_unique<LocalExecutor>(std::move(chosen), ctx, spec));
}

LocalFactory NewLocalConfigFactory() {
  LocalFactory factory;
  factory.builder = [](const Spec& spec) {
    return NewExecutorHandlerFromConfig(spec.handler_cfg.raw);
  };
  return factory;
}

}  // namespace korvanth::executor
