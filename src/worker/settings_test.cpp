/*
 * Checks how settings are derived from a configuration, that a fatal error is still found after
 * wrapping, and that the job store's self test cleans up and reports its failures. The settings
 * tests are tables whose rows each start from a new DefaultConfig, so no row affects the next. The
 * job store tests work on real files below a temporary directory and inspect what is left there.
 */
#include "worker/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "util/context.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "worker/fatal.h"
#include "worker/workdir/job_store.h"

namespace korvanth::worker {
namespace {

TEST(RuntimeConfigTest, LimitsTakeDefaultsAndCaps) {
  struct Case {
    const char* name;
    bool with_config;
    int64_t max_concurrent, per_user, queue;  // as configured
    int64_t cpus;
    WorkerRuntimeConfig want;
  };
  // The wanted triple is in field order: concurrent tasks, tasks per user, queue size. In the last
  // row 0 processors become a maximum of 1, which then pulls the per-user default of 2 down to 1.
  const Case cases[] = {
      {"zero on 16 processors caps the default at 8", true, 0, 0, 0, 16, {8, 2, 2048}},
      {"zero on one processor", true, 0, 0, 0, 1, {1, 1, 2048}},
      {"per user above the maximum is lowered", true, 3, 5, 0, 16, {3, 3, 2048}},
      {"a configured maximum above 8 stays", true, 12, 4, 10, 2, {12, 4, 10}},
      {"negative values take defaults", true, -1, -1, -1, 4, {4, 2, 2048}},
      {"no configuration", false, 0, 0, 0, 6, {6, 2, 2048}},
      {"no processor count known", false, 0, 0, 0, 0, {1, 1, 2048}},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.max_concurrent_tasks = c.max_concurrent;
    cfg.max_tasks_per_user = c.per_user;
    cfg.send_queue_size = c.queue;
    // A row without a configuration passes null, so the fields set above play no part in it.
    EXPECT_EQ(ResolveWorkerRuntimeConfig(c.with_config ? &cfg : nullptr, c.cpus), c.want) << c.name;
  }
}

TEST(RuntimeConfigTest, StatusPollInterval) {
  struct Case {
    std::optional<std::string> text;  // none: no configuration
    Duration want;
  };
  using std::chrono::seconds;
  // " 1m30s " shows that blanks are trimmed before parsing: 60 + 30 = 90 seconds. "30" has no unit
  // and takes the default, as do zero, negative and unreadable values.
  const Case cases[] = {
      {std::nullopt, seconds(5)}, {"", seconds(5)},     {"0s", seconds(5)},
      {"-1s", seconds(5)},        {"soon", seconds(5)}, {"45s", seconds(45)},
      {" 1m30s ", seconds(90)},   {"30", seconds(5)},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    if (c.text) cfg.hpc.status_poll_interval = *c.text;
    EXPECT_EQ(ResolveHPCStatusPollInterval(c.text ? &cfg : nullptr), c.want)
        << c.text.value_or("<no config>");
  }
}

TEST(RuntimeConfigTest, ReviewerModelNeedsANameAndAKeyOrAddress) {
  auto model = [](std::string name, std::string key, std::string url) {
    config::ModelConfig m;
    m.model = std::move(name);
    m.key = std::move(key);
    m.base_url = std::move(url);
    return m;
  };
  struct Case {
    const char* name;
    config::ModelConfig single;
    std::optional<std::vector<config::ModelConfig>> list;
    bool want;
  };
  const Case cases[] = {
      {"name without key or address", model("m", "", ""), std::vector<config::ModelConfig>{},
       false},
      {"name and key", model("m", "k", ""), std::nullopt, true},
      {"name and address", model("m", "", "http://127.0.0.1:1"), std::nullopt, true},
      {"blank name", model(" \t", "k", ""), std::nullopt, false},
      {"blank key and address", model("m", " ", "\u00a0"), std::nullopt, false},
      {"the list wins over the single entry", model("m", "k", ""),
       std::vector{model("", "k", ""), model("x", "", "")}, false},
      {"one usable entry in the list", model("", "", ""),
       std::vector{model("", "k", ""), model("x", "", "http://h")}, true},
      {"an empty list falls back to the single entry", model("m", "k", ""),
       std::vector<config::ModelConfig>{}, true},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.model = c.single;
    cfg.models = c.list;
    EXPECT_EQ(HasReviewerModelConfig(&cfg), c.want) << c.name;
  }
  EXPECT_FALSE(HasReviewerModelConfig(nullptr));
}

TEST(FatalErrorTest, StaysRecognisableWhenWrapped) {
  const Error fatal = NewFatalError("no certificates found at /x");
  EXPECT_EQ(fatal.message(), "no certificates found at /x");
  ASSERT_NE(fatal.As<FatalError>(), nullptr);
  EXPECT_EQ(fatal.As<FatalError>()->msg, "no certificates found at /x");
  // Formatting an Error into another keeps the first one reachable, so As still finds it, with its
  // own msg and without the "cycle: " prefix.
  const Error wrapped = Errorf("cycle: {}", fatal);
  EXPECT_TRUE(IsFatal(wrapped));
  EXPECT_EQ(wrapped.As<FatalError>()->msg, "no certificates found at /x");
  EXPECT_FALSE(IsFatal(Error("connect: refused")));
  EXPECT_FALSE(IsFatal(Error(kCanceled)));
}

TEST(JobStoreTest, SelfTestLeavesNothingBehind) {
  testing::TempDir tmp;
  auto store = workdir::FileJobStore::New(tmp.path() + "/data");
  ASSERT_TRUE(store) << store.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/data/jobs").c_str(), &st), 0);
  // The mask removes the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE((*store)->SelfTest());
  // The second run shows that the first left nothing in its way.
  ASSERT_TRUE((*store)->SelfTest());
  auto entries = filepath::Glob(tmp.path() + "/data/jobs/*");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // Looked up separately so that a leftover probe file with a leading dot would be noticed too.
  auto hidden = filepath::Glob(tmp.path() + "/data/jobs/.*");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
}

TEST(JobStoreTest, FailuresNameTheirStep) {
  testing::TempDir tmp;
  // A file where the data directory should be.
  const std::string blocker = tmp.path() + "/file";
  {
    auto f = ::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::fclose(f);
  }
  // The path exists but is a regular file, so no directory can be made there and New itself fails.
  auto store = workdir::FileJobStore::New(blocker);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("create jobs directory: mkdir " + blocker))
      << store.error().message();

  // The jobs directory vanishes after the store was made.
  auto made = workdir::FileJobStore::New(tmp.path() + "/d");
  ASSERT_TRUE(made);
  // rmdir succeeds only on an empty directory, so this also shows that New put nothing into it.
  ASSERT_EQ(::rmdir((tmp.path() + "/d/jobs").c_str()), 0);
  Status tested = (*made)->SelfTest();
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().message().starts_with("create job store probe: open "))
      << tested.error().message();
  // The error must carry the errno of the failed open, not just its text.
  EXPECT_EQ(ErrnoOf(tested.error()), ENOENT);
}

}  // namespace
}  // namespace korvanth::worker
