// The in-process backend: calls run on their callers' threads against a
// Handler inside this process, with no child and no framing. The worker uses
// it where work runs as its own Linux user.
#pragma once

#include <functional>
#include <memory>

#include "executor/model.h"
#include "util/error.h"

namespace korvanth::executor {

class LocalFactory final : public Factory {
 public:
  using Builder = std::function<Result<std::shared_ptr<Handler>>(const Spec& spec)>;

  // A fixed handler, used when no builder is set.
  std::shared_ptr<Handler> handler;
  // Called on every start when set, and then wins over `handler`.
  Builder builder;

  // A new executor whose context derives from `ctx`: ending `ctx` cancels its
  // running and later calls without closing it. "local factory requires a
  // Handler" when neither member yields a handler; a builder's error as it is.
  Result<std::unique_ptr<Executor>> Start(const Context& ctx, const Spec& spec) override;
};

// A factory whose builder passes each start's handler configuration to
// NewExecutorHandlerFromConfig.
LocalFactory NewLocalConfigFactory();

}  // namespace korvanth::executor
