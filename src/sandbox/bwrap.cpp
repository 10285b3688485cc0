#include "sandbox/bwrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/procexec/procexec.h"
#include "sandbox/context.h"
#include "sandbox/controls.h"
#include "sandbox/protect.h"
#include "sandbox/seccomp.h"
#include "shellcmd/quote.h"
#include "util/context.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::sandbox {

namespace {

// The git directories a command may have made, found again after it.
struct GitScan {
  std::vector<std::string> roots;   // the writable roots
  std::vector<std::string> before;  // the git directories there before the command
};

// Where BuildArgs records the git directories it found, for the wrap that
// called it on this thread (none for a direct call).
thread_local GitScan* t_git_scan = nullptr;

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

// The paths BuildArgs has resolved on this thread during its one call (none
// outside it): the same homes, data directories and system paths are asked
// for many times over, each a readlink per component. Only paths that exist
// are kept: the call makes directories (a home's data directory) but
// removes, renames and relinks nothing, so a path resolved once leads to the
// same place until the call returns; the next call starts afresh, as a path
// may change between commands.
thread_local std::unordered_map<std::string, std::string>* t_resolved = nullptr;

class ResolvedCacheScope {
 public:
  ResolvedCacheScope() : outer_(t_resolved) {
    if (outer_ == nullptr) t_resolved = &cache_;
  }
  ~ResolvedCacheScope() { t_resolved = outer_; }
  ResolvedCacheScope(const ResolvedCacheScope&) = delete;
  ResolvedCacheScope& operator=(const ResolvedCacheScope&) = delete;

 private:
  std::unordered_map<std::string, std::string>* outer_;
  std::unordered_map<std::string, std::string> cache_;
};

// The path with its links resolved, or empty when it does not exist. Binds
// are ordered and compared on these, so a bind reached through a link sorts
// where bubblewrap will mount it.
std::string ResolvedByLibc(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  std::free(real);
  return out;
}

std::string Resolved(const std::string& path) {
  if (t_resolved == nullptr) return ResolvedByLibc(path);
  if (auto it = t_resolved->find(path); it != t_resolved->end()) return it->second;
  std::string out;
  const std::string parent = filepath::Dir(path);
  if (filepath::IsAbs(path) && path != "/" && filepath::Clean(path) == path) {
    // A clean absolute path leads where its last component leads from where
    // its parent leads: the parent comes from the cache (most paths asked
    // for share their first components), and only the last component is
    // looked at, resolved in full when it is a link.
    const std::string dir = Resolved(parent);
    if (dir.empty()) return {};
    const std::string candidate = filepath::Join({dir, filepath::Base(path)});
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) return {};
    out = S_ISLNK(st.st_mode) ? ResolvedByLibc(candidate) : candidate;
  } else {
    out = ResolvedByLibc(path);
  }
  if (!out.empty()) t_resolved->emplace(path, out);
  return out;
}

// A system directory that is a link into /usr on this host (a merged /usr:
// /bin -> usr/bin) and where it leads.
struct LinkedDir {
  std::string path, link, target;  // "/bin", "usr/bin", "/usr/bin"
};

