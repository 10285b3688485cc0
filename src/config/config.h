// The configuration of the whole system: one record read from one JSON or
// YAML file over built-in defaults, so every key of the file is optional.
//
// A command process loads it once at start-up and only reads it afterwards:
//
//   KV_ASSIGN_OR_RETURN(config::Config cfg, config::Load(flag_value));
//   std::string sessions = cfg.SessionsPath();
//
// Values the file may leave "none" (written as JSON null) are std::optional;
// an empty list or map given in the file is kept apart from none because the
// written file shows the difference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/config.h"
#include "util/error.h"

namespace korvanth::config {

using StringMap = std::map<std::string, std::string>;

// One model the agent may talk to. The defaults of `Config::model` are those
// of DefaultModel(); an entry of `Config::models` starts from these zero
// values instead.
struct ModelConfig {
  std::string provider{};      // "openai" or empty, or "anthropic" (case-insensitive)
  std::string base_url{};      // empty: the provider's public endpoint
  std::string key{};           // API key
  std::string model{};         // model name sent to the API
  int64_t max_tokens = 0;      // output limit (Anthropic kind only)
  int64_t context_window = 0;  // 0 or less means 128000
  // Sampling temperature; none leaves it to the API (current models take
  // only their default).
  std::optional<double> temperature{};
  std::string reasoning_effort{};  // passed to the provider adapter
  int64_t qpm = 0;                 // requests per minute
  std::string proxy{};             // proxy URL (Anthropic kind only)
  std::string input{};             // extra input kinds ("text, image")
  // The bound of one model call in seconds, every retry and wait included;
  // 0 or less: an hour.
  int64_t timeout_seconds = 0;
  // Not read from the file: the environment variable that the key refers to
  // and that was not set when the file was loaded ("" when none). Such a
  // key is refused before any request is made.
  std::string key_unset_variable{};

  // Whether `input` names `kind`: both compared trimmed and lower-cased, the
  // input split at blanks, tabs, newlines, commas, semicolons and bars. An
  // empty kind is never present.
  bool HasInput(std::string_view kind) const;
};

struct SSHConfig {
  std::string host{};
  int64_t port = 0;
  int64_t connect_timeout_seconds = 0;
  bool insecure_skip_host_key = false;
  bool pool_disabled = false;
  int64_t pool_idle_timeout_seconds = 0;
  int64_t pool_max_idle_per_identity = 0;
  int64_t pool_max_sessions_per_connection = 0;
};

// The workdir modes.
inline constexpr std::string_view kModeLogicalMultiUser = "logical_multi_user";
inline constexpr std::string_view kModeCurrentUser = "current_user";
inline constexpr std::string_view kModeLinuxUser = "linux_user";
inline constexpr std::string_view kModeSSHUser = "ssh_user";

struct WorkdirConfig {
  std::string mode{kModeLogicalMultiUser};
  std::string base{};
  SSHConfig ssh{};
};

struct MemoryConfig {
  bool enabled = true;
  int64_t days = 0;
};

struct SessionConfig {
  std::string default_agent = "react";
};

struct LogConfig {
  bool enabled = false;
};

struct PipelinesConfig {
  std::vector<std::string> paths{};  // empty: <workspace>/pipelines
  std::string default_timeout = "30m";
};

struct ProjectsConfig {
  std::string path{};  // empty: <workspace>/projects
};

struct DownloadConfig {
  std::string proxy{};
  int64_t max_file_size = 10737418240;  // 10 GiB
  std::string timeout = "1h";
  bool insecure_skip_verify = false;
};

struct ExecConfig {
  std::optional<StringMap> envs{};  // added to the bash and poll_wait commands
};

struct ToolsConfig {
  DownloadConfig download{};
  ExecConfig exec{};
};

// A software-environment tool; an empty `bin` means it is not configured.
struct EnvTypeConfig {
  std::string bin{};
  std::string module{};       // environment module loaded first
  std::string module_init{};  // script defining `module`, sourced first
};

struct EnvConfig {
  EnvTypeConfig apptainer{};
  EnvTypeConfig singularity{};
  EnvTypeConfig conda{};

