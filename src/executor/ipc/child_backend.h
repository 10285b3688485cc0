// The child-process backend: each executor is a child of this program,
// `<program> executor serve --fd=3`, running as the delegated Linux user and
// connected over a socket pair. The controller checks in the Hello/Ready
// handshake that the child really runs as the expected identity, then calls
// through the protocol client. ServeChild is the child's side.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/model.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/time.h"

namespace korvanth::executor {

struct ProcessConfig {
  std::string exe{};             // empty: this program's own executable
  Duration handshake_timeout{};  // 0: 10 s for the child to answer Hello
  Duration shutdown_grace{};     // 0: 5 s between SIGTERM and SIGKILL on Close
  // The names of the controller's environment the child inherits; absent:
  // kDefaultEnvAllowlist; present and empty: none of them.
  std::optional<std::vector<std::string>> env_allowlist{};
};

inline const std::vector<std::string> kDefaultEnvAllowlist = {
    "HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "LC_CTYPE", "LC_COLLATE"};

// The child's standard error, relative to the delegated user's home. The
// child opens it itself after taking the user's identity, so the file and
// its directories belong to that user and are private to it.
inline constexpr std::string_view kChildStderrLog = ".korvanth/logs/executor-stderr.log";

class ProcessFactory final : public Factory {
 public:
  // Use NewProcessFactory.
  ProcessFactory(ProcessConfig config, std::string exe);

  // Spawns the child as the policy's principal and runs the handshake. Fails
  // with "process factory requires BackendProcess policy", "refusing to
  // spawn subprocess as UID 0", "subprocess requires absolute HomeDir",
  // "socketpair: <cause>", "open /dev/null for child stdin: <cause>", "start
  // subprocess: <cause>" or "executor handshake: <cause>" (the child is then
  // killed and reaped). Needs root. The child dies with the thread that
  // started it (its parent-death signal), so start it from a thread that
  // outlives the executor.
  Result<std::unique_ptr<Executor>> Start(const Context& ctx, const Spec& spec) override;

  const std::string& exe() const { return exe_; }

 private:
  ProcessConfig config_;
  std::string exe_;
};

// The factory: "resolve executable: <cause>" when this program's own file
// cannot be found, "executable not usable: <path>" when the file is missing
// or a directory.
Result<std::unique_ptr<ProcessFactory>> NewProcessFactory(ProcessConfig config);

// The child's environment: the entries of `parent` (NAME=value, in order)
// whose names are allowed, each name once (its first entry), then HOME, USER
// and LOGNAME of the principal, which replace any inherited ones: every name
// occurs once.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& parent,
                                          const std::vector<std::string>& allowlist,
                                          const Principal& principal);

// The child's side on an inherited connection: reads Hello, checks its own
// identity against it, builds the handler from the configuration it
// carries, writes Ready and serves until the controller shuts it down or
// closes the connection. Fails with "read hello: <cause>", "resolve
// identity: <cause>", an identity-mismatch text, "construct executor
// handler: <cause>", "write ready: <cause>" or the server's error.
Status ServeChild(UniqueFd conn);

}  // namespace korvanth::executor
