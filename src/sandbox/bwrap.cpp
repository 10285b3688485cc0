#include "sandbox/bwrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "env/quote.h"
#include "internal/procexec/procexec.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::sandbox {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SwitchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class ArgList {
 public:
  void Add(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) args_.emplace_back(w);
  }
  void Same(std::string_view option, const std::string& path) { Add({option, path, path}); }
  std::vector<std::string> Take() { return std::move(args_); }

 private:
  std::vector<std::string> args_;
};

void AddSkeleton(ArgList& args, bool privacy) {
  args.Add({"--die-with-parent"});
  if (privacy) {
    args.Add({"--tmpfs", "/proc"});
  } else if (SwitchOn("KORVANTH_PROC_BIND")) {
    args.Add({"--bind", "/proc", "/proc"});
  } else {
    args.Add({"--proc", "/proc"});
  }
  args.Add({"--dev", "/dev", "--dir", "/var", "--symlink", "../run", "/var/run"});
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin"}) {
    if (Exists(dir)) args.Same("--ro-bind", dir);
  }
  if (!privacy && Exists("/etc")) args.Same("--ro-bind", "/etc");
}

// The work directory made absolute and cleaned, or empty when it cannot be.
std::string AbsoluteWorkdir(const std::string& workdir) {
  if (workdir.empty()) return {};
  if (filepath::IsAbs(workdir)) return filepath::Clean(workdir);
  korvanth::Result<std::string> cwd = CurrentDirectory();
  if (!cwd) return {};
  return filepath::Join({*cwd, workdir});
}

}  // namespace

korvanth::Result<WrappedCommand> NoSandbox::WrapCommand(std::string_view command,
                                                        const ExecOptions&) const {
  return WrappedCommand{std::string(command), nullptr};
}

Bwrap::Bwrap(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

bool Bwrap::IsAvailable() const {
  internal::procexec::Command probe;
  probe.path = "bwrap";
  probe.args = BwrapProbeArgs();
  probe.args.insert(probe.args.begin(), "bwrap");
  return internal::procexec::Run(Context::Background(), &probe).has_value();
}

std::vector<std::string> Bwrap::BuildArgs(const ExecOptions& options) const {
  const SandboxConfig& sb = config_->sandbox;
  const std::string workdir = TrimSpace(options.workdir);
  const std::string home = NormalizeExecutionHome(options.home_dir);
  const bool privacy = SwitchOn("KORVANTH_PRIVACY_MODE");
  const bool task_writable = !options.writable_paths.empty();
  ArgList args;
  AddSkeleton(args, privacy);

  if (!home.empty() && task_writable) args.Same("--ro-bind", home);
  for (const std::string& p : sb.filesystem.read_only) {
    const std::string path = ExpandPath(p, workdir, home);
    if (Exists(path)) args.Same("--ro-bind", path);
  }
  for (const std::string& path : options.read_only_paths) {
    if (Exists(path)) args.Same("--ro-bind", path);
  }

  const std::string abs_workdir = AbsoluteWorkdir(workdir);
  std::vector<std::string> writable = {"/run"};
  if (!home.empty() && !task_writable) writable.push_back(home);
  writable.insert(writable.end(), options.writable_paths.begin(), options.writable_paths.end());
  for (const std::string& p : sb.filesystem.write) writable.push_back(ExpandPath(p, workdir, home));
  if (!abs_workdir.empty() && !task_writable) writable.push_back(abs_workdir);
  std::vector<std::string> bound;
  for (const std::string& path : writable) {
    if (std::find(bound.begin(), bound.end(), path) != bound.end()) continue;
    bound.push_back(path);
    if (Exists(path)) args.Same("--bind", path);
  }

  std::vector<std::string> denied = sb.filesystem.deny;
  denied.insert(denied.end(), options.deny_paths.begin(), options.deny_paths.end());
  for (const std::string& p : denied) {
    const std::string path = ExpandPath(p, workdir, home);
    if (IsDir(path)) {
      args.Add({"--tmpfs", path, "--remount-ro", path});
    } else if (Exists(path)) {
      args.Add({"--ro-bind", "/dev/null", path});
    }
  }
  for (const std::string& exe : DeniedExecutables(*config_)) {
    if (Exists(exe)) args.Add({"--ro-bind", "/dev/null", exe});
  }
  if (sb.deny_schedulers) {
    for (const std::string& dir : SchedulerConfigDirs()) {
      if (Exists(dir)) args.Add({"--tmpfs", dir});
    }
  }

  if (!workdir.empty()) args.Add({"--chdir", abs_workdir.empty() ? workdir : abs_workdir});
  args.Add({sb.network.isolation ? "--unshare-net" : "--share-net"});
  if (const std::string path = EnvOrEmpty("PATH"); !path.empty()) {
    args.Add({"--setenv", "PATH", path});
  }
  if (!home.empty()) args.Add({"--setenv", "HOME", home});
  for (const std::string& entry : options.env) {
    const size_t eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    if (key.empty()) continue;
    if (sb.deny_schedulers && SchedulerEnvironmentVariable(key)) continue;
    args.Add({"--setenv", key, value});
  }
  return args.Take();
}

korvanth::Result<WrappedCommand> Bwrap::WrapCommand(std::string_view command,
                                                    const ExecOptions& options) const {
  if (!config_->sandbox.enabled) return WrappedCommand{std::string(command), nullptr};
  std::vector<std::string> args = BuildArgs(options);
  args.insert(args.end(), {"--", "bash", "-c", std::string(command)});
  return WrappedCommand{env::Join("bwrap", args), nullptr};
}

std::vector<std::string> BwrapProbeArgs() {
  std::vector<std::string> args = {"--proc", "/proc", "--dev", "/dev"};
  for (const char* dir : {"/usr", "/bin", "/lib", "/lib64", "/sbin", "/etc"}) {
    if (Exists(dir)) args.insert(args.end(), {"--ro-bind", dir, dir});
  }
  if (Exists("/run")) args.insert(args.end(), {"--bind", "/run", "/run"});
  args.insert(args.end(), {"--dir", "/var", "--symlink", "../run", "/var/run", "--", "true"});
  return args;
}

std::unique_ptr<Sandbox> NewSandbox(std::shared_ptr<const Config> config) {
  if (config->sandbox.enabled) return std::make_unique<Bwrap>(std::move(config));
  return std::make_unique<NoSandbox>();
}

std::unique_ptr<Bwrap> NewBwrap(std::shared_ptr<const Config> config) {
  return std::make_unique<Bwrap>(std::move(config));
}

}  // namespace korvanth::sandbox
