/*
 * Checks the policy rules and the account lookup separately. The mode table runs against a fake
 * resolver with fixed identities, so it needs no real accounts. The second test creates throw-away
 * accounts on the machine, bends one passwd entry into a form the tools refuse, and looks them up
 * through the real resolver; it runs only as root.
 */
#include "executor/principal.h"

#include <gtest/gtest.h>
#include <shadow.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace korvanth::executor {
namespace {

// The worker and alice have different IDs and homes, so a row's result shows whether Current or
// Lookup supplied the identity.
class FakePrincipals final : public PrincipalResolver {
 public:
  Result<Principal> Current() override {
    return Principal{"worker", 900, 900, {900}, "/home/w", ""};
  }
  Result<Principal> Lookup(std::string_view name) override {
    if (name == "alice") return Principal{"alice", 1001, 1001, {1001}, "/home/alice", ""};
    return Fail("lookup linux user \"" + std::string(name) + "\": unknown user");
  }
};

TEST(PolicyTest, ModesAsATable) {
  struct Case {
    std::string mode;
    Delegation d;
    // The defaults let a failing row end at want_err and a successful one leave it empty.
    std::string want_err{};  // empty: success with the fields below
    std::string user{}, home{}, workdir{}, backend{};
  };
  // The same bad name is treated differently by field: as workdir_name, ".." and "a/b" fall back
  // to the base, while as platform_user_id they fail. The ssh rows show that the name and the home
  // are trimmed, and that blanks alone count as missing.
  const Case cases[] = {
      {"current_user", {}, "", "worker", "/home/w", "/home/w", "in_process"},
      {"current_user",
       {.workdir_name = "proj"},
       "",
       "worker",
       "/home/w",
       "/home/w/proj",
       "in_process"},
      {"current_user", {.workdir_name = ".."}, "", "worker", "/home/w", "/home/w", "in_process"},
      {"current_user", {.workdir_name = "a/b"}, "", "worker", "/home/w", "/home/w", "in_process"},
      {"linux_user",
       {.linux_username = "alice"},
       "",
       "alice",
       "/home/alice",
       "/home/alice",
       "process"},
      {"linux_user",
       {.linux_username = "bob"},
       "linux_user mode: lookup linux user \"bob\": unknown user"},
      {"ssh_user",
       {.ssh_username = " carol ", .ssh_home = " /home/c "},
       "",
       "carol",
       "/home/c",
       "/home/c",
       "ssh"},
      {"ssh_user",
       {.ssh_username = "  ", .ssh_home = "/h"},
       "ssh_user mode requires ssh_username (platform supplied an empty SSH identity)"},
      {"ssh_user",
       {.ssh_username = "c", .ssh_home = "  "},
       "ssh_user mode: remote home was not probed"},
      {"logical_multi_user",
       {.platform_user_id = "u1"},
       "",
       "worker",
       "/data",
       "/data/users/u1",
       "in_process"},
      {"logical_multi_user", {}, "logical_multi_user requires PlatformUserID"},
      {"logical_multi_user",
       {.platform_user_id = "a/b"},
       "logical_multi_user: platform user ID \"a/b\" cannot name a directory"},
      {"logical_multi_user",
       {.platform_user_id = ".."},
       "logical_multi_user: platform user ID \"..\" cannot name a directory"},
      {"logical_multi_user",
       {.platform_user_id = "   "},
       "logical_multi_user: platform user ID \"   \" cannot name a directory"},
      {"Current_user", {}, "unsupported workdir mode \"Current_user\""},
  };
  for (const Case& c : cases) {
    PolicyResolver r{c.mode, [] { return std::string("/data"); },
                     std::make_shared<FakePrincipals>()};
    auto got = r.Resolve(Context::Background(), c.d);
    if (!c.want_err.empty()) {
      // Stops the test on an unexpected success, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << c.mode << ": " << got.error().message();
    EXPECT_EQ(got->principal.username, c.user);
    EXPECT_EQ(got->home_dir, c.home);
    EXPECT_EQ(got->workdir, c.workdir) << c.mode;
    EXPECT_EQ(got->backend, c.backend);
  }
  // The null data_root becomes an empty std::function, which Resolve must report as a missing root
  // without calling it.
  PolicyResolver no_root{"logical_multi_user", nullptr, std::make_shared<FakePrincipals>()};
  EXPECT_EQ(no_root.Resolve({}, {.platform_user_id = "u"}).error().message(),
            "logical_multi_user requires a non-empty data root");
}

// Throw-away accounts, removed when the test ends. useradd waits for the
// account database lock that other test binaries may hold.
class Accounts {
 public:
  // Users go first, because groupdel refuses a group that is still some user's primary group. As a
  // destructor this also runs when an ASSERT leaves the test early.
  ~Accounts() {
    for (const std::string& name : users_) Run("userdel -f " + name + " 2>/dev/null");
    for (const std::string& name : groups_) Run("groupdel " + name + " 2>/dev/null");
  }
  std::string Name(std::string_view base) {
    // The process ID keeps parallel runs apart; the remainder limits it to five digits (123456
    // gives 23456) and so keeps the names short.
    return std::string(base) + std::to_string(::getpid() % 100000);
  }
  bool AddUser(const std::string& name, const std::string& flags) {
    // Recorded before the command runs, so that an account from a command that failed halfway is
    // removed too.
    users_.push_back(name);
    return Run("useradd -M " + flags + " " + name);
  }
  bool AddGroup(const std::string& name, const std::string& members) {
    groups_.push_back(name);
    // gpasswd -M sets the whole member list, given as comma-separated names, and is skipped when
    // there are none.
    return Run("groupadd " + name) &&
           (members.empty() || Run("gpasswd -M " + members + " " + name + " >/dev/null"));
  }

 private:
  static bool Run(const std::string& cmd) {
    // Up to 20 tries with 100 ms between them, about two seconds of waiting, bridge a database
    // that is busy for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (std::system(cmd.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::vector<std::string> users_;
  std::vector<std::string> groups_;
};

TEST(OSPrincipalResolverTest, LocalAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
  Accounts accounts;
  OSPrincipalResolver os;
  const std::string rooty = accounts.Name("kvzr");
  const std::string slashy = accounts.Name("kvzs");
  const std::string relative = accounts.Name("kvzl");
  const std::string group = accounts.Name("kvzg");
  // -o allows a second account with UID 0, which shows that the refusal does not depend on the
  // name "root".
  ASSERT_TRUE(accounts.AddUser(rooty, "-o -u 0 -g 0 -d /root"));
  // The trailing slash must be gone from the resolved home.
  ASSERT_TRUE(accounts.AddUser(slashy, "-d /home/" + slashy + "/"));
  ASSERT_TRUE(accounts.AddUser(relative, "-d /tmp/" + relative));
  // useradd refuses a relative home, so the database entry is edited, under
  // the password-file lock that the account tools of parallel tests take too.
  ASSERT_EQ(::lckpwdf(), 0);
  // The group in the pattern spans the name and the next four fields (password, UID, GID,
  // comment). The field after it, the home, is replaced by rel/home and the shell is left alone.
  const int edited = ::system(("sed -i 's#^\\(" + relative +
                               ":[^:]*:[^:]*:[^:]*:[^:]*:\\)[^:]*:#\\1rel/home:#'"
                               " /etc/passwd")
                                  .c_str());
  ::ulckpwdf();
  // Checked only after unlocking: a failed ASSERT returns at once and would otherwise leave the
  // password file locked.
  ASSERT_EQ(edited, 0);
  // Listed twice, and its primary group lists it too.
  ASSERT_TRUE(accounts.AddGroup(group, slashy + "," + slashy));
  // This adds the account to the group of its own name, so the primary group also turns up as a
  // listed one.
  ASSERT_TRUE(::system(("gpasswd -a " + slashy + " " + slashy + " >/dev/null").c_str()) == 0);

  auto root = os.Lookup(rooty);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "linux user \"" + rooty + "\" has UID 0 (root is not allowed as a delegated identity)");

  auto user = os.Lookup(slashy);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->home_dir, "/home/" + slashy);
  EXPECT_EQ(user->username, slashy);
  // Only the primary group and the extra one may remain, despite the repeated listings.
  ASSERT_EQ(user->groups.size(), 2u);
  EXPECT_EQ(user->groups[0], user->gid);

  auto rel = os.Lookup(relative);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(),
            "user \"" + relative + "\": home directory \"rel/home\" is not absolute");

  EXPECT_EQ(os.Lookup("  ").error().message(), "linux username is empty");
  // Two spaces stand before the last name: one belongs to the message, the other to the name,
  // which was looked up untrimmed.
  EXPECT_EQ(os.Lookup(" " + slashy).error().message(),
            "lookup linux user \" " + slashy + "\": unknown user  " + slashy);

  // Current accepts the UID 0 that Lookup refused above.
  auto me = os.Current();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->uid, 0u);
}

}  // namespace
}  // namespace korvanth::executor
