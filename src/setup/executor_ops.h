// The call surface of a running delegated executor, and the two dispatchers
// through which the bash and file tools run their work there.
//
// SEAM: `Operations` and its call and reply records belong to the delegated
// executor, which does not exist yet; they live here until it lands, with the
// payload of each call as JSON. The dispatchers keep the wire fields named so
// the executor's protocol can map them one to one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::setup {

struct ExecutorCall {
  std::string id{};       // call identifier ("bash-tool" for commands)
  std::string method{};   // "command" or "workdir"
  nlohmann::json payload = nlohmann::json::object();
};

struct ExecutorReply {
  nlohmann::json payload = nlohmann::json::object();
  std::string error{};  // the executor's error text; empty on success
};

class Operations {
 public:
  virtual ~Operations() = default;
  // One call; an error when the call could not be made or answered.
  virtual Result<ExecutorReply> Call(const Context& ctx, const ExecutorCall& call) = 0;
};

// The command dispatcher over the operations (not null).
std::shared_ptr<sandbox::CommandDispatcher> NewExecutorCommandDispatcher(
    std::shared_ptr<Operations> operations);

// Null without operations; else the work-directory dispatcher over them,
// rooted at the cleaned `root`.
std::shared_ptr<sandbox::WorkdirDispatcher> NewExecutorWorkdirDispatcher(
    std::shared_ptr<Operations> operations, std::string_view root);

}  // namespace korvanth::setup