// The system directories the skeleton shows as the links they are: one
// bind of /usr then shows them all, and a mask at /usr/bin/x also covers
// /bin/x, where a bind of its own would make /bin a second mount of the
// same files, to be bound and masked again.
std::vector<LinkedDir> LinkedSystemDirs() {
  std::vector<LinkedDir> out;
  for (const char* dir : {"/lib", "/lib64", "/bin", "/sbin"}) {
    struct stat st;
    if (::lstat(dir, &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    const std::string target = Resolved(dir);
    if (!target.starts_with("/usr/") || target.find('/', 5) != std::string::npos) continue;
    // Relative, as a merged /usr makes them: while bubblewrap sets up the
    // new root, an absolute link would lead into the host's.
    out.push_back({dir, target.substr(1), target});
  }
  return out;
}

// The path as the sandbox reaches it when it starts with a system directory
// the skeleton shows as a link: /bin/x is /usr/bin/x.
std::string ThroughLinkedDirs(const std::vector<LinkedDir>& linked, const std::string& path) {
  for (const LinkedDir& dir : linked) {
    if (path == dir.path) return dir.target;
    if (path.starts_with(dir.path) && path.size() > dir.path.size() &&
        path[dir.path.size()] == '/') {
      return dir.target + path.substr(dir.path.size());
    }
  }
  return path;
}

// The command gets no capabilities (as root it could otherwise unmount a
// mask or reach host files through another process's /proc entry), its own
// PID namespace (this program's /proc entry, with the model keys in its
// environment, and its signals are out of reach) and its own session (no
// controlling terminal to push keystrokes into). With the PID namespace and
// --die-with-parent, ending bubblewrap ends everything the command started.
//
// /tmp and /run are the sandbox's own (the host's hold the sockets of the
// user's agents, multiplexers, buses and of this program's daemon; a
// read-only bind would not stop a connect()): /run an empty tmpfs, /tmp a
// private directory on the host's disk, since builds and sorts put large
// files there. Paths below them (a work directory in /tmp) are bound back.
// The system directories are bound read-only, those that link into /usr
// made the same links.
void AddSkeleton(ArgList& args, bool privacy, const std::string& private_tmp,
                 const std::vector<LinkedDir>& linked) {
  args.Add({"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
            "--unshare-cgroup-try", "--cap-drop", "ALL"});
  if (privacy) {
    args.Add({"--tmpfs", "/proc"});
  } else if (SwitchOn("KORVANTH_PROC_BIND")) {
    args.Add({"--bind", "/proc", "/proc"});
  } else {
    args.Add({"--proc", "/proc"});
  }
  args.Add(
      {"--dev", "/dev", "--tmpfs", "/run", "--dir", "/var", "--symlink", "../run", "/var/run"});
  if (!private_tmp.empty()) {
    args.Add({"--bind", private_tmp, "/tmp"});
  } else {
    args.Add({"--tmpfs", "/tmp"});
  }
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin"}) {
    const auto link = std::find_if(linked.begin(), linked.end(),
                                   [&](const LinkedDir& l) { return l.path == dir; });
    if (link != linked.end()) {
      args.Add({"--symlink", link->link, dir});
    } else if (Exists(dir)) {
      args.Same("--ro-bind", dir);
    }
  }
  if (!privacy && Exists("/etc")) args.Same("--ro-bind", "/etc");
}

// The directories the skeleton binds read-only as a whole (those of
// AddSkeleton that are no links).
std::vector<std::string> ReadOnlySystemDirs(bool privacy, const std::vector<LinkedDir>& linked) {
  std::vector<std::string> out;
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    if (privacy && std::string_view(dir) == "/etc") continue;
    const bool is_link = std::any_of(linked.begin(), linked.end(),
                                     [&](const LinkedDir& l) { return l.path == dir; });
    if (!is_link && Exists(dir)) out.push_back(dir);
  }
  return out;
}

// The work directory made absolute and cleaned, or empty when it cannot be.
std::string AbsoluteWorkdir(const std::string& workdir) {
  if (workdir.empty()) return {};
  if (filepath::IsAbs(workdir)) return filepath::Clean(workdir);
  korvanth::Result<std::string> cwd = CurrentDirectory();
  if (!cwd) return {};
  return filepath::Join({*cwd, workdir});
}

// How a path is bound. Of several rules for one path the strongest wins: a
// control stays read-only whatever else is listed, and otherwise a writable
// bind beats a read-only one (a run directory listed both as a read-only
// stage root and as the stage's writable work directory is writable).
// An emptied directory (the data directory, whose listed entries are bound
// back into it) beats every bind of its own path.
enum class BindKind { kReadOnly = 0, kWritable = 1, kControl = 2, kEmptied = 3 };

struct BindRule {
  std::string path;
  BindKind kind;
  // Whether the sockets at its top are masked (MaskBoundSockets). The
  // entries of a home bound back one by one are not scanned: its top holds
  // no socket in the sandbox, as only directories and files are bound.
  bool scan_sockets = true;
  bool writable() const { return kind == BindKind::kWritable; }
};

// The places the skeleton gives the sandbox of its own; a bind of one of
// them would show the host's again.
bool PrivateMount(std::string_view path) { return path == "/tmp" || path == "/run"; }

size_t Depth(std::string_view path) {
  size_t depth = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++depth;
  }
  return depth;
}

bool Within(std::string_view dir, std::string_view path) {
  if (dir == "/") return path.starts_with('/');
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The one ordering step every bind goes through. bubblewrap applies binds in
// order and a later one covers what an earlier one set below it, so parents
// come before children; one path is bound once, as its strongest rule says.
// Paths that do not exist are left out; a writable rule for the root, a
// system directory or a parent of one is dropped (the skeleton shows those
// read-only, and a writable root would hand over the host). Returns the binds, in order.
std::vector<BindRule> OrderBinds(const std::vector<BindRule>& rules) {
  std::vector<BindRule> merged;
  for (const BindRule& rule : rules) {
    std::string path = Resolved(rule.path);
    if (path.empty() || PrivateMount(path)) continue;
    if (rule.writable() && IsSystemDirOrParent(path)) continue;
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const BindRule& m) { return m.path == path; });
    if (same == merged.end()) {
      merged.push_back({std::move(path), rule.kind, rule.scan_sockets});
    } else {
      if (static_cast<int>(rule.kind) > static_cast<int>(same->kind)) same->kind = rule.kind;
      same->scan_sockets = same->scan_sockets || rule.scan_sockets;
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const BindRule& a, const BindRule& b) {
    return Depth(a.path) < Depth(b.path);
  });
  return merged;
}

