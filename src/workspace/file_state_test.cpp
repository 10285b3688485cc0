/*
 * Checks the file-backed state both through its interface and by the exact bytes on disk. The
 * fixture points a store at a states directory that does not exist yet inside a temporary one;
 * File reads a state file back and Put plants one behind the store's back. Since the store rereads
 * its file on each operation, planted contents take effect at once, which the damage tests rely
 * on.
 */
#include "workspace/file_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/files.h"
#include "tests/support/temp_dir.h"

namespace korvanth::workspace {
namespace {

using core::state::kScopeApp;
using core::state::kScopeUser;

class FileStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    // The path is only composed here. Leaving the directory uncreated lets the tests see which
    // operation makes it.
    dir_ = root_ + "/states";
  }
  std::string File(const std::string& name) const {
    // The marker makes a missing file show up as a readable mismatch in EXPECT_EQ and keeps it
    // apart from an empty one.
    return config::files::ReadFile(dir_ + "/" + name).value_or("<missing>");
  }
  void Put(const std::string& name, const std::string& text) {
    // Needed because a test may plant a file before the first Set has created the directory.
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/" + name) << text;
  }
  Context ctx_;
  testing::TempDir temp_{"kv-state-"};
  std::string root_, dir_;
};

TEST_F(FileStateTest, FreshDirectory) {
  auto s = NewFileState(dir_);
  auto got = s->Get(ctx_, kScopeApp, "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::state::kErrKeyNotFound));
  EXPECT_EQ(got.error().message(), "key not found");
  EXPECT_TRUE(s->List(ctx_, kScopeApp).value().empty());
  EXPECT_TRUE(s->Delete(ctx_, kScopeApp, "a"));
  // Get, List and Delete have all run by now, and none of them may create the directory.
  EXPECT_FALSE(config::files::Exists(dir_));
}

TEST_F(FileStateTest, GoldenBytes) {
  auto s = NewFileState(dir_);
  ASSERT_TRUE(s->Set(ctx_, kScopeApp, "a", "1"));
  EXPECT_EQ(File("app_state.json"), "{\n  \"a\": \"1\"\n}");
  ASSERT_TRUE(s->Set(ctx_, kScopeApp, "Z<&>", "line\n\"q\""));
  ASSERT_TRUE(s->Set(ctx_, kScopeApp, "a", "2"));
  // "Z<&>" was added second but comes first, as keys are sorted by byte and "Z" precedes "a".
  // Setting "a" again replaced its value without adding an entry.
  EXPECT_EQ(File("app_state.json"),
            "{\n  \"Z\\u003c\\u0026\\u003e\": \"line\\n\\\"q\\\"\",\n  \"a\": \"2\"\n}");
  EXPECT_EQ(s->Get(ctx_, kScopeApp, "Z<&>").value(), "line\n\"q\"");
  ASSERT_TRUE(s->Delete(ctx_, kScopeApp, "a"));
  ASSERT_TRUE(s->Delete(ctx_, kScopeApp, "Z<&>"));
  // Deleting the last key leaves an empty object behind, not a missing file.
  EXPECT_EQ(File("app_state.json"), "{}");
}

TEST_F(FileStateTest, FilesByScopeAndUser) {
  auto s = NewFileState(dir_);
  auto alice = s->WithUser("alice");
  ASSERT_TRUE(alice->Set(ctx_, kScopeUser, "k", "u"));
  // The application scope ignores the user, so alice's view and the plain store write to the same
  // app_state.json.
  ASSERT_TRUE(alice->Set(ctx_, kScopeApp, "k", "a"));
  ASSERT_TRUE(s->Set(ctx_, kScopeUser, "k", "none"));
  // An unknown scope name is treated as the application scope, so "g" lands beside "k" in that
  // file.
  ASSERT_TRUE(s->Set(ctx_, "global", "g", "1"));
  EXPECT_EQ(File("user_state_alice.json"), "{\n  \"k\": \"u\"\n}");
  EXPECT_EQ(File("user_state_.json"), "{\n  \"k\": \"none\"\n}");
  EXPECT_EQ(File("app_state.json"), "{\n  \"g\": \"1\",\n  \"k\": \"a\"\n}");
  // Views do not nest: bob's view of alice's view is bob's.
  auto bob = alice->WithUser("bob");
  EXPECT_FALSE(bob->Get(ctx_, kScopeUser, "k"));
  EXPECT_EQ(bob->Get(ctx_, kScopeApp, "k").value(), "a");
  auto keys = s->List(ctx_, "anything").value();
  // The order of keys is no part of what this test checks, so it sorts them first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"g", "k"}));
}

TEST_F(FileStateTest, UserIdentifiersStayInTheDirectory) {
  auto s = NewFileState(dir_);
  // Each user should give exactly this file name. For "..", the prefix, two dots and ".json" add
  // up to user_state_...json, a plain name; "100%2F" shows that an existing percent sign is
  // escaped again. The explicit length 3 keeps the NUL, at which a C string would end.
  struct Case {
    std::string user;
    std::string file;
  } cases[] = {
      {"../../escape", "user_state_..%2F..%2Fescape.json"},
      {"/etc/x", "user_state_%2Fetc%2Fx.json"},
      {"..", "user_state_...json"},
      {".", "user_state_..json"},
      {std::string("a\0b", 3), "user_state_a%00b.json"},
      {"100%2F", "user_state_100%252F.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateFileName(kScopeUser, c.user), c.file);
    ASSERT_TRUE(s->WithUser(c.user)->Set(ctx_, kScopeUser, "k", c.user));
    // The value is the identifier itself, so two users sharing a file would also show up as a
    // wrong value here.
    EXPECT_EQ(s->WithUser(c.user)->Get(ctx_, kScopeUser, "k").value(), c.user);
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    ++files;
  }
  // One file per case proves that no two identifiers were mapped to the same name.
  EXPECT_EQ(files, std::size(cases));
  EXPECT_FALSE(config::files::Exists(root_ + "/escape"));
}

TEST_F(FileStateTest, DamagedFiles) {
  auto s = NewFileState(dir_);
  Put("app_state.json", "not json");
  EXPECT_FALSE(s->Get(ctx_, kScopeApp, "a"));
  // Damage must stay distinguishable from an absent key, or a caller could take a broken file for
  // an empty one.
  EXPECT_FALSE(s->Get(ctx_, kScopeApp, "a").error().Is(core::state::kErrKeyNotFound));
  EXPECT_FALSE(s->List(ctx_, kScopeApp));
  EXPECT_FALSE(s->Delete(ctx_, kScopeApp, "a"));
  // Set is the way out of the damage: nothing could be decoded, so the new file holds just the new
  // key.
  ASSERT_TRUE(s->Set(ctx_, kScopeApp, "n", "v"));
  EXPECT_EQ(File("app_state.json"), "{\n  \"n\": \"v\"\n}");

  // A null document is valid and empty, unlike the text above, so reads report no damage.
  Put("app_state.json", "null");
  EXPECT_TRUE(s->Get(ctx_, kScopeApp, "a").error().Is(core::state::kErrKeyNotFound));
  EXPECT_TRUE(s->List(ctx_, kScopeApp).value().empty());
  ASSERT_TRUE(s->Set(ctx_, kScopeApp, "n", "v"));
  EXPECT_EQ(File("app_state.json"), "{\n  \"n\": \"v\"\n}");

  // One usable and one unusable entry: List refuses the file as a whole, while Set keeps "good",
  // drops the number and adds "n".
  Put("app_state.json", R"({"good": "yes", "bad": 3})");
  EXPECT_FALSE(s->List(ctx_, kScopeApp));
  ASSERT_TRUE(s->Set(ctx_, kScopeApp, "n", "v"));
  EXPECT_EQ(File("app_state.json"), "{\n  \"good\": \"yes\",\n  \"n\": \"v\"\n}");
}

TEST_F(FileStateTest, ConcurrentViewsKeepEveryKey) {
  auto s = NewFileState(dir_);
  constexpr int kPerThread = 10;
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so List runs
    // after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        auto view = s->WithUser("u" + std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) {
          // The users differ but the scope is the application's, so the four threads rewrite one
          // file. Unless read and write happen under one lock, some of the 40 keys would be
          // overwritten.
          ASSERT_TRUE(
              view->Set(ctx_, kScopeApp, "t" + std::to_string(t) + "_" + std::to_string(i), "v"));
        }
      });
    }
  }
  EXPECT_EQ(s->List(ctx_, kScopeApp).value().size(), 4u * kPerThread);
}

}  // namespace
}  // namespace korvanth::workspace
