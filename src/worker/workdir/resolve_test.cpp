/*
 * Checks how a configured base, a user id and a mode turn into a work directory, a run home, a
 * workdir root and a queue key. The path and name rules are tested first as plain functions over
 * tables, then Resolver is run through its modes and its refusals. Tests that depend on the home
 * directory use a fixture that pins HOME, so expected paths can be written out in full. The Linux
 * account test works on real throwaway accounts, while the SSH test supplies its own callback in
 * place of a remote lookup.
 */
#include "worker/workdir/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "worker/workdir/failure.h"
#include "worker/workdir/test_users.h"

namespace korvanth::worker::workdir {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pins HOME to a fixed path for the length of one test and puts the old state back afterwards, so
// tests may change or unset HOME freely. Both aliases of this fixture share that behaviour.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer getenv returned. An
    // empty optional records that HOME was unset, which differs from HOME being set to an empty
    // string.
    saved_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", "/home/kvtest", 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

using PathRulesTest = HomeEnv;

// Blank input falls back to the default below HOME, and only a leading "~/" is expanded: "~" and
// "~bob/x" come back unchanged. Other paths are trimmed and cleaned, so "  /srv/work//x/  "
// becomes "/srv/work/x".
TEST_F(PathRulesTest, BasePath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "/home/kvtest/.korvanth/worker-data"},
      {"   ", "/home/kvtest/.korvanth/worker-data"},
      {"~/data", "/home/kvtest/data"},
      {"  /srv/work//x/  ", "/srv/work/x"},
      {"~", "~"},
      {"~bob/x", "~bob/x"},
      {"rel/./dir/", "rel/dir"},
      {"/a/b/../c", "/a/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkdirBasePath(c.in), c.want) << c.in;
    // Applying the function to its own result must change nothing, so a base that was already
    // resolved can be passed through again.
    EXPECT_EQ(WorkdirBasePath(WorkdirBasePath(c.in)), c.want) << "again " << c.in;
  }
  ::unsetenv("HOME");
  // With HOME unset the home directory falls back to /tmp, and the default base follows it.
  // TearDown undoes the unset.
  EXPECT_EQ(UserHomeDir(), "/tmp");
  EXPECT_EQ(WorkdirBasePath(""), "/tmp/.korvanth/worker-data");
}

TEST(SafeComponentTest, Names) {
  struct Case {
    std::string in, want;
  };
  // Separators become underscores, outer dots and spaces are dropped, and a name with nothing left
  // becomes "run". So "../x" gives "_x", while the inner space of "in side" stays. The NUL cases
  // pass an explicit length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"alice", "alice"},
      {" a/b ", "a_b"},
      {"a\\b", "a_b"},
      {"...", "run"},
      {" . . ", "run"},
      {"", "run"},
      {"   ", "run"},
      {".hidden.", "hidden"},
      {"in side", "in side"},
      {"../x", "_x"},
      // A NUL would end the name at the system call.
      {std::string("\0", 1), "_"},
      {std::string("alice\0", 6), "alice_"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeWorkdirComponent(c.in), c.want) << c.in;
}

// Users whose ids differ stay apart even where the safe component alone
// would join them; ids equal after trimming share.
TEST(UserDirNameTest, DistinctUsersNeverShare) {
  EXPECT_EQ(UserDirName("alice"), "alice");
  EXPECT_EQ(UserDirName("  alice "), "alice");
  // Several of these collapse to one safe component: "a_b", "a/b" and "a\b" all give "a_b", and
  // "...", "" and "run" all give "run". Ids that hold "~" are included because that character also
  // introduces the suffix checked below.
  const std::string ids[] = {"a_b",
                             "a/b",
                             "a\\b",
                             "run",
                             "...",
                             ".",
                             "..",
                             "",
                             ".run",
                             "run.",
                             "x~y",
                             "a_b~",
                             std::string("\0", 1),
                             std::string("alice\0", 6),
                             "alice"};
  std::set<std::string> names;
  for (const std::string& id : ids) {
    std::string name = UserDirName(id);
    // insert reports false in second when the name was already taken, so a collision between two
    // ids fails here and prints the id that hit it.
    EXPECT_TRUE(names.insert(name).second) << id << " -> " << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_FALSE(name.starts_with(".")) << name;
  }
  // An id that the safe component would alter gets "~" and 16 hex digits appended, which keeps
  // "a/b" apart from the plain "a_b".
  EXPECT_THAT(UserDirName("a/b"), ::testing::MatchesRegex("a_b~[0-9a-f]{16}"));
  EXPECT_EQ(UserWorkdir("/data", "u1"), "/data/users/u1");
  // The leading dots go and both slashes turn into underscores, so the result stays a single
  // directory below /data/users.
  EXPECT_THAT(UserWorkdir("/data", "../../etc"), StartsWith("/data/users/_.._etc~"));
}

