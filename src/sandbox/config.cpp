#include "sandbox/config.h"

#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace korvanth::sandbox {
namespace {

const std::vector<std::string>& DefaultAllow() {
  // Slurm's rule: its read-only programs are in the default allow list,
  // whatever scheduler runs (the others' come with `init`).
  static const std::vector<std::string> kAllow = {
      "ruvazadozod", "squeue",  "sinfo",    "sacct",      "scontrol", "sshare",     "sprio",
      "sstat",       "git",     "npm",      "yarn",       "pnpm",     "make",       "go",
      "cargo",       "rustc",   "python",   "python3",    "node",     "perl",       "R",
      "Rscript",     "echo",    "cat",      "ls",         "pwd",      "mkdir",      "touch",
      "cp",          "mv",      "rm",       "ln",         "grep",     "find",       "stat",
      "sed",         "awk",     "head",     "tail",       "tee",      "wc",         "sort",
      "uniq",        "diff",    "tr",       "xargs",      "chmod",    "du",         "df",
      "tree",        "file",    "which",    "whoami",     "id",       "date",       "base64",
      "xxd",         "md5sum",  "sha1sum",  "sha256sum",  "cksum",    "history",    "less",
      "more",        "nl",      "tac",      "lsof",       "free",     "uptime",     "uname",
      "hostname",    "iconv",   "dos2unix", "expand",     "unexpand", "fold",       "printf",
      "bc",          "expr",    "tsort",    "yq",         "gzip",     "gunzip",     "zcat",
      "bzip2",       "bzcat",   "zip",      "pigz",       "tar",      "unzip",      "xz",
      "xzcat",       "unxz",    "lz4",      "lz4cat",     "zstd",     "zstdcat",    "curl",
      "wget",        "rsync",   "ssh",      "scp",        "sftp",     "ping",       "nc",
      "netstat",     "ss",      "dig",      "nslookup",   "host",     "traceroute", "ip",
      "cut",         "paste",   "join",     "split",      "column",   "comm",       "rev",
      "strings",     "hexdump", "jq",       "ps",         "top",      "htop",       "kill",
      "pkill",       "pgrep",   "time",     "timeout",    "watch",    "env",        "printenv",
      "set",         "type",    "alias",    "declare",    "locale",   "ulimit",     "nohup",
      "nice",        "bash",    "source",   "cd",         "exit",     "true",       "false",
      "test",        "[",       "sleep",    "conda",      "lfs",      "seq",        "shuf",
      "pip",         "pip3",    "mamba",    "singularity"};
  return kAllow;
}

// What a program runs or trusts without being asked, later and outside the
// sandbox: the start-up files of every common shell, the per-user git
// configuration and the places a desktop or the user's service manager
// starts programs from, and the hooks and configuration of the work
// directory's repository (the sandbox adds the repositories it finds near
// the work directory). A trailing "/" marks a directory; a missing entry is
// made empty (a directory, or an empty file) so that nothing can be planted
// in its place. ~/.local is left writable: `pip install --user` needs it.
const std::vector<std::string>& DefaultProtected() {
  static const std::vector<std::string> kProtected = {
      "~/.ssh/", "~/.aws/", "~/.gnupg/", "~/.kube/", "~/.docker/",
      // bash, sh and dash, ksh and mksh, and readline, whose macros can
      // type a command line for the user
      "~/.bashrc", "~/.bash_profile", "~/.bash_login", "~/.bash_logout", "~/.bash_aliases",
      "~/.profile", "~/.kshrc", "~/.mkshrc", "~/.inputrc",
      // zsh
      "~/.zshenv", "~/.zprofile", "~/.zshrc", "~/.zlogin", "~/.zlogout",
      // csh and tcsh
      "~/.cshrc", "~/.tcshrc", "~/.login", "~/.logout",
      // fish
      "~/.config/fish/",
      // graphical logins and the user's service manager
      "~/.xprofile", "~/.xsessionrc", "~/.config/autostart/", "~/.config/systemd/user/",
      "~/.config/environment.d/",
      // git
      "~/.gitconfig", "~/.config/git/", "~/.gitmodules", ".git/hooks/", ".git/config", ".vscode",
      ".idea", ".env", "*.pem", "*.key"};
  return kProtected;
}

// A nested object of the section, or null when absent or null.
Result<const nlohmann::json*> Object(const nlohmann::json& parent, std::string_view key) {
  const nlohmann::json* child = FindKeyFold(parent, key);
  if (child == nullptr || child->is_null()) return nullptr;
  if (!child->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type object",
                       std::string(child->type_name()), key));
  }
  return child;
}

Status DecodeFilesystem(const nlohmann::json& j, FilesystemConfig& fs) {
  KV_RETURN_IF_ERROR(ReadField(j, "readonly", fs.read_only));
  KV_RETURN_IF_ERROR(ReadField(j, "deny", fs.deny));
  KV_RETURN_IF_ERROR(ReadField(j, "write", fs.write));
  return ReadField(j, "protected", fs.protected_paths);
}

