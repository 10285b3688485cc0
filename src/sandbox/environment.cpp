#include "sandbox/environment.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/providers/profile/profile.h"
#include "env/injection.h"
#include "sandbox/context.h"

extern char** environ;

namespace korvanth::sandbox {

const std::vector<std::string>& ProviderKeyVariables() {
  static const std::vector<std::string> kNames = [] {
    const auto names = core::providers::profile::AllCredentialVariables();
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return kNames;
}

std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> MergeEnvLists(const std::vector<std::string>& base,
                                       const std::vector<std::string>& overrides) {
  std::vector<std::string> out = base;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index[std::string(EnvKey(out[i]))] = i;
  for (const std::string& entry : overrides) {
    const std::string key(EnvKey(entry));
    if (auto it = index.find(key); it != index.end()) {
      out[it->second] = entry;
    } else {
      index[key] = out.size();
      out.push_back(entry);
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> EnvMapFromSlice(
    const std::vector<std::string>& entries) {
  if (entries.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> CollectSecrets(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  auto add = [&](std::string value) {
    if (!IsSpecificSecret(value) || std::find(out.begin(), out.end(), value) != out.end()) return;
    out.push_back(std::move(value));
  };
  for (const std::string& v : configured) add(v);
  for (const std::string& name : ProviderKeyVariables()) {
    if (const char* v = std::getenv(name.c_str())) add(v);
  }
  return out;
}

std::vector<std::string> StripSecrets(const std::vector<std::string>& entries,
                                      const std::vector<std::string>& secrets) {
  const auto& names = ProviderKeyVariables();
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    const std::string_view key = EnvKey(entry);
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    const std::string_view value =
        key.size() < entry.size() ? std::string_view(entry).substr(key.size() + 1) : "";
    const bool holds_secret = std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) {
      return !s.empty() && value.find(s) != std::string_view::npos;
    });
    if (!holds_secret) out.push_back(entry);
  }
  return out;
}

bool IsSpecificSecret(std::string_view value) {
  if (value.size() < 8) return false;
  bool letters_only = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return !letters_only || value.size() >= 16;
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (!IsSpecificSecret(s)) continue;
    for (size_t pos = 0; (pos = out.find(s, pos)) != std::string::npos;) {
      out.replace(pos, s.size(), "[redacted]");
      pos += 10;
    }
  }
  return out;
}

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "scheme://user:password@host...": a password carried in a URL.
bool HoldsURLPassword(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos;
       at = value.find("://", at + 3)) {
    const std::string_view rest = value.substr(at + 3);
    const size_t end = rest.find_first_of("/?# \t");
    const std::string_view authority = rest.substr(0, end);
    const size_t user_end = authority.rfind('@');
    if (user_end == std::string_view::npos) continue;
    if (authority.substr(0, user_end).find(':') != std::string_view::npos) return true;
  }
  return false;
}

// A configured name passes as written. A pattern ("MY_*", "*") admits no
// variable that makes programs load or run code: such a variable reaches a
// command only when the user named it.
bool Allowed(std::string_view name, const std::vector<std::string>& allow) {
  const std::string key(name);
  if (std::find(allow.begin(), allow.end(), key) != allow.end()) return true;
  if (env::IsCodeInjectingVariable(name)) return false;
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& rule) {
    return ::fnmatch(rule.c_str(), key.c_str(), 0) == 0;
  });
}

}  // namespace

