// What the host's programs answered when the worker asked them about
// themselves (a version, the cluster's partitions, whether the sandbox
// starts), kept so that the capability document changes when installed
// software or the configuration changes, not when the machine is slow.
//
// A program's own answer (its version) is asked once and kept with what
// identifies the installed file (its path, device, inode, size,
// modification and change times); a changed file is asked again. An answer
// that depends on more than the program (the partitions a scheduler names)
// is asked again at each round; a round begins with each registration
// session, so within a session every build of the document sees the same
// answers. A probe that runs past its time-out, is killed or cannot start
// gives no answer: the last good answer stands, and when there is none the
// probe counts as failed (for the file, or for the round).
//
//   HostProbes probes;
//   auto version = probes.Output(HostProbes::Scope::kProgram, "/usr/bin/python3",
//                                {"--version"}, /*merge_stderr=*/true);
//
// Thread-safe. One probe runs at a time, so callers that ask together wait
// for the one run and share its answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/time.h"

namespace korvanth::worker::reliability {

// The longest a probe may run before it counts as unanswered.
inline constexpr Duration kProbeTimeout = std::chrono::seconds(5);

class HostProbes {
 public:
  enum class Scope {
    // The answer is the program's own (a version): kept, whatever it was,
    // while the file is unchanged.
    kProgram,
    // The answer depends on more than the program (the partitions a
    // scheduler reports, whether the kernel lets a sandbox start): asked
    // again each round; a failed run keeps the last good answer, so a
    // scheduler that is down for a moment does not change the document.
    kHost,
  };

  // How one run of a probe ended.
  struct Outcome {
    enum Kind {
      kAnswered,  // ran to a good end; `output` is its answer
      kFailed,    // ran to a bad end: the program's answer is "no"
      kNoAnswer,  // timed out or could not start: says nothing of the program
    } kind = kNoAnswer;
    std::string output;
  };
  using Probe = std::function<Outcome()>;

  explicit HostProbes(Duration timeout = kProbeTimeout);
  HostProbes(const HostProbes&) = delete;
  HostProbes& operator=(const HostProbes&) = delete;

  // Shared by callers that bring none of their own; the worker's
  // reliability object keeps one per worker.
  static HostProbes& Process();

  // Begins a new round (see above).
  void NewRound();

  // The answer kept for `key` about `program` (a path, or a name searched
  // on PATH), running `probe` first when there is none that still holds.
  // Nothing when the program is missing or has answered no.
  std::optional<std::string> Ask(Scope scope, const std::string& key, const std::string& program,
                                 const Probe& probe);

  // Ask with the standard output (and standard error too with
  // `merge_stderr`) of `program args...` run under the time-out, answered
  // by a zero exit, failed by another exit.
  std::optional<std::string> Output(Scope scope, const std::string& program,
                                    const std::vector<std::string>& args, bool merge_stderr);

  // How many probes were run, for the tests.
  int64_t runs() const;

 private:
  struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    uint64_t round = 0;
    std::optional<std::string> good;  // the last good answer
    std::optional<std::string> current;
  };

  // The path of `program`, searched on PATH when it has no "/"; empty when
  // it is not found.
  static std::string Resolve(const std::string& program);
  static Identity IdentityOf(const std::string& path);

  const Duration timeout_;
  mutable std::mutex mu_;
  uint64_t round_ = 1;                    // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
  int64_t runs_ = 0;                      // guarded by mu_
};

}  // namespace korvanth::worker::reliability