// Builds a config with just the fields these tests vary. The base goes to workdir.base and
// old_base to the separate top-level workdir_base, so a case can set either one.
std::shared_ptr<const config::Config> ConfigWith(std::string mode, bool single = false,
                                                 std::string base = "", std::string old_base = "") {
  auto c = std::make_shared<config::Config>();
  c->workdir.mode = std::move(mode);
  c->worker.single_user_mode = single;
  c->workdir.base = std::move(base);
  c->workdir_base = std::move(old_base);
  return c;
}

using ResolverTest = HomeEnv;

// Runs one user through the modes and compares the four answers that must agree with each other.
// Where users have their own directories, the queue key is that directory; where all share the
// home directory, it is the constant "__single__".
TEST_F(ResolverTest, ByMode) {
  struct Case {
    std::string name;
    std::shared_ptr<const config::Config> config;
    std::string workdir, run_home, root, queue_key;
  };
  const std::string data = "/home/kvtest/.korvanth/worker-data";
  // The user directory is built from the cleaned base, but the root is not cleaned: " /srv/w/ "
  // gives the root "/srv/w/" and the directory "/srv/w/users/u1". In current_user mode a
  // configured base has no effect.
  const Case cases[] = {
      {"logical", ConfigWith("logical_multi_user"), data + "/users/u1", data + "/users/u1", data,
       data + "/users/u1"},
      {"logical single", ConfigWith("logical_multi_user", true), "/home/kvtest", "/home/kvtest",
       "/home/kvtest", "__single__"},
      {"current", ConfigWith("current_user", false, "", "/ignored"), "/home/kvtest", "/home/kvtest",
       "/home/kvtest", "__single__"},
      {"logical base", ConfigWith("logical_multi_user", false, " /srv/w/ "), "/srv/w/users/u1",
       "/srv/w/users/u1", "/srv/w/", "/srv/w/users/u1"},
      {"logical old base", ConfigWith("logical_multi_user", false, "", "/old/b "),
       "/old/b/users/u1", "/old/b/users/u1", "/old/b ", "/old/b/users/u1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolver r({.config = c.config});
    // The id is passed with spaces around it here and below, so every lookup has to trim it to
    // reach the same "u1" directory.
    auto got = r.Resolve({.request_id = "r", .user_id = " u1 "});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->path, c.workdir);
    EXPECT_EQ(r.ResolveRunHome(" u1 ", ""), c.run_home);
    EXPECT_EQ(r.EffectiveWorkdirRoot(), c.root);
    EXPECT_EQ(r.QueueKey(" u1 "), c.queue_key);
  }
  // A resolver without any config still answers, using the defaults below HOME.
  Resolver defaults({});
  EXPECT_EQ(defaults.DataRootPath(), data);
  EXPECT_EQ(defaults.DataDirPath(), "/home/kvtest/.korvanth");
  auto c = std::make_shared<config::Config>();
  c->data_dir = " ~/state/ ";
  EXPECT_EQ(Resolver({.config = c}).DataDirPath(), "/home/kvtest/state");
}