// A read-only bind inside a directory the skeleton already shows read-only,
// with no other bind above it, would show the same files the same way again.
bool AlreadyReadOnly(const std::vector<BindRule>& binds, const std::vector<std::string>& system,
                     const BindRule& rule) {
  if (rule.kind != BindKind::kReadOnly) return false;
  const bool in_system = std::any_of(
      system.begin(), system.end(), [&](const std::string& dir) { return Within(dir, rule.path); });
  if (!in_system) return false;
  return std::none_of(binds.begin(), binds.end(), [&](const BindRule& other) {
    return other.path != rule.path && Within(other.path, rule.path);
  });
}

void EmitBinds(ArgList& args, const std::vector<BindRule>& binds,
               const std::vector<std::string>& read_only_system) {
  for (const BindRule& rule : binds) {
    if (AlreadyReadOnly(binds, read_only_system, rule)) continue;
    if (rule.kind == BindKind::kEmptied) {
      args.Add({"--tmpfs", rule.path});
    } else {
      args.Same(rule.writable() ? "--bind" : "--ro-bind", rule.path);
    }
  }
}

// The emptied directories read-only, once everything bound back or masked
// inside them has its mount point.
void EmitRemounts(ArgList& args, const std::vector<BindRule>& binds) {
  for (const BindRule& rule : binds) {
    if (rule.kind == BindKind::kEmptied) args.Add({"--remount-ro", rule.path});
  }
}

// The path with the links of its existing part resolved; the missing rest
// as written.
std::string ResolvedExisting(const std::string& path) {
  if (std::string real = Resolved(path); !real.empty()) return real;
  const std::string parent = filepath::Dir(path);
  if (parent == path) return path;
  return filepath::Join({ResolvedExisting(parent), filepath::Base(path)});
}

// Whether the sandbox shows the path writable after the binds made.
bool WritableInside(const std::vector<BindRule>& made, std::string_view path) {
  const std::string target = ResolvedExisting(std::string(path));
  bool writable = false;
  for (const BindRule& rule : made) {
    if (Within(rule.path, target)) writable = rule.writable();
  }
  return writable;
}

// Whether the sandbox shows the path: below a bind other than an emptied
// directory, or an emptied directory itself (whose entries are only those
// bound back into it).
bool Visible(const std::vector<BindRule>& made, std::string_view path) {
  const std::string target = ResolvedExisting(std::string(path));
  for (std::string_view sys : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"}) {
    if (Within(sys, target)) return true;
  }
  const BindRule* deepest = nullptr;
  for (const BindRule& rule : made) {
    if (Within(rule.path, target)) deepest = &rule;
  }
  return deepest != nullptr && (deepest->kind != BindKind::kEmptied || deepest->path == target);
}

// Whether the sandbox shows a link itself: its directory is shown, and
// when that is an emptied directory, the link is one the home view makes
// again (an ordinary or shown entry at the top of the home).
bool LinkVisible(const std::vector<BindRule>& made, const std::string& home,
                 const std::string& path) {
  const std::string dir = ResolvedExisting(filepath::Dir(path));
  if (!Visible(made, dir)) return false;
  const auto emptied = std::find_if(made.begin(), made.end(), [&](const BindRule& r) {
    return r.path == dir && r.kind == BindKind::kEmptied;
  });
  if (emptied == made.end()) return true;
  if (dir != Resolved(home)) return false;
  const std::string name = filepath::Base(path);
  const auto& shown = HomeEntriesShown();
  return !name.starts_with('.') || std::find(shown.begin(), shown.end(), name) != shown.end();
}

// A link at the top of a home, made again inside the emptied home.
struct HomeLink {
  std::string target, path;
};

