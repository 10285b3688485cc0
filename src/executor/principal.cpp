/*
 * Turns a delegation into the policy an executor runs under, choosing the rule by the configured
 * mode. Resolve dispatches to one function per mode; these take an identity from the principal
 * resolver or, for ssh_user, from the delegation itself, and then derive the work directory from a
 * base. The resolver for local accounts reads the passwd entry, parses its IDs, collects the
 * groups and checks the home, in that order, and stops at the first failure.
 */
#include "executor/principal.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::executor {
namespace {

// One account as the database gives it: the ID fields stay decimal texts so
// that their parsing reports what it was given.
struct Account {
  std::string name;
  std::string uid;
  std::string gid;
  std::string home;
  // The same number as gid, kept in the type that getgrouplist takes.
  gid_t primary_gid = 0;
};

// Copies the strings, because the passwd fields point into the buffer of ReadAccount, which is
// gone once that returns. A null home becomes empty, which CheckHome then refuses.
Account FromPasswd(const struct passwd& pw) {
  return Account{pw.pw_name, std::to_string(pw.pw_uid), std::to_string(pw.pw_gid),
                 pw.pw_dir != nullptr ? pw.pw_dir : "", pw.pw_gid};
}

// The account by name or by ID; the error reads "unknown user <name>" when
// there is none and carries the errno of a failed read.
template <class Lookup>
Result<Account> ReadAccount(Lookup lookup, std::string_view what) {
  std::vector<char> buffer(16384);
  while (true) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = lookup(&pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 4 MiB (eight
    // times); if that is still too small, the ERANGE itself is returned as the error below.
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) return FromPasswd(pw);
    // A missing account is reported as 0 without an entry or, by some name services, as one of
    // these errnos. Other codes, such as EIO, are real read failures and keep their errno.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return Fail(fmt::format("unknown user {}", what));
    }
    return Fail(ErrnoError(rc));
  }
}

Result<Account> AccountByName(const std::string& name) {
  return ReadAccount(
      [&](struct passwd* pw, char* buf, size_t len, struct passwd** out) {
        return ::getpwnam_r(name.c_str(), pw, buf, len, out);
      },
      name);
}

// A missing ID reads "unknown user userid 1234".
Result<Account> AccountByUID(uid_t uid) {
  return ReadAccount([&](struct passwd* pw, char* buf, size_t len,
                         struct passwd** out) { return ::getpwuid_r(uid, pw, buf, len, out); },
                     "userid " + std::to_string(uid));
}

// Accepts decimal digits only and needs the whole text to be consumed: "12x" stops at the "x" and
// is invalid syntax, as are "+1" and the empty text. 4294967296 is one past the 32-bit range and
// is reported as such.
Result<uint32_t> ParseID(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail("invalid syntax");
  }
  return value;
}

// Both texts are parsed before either output is written, so a failure leaves uid and gid as they
// were.
Status ParseIDs(const Account& account, uint32_t& uid, uint32_t& gid) {
  auto u = ParseID(account.uid);
  if (!u) return Fail(Errorf("uid {}: {}", Quote(account.uid), u.error()));
  auto g = ParseID(account.gid);
  if (!g) return Fail(Errorf("gid {}: {}", Quote(account.gid), g.error()));
  uid = *u;
  gid = *g;
  return {};
}

// The primary group first, then every group that lists the account, each
// once.
Result<std::vector<uint32_t>> GroupList(const Account& account) {
  int count = 64;
  std::vector<gid_t> ids;
  while (true) {
    ids.resize(static_cast<size_t>(count));
    // getgrouplist overwrites count, so the size offered is kept for the comparison below.
    const int want = count;
    if (::getgrouplist(account.name.c_str(), account.primary_gid, ids.data(), &count) >= 0) {
      ids.resize(static_cast<size_t>(count));
      break;
    }
    // On a short array the call normally puts the needed size into count. If it did not raise it,
    // the size is doubled (64 to 128), so that the loop always makes progress towards the limit of
    // 65536.
    if (count <= want) count = want * 2;
    if (count > (1 << 16)) return Fail("too many groups");
  }
  std::vector<uint32_t> groups;
  // Keeps the first occurrence of each ID, which preserves the order and leaves the primary group
  // in front.
  for (gid_t id : ids) {
    if (std::find(groups.begin(), groups.end(), id) == groups.end()) groups.push_back(id);
  }
  return groups;
}

Result<std::string> CheckHome(std::string_view home) {
  if (home.empty()) return Fail("home directory is empty");
  if (!home.starts_with('/')) {
    return Fail(fmt::format("home directory {} is not absolute", Quote(home)));
  }
  return filepath::Clean(home);
}

// The base extended by the work-directory name's component, when a name was
// given at all.
std::string ExtendWorkdir(const std::string& base, std::string_view workdir_name) {
  // A name that was given but is unusable, such as ".." or "a/b", becomes an empty component, and
  // the join then yields the base itself. It is not an error.
  if (workdir_name.empty()) return base;
  return filepath::Join({base, NameComponent(workdir_name)});
}

Result<Policy> ResolveCurrentUser(PrincipalResolver& principals, const Delegation& d) {
  auto me = principals.Current();
  if (!me) return Fail(Error::Wrap("resolve controller identity", me.error()));
  return Policy{*me, me->home_dir, ExtendWorkdir(me->home_dir, d.workdir_name),
                std::string(kBackendInProcess)};
}

