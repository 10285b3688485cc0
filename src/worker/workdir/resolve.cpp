/*
 * Maps a user and the configured mode to a work directory, a run home and a queue key. The
 * constructor normalises the two storage roots once, and the const methods then branch on the
 * mode. In linux_user mode the directory comes from an account lookup, in ssh_user mode from a
 * supplied callback, and in current_user or single-user mode it is the process's own home;
 * otherwise it is a per-user directory below the data root. The order of the mode tests matters,
 * because the single-user flag is separate from the mode and can be set along with it.
 */
#include "worker/workdir/resolve.h"

#include <cstdlib>
#include <utility>

#include "util/filepath.h"
#include "util/sha256.h"
#include "util/text.h"
#include "worker/platform/identity.h"

namespace korvanth::worker::workdir {
namespace {

bool IsDot(char c) { return c == '.'; }

// The fallback is a function static, so the returned reference stays valid and Mode can pass on a
// reference into it. Its mode is cleared so that a default held by the Config type is not taken
// for a configured choice.
const config::Config& DefaultsFor(const std::shared_ptr<const config::Config>& config) {
  static const config::Config kEmpty = [] {
    config::Config c;
    c.workdir.mode.clear();
    return c;
  }();
  return config ? *config : kEmpty;
}

}  // namespace

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "/tmp";
  return home;
}

std::string WorkdirBasePath(std::string_view path) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return filepath::Join({UserHomeDir(), ".korvanth", "worker-data"});
  if (trimmed.starts_with("~/")) {
    // With HOME=/home/u, "~/data" drops its first two characters and becomes /home/u/data.
    return filepath::Join({UserHomeDir(), std::string_view(trimmed).substr(2)});
  }
  return filepath::Clean(trimmed);
}

std::string SafeWorkdirComponent(std::string_view text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return "run";
  // A NUL would end the name at the system call, so "\0" would name the
  // directory above; it is no character of a name.
  for (char& c : s) {
    // Each separator is replaced one for one, so "a/b" becomes "a_b". Different inputs can
    // therefore give the same text, which is why UserDirName adds a digest.
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsDot(s[begin])) ++begin;
  while (end > begin && IsDot(s[end - 1])) --end;
  // A name of dots and blanks alone is no name either.
  s = TrimSpace(s.substr(begin, end - begin));
  return s.empty() ? "run" : s;
}

std::string UserDirName(std::string_view user_id) {
  std::string trimmed = TrimSpace(user_id);
  std::string safe = SafeWorkdirComponent(trimmed);
  // Trimming first keeps outer blanks from counting as a change. "alice" is kept, "a/b" becomes
  // "a_b~" plus 16 digits, and "a~b" is marked although nothing in it was replaced, which reserves
  // the marker.
  if (safe == trimmed && trimmed.find('~') == std::string::npos) return safe;
  // The marker "~" never appears in a name kept as it is, so a marked name
  // cannot meet an unmarked one, and the digest keeps marked ones apart.
  return safe + "~" + util::Sha256Hex(trimmed).substr(0, 16);
}

std::string UserWorkdir(std::string_view base, std::string_view user_id) {
  return filepath::Join({WorkdirBasePath(base), "users", UserDirName(user_id)});
}

std::string EffectiveWorkdirBase(const config::Config* config) {
  if (config == nullptr) return "";
  // These two modes do not place users below the data root, so a configured base is ignored, and
  // the constructor normalises the empty result to the default location.
  if (config->workdir.mode == config::kModeCurrentUser ||
      config->workdir.mode == config::kModeLinuxUser) {
    return "";
  }
  std::string base = TrimSpace(config->workdir.base);
  if (!base.empty()) return base;
  return config->workdir_base;
}

Resolver::Resolver(Options options) : options_(std::move(options)) {
  // Filled in before any lookup, so LookupLinuxUserPrincipal can use the pointer without a null
  // test.
  if (!options_.principals) options_.principals = std::make_shared<executor::OSPrincipalResolver>();
  // Reads the member, not the parameter, which has been moved from by now.
  data_root_ = WorkdirBasePath(EffectiveWorkdirBase(options_.config.get()));
  data_dir_ = options_.config ? WorkdirBasePath(TrimSpace(options_.config->data_dir))
                              : WorkdirBasePath("~/.korvanth");
}

const std::string& Resolver::Mode() const { return DefaultsFor(options_.config).workdir.mode; }
bool Resolver::IsCurrentUserMode() const { return Mode() == config::kModeCurrentUser; }
bool Resolver::IsLinuxUserMode() const { return Mode() == config::kModeLinuxUser; }
bool Resolver::IsSSHUserMode() const { return Mode() == config::kModeSSHUser; }
bool Resolver::IsSingleUserMode() const {
  return DefaultsFor(options_.config).worker.single_user_mode;
}

std::string Resolver::DataRootPath() const { return WorkdirBasePath(data_root_); }
std::string Resolver::DataDirPath() const { return WorkdirBasePath(data_dir_); }

