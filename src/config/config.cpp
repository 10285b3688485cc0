/*
 * Supplies the built-in configuration values, checks a filled-in record and derives paths and
 * lists from it. DefaultConfig builds the base that DefaultConfigWithScheduler extends, and
 * Validate stops at the first problem, filling in SSH defaults on the way. The path methods build
 * on one another: sessions, memory and states hang on the data directory, and projects on the
 * workspace. Paths are worked out anew on each call, and only the log paths create a directory.
 */
#include "config/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "config/files.h"
#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "util/filepath.h"
#include "util/text.h"
#include "util/time.h"

namespace korvanth::config {
namespace {

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The SSH settings that an ssh_user workdir cannot do without.
void ApplySSHDefaults(SSHConfig& ssh) {
  if (IsBlank(ssh.host)) ssh.host = "127.0.0.1";
  // Zero and negative numbers count as unset, here and below, so port 0 becomes 22 while 2222 is
  // kept.
  if (ssh.port <= 0) ssh.port = 22;
  if (ssh.connect_timeout_seconds <= 0) ssh.connect_timeout_seconds = 10;
  if (ssh.pool_idle_timeout_seconds <= 0) ssh.pool_idle_timeout_seconds = 600;
  if (ssh.pool_max_idle_per_identity <= 0) ssh.pool_max_idle_per_identity = 2;
  if (ssh.pool_max_sessions_per_connection <= 0) ssh.pool_max_sessions_per_connection = 4;
}

// The mode must match one of the four names exactly, with no trimming or change of case. A base
// made only of blanks counts as empty, and logical_multi_user is the one mode that accepts a base.
Status ValidateWorkdir(WorkdirConfig& w) {
  const std::string& mode = w.mode;
  if (mode == kModeSSHUser) {
    if (!IsBlank(w.base)) {
      return Fail(Errorf(
          "invalid workdir.base: must be empty for mode {} (workspace root is the SSH-probed "
          "remote home)",
          Quote(mode)));
    }
    ApplySSHDefaults(w.ssh);
    return {};
  }
  if (mode == kModeLinuxUser || mode == kModeCurrentUser) {
    if (!IsBlank(w.base)) {
      return Fail(Errorf("invalid workdir.base: must be empty for mode {}", Quote(mode)));
    }
    return {};
  }
  if (mode == kModeLogicalMultiUser) return {};
  return Fail(Errorf(
      "invalid workdir.mode {}: want one of logical_multi_user|current_user|linux_user|ssh_user",
      Quote(mode)));
}

// The worker's default parallelism: the processors, at least 1, at most 8.
int64_t DefaultConcurrency() {
  // hardware_concurrency may return 0 when the number is unknown, which becomes 1; 4 stays 4 and
  // 64 becomes 8.
  int64_t n = static_cast<int64_t>(std::thread::hardware_concurrency());
  return std::clamp<int64_t>(n, 1, 8);
}

// The date is part of the name, so a process that runs past midnight gets a new file name only
// when it asks again.
std::string LogPathFor(std::string_view name) {
  std::string home = HomeDir();
  if (home.empty()) {
    // A shared place: the logger makes and checks the directories itself
    // before it trusts them, so nothing is made here.
    return "/tmp/.korvanth/logs/" + std::string(name) + "-" + Time::Now().FormatDate() + ".log";
  }
  std::string dir = filepath::Join({home, ".korvanth", "logs"});
  // Logs hold conversations: the directory is private. A failure here shows
  // up when the file is opened.
  (void)files::MkdirAll(dir, 0700);
  return filepath::Join({dir, std::string(name) + "-" + Time::Now().FormatDate() + ".log"});
}

}  // namespace

std::string HomeDir() {
  // A HOME that is set but empty is treated like one that is not set.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return value of 0 does not mean that an entry was found: for an unknown user the call
  // succeeds and leaves found null.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes
    // away.
    return found->pw_dir;
  }
  return "";
}

std::string KorvanthHome() {
  std::string home = HomeDir();
  return filepath::Join({home.empty() ? std::string("/tmp") : home, ".korvanth"});
}

bool ModelConfig::HasInput(std::string_view kind) const {
  std::string want = ToLower(TrimSpace(kind));
  if (want.empty()) return false;
  std::string have = ToLower(input);
  size_t start = 0;
  // The loop runs one step past the last character so that the end closes the final word. For
  // "text, image" the comma at 4 closes "text", the blank at 5 closes an empty word, which is
  // skipped, and the end at 11 closes "image".
  for (size_t i = 0; i <= have.size(); ++i) {
    if (i == have.size() || std::string_view(" \t\n,;|").find(have[i]) != std::string_view::npos) {
      if (i > start && have.compare(start, i - start, want) == 0 && i - start == want.size()) {
        return true;
      }
      start = i + 1;
    }
  }
  return false;
}

// The map orders its keys by name, so conda comes before singularity here, unlike in
// SupportedTypes.
std::map<std::string, EnvTypeConfig> EnvConfig::AsMap() const {
  std::map<std::string, EnvTypeConfig> out;
  if (!apptainer.bin.empty()) out["apptainer"] = apptainer;
  if (!singularity.bin.empty()) out["singularity"] = singularity;
  if (!conda.bin.empty()) out["conda"] = conda;
  return out;
}

std::vector<std::string> EnvConfig::SupportedTypes() const {
  std::vector<std::string> out;
  if (!apptainer.bin.empty()) out.push_back("apptainer");
  if (!singularity.bin.empty()) out.push_back("singularity");
  if (!conda.bin.empty()) out.push_back("conda");
  return out;
}