// The home as commands see it: an empty, read-only directory with its
// ordinary entries (directories and files, not sockets or devices) and the
// shown dot-entries (HomeEntriesShown) bound back, read-only, and its links
// made again. When the work directory is the home (or holds it), the
// ordinary entries are writable as the work directory's; the home's top
// stays read-only, so no start-up file can be made there either way.
void AddHomeView(std::vector<BindRule>& rules, std::vector<HomeLink>& links,
                 const std::string& home, const std::string& real_workdir) {
  const std::string real = Resolved(home);
  struct stat st;
  if (real.empty() || ::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const bool work_is_home = !real_workdir.empty() && Within(real_workdir, real);
  rules.push_back({real, BindKind::kEmptied, false});
  auto add = [&](const std::string& path, bool ordinary) {
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      if (filepath::Dir(path) != real) return;
      std::string target(static_cast<size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return;
      target.resize(static_cast<size_t>(n));
      links.push_back({std::move(target), path});
      return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    const bool writable = ordinary && work_is_home;
    rules.push_back({path, writable ? BindKind::kWritable : BindKind::kReadOnly, writable});
  };
  if (DIR* d = ::opendir(real.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;  // ".", ".." and the dot-entries
      add(filepath::Join({real, e->d_name}), true);
    }
    ::closedir(d);
  }
  for (const std::string& entry : HomeEntriesShown()) add(filepath::Join({real, entry}), false);
}

// The known credential files inside the shown dot-entries, hidden where
// the sandbox shows them. A link there is hidden where it leads.
void AddCredentialMasks(ArgList& args, const std::vector<BindRule>& made, const std::string& home) {
  if (home.empty()) return;
  for (const std::string& entry : HomeCredentialFiles()) {
    std::string path = filepath::Join({home, entry});
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      path = Resolved(path);
      if (path.empty() || ::lstat(path.c_str(), &st) != 0) continue;
    }
    if (!Visible(made, path)) continue;
    if (S_ISDIR(st.st_mode)) {
      args.Add({"--tmpfs", path, "--remount-ro", path});
    } else {
      args.Add({"--ro-bind", "/dev/null", path});
    }
  }
}

// The data directory of a home visible writable, made (0700, with the
// agent's entries) when missing: a command could otherwise create it with a
// configuration of its own.
void MakeDataDir(const std::vector<BindRule>& made, const std::string& home) {
  if (home.empty()) return;
  const std::string dir = filepath::Join({home, ".korvanth"});
  if (!WritableInside(made, dir)) return;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    for (const std::string& name : DataDirAgentEntries()) {
      ::mkdir(filepath::Join({dir, name}).c_str(), 0700);
    }
  }
}

// The data directories the sandbox shows (of the run's home and of this
// process's), links resolved, each once.
std::vector<std::string> ShownDataDirs(const std::vector<BindRule>& made, const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& h : {home, DefaultExecutionHome()}) {
    if (h.empty()) continue;
    const std::string dir = Resolved(filepath::Join({h, ".korvanth"}));
    struct stat st;
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::find(out.begin(), out.end(), dir) != out.end()) continue;
    bool shown = false;
    for (const BindRule& rule : made) {
      if (Within(rule.path, dir)) shown = true;
    }
    if (shown) out.push_back(dir);
  }
  return out;
}

// A data directory as commands see it: emptied, with the entries that
// DataDirEntryShown lists bound back (the running session writable when
// the data directory was). The configuration files, the certificates and
// the daemon's socket and PID file are not there at all.
std::vector<BindRule> DataDirBinds(const Config& config, const std::vector<BindRule>& made,
                                   const std::string& dir) {
  std::vector<BindRule> out = {{dir, BindKind::kEmptied}};
  const bool writable = WritableInside(made, dir);
  const std::string session =
      config.session_dir.empty() ? std::string() : Resolved(config.session_dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const DataDirEntryView view = DataDirEntryShown(name);
    if (view == DataDirEntryView::kHidden) continue;
    const std::string path = filepath::Join({dir, name});
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    // Read-only entries are controls: no writable rule naming them reopens them.
    const bool rw = view == DataDirEntryView::kAsBound && WritableInside(made, path);
    out.push_back({path, rw                                   ? BindKind::kWritable
                         : view == DataDirEntryView::kAsBound ? BindKind::kReadOnly
                                                              : BindKind::kControl});
  }
  ::closedir(d);
  const std::string sessions = filepath::Join({dir, "sessions"});
  if (writable && !session.empty() && Within(sessions, session) && session != sessions) {
    out.push_back({session, BindKind::kWritable});
  }
  return out;
}

// The git directories at or below the roots that were not there before the
// command made inert. Runs once the command has ended: bubblewrap's PID
// namespace ends every process the command started with it, so nothing
// changes the tree while it is walked.
void MakeNewGitDirsInert(const GitScan& scan, const std::string& workdir, const std::string& home) {
  for (const ProtectedPath& p : RepositoryProtections(workdir, home, scan.roots)) {
    if (!p.git_dir) continue;
    if (std::find(scan.before.begin(), scan.before.end(), p.path) != scan.before.end()) continue;
    MakeGitDirInert(p.path);
  }
}