// Requests that lack an id or a usable account must fail in linux_user mode before any directory
// is returned.
TEST_F(ResolverTest, RefusesIncompleteRequests) {
  Resolver r({.config = ConfigWith("linux_user")});
  struct Case {
    RequestIdentity request;
    std::string error;
  };
  const Case cases[] = {
      {{.request_id = " ", .user_id = ""}, "request_id is required"},
      {{.request_id = "r", .user_id = "  "}, "user_id is required"},
      {{.request_id = "r", .user_id = " u9 ", .linux_username = " "},
       "linux_username is required for workdir.mode=linux_user (user_id=u9)"},
      {{.request_id = "r", .user_id = "u9", .linux_username = "root"},
       "resolve workdir for linux user \"root\": lookup linux user \"root\": "},
      {{.request_id = "r", .user_id = "u9", .linux_username = "kv-no-such-user"},
       "resolve workdir for linux user \"kv-no-such-user\": "},
  };
  for (const Case& c : cases) {
    auto got = r.Resolve(c.request);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), StartsWith(c.error.substr(0, c.error.find(": ") + 2)));
    // These refusals carry no specific error code, unlike the missing SSH key tested further down.
    EXPECT_EQ(FailureErrorCode(got.error()), ErrorCode::kUnspecified);
  }
  auto root = r.Resolve({.request_id = "r", .user_id = "u", .linux_username = "root"});
  ASSERT_FALSE(root.has_value());
  EXPECT_THAT(root.error().message(), HasSubstr("UID 0"));
  // In linux_user mode the directory comes from the account's home, so a user id alone yields no
  // directory and there is no common root. Both answers are empty strings.
  EXPECT_EQ(r.UserWorkdirFor("u"), "");
  EXPECT_EQ(r.EffectiveWorkdirRoot(), "");

  // Names with a NUL name no account and no directory, in any mode.
  for (const char* mode : {"linux_user", "logical_multi_user"}) {
    // The second mode shows that the NUL check on linux_username also applies where the directory
    // is derived from the user id.
    Resolver m({.config = ConfigWith(mode)});
    for (const auto& [id, name, error] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {std::string("\0", 1), "alice", "user_id must not contain a NUL byte"},
             {std::string("alice\0", 6), "alice", "user_id must not contain a NUL byte"},
             {"u", std::string("alice\0", 6), "linux_username must not contain a NUL byte"}}) {
      auto got = m.Resolve({.request_id = "r", .user_id = id, .linux_username = name});
      ASSERT_FALSE(got.has_value()) << mode;
      EXPECT_EQ(got.error().message(), error) << mode;
    }
  }
}

// Needs the right to create system accounts. One account lies at or above UID 1000 and one below
// it, so both sides of the default minimum are exercised.
TEST_F(ResolverTest, LinuxUserAccounts) {
  testing::ThrowawayUser user("r");
  testing::ThrowawayUser system_user("s", /*system=*/true);
  ASSERT_TRUE(user.ok() && system_user.ok());
  // The cases below mean nothing if the accounts land on the wrong side of 1000, so the test stops
  // here in that case.
  ASSERT_GE(user.uid(), 1000u);
  ASSERT_LT(system_user.uid(), 1000u);

  Resolver r({.config = ConfigWith("linux_user")});
  auto got = r.Resolve({.request_id = "r", .user_id = "p1", .linux_username = " " + user.name()});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->path, user.home());
  ASSERT_TRUE(got->principal.has_value());
  EXPECT_EQ(got->principal->uid, user.uid());
  EXPECT_EQ(r.ResolveRunHome("p1", user.name()), user.home());
  // The key is built from the trimmed user id, not from the account name or its home.
  EXPECT_EQ(r.QueueKey(" p1 "), "linux_user:p1");

  auto sys = r.Resolve({.request_id = "r", .user_id = "p1", .linux_username = system_user.name()});
  ASSERT_FALSE(sys.has_value());
  EXPECT_EQ(sys.error().message(), "resolve workdir for linux user \"" + system_user.name() +
                                       "\": linux user \"" + system_user.name() + "\" has UID " +
                                       std::to_string(system_user.uid()) +
                                       ", below the minimum 1000 allowed for delegation");

  // The minimum is the worker's to set; through the executor's policy
  // resolver the same rules hold.
  auto policy = std::make_shared<executor::PolicyResolver>();
  policy->mode = "linux_user";
  policy->principals = std::make_shared<executor::OSPrincipalResolver>();
  // With the minimum lowered to 100 the system account that was just refused must resolve, which
  // also requires its UID to be at least 100.
  Resolver lowered({.config = ConfigWith("linux_user"), .policy = policy, .min_linux_uid = 100});
  auto low =
      lowered.Resolve({.request_id = "r", .user_id = "p", .linux_username = system_user.name()});
  ASSERT_TRUE(low.has_value()) << low.error().message();
  EXPECT_EQ(low->path, system_user.home());
  // Lowering the minimum does not open the way for root, which is still refused.
  auto root = lowered.Resolve({.request_id = "r", .user_id = "p", .linux_username = "root"});
  ASSERT_FALSE(root.has_value());
  EXPECT_THAT(root.error().message(), HasSubstr("linux_user mode: "));
}

