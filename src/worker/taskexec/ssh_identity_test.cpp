#include "worker/taskexec/ssh_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "worker/workdir/failure.h"

namespace korvanth::worker::taskexec {
namespace {

// A probe that counts and fails while told to.
struct FakeProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  SSHProbeHomeFunc Func() {
    return [this](const Context&, const std::string& user,
                  const std::string& key) -> Result<std::string> {
      ++calls;
      if (fail) return Fail("connection refused");
      return "/home/" + user + "/" + key;
    };
  }
};

TEST(SSHIdentitiesTest, ResolveByWhatTheMessageCarries) {
  SSHIdentities ids(nullptr);
  // A key is cached under the trimmed user id, with trimmed name and print.
  auto with_key = ids.Resolve(" u1 ", " alice ", "KEY", " F ");
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->username, "alice");
  EXPECT_EQ(with_key->key, "KEY");
  EXPECT_EQ(with_key->fingerprint, "F");

  struct Case {
    std::string name, user_id, username, fingerprint;
    std::string want_user, want_key;  // on success
    std::string want_error, want_kind;
  } cases[] = {
      {"same print", "u1", "alice", "F", "alice", "KEY", "", ""},
      {"other name, same print", "u1", "bob", " F", "bob", "KEY", "", ""},
      {"other print", "u1", "alice", "G", "", "",
       "ssh key required (fingerprint=G); retry to re-deliver credentials", "ssh_key_required"},
      {"print of an unknown user", "u2", "alice", "F", "", "",
       "ssh key required (fingerprint=F); retry to re-deliver credentials", "ssh_key_required"},
      {"blank name", "u1", "  ", "F", "", "",
       "ssh_username is required for workdir.mode=ssh_user (user_id=u1); the platform supplied "
       "no SSH identity",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ids.Resolve(c.user_id, c.username, "", c.fingerprint);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->username, c.want_user);
      EXPECT_EQ(got->key, c.want_key);
      EXPECT_EQ(got->fingerprint, "F");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(workdir::FailureKind(got.error()), c.want_kind);
    }
  }

  // A blank name fails even with a key, and caches nothing.
  EXPECT_FALSE(ids.Resolve("u3", "", "K3", "F3"));
  EXPECT_FALSE(ids.keys().Get("u3"));

  // Neither key nor print: the key is dropped, and the print no longer does.
  auto neither = ids.Resolve("u1", "alice", "", "");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(),
            "ssh_user mode requires an SSH private key; user u1 has none configured on the "
            "platform");
  EXPECT_EQ(workdir::FailureKind(neither.error()), "");
  EXPECT_FALSE(ids.keys().Get("u1"));
  EXPECT_EQ(workdir::FailureKind(ids.Resolve("u1", "alice", "", "F").error()), "ssh_key_required");
}

TEST(SSHKeyCacheTest, HoldsAtMostTheLimitAndCopiesKeys) {
  SSHKeyCache cache;
  for (size_t i = 0; i < kMaxCachedSSHKeys; ++i) {
    cache.Put("user" + std::to_string(i), "n", "k" + std::to_string(i), "f");
  }
  EXPECT_EQ(cache.size(), kMaxCachedSSHKeys);
  cache.Put("zz-new", "n", "knew", "f");
  EXPECT_EQ(cache.size(), kMaxCachedSSHKeys);
  EXPECT_EQ(cache.Get("zz-new")->key, "knew");
  // Room is made even when the user already has an entry.
  // ("zz-new" sorts last, so another entry goes.)
  cache.Put("zz-new", "n", "knew2", "f");
  EXPECT_EQ(cache.size(), kMaxCachedSSHKeys - 1);
  EXPECT_EQ(cache.Get("zz-new")->key, "knew2");

  auto copy = cache.Get("zz-new");
  copy->key[0] = 'X';
  EXPECT_EQ(cache.Get("zz-new")->key, "knew2");
  cache.Evict("zz-new");
  EXPECT_FALSE(cache.Get("zz-new"));
  cache.Evict("nobody");  // nothing to do
}

TEST(SSHIdentitiesTest, HomesAreProbedOnceAndFailuresAreNotRemembered) {
  FakeProbe probe;
  SSHIdentities ids(probe.Func());
  probe.fail = true;
  auto failed = ids.HomeDelegation(Context::Background(), "u1", "alice", "F", "K1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "probe ssh home for \"alice\": connection refused");
  EXPECT_FALSE(ids.KnownHome("alice"));

  probe.fail = false;
  auto ok = ids.HomeDelegation(Context::Background(), "u1", "alice", "F", "K1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->username, "alice");
  EXPECT_EQ(ok->home, "/home/alice/K1");
  EXPECT_EQ(ok->key, "K1");
  EXPECT_EQ(probe.calls.load(), 2);

  // Never again for this user, even with a new key, nor from many threads.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto again = ids.HomeDelegation(Context::Background(), "u1", "alice", "F2", "K2");
      EXPECT_TRUE(again && again->home == "/home/alice/K1");
    });
  }
  threads.clear();
  EXPECT_EQ(probe.calls.load(), 2);
  // A resolution failure comes back unchanged and probes nothing.
  auto refused = ids.HomeDelegation(Context::Background(), "u9", "carol", "Z", "");
  EXPECT_EQ(workdir::FailureKind(refused.error()), "ssh_key_required");
  EXPECT_EQ(probe.calls.load(), 2);
}

}  // namespace
}  // namespace korvanth::worker::taskexec
