// The vocabulary every executor backend shares: what a call asks for, the call
// and reply records, what a factory needs to start an executor, and the four
// interfaces through which the worker starts executors and calls them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "executor/principal.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::executor {

// What a call asks for.
using OperationKind = std::string;
inline constexpr std::string_view kOperationCommand = "command";
inline constexpr std::string_view kOperationWorkdir = "workdir";

// The label of an executor start: "workdir" for a single work-directory
// request, empty for a task's executor. No backend acts on it.
using Kind = std::string;
inline constexpr std::string_view kKindWorkdir = "workdir";

struct Call {
  // Identifies the call among those in flight on one executor; the callers
  // use one fixed ID per purpose ("bash-tool", "hpc", "read", ...).
  std::string id;
  OperationKind kind;
  std::string payload;  // the JSON request
};

struct Reply {
  std::string payload;  // the JSON result
  // The failure of the call as a whole; the outcome of the operation itself
  // (an exit status, a missing file) travels inside the payload.
  std::string err;
};

// The handler configuration in its JSON form, carried unchanged to whoever
// builds the handler.
struct HandlerConfig {
  std::string raw;
};

// What a factory needs to start one executor.
struct Spec {
  std::string id;  // the task ID or the request ID
  Kind kind;
  Policy policy;
  Time started_at;  // informational
  HandlerConfig handler_cfg;
  std::string ssh_key;  // the private key of the SSH backend; empty for the others
};

// The call surface of a running executor. Call may run on any number of
// threads at once; a cancelled context ends the wait for the reply.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual Result<Reply> Call(const Context& ctx, const executor::Call& call) = 0;
};

// Serves calls on the executor side.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Result<Reply> Handle(const Context& ctx, const executor::Call& call) = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Ends the executor and releases what it holds.
  virtual Status Close(const Context& ctx) = 0;
  // The surface for calls while it runs; lives as long as the executor.
  virtual std::shared_ptr<executor::Operations> Operations() = 0;
  // Waits until the executor has ended, or the context's error.
  virtual Status Wait(const Context& ctx) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual Result<std::unique_ptr<Executor>> Start(const Context& ctx, const Spec& spec) = 0;
};

}  // namespace korvanth::executor
