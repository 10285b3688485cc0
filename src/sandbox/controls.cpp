#include "sandbox/controls.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "sandbox/context.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::sandbox {
namespace {

// The memory directory belongs here too: the memory tools write it in this
// process, and its files open every new session.
constexpr std::array<std::string_view, 5> kDataDirControls = {"config.json", "korvanth.yaml",
                                                              "certs", "logs", "memory"};

bool ControlPathWithin(std::string_view root, std::string_view path) {
  if (root == "/") return path.starts_with('/');
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

void PushUnique(std::vector<std::string>& list, std::string path) {
  if (path.empty()) return;
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The existing entries of `dir` that `keep` accepts, as full paths, sorted.
template <typename Keep>
std::vector<std::string> ControlDirEntries(const std::string& dir, Keep keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = filepath::Join({dir, name});
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && keep(name, st)) out.push_back(path);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string CleanAbsolute(std::string_view path) {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return {};
  if (filepath::IsAbs(trimmed)) return filepath::Clean(trimmed);
  Result<std::string> cwd = CurrentDirectory();
  if (!cwd) return {};
  return filepath::Join({*cwd, trimmed});
}

}  // namespace

bool IsDataDirControlEntry(std::string_view name) {
  return std::find(kDataDirControls.begin(), kDataDirControls.end(), name) !=
         kDataDirControls.end();
}

const std::vector<std::string>& DataDirAgentEntries() {
  static const std::vector<std::string> kEntries = {"sessions", "projects", "pipelines", "skills"};
  return kEntries;
}

const std::vector<std::string>& DataDirWritableEntries() {
  // worker-data: the worker's default root of the users' work directories.
  static const std::vector<std::string> kEntries = {"projects", "pipelines", "skills",
                                                    "worker-data"};
  return kEntries;
}

DataDirEntryView DataDirEntryShown(std::string_view name) {
  for (const std::string& entry : DataDirWritableEntries()) {
    if (name == entry) return DataDirEntryView::kAsBound;
  }
  if (name == "sessions" || name == "workspace" || name == "logs" || name == "memory" ||
      name == "states" || name.starts_with("current_")) {
    return DataDirEntryView::kReadOnly;
  }
  return DataDirEntryView::kHidden;
}

const std::vector<std::string>& HomeEntriesShown() {
  static const std::vector<std::string> kEntries = {
      // shells
      ".profile", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases",
      ".inputrc",
      // the user's software: Python's user site and ~/.local/bin, conda and
      // mamba, R, Julia, Rust, the CUDA and terminal databases
      ".local", ".conda", ".condarc", ".mamba", ".mambarc", ".R", ".Rprofile", ".julia", ".cargo",
      ".rustup", ".nv", ".terminfo",
      // the caches programs read: downloaded models, packages, images
      ".cache", ".keras", ".apptainer", ".singularity",
      // git's own configuration, so that commits carry the user's name
      ".gitconfig", ".config/git", ".config/matplotlib"};
  return kEntries;
}

const std::vector<std::string>& HomeCredentialFiles() {
  static const std::vector<std::string> kFiles = {".cache/huggingface/token",
                                                  ".cache/huggingface/stored_tokens",
                                                  ".local/share/keyrings",
                                                  ".local/share/python_keyring",
                                                  ".local/share/jupyter/runtime",
                                                  ".local/share/containers/auth.json",
                                                  ".cargo/credentials",
                                                  ".cargo/credentials.toml",
                                                  ".julia/servers",
                                                  ".apptainer/remote.yaml",
                                                  ".apptainer/docker-config.json",
                                                  ".singularity/remote.yaml",
                                                  ".singularity/docker-config.json",
                                                  ".config/git/credentials",
                                                  ".conda/.anaconda"};
  return kFiles;
}

ControlRoots ProgramControls(const Config& config, std::string_view home_in) {
  ControlRoots out;
  std::vector<std::string> homes;
  PushUnique(homes, CleanAbsolute(NormalizeExecutionHome(home_in)));
  PushUnique(homes, CleanAbsolute(DefaultExecutionHome()));
  const std::string session = CleanAbsolute(config.session_dir);
  for (const std::string& home : homes) {
    const std::string dir = filepath::Join({home, ".korvanth"});
    PushUnique(out.read_only, dir);
    // Named as well, so a writable rule naming one of them cannot reopen it.
    for (std::string_view name : kDataDirControls) {
      PushUnique(out.read_only, filepath::Join({dir, name}));
    }
    // The sessions of other terminals and the pointers to them are what
    // the next chat of those terminals trusts: only the running session
    // stays writable.
    const std::string sessions = filepath::Join({dir, "sessions"});
    PushUnique(out.read_only, sessions);
    if (!session.empty() && ControlPathWithin(sessions, session) && session != sessions) {
      PushUnique(out.writable_again, session);
    }
    for (const std::string& entry : DataDirWritableEntries()) {
      PushUnique(out.writable_again, filepath::Join({dir, entry}));
    }
  }
  PushUnique(out.read_only, CleanAbsolute(config.config_file));
  if (const std::string ws = CleanAbsolute(config.workspace_dir); !ws.empty()) {
    PushUnique(out.read_only, ws);
    for (std::string& entry : ControlDirEntries(
             ws, [](std::string_view, const struct stat& st) { return S_ISDIR(st.st_mode); })) {
      PushUnique(out.writable_again, std::move(entry));
    }
  }
  PushUnique(out.read_only, CleanAbsolute(config.memory_dir));
  std::sort(out.writable_again.begin(), out.writable_again.end());
  return out;
}

bool IsProgramControl(const ControlRoots& controls, std::string_view path) {
  size_t best = 0;
  bool read_only = false;
  bool found = false;
  for (const std::string& root : controls.read_only) {
    if (ControlPathWithin(root, path) && (!found || root.size() >= best)) {
      best = root.size();
      read_only = true;
      found = true;
    }
  }
  for (const std::string& root : controls.writable_again) {
    // For one path in both lists the read-only root wins.
    if (ControlPathWithin(root, path) && (!found || root.size() > best)) {
      best = root.size();
      read_only = false;
      found = true;
    }
  }
  return found && read_only;
}

bool IsSystemDirOrParent(std::string_view path) {
  static constexpr std::array<std::string_view, 11> kSystemDirs = {
      "/usr", "/lib",  "/lib32", "/lib64", "/bin", "/sbin",
      "/etc", "/boot", "/proc",  "/sys",   "/dev"};
  for (std::string_view dir : kSystemDirs) {
    if (dir == path || ControlPathWithin(path, dir)) return true;
  }
  return false;
}

}  // namespace korvanth::sandbox