  // The configured tools (non-empty `bin`) by type name.
  std::map<std::string, EnvTypeConfig> AsMap() const;
  // The configured type names in the order apptainer, singularity, conda.
  std::vector<std::string> SupportedTypes() const;
};

struct SchedulerConfig {
  std::string bin_path{};
  std::string command_timeout{};
  std::string query_timeout{};
  std::optional<bool> preflight{};
  std::optional<StringMap> env{};
  std::optional<StringMap> defaults{};
};

struct HPCConfig {
  int64_t max_nodes = 0;
  int64_t max_gpus = 0;
  int64_t max_slots = 4096;
  int64_t max_array_size = 1000;
  int64_t max_walltime_days = 0;
  std::optional<std::vector<std::string>> allowed_partitions{};
  std::optional<std::vector<std::string>> allowed_queues{};
  std::string status_poll_interval = "5s";
  bool quota_fail_closed = false;
  std::string default_scheduler{};  // empty: Slurm
  std::optional<std::map<std::string, SchedulerConfig>> schedulers{};
};

struct ReliabilityConfig {
  bool preflight_sandbox_enabled = false;
  std::string preflight_timeout = "15m";
};

struct StateCheckConfig {
  std::string type{};  // "env_nonempty", "directory_exists" or "file_exists"
  std::string path{};
  std::string env{};
};

struct SharedDatasetConfig {
  std::string id{};
  std::string kind{};
  std::string root{};
  bool read_only = false;
};

struct WorkerConfig {
  bool single_user_mode = false;
};

struct Config {
  ModelConfig model;
  std::optional<std::vector<ModelConfig>> models{};
  std::string data_dir = "~/.korvanth";
  std::string workdir_base{};  // older name of workdir.base
  WorkdirConfig workdir;
  int64_t max_concurrent_tasks = 1;
  int64_t max_tasks_per_user = 2;
  int64_t send_queue_size = 2048;
  std::string workspace = "~/.korvanth/workspace";
  MemoryConfig memory;
  SessionConfig session;
  LogConfig log;
  std::optional<sandbox::Config> sandbox{};  // none: every user takes the sandbox defaults
  PipelinesConfig pipelines;
  ProjectsConfig projects;
  ToolsConfig tools;
  EnvConfig env;
  HPCConfig hpc;
  ReliabilityConfig reliability;
  std::optional<std::map<std::string, StateCheckConfig>> state_checks{};
  std::optional<std::vector<SharedDatasetConfig>> shared_datasets{};
  WorkerConfig worker;

  // The first problem found, in this order: the workdir mode and base (in
  // ssh_user mode the SSH defaults are filled in, hence non-const), the
  // sandbox section, tools.download.timeout and max_file_size,
  // hpc.status_poll_interval, reliability.preflight_timeout.
  Status Validate();

  // `p` with a leading "~/" replaced by the home directory; anything else
  // (a lone "~", "~user/...") unchanged.
  std::string ResolvePath(std::string_view p) const;
  std::string DataDirPath() const;
  // `workspace` resolved, or <data dir>/workspace when it is empty.
  std::string WorkspacePath() const;
  std::string SessionsPath() const;  // <data dir>/sessions
  std::string MemoryPath() const;    // <data dir>/memory
  std::string StatePath() const;     // <data dir>/states
  // `projects.path` resolved, or <workspace>/projects.
  std::string ProjectsPath() const;
  // The day's log files, always under <home>/.korvanth/logs whatever
  // `data_dir` says; the directory is made (private) on each call and a
  // failure to make it is left to whoever opens the file.
  std::string LogPath() const;
  std::string WorkerLogPath() const;

