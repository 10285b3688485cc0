// Wrapping a command into a bubblewrap sandbox.
//
// The sandbox has its own /tmp and /run, shows the data directory
// (~/.korvanth) without the files that hold keys, keeps what programs run
// unasked later (shell start-up files, git hooks and configuration)
// read-only, made when missing, and sees no variable that names a
// credential or a host service (environment.h).
//
// Bwrap builds one `bwrap ... -- bash -c <command>` argv from a fixed skeleton
// (no capabilities, own PID namespace and session, process and device file
// systems, the system directories read-only), the configured and the run's
// read-only and writable paths, the program's own controls in ~/.korvanth
// read-only, masks over hidden paths and executables, the working directory,
// the network mode and a few variables. bubblewrap applies its options in
// order: of overlapping binds the narrower comes later and wins (a read-only
// input inside a writable work directory stays read-only), and the masks come
// last, covering paths that earlier binds made visible (a hidden ~/.ssh inside
// a writable home).
//
// Two variables of this process change the skeleton: KORVANTH_PRIVACY_MODE=1
// (an empty /proc, no /etc) and KORVANTH_PROC_BIND=1 (the host's /proc bound).
// Everything is read afresh at each call; wraps may run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/config.h"
#include "sandbox/pids_cgroup.h"
#include "sandbox/types.h"
#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::sandbox {

// Run after the command has finished; may be empty.
using CleanupFunc = std::function<void()>;

struct WrappedCommand {
  // The command line as bash source (what the logs show).
  std::string line;
  // The program and its arguments to start directly; empty means `bash -c
  // <line>`.
  std::vector<std::string> argv;
  CleanupFunc cleanup;
  // The pids cgroup the command runs in, when one could be made for the
  // process limit; null otherwise (the rlimit alone then holds).
  std::shared_ptr<PidsCgroup> pids_group;
  // Descriptors the program must get at their numbers (the system-call
  // filter bubblewrap reads); held open until the command has started.
  std::vector<std::shared_ptr<util::UniqueFd>> pass_fds;
  // The limits the program starts under, set in its process before it runs
  // (bubblewrap keeps them for everything it starts); zero means none.
  LimitsConfig limits;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  virtual bool IsAvailable() const = 0;
  virtual std::string Name() const = 0;
  // The command line that runs `command` in the sandbox.
  virtual korvanth::Result<WrappedCommand> WrapCommand(std::string_view command,
                                                       const ExecOptions& options) const = 0;
};

// Runs commands as they are.
class NoSandbox final : public Sandbox {
 public:
  bool IsAvailable() const override { return true; }
  std::string Name() const override { return "disabled"; }
  korvanth::Result<WrappedCommand> WrapCommand(std::string_view command,
                                               const ExecOptions& options) const override;
};

class Bwrap final : public Sandbox {
 public:
  // The configuration is shared with the executor; never null.
  explicit Bwrap(std::shared_ptr<const Config> config);
  // Removes the private /tmp of its commands.
  ~Bwrap() override;
  Bwrap(const Bwrap&) = delete;
  Bwrap& operator=(const Bwrap&) = delete;

  // True when `bwrap` is on the search path and a minimal sandbox running
  // `true` exits with status 0. Probes at every call.
  bool IsAvailable() const override;
  std::string Name() const override { return "bubblewrap"; }
  // The command unchanged when sandbox.enabled is off; otherwise the argv
  // `bwrap <BuildArgs> -- bash -c <command>` and its quoted line, the
  // configured limits, and with a process limit a pids cgroup of that size
  // when one can be made. Fails as
  // BuildArgs does; paths that do not exist are left out.
  korvanth::Result<WrappedCommand> WrapCommand(std::string_view command,
                                               const ExecOptions& options) const override;

  // The arguments before "--", in bubblewrap's order of application. Fails,
  // naming the path, when a denied path is a symbolic link (a mount there
  // would land on whatever the link points to).
  korvanth::Result<std::vector<std::string>> BuildArgs(const ExecOptions& options) const;

  // The host directory (0700, made at first use, kept for the commands
  // that follow, removed with this object) shown as the commands' /tmp;
  // empty when none can be made, and /tmp is then an empty tmpfs.
  std::string PrivateTmp() const;

 private:
  std::shared_ptr<const Config> config_;
  mutable std::mutex tmp_mu_;
  mutable std::string private_tmp_;  // guarded by tmp_mu_
};

// The probe's arguments: a minimal sandbox that runs `true`.
std::vector<std::string> BwrapProbeArgs();

// Bwrap when config->sandbox.enabled, else NoSandbox.
std::unique_ptr<Sandbox> NewSandbox(std::shared_ptr<const Config> config);

}  // namespace korvanth::sandbox