// The read-only binds that keep the program's controls, the protected paths
// and the workspace's prompt read-only where the task's binds show them
// writable; the entries of a control root that stay writable follow it. The
// roots inside a shown data directory are left to DataDirBinds. Nothing is
// made: a protected path that is missing stays missing. Every git
// directory at or below a writable root is read-only as a whole unless
// sandbox.allow_git_write is on.
std::vector<BindRule> ControlBinds(const Config& config, const std::vector<BindRule>& made,
                                   const std::string& workdir, const std::string& home,
                                   const std::vector<std::string>& data_dirs, GitScan* git) {
  std::vector<BindRule> out;
  const ControlRoots controls = ProgramControls(config, home);
  auto in_data_dir = [&](const std::string& path) {
    const std::string real = ResolvedExisting(path);
    const std::string name = filepath::Base(real);
    return std::any_of(data_dirs.begin(), data_dirs.end(), [&](const std::string& dir) {
      return real == dir ||
             (filepath::Dir(real) == dir && (IsDataDirControlEntry(name) || name == "sessions"));
    });
  };
  std::vector<std::string> added;
  for (const std::string& root : controls.read_only) {
    if (in_data_dir(root) || !WritableInside(made, root)) continue;
    out.push_back({root, BindKind::kControl});
    added.push_back(root);
  }
  for (const std::string& entry : controls.writable_again) {
    const bool under_added = std::any_of(added.begin(), added.end(), [&](const std::string& root) {
      return Within(root, entry) && root != entry;
    });
    if (under_added) out.push_back({entry, BindKind::kWritable});
  }
  std::vector<std::string> denied;
  for (const std::string& p : config.sandbox.filesystem.deny) {
    denied.push_back(filepath::Clean(ExpandPath(TrimSpace(p), workdir, home)));
  }
  auto protect = [&](const std::string& path) {
    if (!filepath::IsAbs(path)) return;
    // A denied path is masked by the deny rules.
    if (std::find(denied.begin(), denied.end(), path) != denied.end()) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (WritableInside(made, path)) out.push_back({path, BindKind::kControl});
  };
  // A pattern ("*.pem") names no path to bind; the file tools refuse those.
  for (const std::string& rule : config.sandbox.filesystem.protected_paths) {
    const std::string trimmed = TrimSpace(rule);
    if (trimmed.empty() || trimmed.find_first_of("*?[") != std::string::npos) continue;
    protect(filepath::Clean(ExpandPath(trimmed, workdir, home)));
  }
  for (const ProtectedPath& p : UserGitConfigPaths(workdir, home)) protect(p.path);
  if (!config.sandbox.allow_git_write) {
    // Bound onto itself, a git directory is also a mount point: it cannot be
    // renamed away and replaced by a fresh one.
    std::vector<std::string> roots;
    for (const BindRule& rule : made) {
      if (rule.writable()) roots.push_back(rule.path);
    }
    for (const ProtectedPath& p : RepositoryProtections(workdir, home, roots)) {
      protect(p.path);
      if (p.git_dir && git != nullptr) git->before.push_back(p.path);
    }
    if (git != nullptr) git->roots = std::move(roots);
  }
  return out;
}

// A hidden path: an empty read-only directory over a directory, the null
// device over anything else. A symbolic link there (one a command may have
// planted) cannot be covered, since mounts follow it to wherever it points;
// the run is refused with the path named instead. A path that is missing, or
// that the sandbox does not show (a dot-entry of the home), needs no mask.
korvanth::Status AddMask(ArgList& args, const std::vector<BindRule>& made, const std::string& home,
                         const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode) ? !LinkVisible(made, home, path) : !Visible(made, path)) return {};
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

// The sockets at the top of each bound directory (a work directory in /tmp
// next to a multiplexer's or an agent's socket) shown as the null device,
// so connect() there reaches nothing. Read from the directory entries'
// types: no file is opened or stat'ed.
void MaskBoundSockets(ArgList& args, const std::vector<BindRule>& binds) {
  for (const BindRule& rule : binds) {
    if (rule.kind == BindKind::kEmptied || !rule.scan_sockets) continue;
    DIR* d = ::opendir(rule.path.c_str());
    if (d == nullptr) continue;
    size_t seen = 0;
    while (const dirent* e = ::readdir(d)) {
      if (++seen > kMaxScannedEntries) break;
      if (e->d_type == DT_SOCK) {
        args.Add({"--ro-bind", "/dev/null", filepath::Join({rule.path, e->d_name})});
      }
    }
    ::closedir(d);
  }
}

// Whether the sandbox shows the path: a mount point elsewhere would have to
// be created, and fail.
bool Shown(const std::vector<BindRule>& made, std::string_view path) {
  for (std::string_view sys : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"}) {
    if (Within(sys, path)) return true;
  }
  for (const BindRule& rule : made) {
    if (Within(rule.path, path)) return true;
  }
  return false;
}

