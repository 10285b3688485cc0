#include "sandbox/bwrap.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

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

// The command gets no capabilities (as root it could otherwise unmount a
// mask or reach host files through another process's /proc entry), its own
// PID namespace (this program's /proc entry, with the model keys in its
// environment, and its signals are out of reach) and its own session (no
// controlling terminal to push keystrokes into). With the PID namespace and
// --die-with-parent, ending bubblewrap ends everything the command started.
void AddSkeleton(ArgList& args, bool privacy) {
  args.Add({"--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"});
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

struct BindRule {
  std::string path;
  bool writable;
};

size_t Depth(std::string_view path) {
  size_t depth = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++depth;
  }
  return depth;
}

bool Within(std::string_view dir, std::string_view path) {
  if (dir == "/") return path.starts_with('/');
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// bubblewrap applies binds in order and a later one covers what an earlier
// one set below it, so the narrower of two overlapping rules must come last:
// parents before children, and for one path read-only after writable.
// Returns the binds made, in order.
std::vector<BindRule> AddBinds(ArgList& args, std::vector<BindRule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const BindRule& a, const BindRule& b) {
    const size_t da = Depth(a.path), db = Depth(b.path);
    if (da != db) return da < db;
    return a.writable && !b.writable;
  });
  std::vector<BindRule> made;
  for (BindRule& rule : rules) {
    if (!Exists(rule.path)) continue;
    args.Same(rule.writable ? "--bind" : "--ro-bind", rule.path);
    made.push_back(std::move(rule));
  }
  return made;
}

// Whether the sandbox shows the path writable after the binds made.
bool WritableInside(const std::vector<BindRule>& made, std::string_view path) {
  bool writable = false;
  for (const BindRule& rule : made) {
    if (Within(rule.path, path)) writable = rule.writable;
  }
  return writable;
}

// The program's own controls in its data directory: what decides whether
// the next run is sandboxed and reviewed, the worker's credentials and the
// logs. The rest of the directory stays writable: the agent manages
// sessions, projects, pipelines and skills with this program's commands.
constexpr std::array<std::string_view, 4> kControlEntries = {"config.json", "korvanth.yaml", "certs",
                                                             "logs"};
constexpr std::array<std::string_view, 4> kAgentEntries = {"sessions", "projects", "pipelines",
                                                           "skills"};

bool IsControlEntry(std::string_view name) {
  return std::find(kControlEntries.begin(), kControlEntries.end(), name) != kControlEntries.end();
}

// The data directory read-only with its other entries bound writable again.
// A missing directory is created first (0700), since a command could
// otherwise create it with a configuration of its own; the data directory
// being a mount point, it cannot be renamed away and replaced either.
void ProtectDataDir(ArgList& args, const std::vector<BindRule>& made, const std::string& home) {
  const std::string dir = filepath::Join({home, ".korvanth"});
  if (!WritableInside(made, dir)) return;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    for (std::string_view name : kAgentEntries) {
      ::mkdir(filepath::Join({dir, name}).c_str(), 0700);
    }
  }
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return;
  const std::string resolved(real);
  std::free(real);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> entries;
  if (DIR* d = ::opendir(resolved.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || IsControlEntry(name)) continue;
      const std::string path = filepath::Join({resolved, name});
      if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        entries.push_back(path);
      }
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end());
  args.Same("--ro-bind", resolved);
  for (const std::string& path : entries) args.Same("--bind", path);
}

// The --config file this program was started with, read-only where the
// sandbox would show it writable.
void ProtectConfigFile(ArgList& args, const std::vector<BindRule>& made, const std::string& file) {
  if (file.empty()) return;
  char* real = ::realpath(file.c_str(), nullptr);
  if (real == nullptr) return;
  const std::string resolved(real);
  std::free(real);
  if (WritableInside(made, resolved)) args.Same("--ro-bind", resolved);
}

// A hidden path: an empty read-only directory over a directory, the null
// device over anything else. A symbolic link there (one a command may have
// planted) cannot be covered, since mounts follow it to wherever it points;
// the run is refused with the path named instead.
korvanth::Status AddMask(ArgList& args, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    return Fail(Errorf("denied path {} is a symbolic link; remove it or deny its target", path));
  }
  if (S_ISDIR(st.st_mode)) {
    args.Add({"--tmpfs", path, "--remount-ro", path});
  } else {
    args.Add({"--ro-bind", "/dev/null", path});
  }
  return {};
}

}  // namespace

korvanth::Result<WrappedCommand> NoSandbox::WrapCommand(std::string_view command,
                                                        const ExecOptions&) const {
  return WrappedCommand{std::string(command), {}, nullptr};
}

Bwrap::Bwrap(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

bool Bwrap::IsAvailable() const {
  internal::procexec::Command probe;
  probe.path = "bwrap";
  probe.args = BwrapProbeArgs();
  probe.args.insert(probe.args.begin(), "bwrap");
  return internal::procexec::Run(Context::Background(), &probe).has_value();
}

korvanth::Result<std::vector<std::string>> Bwrap::BuildArgs(const ExecOptions& options) const {
  const SandboxConfig& sb = config_->sandbox;
  const std::string workdir = TrimSpace(options.workdir);
  const std::string home = NormalizeExecutionHome(options.home_dir);
  const bool privacy = SwitchOn("KORVANTH_PRIVACY_MODE");
  const bool task_writable = !options.writable_paths.empty();
  ArgList args;
  AddSkeleton(args, privacy);

  std::vector<BindRule> rules;
  if (!home.empty() && task_writable) rules.push_back({home, false});
  for (const std::string& p : sb.filesystem.read_only) {
    rules.push_back({ExpandPath(p, workdir, home), false});
  }
  for (const std::string& path : options.read_only_paths) rules.push_back({path, false});

  const std::string abs_workdir = AbsoluteWorkdir(workdir);
  std::vector<std::string> writable = {"/run"};
  if (!home.empty() && !task_writable) writable.push_back(home);
  writable.insert(writable.end(), options.writable_paths.begin(), options.writable_paths.end());
  for (const std::string& p : sb.filesystem.write) writable.push_back(ExpandPath(p, workdir, home));
  if (!abs_workdir.empty() && !task_writable) writable.push_back(abs_workdir);
  std::vector<std::string> seen;
  for (const std::string& path : writable) {
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    rules.push_back({path, true});
  }
  const std::vector<BindRule> made = AddBinds(args, std::move(rules));

  if (!home.empty()) ProtectDataDir(args, made, home);
  if (const std::string own = DefaultExecutionHome(); !own.empty() && own != home) {
    ProtectDataDir(args, made, own);
  }
  ProtectConfigFile(args, made, config_->config_file);

  std::vector<std::string> denied = sb.filesystem.deny;
  denied.insert(denied.end(), options.deny_paths.begin(), options.deny_paths.end());
  for (const std::string& p : denied) {
    KV_RETURN_IF_ERROR(AddMask(args, ExpandPath(p, workdir, home)));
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
  if (!config_->sandbox.enabled) return WrappedCommand{std::string(command), {}, nullptr};
  KV_ASSIGN_OR_RETURN(std::vector<std::string> args, BuildArgs(options));
  args.insert(args.end(), {"--", "bash", "-c", std::string(command)});
  WrappedCommand wrapped{env::Join("bwrap", args), {}, nullptr};
  wrapped.argv.reserve(args.size() + 1);
  wrapped.argv.push_back("bwrap");
  for (std::string& a : args) wrapped.argv.push_back(std::move(a));
  return wrapped;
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