Result<executor::Principal> Resolver::LookupLinuxUserPrincipal(std::string_view name) const {
  // The lambda gives both roads one result, so the UID checks below apply to each. The macro's
  // early return leaves only the lambda, and its error is passed on by the test that follows.
  Result<executor::Principal> principal = [&]() -> Result<executor::Principal> {
    if (options_.policy) {
      executor::Delegation d;
      d.id = d.platform_user_id = d.linux_username = std::string(name);
      KV_ASSIGN_OR_RETURN(executor::Policy policy, options_.policy->Resolve(Context(), d));
      return policy.principal;
    }
    return options_.principals->Lookup(name);
  }();
  if (!principal) return principal;
  // Tested apart from the minimum, so root stays refused even when min_linux_uid is configured as
  // 0.
  if (principal->uid == 0) {
    return Fail(fmt::format("linux user {} has UID 0 (root is not allowed as a delegated identity)",
                            Quote(name)));
  }
  // The minimum itself is allowed: with the default of 1000, UID 999 is refused and 1000 passes.
  if (principal->uid < options_.min_linux_uid) {
    return Fail(fmt::format("linux user {} has UID {}, below the minimum {} allowed for delegation",
                            Quote(name), principal->uid, options_.min_linux_uid));
  }
  return principal;
}

Result<ResolvedWorkdir> Resolver::Resolve(const RequestIdentity& request) const {
  if (TrimSpace(request.request_id).empty()) return Fail("request_id is required");
  std::string user = TrimSpace(request.user_id);
  if (user.empty()) return Fail("user_id is required");
  // Each of these names one directory or account; a NUL would make the
  // system call see a shorter name than the one checked here.
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"user_id", user},
                              {"linux_username", request.linux_username},
                              {"ssh_username", request.ssh_username}}) {
    KV_RETURN_IF_ERROR(platform::ValidateIdentityText(field, value));
  }
  if (IsLinuxUserMode()) {
    std::string name = TrimSpace(request.linux_username);
    if (name.empty()) {
      return Fail(
          fmt::format("linux_username is required for workdir.mode=linux_user (user_id={})", user));
    }
    auto principal = LookupLinuxUserPrincipal(name);
    if (!principal) {
      return Fail(Errorf("resolve workdir for linux user {}: {}", Quote(name), principal.error()));
    }
    // The account travels with the path because files created there must belong to it; the other
    // roads leave it empty.
    return ResolvedWorkdir{principal->home_dir, *principal};
  }
  if (IsSSHUserMode()) {
    if (!options_.ssh_home) return Fail("ssh_user mode is not available in this worker");
    // Resolve receives no context of its own, so the callback runs under the worker's lifetime
    // context, and its error is returned without added text.
    KV_ASSIGN_OR_RETURN(std::string home, options_.ssh_home(options_.lifetime, request));
    return ResolvedWorkdir{std::move(home), std::nullopt};
  }
  return ResolvedWorkdir{UserWorkdirFor(user), std::nullopt};
}

std::string Resolver::UserWorkdirFor(std::string_view user_id) const {
  if (IsLinuxUserMode()) return "";
  if (IsCurrentUserMode() || IsSingleUserMode()) return UserHomeDir();
  return UserWorkdir(DataRootPath(), user_id);
}

std::string Resolver::ResolveRunHome(std::string_view user_id,
                                     std::string_view linux_username) const {
  if (IsSSHUserMode()) return "";
  if (IsLinuxUserMode()) {
    std::string name = TrimSpace(linux_username);
    if (name.empty()) return "";
    executor::OSPrincipalResolver os;
    auto principal = os.Lookup(name);
    // A failed lookup is not reported: it gives the same empty result as a missing name.
    return principal ? principal->home_dir : "";
  }
  if (IsCurrentUserMode() || IsSingleUserMode()) return UserHomeDir();
  std::string user = TrimSpace(user_id);
  if (user.empty()) return "";
  return UserWorkdir(DataRootPath(), user);
}

std::string Resolver::EffectiveWorkdirRoot() const {
  if (IsLinuxUserMode()) return "";
  if (IsCurrentUserMode() || IsSingleUserMode()) return UserHomeDir();
  // A configured base is returned in its configured spelling; the normalised default is used only
  // when none is set.
  std::string base = EffectiveWorkdirBase(options_.config.get());
  if (!base.empty()) return base;
  return DataRootPath();
}

std::string Resolver::QueueKey(std::string_view user_id) const {
  std::string user = TrimSpace(user_id);
  // Comes before the linux_user and ssh_user tests, so the single-user flag puts all users on one
  // queue in those modes too.
  if (IsCurrentUserMode() || IsSingleUserMode()) return "__single__";
  if (IsLinuxUserMode()) return "linux_user:" + user;
  if (IsSSHUserMode()) return "ssh_user:" + user;
  // Built from the same rule as the work directory, so ids that share a directory also share a
  // queue: " bob " and "bob" get one key, "a/b" and "a_b" get two.
  return UserWorkdir(DataRootPath(), user);
}

}  // namespace korvanth::worker::workdir