// The directories through which the sandbox's PATH and the standard
// locations reach a program. On a merged-/usr host /bin is bound as a mount
// of its own, so a mask at /usr/bin/x leaves /bin/x open: each place where
// the program exists gets its own mask.
std::vector<std::string> ExecutableDirs(const std::vector<BindRule>& made) {
  std::vector<std::string> dirs = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                   "/usr/bin",        "/sbin",          "/bin"};
  const std::string path = EnvOrEmpty("PATH");
  size_t from = 0;
  while (from <= path.size()) {
    size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = filepath::Clean(path.substr(from, colon - from));
    from = colon + 1;
    if (!filepath::IsAbs(dir)) continue;
    if (Shown(made, dir) && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

void AddExecutableMasks(ArgList& args, const std::vector<BindRule>& made,
                        const std::vector<std::string>& executables,
                        const std::vector<LinkedDir>& linked) {
  // Through a linked system directory a path is where the link leads, where
  // the one mask covers both: /bin and /usr/bin are one directory to look in.
  // Each directory is opened once and its names looked up from it; one that
  // is missing holds none of them.
  struct Dir {
    std::string path;
    util::UniqueFd fd;
  };
  std::vector<Dir> dirs;
  for (const std::string& dir : ExecutableDirs(made)) {
    std::string through = ThroughLinkedDirs(linked, dir);
    if (std::any_of(dirs.begin(), dirs.end(), [&](const Dir& d) { return d.path == through; })) {
      continue;
    }
    util::UniqueFd fd(::open(through.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) dirs.push_back({std::move(through), std::move(fd)});
  }
  std::unordered_set<std::string> tried, names, masked;
  // `at` and `name` name the candidate relative to an open directory, when
  // it was reached through one.
  auto mask = [&](const std::string& path, int at, const char* name) {
    const std::string candidate = at >= 0 ? path : ThroughLinkedDirs(linked, path);
    if (!tried.insert(candidate).second) return;
    // A link is masked where it leads: a mount follows it anyway, and a
    // relative link (../share/x) read from another directory would lead
    // nowhere inside the sandbox and make the mount fail.
    struct stat st;
    const int rc =
        at >= 0 ? ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) : ::lstat(candidate.c_str(), &st);
    if (rc != 0) return;
    const std::string exe = S_ISLNK(st.st_mode) ? Resolved(candidate) : candidate;
    if (exe.empty() || !Shown(made, exe)) return;
    if (!masked.insert(exe).second) return;
    args.Add({"--ro-bind", "/dev/null", exe});
  };
  for (const std::string& exe : executables) {
    mask(exe, -1, nullptr);
    const std::string name = filepath::Base(exe);
    if (!names.insert(name).second) continue;
    for (const Dir& dir : dirs) mask(filepath::Join({dir.path, name}), dir.fd.get(), name.c_str());
  }
}

// With the schedulers' programs let through (deny_schedulers off), what
// they read to reach the scheduler is shown read-only: its configuration,
// and the directory of the socket of the service that vouches for the user
// (the sandbox's own /run holds none). Each path is bound where its links
// lead, so a link to it inside the sandbox leads there too. Comes before the
// hidden paths, which still cover these.
void AddSchedulerClientBinds(ArgList& args, const Config& config) {
  if (config.sandbox.deny_schedulers) return;
  std::vector<std::string> bound;
  for (const std::string& path : config.scheduler_client_paths) {
    if (!filepath::IsAbs(path)) continue;
    const std::string real = Resolved(path);
    if (real.empty() || real == "/" || PrivateMount(real) || IsSystemDirOrParent(real)) continue;
    if (std::find(bound.begin(), bound.end(), real) != bound.end()) continue;
    bound.push_back(real);
    args.Same("--ro-bind", real);
  }
}

}  // namespace

korvanth::Result<WrappedCommand> NoSandbox::WrapCommand(std::string_view command,
                                                        const ExecOptions&) const {
  return WrappedCommand{std::string(command), {}, nullptr, nullptr, {}, {}};
}

Bwrap::Bwrap(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

Bwrap::~Bwrap() {
  std::lock_guard lock(tmp_mu_);
  if (private_tmp_.empty()) return;
  // Every process of the sandbox has ended with its bubblewrap; nothing
  // adds to the directory any more. Links inside are removed, not followed.
  std::error_code ec;
  std::filesystem::remove_all(private_tmp_, ec);
}

std::string Bwrap::PrivateTmp() const {
  std::lock_guard lock(tmp_mu_);
  struct stat st;
  if (!private_tmp_.empty() && ::lstat(private_tmp_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return private_tmp_;
  }
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  std::string tmpl = filepath::Join({base, "ruvazadozod-tmp-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  // The sticky bit and open modes of a shared /tmp are not needed: only
  // this user's commands see it.
  ::chmod(tmpl.c_str(), 0700);
  private_tmp_ = tmpl;
  return private_tmp_;
}

bool Bwrap::IsAvailable() const {
  internal::procexec::Command probe;
  probe.path = "bwrap";
  probe.args = BwrapProbeArgs();
  probe.args.insert(probe.args.begin(), "bwrap");
  return internal::procexec::Run(Context::Background(), &probe).has_value();
}

korvanth::Result<std::vector<std::string>> Bwrap::BuildArgs(const ExecOptions& options) const {
  GitScan* git = t_git_scan;
  ResolvedCacheScope resolved_cache;
  const SandboxConfig& sb = config_->sandbox;
  const std::string workdir = TrimSpace(options.workdir);
  const std::string home = NormalizeExecutionHome(options.home_dir);
  const bool privacy = SwitchOn("KORVANTH_PRIVACY_MODE");
  const bool task_writable = !options.writable_paths.empty();
  ArgList args;
  const std::vector<LinkedDir> linked = LinkedSystemDirs();
  AddSkeleton(args, privacy, PrivateTmp(), linked);

  // The writable set is what is named: the work directory (or the task's
  // writable paths), the configured write roots and, for chat and project
  // runs, the agent's own entries of the data directory. The home is shown
  // read-only, without its dot-entries but those programs need.
  const std::string abs_workdir = AbsoluteWorkdir(workdir);
  std::vector<BindRule> rules;
  std::vector<HomeLink> links;
  // A run's home that the caller made the run's own writable root (the
  // worker's per-tenant folder, where HOME is the work directory) is that
  // grant, not a login home to keep start-up files out of: no view over it.
  const std::string real_home = home.empty() ? std::string() : Resolved(home);
  bool home_is_granted = false;
  if (!real_home.empty() && real_home != Resolved(DefaultExecutionHome())) {
    if (task_writable) {
      for (const std::string& path : options.writable_paths) {
        home_is_granted = home_is_granted || Resolved(path) == real_home;
      }
    } else {
      home_is_granted = !abs_workdir.empty() && Resolved(abs_workdir) == real_home;
    }
  }
  if (!home.empty() && !home_is_granted) {
    AddHomeView(rules, links, home, task_writable ? std::string() : Resolved(abs_workdir));
  }
  for (const std::string& p : sb.filesystem.read_only) {
    rules.push_back({ExpandPath(p, workdir, home), BindKind::kReadOnly});
  }
  for (const std::string& path : options.read_only_paths) {
    rules.push_back({path, BindKind::kReadOnly});
  }
  for (const std::string& path : options.writable_paths) {
    rules.push_back({path, BindKind::kWritable});
  }
  for (const std::string& p : sb.filesystem.write) {
    rules.push_back({ExpandPath(p, workdir, home), BindKind::kWritable});
  }
  if (!abs_workdir.empty() && !task_writable) rules.push_back({abs_workdir, BindKind::kWritable});
  if (!task_writable) {
    // A nested `ruvazadozod project run` writes its project; other platform
    // users' folders (worker-data) are no entry of the agent's.
    const std::string own = filepath::Join({home, ".korvanth"});
    for (const std::string& entry : ProgramControls(*config_, home).writable_again) {
      if (!home.empty() && Within(own, entry) && filepath::Base(entry) != "worker-data") {
        rules.push_back({entry, BindKind::kWritable});
      }
    }
  }

  // What the task's binds show writable decides which controls need a
  // read-only bind of their own; then everything is ordered in one step.
  std::vector<BindRule> made = OrderBinds(rules);
  MakeDataDir(made, home);
  if (const std::string own = DefaultExecutionHome(); own != home) MakeDataDir(made, own);
  const std::vector<std::string> data_dirs = ShownDataDirs(made, home);
  const std::vector<BindRule> controls =
      ControlBinds(*config_, made, abs_workdir, home, data_dirs, git);
  rules.insert(rules.end(), controls.begin(), controls.end());
  for (const std::string& dir : data_dirs) {
    // No rule reaches into the files that hold the keys, nor into another
    // session, whatever it names.
    const std::string sessions = filepath::Join({dir, "sessions"});
    const std::string session =
        config_->session_dir.empty() ? std::string() : ResolvedExisting(config_->session_dir);
    std::erase_if(rules, [&](const BindRule& rule) {
      const std::string path = ResolvedExisting(rule.path);
      if (Within(sessions, path) && path != sessions) {
        return session.empty() || session == sessions || !Within(session, path);
      }
      if (!Within(dir, path) || path == dir) return false;
      const std::string below = path.substr(dir.size() + 1);
      return IsDataDirControlEntry(below.substr(0, below.find('/'))) &&
             DataDirEntryShown(below.substr(0, below.find('/'))) == DataDirEntryView::kHidden;
    });
    const std::vector<BindRule> view = DataDirBinds(*config_, made, dir);
    rules.insert(rules.end(), view.begin(), view.end());
  }
  made = OrderBinds(rules);
  EmitBinds(args, made, ReadOnlySystemDirs(privacy, linked));
  for (const HomeLink& link : links) args.Add({"--symlink", link.target, link.path});
  MaskBoundSockets(args, made);
  AddSchedulerClientBinds(args, *config_);
  if (const std::string shown = Resolved(config_->shown_config_file); !shown.empty()) {
    for (const std::string& dir : data_dirs) {
      args.Add({"--ro-bind", shown, filepath::Join({dir, "config.json"})});
    }
  }

  std::vector<std::string> denied = sb.filesystem.deny;
  denied.insert(denied.end(), options.deny_paths.begin(), options.deny_paths.end());
  for (const std::string& p : denied) {
    KV_RETURN_IF_ERROR(AddMask(args, made, home, filepath::Clean(ExpandPath(p, workdir, home))));
  }
  // The user's runtime directory holds the sockets of the session's
  // services (the bus, the agents, the editors' servers) wherever it lies;
  // a --config file holds the keys like the data directory's own.
  if (const std::string runtime = EnvOrEmpty("XDG_RUNTIME_DIR");
      filepath::IsAbs(runtime) && Exists(runtime)) {
    KV_RETURN_IF_ERROR(AddMask(args, made, home, filepath::Clean(runtime)));
  }
  AddCredentialMasks(args, made, home);
  if (const std::string file = AbsoluteWorkdir(config_->config_file); !file.empty()) {
    struct stat st;
    const bool in_view = std::any_of(data_dirs.begin(), data_dirs.end(), [&](const std::string& d) {
      return Within(d, ResolvedExisting(file));
    });
    if (!in_view && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Visible(made, file)) {
      args.Add({"--ro-bind", "/dev/null", file});
    }
  }
  AddExecutableMasks(args, made, DeniedExecutables(*config_), linked);
  if (sb.deny_schedulers) {
    for (const std::string& dir : SchedulerConfigDirs()) {
      if (Exists(dir)) args.Add({"--tmpfs", dir});
    }
  }
  EmitRemounts(args, made);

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
  if (!config_->sandbox.enabled)
    return WrappedCommand{std::string(command), {}, nullptr, nullptr, {}, {}};
  auto git = std::make_shared<GitScan>();
  t_git_scan = git.get();
  Result<std::vector<std::string>> built = BuildArgs(options);
  t_git_scan = nullptr;
  KV_ASSIGN_OR_RETURN(std::vector<std::string> args, std::move(built));
  KV_ASSIGN_OR_RETURN(util::UniqueFd filter, SeccompFilterFd());
  auto filter_fd = std::make_shared<util::UniqueFd>(std::move(filter));
  args.insert(args.end(), {"--seccomp", std::to_string(filter_fd->get()), "--"});
  // bubblewrap has no resource options; the limits are set in its process
  // before it runs, so no shell starts only to set them.
  args.insert(args.end(), {"bash", "-c", std::string(command)});
  WrappedCommand wrapped{shellcmd::Join("bwrap", args), {}, nullptr, nullptr, {filter_fd},
                         config_->sandbox.limits};
  if (!config_->sandbox.allow_git_write) {
    // A git directory made during the command is writable to it; once it
    // has ended, the new ones are made to carry nothing the user's git runs.
    const std::string workdir = AbsoluteWorkdir(TrimSpace(options.workdir));
    const std::string home = NormalizeExecutionHome(options.home_dir);
    wrapped.cleanup = [git, workdir, home] { MakeNewGitDirsInert(*git, workdir, home); };
  }
  wrapped.argv.reserve(args.size() + 1);
  wrapped.argv.push_back("bwrap");
  for (std::string& a : args) wrapped.argv.push_back(std::move(a));
  // The rlimit set inside does not bind root; a pids cgroup binds everyone.
  if (const int64_t max = config_->sandbox.limits.max_processes; max > 0) {
    if (Result<std::unique_ptr<PidsCgroup>> group = PidsCgroup::Create(max)) {
      wrapped.pids_group = std::move(*group);
    }
  }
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

}  // namespace korvanth::sandbox