TEST_F(ResolverTest, SSHUserGoesThroughItsSeam) {
  // Without an ssh_home callback the mode has no way to find a directory, so Resolve must fail.
  Resolver none({.config = ConfigWith("ssh_user")});
  EXPECT_FALSE(none.Resolve({.request_id = "r", .user_id = "u"}).has_value());

  // The callback fails when no key is given and otherwise builds the path from the user name,
  // which shows that the request reaches it unchanged. Single user mode is on, which the root and
  // the queue key checked below depend on.
  Resolver r({.config = ConfigWith("ssh_user", true),
              .ssh_home = [](const Context&, const RequestIdentity& req) -> Result<std::string> {
                if (req.ssh_private_key.empty()) {
                  return Fail(NewFailure(kKindSSHKeyRequired, "ssh key required (fingerprint=f)"));
                }
                return "/remote/home/" + req.ssh_username;
              }});
  auto ok =
      r.Resolve({.request_id = "r", .user_id = "u", .ssh_username = "bob", .ssh_private_key = "k"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->path, "/remote/home/bob");
  auto keyless = r.Resolve({.request_id = "r", .user_id = "u", .ssh_username = "bob"});
  ASSERT_FALSE(keyless.has_value());
  // The failure kind set inside the callback must survive Resolve, because the error code is
  // derived from it.
  EXPECT_EQ(FailureErrorCode(keyless.error()), ErrorCode::kSSHKeyRequired);
  // A user id and an account name are not enough to find the remote home, so the answer is empty
  // rather than a local path.
  EXPECT_EQ(r.ResolveRunHome("u", ""), "");
  EXPECT_EQ(r.EffectiveWorkdirRoot(), "/home/kvtest");
  EXPECT_EQ(r.QueueKey("u"), "__single__");
}

// workdir.base wins over the older workdir_base and is trimmed, and the older one is used when the
// first is empty. The current_user and linux_user modes ignore both and give an empty string, as
// does a null config.
TEST(EffectiveWorkdirBaseTest, FollowsTheMode) {
  struct Case {
    std::string mode, base, legacy;
    std::string want;
  };
  const Case cases[] = {
      {"logical_multi_user", " /srv/w ", "/old", "/srv/w"},
      {"logical_multi_user", "", "/old", "/old"},
      {"ssh_user", "/srv/s", "", "/srv/s"},
      {"current_user", "/srv/w", "/old", ""},
      {"linux_user", "/srv/w", "/old", ""},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.workdir.mode = c.mode;
    cfg.workdir.base = c.base;
    cfg.workdir_base = c.legacy;
    EXPECT_EQ(EffectiveWorkdirBase(&cfg), c.want) << c.mode << " " << c.base;
  }
  EXPECT_EQ(EffectiveWorkdirBase(nullptr), "");
}

}  // namespace
}  // namespace korvanth::worker::workdir