  // tools.exec.envs as "NAME=value" texts sorted by name; empty when none.
  std::vector<std::string> ExecEnvList() const;
};

// The defaults of `Config::model`.
ModelConfig DefaultModel();

// A configuration holding every default, with its own sandbox section.
Config DefaultConfig();

// DefaultConfig() prepared for one scheduler type (trimmed, lower-cased):
// lsf, pbs and sge become the default scheduler with their queue defaults and
// their read commands on the sandbox allow list; slurm only becomes the
// default scheduler; any other name gives the plain defaults.
Config DefaultConfigWithScheduler(std::string_view scheduler);

// Reads the configuration. An empty path looks for ~/.korvanth/config.json,
// then ~/.korvanth/korvanth.yaml. A path ending in ".json" is read as JSON,
// any other as YAML. A looked-up file that is missing yields the defaults
// without expansion or validation and without error; a given one that is
// missing fails with "config file not found: <path>". Fails for an
// unreadable file, a decoding error or a validation error, each without a
// prefix.
//
// Decoding errors name the file ("<file>: parse error at line 1, column 36");
// validation errors name the key. Paths of the file (pipelines.paths,
// projects.path, workdir.base, the env tools' bin and module_init, the
// schedulers' bin_path, state_checks paths, shared_datasets roots) have a
// leading "~/" replaced by the home directory; data_dir and workspace keep
// theirs until DataDirPath and WorkspacePath resolve them.
Result<Config> Load(std::string_view path);
// The same, also naming in `unknown_keys` (when not null) every key of the
// file that no setting reads, as a path: "modle", "model.kye",
// "models[1].modle", "sandbox.permissions.alow". The keys of maps that take
// any name (tools.exec.envs, hpc.schedulers, state_checks, ...) are names,
// not settings. YAML keys come in file order, JSON keys in byte order.
Result<Config> Load(std::string_view path, std::vector<std::string>* unknown_keys);

// The file Load reads for `path`: `path` itself when it is not empty, else
// the first of ~/.korvanth/config.json and ~/.korvanth/korvanth.yaml that
// exists; empty when neither does.
std::string ConfigFilePath(std::string_view path);

// Empty when the configured model can be asked: a key is set, or a
// base_url of one's own is (such a server may take none); with a models
// list, when any entry can. Otherwise one line naming the key to set and
// where: "model.key is empty: set it in <file>", or, when the file gives
// the key as a $NAME reference to an unset variable (whatever base_url
// says), that the variable is not set. `file` is
// the file the configuration came from (ConfigFilePath), empty for none.
std::string MissingModelKeyHint(const Config& config, std::string_view file);

// Decodes `text` over `config` (JSON when `json`, else YAML): keys present
// replace defaults, objects merge key by key, lists replace whole lists, maps
// add entries. Exposed for tests; Load is the way in.
Status DecodeInto(std::string_view text, bool json, Config& config);

// The shell-style expansion of `$NAME` and `${NAME}` that Load applies to the
// few values that may carry secrets or paths, against the process
// environment. Unset names give empty text; an empty or unclosed `${` is
// dropped with its `$`; a `$` at the end or before another character stays.
std::string ExpandEnv(std::string_view text);
// ExpandEnv, noting in `unset` (when it is still empty) the first name
// whose variable is not set; the one-character shell names are not noted.
std::string ExpandEnvNotingUnset(std::string_view text, std::string* unset);

// Writes DefaultConfigWithScheduler(scheduler) to `path` (JSON when the path
// ends in ".json", else YAML) unless anything exists there. Returns whether a
// file was written. The file can come to hold an API key, so it is created
// 0600 in a directory made 0700.
Result<bool> WriteDefaultConfig(std::string_view path, std::string_view scheduler);

// The texts WriteDefaultConfig writes, each ending with a newline.
Result<std::string> MarshalConfigJSON(const Config& config);
Result<std::string> MarshalConfigYAML(const Config& config);

// The home directory: $HOME, else the password database's entry of this
// user; empty when neither knows one.
std::string HomeDir();

// The product's per-user directory: <home>/.korvanth, with /tmp as the home
// when none is known.
std::string KorvanthHome();

}  // namespace korvanth::config