Result<Policy> ResolveLinuxUser(PrincipalResolver& principals, const Delegation& d) {
  auto user = principals.Lookup(d.linux_username);
  if (!user) return Fail(Error::Wrap("linux_user mode", user.error()));
  return Policy{*user, user->home_dir, ExtendWorkdir(user->home_dir, d.workdir_name),
                std::string(kBackendProcess)};
}

// The account database is not consulted, as the account is on another machine. Only the name and
// the home are filled in; uid and gid keep their default 0 and groups stays empty, so they say
// nothing about the remote account.
Result<Policy> ResolveSSHUser(const Delegation& d) {
  const std::string name = TrimSpace(d.ssh_username);
  if (name.empty()) {
    return Fail("ssh_user mode requires ssh_username (platform supplied an empty SSH identity)");
  }
  const std::string home = TrimSpace(d.ssh_home);
  if (home.empty()) return Fail("ssh_user mode: remote home was not probed");
  Principal principal;
  principal.username = name;
  principal.home_dir = home;
  return Policy{principal, home, ExtendWorkdir(home, d.workdir_name), std::string(kBackendSSH)};
}

// All platform users share the worker's own identity here and have the data root as home. They
// differ only in the work directory: root "/data" and user "u1" give "/data/users/u1".
Result<Policy> ResolveLogicalMultiUser(const PolicyResolver& resolver, const Delegation& d) {
  if (d.platform_user_id.empty()) return Fail("logical_multi_user requires PlatformUserID");
  auto me = resolver.principals->Current();
  if (!me) return Fail(Error::Wrap("resolve controller identity", me.error()));
  // An unset std::function would throw when called, so it is treated like an empty root.
  const std::string root = resolver.data_root ? resolver.data_root() : "";
  if (root.empty()) return Fail("logical_multi_user requires a non-empty data root");
  const std::string component = NameComponent(d.platform_user_id);
  // Unlike an unusable workdir name, this must fail: joining an empty component would give the
  // "users" directory shared by everybody.
  if (component.empty()) {
    return Fail(fmt::format("logical_multi_user: platform user ID {} cannot name a directory",
                            Quote(d.platform_user_id)));
  }
  const std::string base = filepath::Join({root, "users", component});
  return Policy{*me, root, ExtendWorkdir(base, d.workdir_name), std::string(kBackendInProcess)};
}

}  // namespace

std::string NameComponent(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return "";
  // Cleaning comes before the check, so "a/" and "b/../a" both pass as "a", while "a/b" still
  // holds a slash and is refused.
  std::string clean = filepath::Clean(trimmed);
  if (clean.find('/') != std::string::npos || clean == "." || clean == "..") return "";
  return clean;
}

Result<Principal> OSPrincipalResolver::Current() {
  auto account = AccountByUID(::getuid());
  if (!account) return Fail(Error::Wrap("resolve current user", account.error()));
  Principal p;
  // The IDs go straight into p, but p is returned only after the groups and the home have been
  // resolved as well.
  if (auto ok = ParseIDs(*account, p.uid, p.gid); !ok) {
    return Fail(Error::Wrap("parse current uid/gid", ok.error()));
  }
  auto groups = GroupList(*account);
  if (!groups) return Fail(Error::Wrap("resolve current groups", groups.error()));
  auto home = CheckHome(account->home);
  if (!home) return Fail(home.error());
  p.username = account->name;
  p.groups = std::move(*groups);
  p.home_dir = std::move(*home);
  return p;
}

Result<Principal> OSPrincipalResolver::Lookup(std::string_view username) {
  // Trimming serves only this emptiness test. The lookup below uses the name as given, so " alice"
  // does not find "alice".
  if (TrimSpace(username).empty()) return Fail("linux username is empty");
  const std::string quoted = Quote(username);
  auto account = AccountByName(std::string(username));
  if (!account) return Fail(Errorf("lookup linux user {}: {}", quoted, account.error()));
  Principal p;
  if (auto ok = ParseIDs(*account, p.uid, p.gid); !ok) {
    return Fail(Errorf("parse uid/gid for {}: {}", quoted, ok.error()));
  }
  // Decided by the parsed UID and not by the name, so an account with another name that shares UID
  // 0 is refused too.
  if (p.uid == 0) {
    return Fail(fmt::format("linux user {} has UID 0 (root is not allowed as a delegated identity)",
                            quoted));
  }
  auto groups = GroupList(*account);
  if (!groups) return Fail(Errorf("resolve groups for {}: {}", quoted, groups.error()));
  auto home = CheckHome(account->home);
  if (!home) return Fail(Errorf("user {}: {}", quoted, home.error()));
  p.username = account->name;
  p.groups = std::move(*groups);
  p.home_dir = std::move(*home);
  return p;
}

Result<Policy> PolicyResolver::Resolve(const Context& /*ctx*/, const Delegation& delegation) const {
  // ssh_user works without a principal resolver. An unknown mode is left out as well, so that it
  // gets the "unsupported" message at the end. Modes are matched exactly, including case.
  const bool needs_principals =
      mode == "current_user" || mode == "linux_user" || mode == "logical_multi_user";
  if (needs_principals && principals == nullptr) {
    return Fail(fmt::format("workdir mode {} has no principal resolver", Quote(mode)));
  }
  if (mode == "current_user") return ResolveCurrentUser(*principals, delegation);
  if (mode == "linux_user") return ResolveLinuxUser(*principals, delegation);
  if (mode == "ssh_user") return ResolveSSHUser(delegation);
  if (mode == "logical_multi_user") return ResolveLogicalMultiUser(*this, delegation);
  return Fail(fmt::format("unsupported workdir mode {}", Quote(mode)));
}

}  // namespace korvanth::executor