bool CredentialVariable(std::string_view name_in) {
  const std::string name = Upper(name_in);
  if (name.empty()) return false;
  if (name.starts_with("AWS_")) return true;
  for (std::string_view part : {"PASSWORD", "PASSWD", "SECRET"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  static constexpr std::array<std::string_view, 9> kWords = {"TOKEN",   "KEY",        "APIKEY",
                                                             "PASS",    "CREDENTIAL", "CREDENTIALS",
                                                             "SECRETS", "AUTHTOKEN",  "ACCESSKEY"};
  std::vector<std::string_view> words;
  for (size_t from = 0; from <= name.size();) {
    size_t end = name.find('_', from);
    if (end == std::string::npos) end = name.size();
    if (end > from) words.push_back(std::string_view(name).substr(from, end - from));
    from = end + 1;
  }
  for (std::string_view word : words) {
    if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) return true;
  }
  if (words.size() > 1 && (words.back() == "PWD" || words.back() == "PAT")) return true;
  return false;
}

const std::vector<std::string>& HostServiceVariables() {
  static const std::vector<std::string> kNames = {
      // agents holding the user's keys
      "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO", "GNOME_KEYRING_CONTROL", "KRB5CCNAME",
      // programs that ask the user for a password or a key
      "SSH_ASKPASS", "SUDO_ASKPASS", "GIT_ASKPASS",
      // the buses and the per-user runtime directory
      "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR",
      // terminal multiplexers and terminals that take commands
      "TMUX", "TMUX_PANE", "STY", "WINDOW", "KITTY_LISTEN_ON", "KITTY_WINDOW_ID",
      "WEZTERM_UNIX_SOCKET", "ALACRITTY_SOCKET", "TERMINATOR_UUID",
      // editors that take commands
      "NVIM", "NVIM_LISTEN_ADDRESS", "EMACS_SOCKET_NAME",
      // displays, sound and window managers
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "PULSE_SERVER", "I3SOCK", "SWAYSOCK",
      "HYPRLAND_INSTANCE_SIGNATURE",
      // container engines (a socket there is the host's root)
      "DOCKER_HOST", "CONTAINER_HOST", "PODMAN_HOST",
      // this program's own daemon and terminal bookkeeping
      "_KORVANTH_DAEMON_FORK", "KORVANTH_CURRENT_FILE"};
  return kNames;
}

bool HostServiceVariable(std::string_view name) {
  const auto& names = HostServiceVariables();
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  for (std::string_view family :
       {"DBUS_", "VSCODE_", "KITTY_", "WEZTERM_", "ZELLIJ", "PIPEWIRE_", "GNOME_KEYRING_"}) {
    if (name.starts_with(family)) return true;
  }
  return false;
}

namespace {

// The variables a command inherits, by name: what a shell, a terminal and
// the locale need, where the user keeps software (the module system,
// conda, virtual environments, the search paths of compilers and
// interpreters) and how programs are tuned. A name not here stays out,
// whatever it holds: credentials go by too many names to be recognised.
constexpr std::array<std::string_view, 63> kInheritedNames = {
    // the shell, the user and the terminal
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "HOSTNAME", "PWD", "SHLVL", "TZ", "TMPDIR", "TERM",
    "COLORTERM", "COLUMNS", "LINES", "NO_COLOR", "TERMINFO", "TERMINFO_DIRS", "EDITOR", "VISUAL",
    "PAGER", "LANG", "LANGUAGE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    // environment modules
    "MODULEPATH", "MODULESHOME", "LOADEDMODULES", "_LMFILES_", "MODULEPATH_ROOT",
    // interpreters, compilers and their libraries
    "VIRTUAL_ENV", "PYTHONPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE",
    "PYTHONUNBUFFERED", "R_HOME", "R_LIBS", "R_LIBS_USER", "R_LIBS_SITE", "PERL5LIB",
    "LD_LIBRARY_PATH", "LIBRARY_PATH", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH",
    "PKG_CONFIG_PATH", "MANPATH", "INFOPATH", "CMAKE_PREFIX_PATH", "JAVA_HOME", "CUDA_HOME",
    "CUDA_PATH", "CUDA_VISIBLE_DEVICES", "JULIA_DEPOT_PATH", "GOPATH", "GOROOT", "CARGO_HOME",
    "RUSTUP_HOME", "TOKENIZERS_PARALLELISM"};
// Families of names, by their beginning.
constexpr std::array<std::string_view, 11> kInheritedFamilies = {
    "LC_",  "MODULES_", "__MODULES_", "LMOD_",      "CONDA_",  "MAMBA_",
    "OMP_", "MKL_",     "OPENBLAS_",  "JULIA_NUM_", "NUMEXPR_"};
// The proxies a download needs on a cluster, when they carry no password.
constexpr std::array<std::string_view, 8> kProxyNames = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                                                         "ALL_PROXY",  "http_proxy",  "https_proxy",
                                                         "no_proxy",   "all_proxy"};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool InheritedVariable(std::string_view name, std::string_view value, bool schedulers) {
  if (Listed(kInheritedNames, name)) return true;
  if (std::any_of(kInheritedFamilies.begin(), kInheritedFamilies.end(),
                  [&](std::string_view f) { return name.starts_with(f); })) {
    return true;
  }
  if (Listed(kProxyNames, name)) return !HoldsURLPassword(value);
  return schedulers && SchedulerEnvironmentVariable(name);
}

std::vector<std::string> SandboxEnvironment(const std::vector<std::string>& entries,
                                            const std::vector<std::string>& allow,
                                            bool schedulers) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    const std::string_view key = EnvKey(entry);
    if (key.empty() || HostServiceVariable(key)) continue;
    const std::string_view value =
        key.size() < entry.size() ? std::string_view(entry).substr(key.size() + 1) : "";
    if (InheritedVariable(key, value, schedulers) || Allowed(key, allow)) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> BuildCommandEnv(const std::vector<std::string>& extra,
                                         std::string_view home,
                                         const std::vector<std::string>& secrets, bool sandboxed,
                                         const std::vector<std::string>& allow, bool schedulers) {
  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  if (sandboxed) base = SandboxEnvironment(base, allow, schedulers);
  std::vector<std::string> merged = MergeEnvLists(base, extra);
  const std::string normalized = NormalizeExecutionHome(home);
  if (!normalized.empty()) merged = MergeEnvLists(merged, {"HOME=" + normalized});
  return StripSecrets(merged, secrets);
}

}  // namespace korvanth::sandbox
