#include "worker/reliability/probes.h"

#include <sys/stat.h>

#include "internal/procexec/procexec.h"
#include "internal/procexec/spawn.h"
#include "util/context.h"

namespace korvanth::worker::reliability {

namespace procexec = internal::procexec;

namespace {

// A probe that ignores SIGTERM is not waited for long after its time-out.
constexpr Duration kProbeGrace = std::chrono::seconds(1);
constexpr size_t kMaxProbeOutput = 1024 * 1024;

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

HostProbes::HostProbes(Duration timeout) : timeout_(timeout) {}

HostProbes& HostProbes::Process() {
  static HostProbes probes;
  return probes;
}

void HostProbes::NewRound() {
  std::lock_guard lock(mu_);
  ++round_;
}

int64_t HostProbes::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::string HostProbes::Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  auto found = procexec::detail::LookPath(program);
  return found ? *found : std::string();
}

HostProbes::Identity HostProbes::IdentityOf(const std::string& path) {
  Identity id;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = Nanos(st.st_mtim);
  id.ctime_ns = Nanos(st.st_ctim);
  return id;
}

std::optional<std::string> HostProbes::Ask(Scope scope, const std::string& key,
                                           const std::string& program, const Probe& probe) {
  const Identity id = IdentityOf(Resolve(program));
  // Held across the run: whoever asks meanwhile waits for this answer
  // rather than starting a second probe that might answer otherwise.
  std::lock_guard lock(mu_);
  auto found = entries_.find(key);
  if (found != entries_.end() && found->second.identity == id &&
      (scope == Scope::kProgram || found->second.round == round_)) {
    return found->second.current;
  }
  Outcome outcome{Outcome::kFailed, {}};
  if (id.exists) {
    ++runs_;
    outcome = probe();
  }
  Entry& e = entries_[key];
  switch (outcome.kind) {
    case Outcome::kAnswered:
      e.good = outcome.output;
      e.current = std::move(outcome.output);
      break;
    case Outcome::kFailed:
      // A scheduler that fails for a moment keeps what it said before; a
      // program that is gone or answers no says so.
      if (!(scope == Scope::kHost && id.exists && e.good)) e.good.reset();
      e.current = e.good;
      break;
    case Outcome::kNoAnswer:
      e.current = e.good;
      break;
  }
  e.identity = id;
  e.round = round_;
  return e.current;
}

std::optional<std::string> HostProbes::Output(Scope scope, const std::string& program,
                                              const std::vector<std::string>& args,
                                              bool merge_stderr) {
  const std::string path = Resolve(program);
  std::string key = path.empty() ? program : path;
  for (const std::string& a : args) {
    key.push_back('\0');
    key += a;
  }
  key.push_back('\0');
  key += merge_stderr ? "combined" : "stdout";
  return Ask(scope, key, path, [&]() -> Outcome {
    procexec::Command cmd;
    cmd.path = path;
    cmd.args = {path};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.merge_stderr = merge_stderr;
    std::string out;
    cmd.stdout_sink = [&out](std::string_view chunk) {
      if (out.size() < kMaxProbeOutput) out.append(chunk);
    };
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_);
    Status st = procexec::RunWithGrace(ctx, &cmd, kProbeGrace);
    cancel();
    if (st) return {Outcome::kAnswered, std::move(out)};
    // Only an exit of its own is the program's answer; a time-out, a
    // signal (the machine ran out of memory) or a failed start is not.
    if (const auto* exit = st.error().As<procexec::ExitStatus>();
        exit != nullptr && exit->Exited()) {
      return {Outcome::kFailed, {}};
    }
    return {Outcome::kNoAnswer, {}};
  });
}

}  // namespace korvanth::worker::reliability