Status DecodeSandbox(const nlohmann::json& j, SandboxConfig& sb) {
  KV_RETURN_IF_ERROR(ReadField(j, "enabled", sb.enabled));
  KV_ASSIGN_OR_RETURN(const nlohmann::json* fs, Object(j, "filesystem"));
  if (fs != nullptr) KV_RETURN_IF_ERROR(DecodeFilesystem(*fs, sb.filesystem));
  KV_ASSIGN_OR_RETURN(const nlohmann::json* net, Object(j, "network"));
  if (net != nullptr) {
    KV_RETURN_IF_ERROR(ReadField(*net, "isolation", sb.network.isolation));
    KV_RETURN_IF_ERROR(ReadField(*net, "allow", sb.network.allow));
  }
  KV_ASSIGN_OR_RETURN(const nlohmann::json* defaults, Object(j, "defaults"));
  if (defaults != nullptr) KV_RETURN_IF_ERROR(ReadField(*defaults, "timeout", sb.defaults.timeout));
  KV_ASSIGN_OR_RETURN(const nlohmann::json* limits, Object(j, "limits"));
  if (limits != nullptr) {
    KV_RETURN_IF_ERROR(ReadField(*limits, "max_processes", sb.limits.max_processes));
    KV_RETURN_IF_ERROR(ReadField(*limits, "max_memory_mb", sb.limits.max_memory_mb));
  }
  KV_ASSIGN_OR_RETURN(const nlohmann::json* environment, Object(j, "environment"));
  if (environment != nullptr) {
    KV_RETURN_IF_ERROR(ReadField(*environment, "allow", sb.environment.allow));
  }
  KV_RETURN_IF_ERROR(ReadField(j, "deny_schedulers", sb.deny_schedulers));
  KV_RETURN_IF_ERROR(ReadField(j, "deny_privilege_escalation", sb.deny_privilege_escalation));
  return ReadField(j, "allow_git_write", sb.allow_git_write);
}

}  // namespace

Status Config::Validate() const {
  if (sandbox.defaults.timeout.empty()) return {};
  if (Result<Duration> d = ParseDuration(sandbox.defaults.timeout); !d) {
    return Fail(Error::Wrap("invalid sandbox.defaults.timeout", d.error()));
  }
  return {};
}

Config DefaultConfig() {
  Config c;
  c.permissions.allow = DefaultAllow();
  c.permissions.deny = {"sudo", "su"};
  c.sandbox.enabled = true;
  c.sandbox.filesystem.read_only = {"/etc/hosts", "/etc/resolv.conf"};
  c.sandbox.filesystem.deny = {"~/.ssh", "~/.aws", "~/.gnupg", "~/.kube", "~/.docker"};
  // Commands have a /tmp of their own; the host's is no write root.
  c.sandbox.filesystem.write = {};
  c.sandbox.filesystem.protected_paths = DefaultProtected();
  c.sandbox.network.isolation = false;
  c.sandbox.network.allow = {"github.com",         "*.github.com",     "api.github.com",
                             "registry.npmjs.org", "proxy.golang.org", "pkg.go.dev"};
  c.sandbox.defaults.timeout = "5m";
  // Enough for parallel builds and pipelines; a fork bomb or a runaway
  // allocation ends at the limit instead of taking the machine down.
  c.sandbox.limits.max_processes = 4096;
  c.sandbox.limits.max_memory_mb = 16384;
  c.sandbox.deny_schedulers = true;
  c.sandbox.deny_privilege_escalation = true;
  return c;
}

Status DecodeConfig(const nlohmann::json& section, Config& config) {
  if (section.is_null()) return {};
  if (!section.is_object()) return Fail("sandbox: section must be an object");
  KV_ASSIGN_OR_RETURN(const nlohmann::json* perms, Object(section, "permissions"));
  if (perms != nullptr) {
    KV_RETURN_IF_ERROR(ReadField(*perms, "allow", config.permissions.allow));
    KV_RETURN_IF_ERROR(ReadField(*perms, "deny", config.permissions.deny));
  }
  KV_ASSIGN_OR_RETURN(const nlohmann::json* sb, Object(section, "sandbox"));
  if (sb != nullptr) KV_RETURN_IF_ERROR(DecodeSandbox(*sb, config.sandbox));
  return {};
}

nlohmann::ordered_json EncodeConfig(const Config& c) {
  const SandboxConfig& sb = c.sandbox;
  nlohmann::ordered_json fs = {{"readonly", sb.filesystem.read_only},
                               {"deny", sb.filesystem.deny},
                               {"write", sb.filesystem.write},
                               {"protected", sb.filesystem.protected_paths}};
  nlohmann::ordered_json net = {{"isolation", sb.network.isolation}, {"allow", sb.network.allow}};
  nlohmann::ordered_json sandbox = {
      {"enabled", sb.enabled},
      {"filesystem", std::move(fs)},
      {"network", std::move(net)},
      {"defaults", {{"timeout", sb.defaults.timeout}}},
      {"limits",
       {{"max_processes", sb.limits.max_processes}, {"max_memory_mb", sb.limits.max_memory_mb}}},
      {"environment", {{"allow", sb.environment.allow}}},
      {"deny_schedulers", sb.deny_schedulers},
      {"deny_privilege_escalation", sb.deny_privilege_escalation},
      {"allow_git_write", sb.allow_git_write}};
  return nlohmann::ordered_json{
      {"permissions", {{"allow", c.permissions.allow}, {"deny", c.permissions.deny}}},
      {"sandbox", std::move(sandbox)}};
}

}  // namespace korvanth::sandbox
