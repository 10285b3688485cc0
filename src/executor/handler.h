// The handler that does a delegated executor's work: "command" calls run
// through a sandbox executor without a second review (the controller reviewed
// them before sending), "workdir" calls are file operations confined beneath
// one work-directory root.
//
// It is built from the handler configuration, a JSON document (version 1)
// the worker writes for every executor it starts: the sandbox section, the
// software environment of the delegation, how environments are reached, and
// the work-directory root. Both ends of that contract are this program.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/resolver.h"
#include "executor/model.h"
#include "executor/payload.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "util/error.h"

namespace korvanth::executor {

// The handler configuration document. Every key is always written: empty
// texts as "", absent tables and lists as null.
struct HandlerConfigDocument {
  int64_t version = 1;
  std::optional<sandbox::Config> sandbox{};  // null: the built-in default section
  env::Spec environment{};                   // "Type", "ImageRef", "CondaPrefix"
  std::optional<std::map<std::string, env::EnvTypeConfig>> env{};  // resolver "Env"
  std::optional<std::vector<std::string>> bind_dirs{};             // resolver "BindDirs"
  std::string workdir_root{};
};

// {"version":..,"sandbox":..,"environment":{..},"resolver":{"Env":..,"BindDirs":..},
//  "workdir_root":..}
std::string EncodeHandlerConfig(const HandlerConfigDocument& doc);
// The document, or "decode executor handler config: <cause>".
Result<HandlerConfigDocument> DecodeHandlerConfig(std::string_view raw);

class ExecutorHandler final : public Handler {
 public:
  // Use NewExecutorHandler.
  ExecutorHandler(std::shared_ptr<sandbox::Executor> exec, std::string root);
  ExecutorHandler(const ExecutorHandler&) = delete;
  ExecutorHandler& operator=(const ExecutorHandler&) = delete;

  // Dispatches by the call's kind; "unknown operation kind <quoted>" for
  // others. A cancelled context ends a running command; file operations run
  // to completion. The outcome of an operation travels in the reply's
  // payload; the error is only for a call that could not be served.
  Result<Reply> Handle(const Context& ctx, const Call& call) override;

  // The absolute, cleaned root with its links resolved (when it exists).
  const std::string& workdir_root() const { return root_; }

 private:
  Result<Reply> HandleCommand(const Context& ctx, const Call& call);
  Result<Reply> HandleWorkdir(const Call& call);
  WorkdirResult Perform(const WorkdirRequest& request);

  std::shared_ptr<sandbox::Executor> exec_;
  std::string root_;
};

// "nil sandbox executor", "workdirRoot must be absolute, got <quoted>",
// "resolve workdirRoot: <cause>". A root that does not exist yet stays as
// cleaned.
Result<std::shared_ptr<ExecutorHandler>> NewExecutorHandler(std::shared_ptr<sandbox::Executor> exec,
                                                            std::string_view root);

// The handler of a configuration document: "executor handler config is
// required", "decode executor handler config: <cause>", "unsupported executor
// handler config version <n>", "executor handler workdir root is required",
// "build executor env resolver: <cause>", or NewExecutorHandler's errors.
Result<std::shared_ptr<Handler>> NewExecutorHandlerFromConfig(std::string_view raw);

}  // namespace korvanth::executor