ModelConfig DefaultModel() {
  ModelConfig m;
  m.provider = "openai";
  m.model = "gpt-4o";
  m.max_tokens = 4096;
  m.qpm = 60;
  return m;
}

Config DefaultConfig() {
  Config c;
  c.model = DefaultModel();
  c.max_concurrent_tasks = DefaultConcurrency();
  // The sandbox section is always set here; DefaultConfigWithScheduler relies on that when it
  // dereferences it without a check.
  c.sandbox = sandbox::DefaultConfig();
  return c;
}

Config DefaultConfigWithScheduler(std::string_view scheduler) {
  Config c = DefaultConfig();
  const hpc::SchedulerProfile* profile = hpc::profiles::Parse(scheduler);
  if (profile == nullptr) return c;
  c.hpc.default_scheduler = profile->type;
  // A profile without initial defaults leaves the schedulers map at none, not at an empty map.
  if (profile->init_defaults) {
    SchedulerConfig entry;
    entry.defaults = *profile->init_defaults;
    c.hpc.schedulers = std::map<std::string, SchedulerConfig>{{profile->type, entry}};
  }
  auto& allow = c.sandbox->permissions.allow;
  // The profile's commands are appended, so the entries already on the allow list stay and keep
  // their place.
  allow.insert(allow.end(), profile->allow_commands.begin(), profile->allow_commands.end());
  return c;
}

// A base URL whose host is followed by ":" and no port ("http://host:",
// "http://host:/v1"). Clients would take the scheme's default port, which is
// seldom the server meant; the setting is refused instead.
static Status ValidateBaseURL(std::string_view key, std::string_view url) {
  const std::string trimmed = TrimSpace(url);
  const size_t scheme = trimmed.find("://");
  // Text without "://" is accepted as it is, since no host can be picked out of it here.
  if (scheme == std::string::npos) return {};
  std::string_view authority = std::string_view(trimmed).substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.ends_with(':')) return {};
  return Fail(Errorf("invalid {}: {}: a \":\" after the host must be followed by a port", key,
                     Quote(trimmed)));
}

// The base URLs are checked between the workdir and the sandbox. The workdir step may already have
// filled in SSH defaults when a later check fails, so a failed call can still leave the record
// changed.
Status Config::Validate() {
  KV_RETURN_IF_ERROR(ValidateWorkdir(workdir));
  KV_RETURN_IF_ERROR(ValidateBaseURL("model.base_url", model.base_url));
  if (models) {
    for (size_t i = 0; i < models->size(); ++i) {
      // The index in the key counts from 0, so the second entry is reported as models[1].base_url.
      KV_RETURN_IF_ERROR(
          ValidateBaseURL("models[" + std::to_string(i) + "].base_url", (*models)[i].base_url));
    }
  }
  if (sandbox) KV_RETURN_IF_ERROR(sandbox->Validate());

  if (IsBlank(tools.download.timeout)) {
    return Fail("invalid tools.download.timeout: must not be empty");
  }
  if (auto d = ParseDuration(tools.download.timeout); !d) {
    return Fail(Error::Wrap("invalid tools.download.timeout", d.error()));
  }
  if (tools.download.max_file_size <= 0) {
    return Fail("invalid tools.download.max_file_size: must be greater than 0");
  }
  // The parse result is tested first because d may be read only when parsing succeeded; "0s"
  // parses but is refused.
  if (auto d = ParseDuration(hpc.status_poll_interval); !d || d->count() <= 0) {
    return Fail("invalid hpc.status_poll_interval: must be a positive duration");
  }
  auto preflight = ParseDuration(reliability.preflight_timeout);
  // The upper limit is inclusive, which the default of "15m" needs in order to pass.
  if (!preflight || preflight->count() < 1 || *preflight > std::chrono::minutes(15)) {
    return Fail("invalid reliability.preflight_timeout: must be between 1ns and 15m");
  }
  return {};
}

std::string Config::ResolvePath(std::string_view p) const {
  // Both characters of "~/" are dropped: with /home/u as the home, "~/data" becomes /home/u/data.
  if (p.starts_with("~/")) return filepath::Join({HomeDir(), p.substr(2)});
  return std::string(p);
}

std::string Config::DataDirPath() const { return ResolvePath(data_dir); }

// Only an empty workspace follows data_dir. The default workspace is a path of its own, so
// changing data_dir alone does not move it.
std::string Config::WorkspacePath() const {
  if (!workspace.empty()) return ResolvePath(workspace);
  return filepath::Join({DataDirPath(), "workspace"});
}

std::string Config::SessionsPath() const { return filepath::Join({DataDirPath(), "sessions"}); }
std::string Config::MemoryPath() const { return filepath::Join({DataDirPath(), "memory"}); }
std::string Config::StatePath() const { return filepath::Join({DataDirPath(), "states"}); }

// The fallback goes through WorkspacePath, so a changed workspace moves the projects with it
// unless projects.path is set.
std::string Config::ProjectsPath() const {
  if (!projects.path.empty()) return ResolvePath(projects.path);
  return filepath::Join({WorkspacePath(), "projects"});
}

std::string Config::LogPath() const { return LogPathFor("korvanth"); }
std::string Config::WorkerLogPath() const { return LogPathFor("worker"); }

std::vector<std::string> Config::ExecEnvList() const {
  std::vector<std::string> out;
  // None and an empty map both give an empty list.
  if (!tools.exec.envs) return out;
  out.reserve(tools.exec.envs->size());
  // std::map keeps the names in byte order already.
  for (const auto& [name, value] : *tools.exec.envs) out.push_back(name + "=" + value);
  return out;
}

}  // namespace korvanth::config
