// The `sandbox` section of the configuration: which commands the review rules
// let through or block by name, whether commands run inside bubblewrap, which
// paths are read-only, hidden, writable or protected, whether the network is
// cut, the default command time-out, and the switches that hide batch
// schedulers and privilege escalation from sandboxed commands.
//
// A Config is loaded once (or built by DefaultConfig) and then only read;
// executors share one through std::shared_ptr<const Config> and never change
// it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::sandbox {

struct PermissionsConfig {
  std::vector<std::string> allow;  // "allow": command names the rules let through
  std::vector<std::string> deny;   // "deny": command names the rules block
};

struct FilesystemConfig {
  std::vector<std::string> read_only;        // "readonly": mounted read-only
  std::vector<std::string> deny;             // "deny": hidden
  std::vector<std::string> write;            // "write": writable
  std::vector<std::string> protected_paths;  // "protected": refused for writing
};

struct NetworkConfig {
  bool isolation = false;          // "isolation": no network for commands
  std::vector<std::string> allow;  // "allow": hosts the URL tools may reach under isolation
};

struct DefaultsConfig {
  std::string timeout;  // "timeout": a duration text ("5m"); empty = none set
};

// Resource limits of one sandboxed command (and everything it starts).
struct LimitsConfig {
  int64_t max_processes = 0;  // "max_processes": processes and threads; 0 = no limit
  int64_t max_memory_mb = 0;  // "max_memory_mb": address space per process in MiB; 0 = no limit
};

// Which variables of this process reach commands. Names that mark a
// credential (CredentialVariable) are held back unless listed here.
struct EnvironmentConfig {
  std::vector<std::string> allow;  // "allow": names (or * patterns) passed although they mark one
};

struct SandboxConfig {
  bool enabled = false;  // "enabled": run commands inside bubblewrap
  FilesystemConfig filesystem;
  NetworkConfig network;
  DefaultsConfig defaults;
  LimitsConfig limits;
  EnvironmentConfig environment;
  bool deny_schedulers = false;            // "deny_schedulers"
  bool deny_privilege_escalation = false;  // "deny_privilege_escalation"
  // "allow_git_write": the git directories at or below the work directory
  // writable to commands (read-only as a whole otherwise)
  bool allow_git_write = false;
};

struct Config {
  PermissionsConfig permissions;
  SandboxConfig sandbox;
  // The configuration file given with --config, if any: kept read-only for
  // sandboxed commands like the data directory's own configuration. Not part
  // of the section; whoever loads the file sets it.
  std::string config_file;
  // The workspace directory (its top-level files are the system prompt) and
  // the memory directory: read-only for sandboxed commands and refused to the
  // file tools. Not part of the section; the agent assembly sets them.
  std::string workspace_dir;
  std::string memory_dir;
  // A configuration without keys, shown read-only as the data directory's
  // config.json to commands (where the real one is not shown). Set by the
  // agent assembly.
  std::string shown_config_file;
  // The running session's directory: the one session commands may write
  // (the other sessions are read-only to them). Set by the agent assembly.
  std::string session_dir;
  // The programs of the configured batch schedulers, and what they read to
  // reach the scheduler (its configuration, the socket directory of the
  // service that vouches for the user), from the schedulers' profiles. With
  // deny_schedulers on the programs are refused by name; with it off the
  // paths are shown read-only. Set by the agent assembly.
  std::vector<std::string> scheduler_commands;
  std::vector<std::string> scheduler_client_paths;

  // The only check: a non-empty sandbox.defaults.timeout must parse as a
  // duration; otherwise "invalid sandbox.defaults.timeout: <parser error>".
  Status Validate() const;
};

// The built-in section, with fresh lists the caller may change.
Config DefaultConfig();

// Decodes a `sandbox` section (as JSON) over `config`: a key present replaces
// the value (a list replaces the whole list), absent keys and nulls keep it.
// Keys match case-insensitively. A value of the wrong type fails with the
// decoder's text ("json: cannot unmarshal number into field enabled of type
// bool"), leaving `config` partly updated; a section that is not an object
// fails with "sandbox: section must be an object".
Status DecodeConfig(const nlohmann::json& section, Config& config);

// The section as JSON, in the key order of the file.
nlohmann::ordered_json EncodeConfig(const Config& config);

}  // namespace korvanth::sandbox
