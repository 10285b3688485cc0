/*
 * Runs the hook translation against real files and checks both the returned pipeline and what lies
 * on disk. The parameterised fixture repeats its tests with a null dispatcher and with one backed
 * by an in-process executor, and the two routes may differ only in their error prefixes. The
 * remaining tests use the local route or call single steps directly: stems, planted links, the
 * temporary-directory fallback and the reader. Expected digests come from the same reliability
 * functions that callers use, while the stems are pinned as literals.
 */
#include "worker/hooks/hook_integrity.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/filepath.h"
#include "worker/hooks/test_support.h"
#include "worker/reliability/digests.h"

namespace korvanth::worker::hooks {
namespace {

namespace fp = util::filepath;
namespace fs = std::filesystem;
using testing::Definition;
using testing::ModeOf;
using testing::Slurp;

// Sorted because directory iteration has no defined order. The error_code constructor turns a
// directory that cannot be opened into an empty list, so an empty result alone does not show that
// the directory exists.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The literals pin hash input and truncation: a changed stem would send a later attempt to another
// path instead of replacing the earlier file.
TEST(HookFileStemTest, DependsOnKeyAndTypeOnly) {
  struct Case {
    std::string key, type, want;
  } cases[] = {
      {"qc", "pre_exec", "db853a6fff298b13aa1a8003d8bf5842"},
      {"qc", "post_exec", "3fadf52f3bdf97a7b90092220884d5ab"},
      {"", "pre_exec", "138161f2ad540a64a0359db84a937204"},  // a zero byte, then the type
  };
  for (const Case& c : cases) EXPECT_EQ(HookFileStem(c.key, c.type), c.want) << c.key << c.type;
}

// One translation against the local file system and one through a real
// in-process executor must leave the same files behind.
class TranslateTest : public ::testing::TestWithParam<bool> {
 protected:
  bool via_executor() const { return GetParam(); }
  // Builds the executor and its dispatcher on first use and hands out the same one afterwards, so
  // several translations in one test share it. The fixture keeps ownership; null selects the local
  // route.
  sandbox::WorkdirDispatcher* dispatcher() {
    if (!via_executor()) return nullptr;
    if (!files_) {
      executor_ = std::make_unique<testing::InProcessExecutor>(run_dir_);
      files_ = setup::NewExecutorWorkdirDispatcher(executor_->ops(), run_dir_);
    }
    return files_.get();
  }
  const std::string& run_dir() const { return run_dir_; }
  std::string HookDir() const { return run_dir_ + "/.korvanth/hooks"; }

  // Declaration order matters: the initializer of run_dir_ needs tmp_, and destruction in reverse
  // releases the dispatcher, then the executor, before the directory goes.
  korvanth::testing::TempDir tmp_;
  std::string run_dir_ = [this] {
    std::string dir = tmp_ / "run";
    fs::create_directories(dir);
    return dir;
  }();
  std::unique_ptr<testing::InProcessExecutor> executor_;
  std::shared_ptr<sandbox::WorkdirDispatcher> files_;
};

TEST_P(TranslateTest, OrdersStagesAndWritesExactImmutableFiles) {
  // Covers the key rules: " qc " is trimmed to "qc", and the blank id falls back to the trimmed
  // name "align". The sort orders 2, 1, 2 give align, qc, call, because the stable sort keeps qc
  // before call on their tie.
  const auto def = Definition({
      {.id = " qc ", .name = " Quality ", .sort_order = 2, .pre = "echo qc", .post = " \n\t"},
      {.id = "  ", .name = " align ", .sort_order = 1, .pre = "#!/bin/bash\necho a\n\n"},
      {.id = "call", .name = "", .sort_order = 2},
  });
  auto pipe = TranslatePipelineWithIntegrity(Context::Background(), def, run_dir(), dispatcher(),
                                             "sha256:def", "");
  ASSERT_TRUE(pipe) << pipe.error().message();
  EXPECT_EQ((*pipe)->name, "pipe");
  EXPECT_EQ((*pipe)->sop, "do it");
  ASSERT_EQ((*pipe)->stages.size(), 3u);

  struct Want {
    std::string id, name;
    int sort_order;
  } want[] = {{"align", "align", 1}, {"qc", "Quality", 2}, {"call", "call", 2}};
  for (size_t i = 0; i < 3; ++i) {
    const pipeline::Stage& st = *(*pipe)->stages[i];
    EXPECT_EQ(st.id, want[i].id);
    EXPECT_EQ(st.name, want[i].name);
    EXPECT_EQ(st.dir_name, want[i].name);
    EXPECT_EQ(st.sort_order, want[i].sort_order);
    EXPECT_EQ(st.output_mapping, "{}");
  }
  // The inner double space and the trailing space show that the description is passed on
  // untrimmed, unlike the name.
  EXPECT_EQ((*pipe)->stages[1]->description, "about  Quality ");
  EXPECT_FALSE((*pipe)->stages[0]->post_exec);
  EXPECT_FALSE((*pipe)->stages[2]->pre_exec);
  EXPECT_FALSE((*pipe)->stages[2]->post_exec);

  // With an empty approved digest the manifest digest is derived from the definition and its
  // digest, so the same computation must match every hook.
  const std::string manifest = reliability::HookManifestDigest(&def, "sha256:def");
  // The hook pointers borrow from pipe, which has to stay alive until the path comparison after
  // the second translation.
  struct Hook {
    const pipeline::ShellHook* hook;
    std::string key, type, script;
  } hooks[] = {
      {(*pipe)->stages[0]->pre_exec.get(), "align", "pre_exec", "#!/bin/bash\necho a\n\n"},
      {(*pipe)->stages[1]->pre_exec.get(), "qc", "pre_exec", "echo qc"},
      // White space only: not in the manifest, but written and attached.
      {(*pipe)->stages[1]->post_exec.get(), "qc", "post_exec", " \n\t"},
  };
  for (const Hook& h : hooks) {
    ASSERT_NE(h.hook, nullptr) << h.key << " " << h.type;
    const std::string path = HookDir() + "/" + HookFileStem(h.key, h.type) + ".sh";
    EXPECT_TRUE(RE2::FullMatch(fp::Base(h.hook->script_path), "[0-9a-f]{32}\\.sh"));
    EXPECT_EQ(h.hook->script_path, path);
    EXPECT_EQ(h.hook->content, h.script);
    EXPECT_TRUE(h.hook->immutable);
    EXPECT_EQ(h.hook->hook_type, h.type);
    // The digest covers the trimmed key, the hook type and the exact script bytes, so the same
    // script under another stage or type has another digest.
    EXPECT_EQ(h.hook->content_digest, reliability::HookContentDigest(h.key, h.type, h.script));
    EXPECT_EQ(h.hook->manifest_digest, manifest);
    EXPECT_EQ(ModeOf(path), 0400u) << path;
    EXPECT_EQ(Slurp(path), h.script) << path;
  }
  EXPECT_EQ(ModeOf(HookDir()), 0700u);
  EXPECT_EQ(Entries(HookDir()).size(), 3u) << "no temporary file may stay behind";

  // A later attempt replaces the file in place; an approved digest wins.
  auto changed = def;
  // Index 0 is qc in definition order; after sorting the same stage is found at index 1.
  changed.mutable_stages(0)->set_pre_exec_script("echo qc again");
  auto again = TranslatePipelineWithIntegrity(Context::Background(), changed, run_dir(),
                                              dispatcher(), "sha256:def", "sha256:approved");
  ASSERT_TRUE(again) << again.error().message();
  const pipeline::ShellHook& qc = *(*again)->stages[1]->pre_exec;
  // The stem ignores the script, so the new text lands on the old path. Mode 0400 on the old file
  // does not prevent this, since a rename needs write permission on the directory, not on the file
  // it replaces.
  EXPECT_EQ(qc.script_path, hooks[1].hook->script_path);
  EXPECT_EQ(Slurp(qc.script_path), "echo qc again");
  EXPECT_EQ(ModeOf(qc.script_path), 0400u);
  for (const auto& st : (*again)->stages) {
    for (const auto* h : {st->pre_exec.get(), st->post_exec.get()}) {
      if (h != nullptr) {
        EXPECT_EQ(h->manifest_digest, "sha256:approved");
      }
    }
  }
  EXPECT_EQ(Entries(HookDir()).size(), 3u);
}

TEST_P(TranslateTest, RefusesWhatDoesNotVerifyAndLeavesNoTemporaryFile) {
  const std::string script = "echo hi";
  // The wrong expected digest makes the check under the temporary name fail before the rename, so
  // neither a temporary nor a final file may remain.
  auto written = WriteVerifiedHookScript(Context::Background(), run_dir(), "qc", "pre_exec", script,
                                         "sha256:bogus", dispatcher());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "hook_content_mismatch: got " +
                reliability::HookContentDigest("qc", "pre_exec", script) + " want sha256:bogus");
  EXPECT_TRUE(Entries(HookDir()).empty());

  // A directory in the final file's place cannot be replaced.
  const std::string final_path = HookDir() + "/" + HookFileStem("qc", "pre_exec") + ".sh";
  fs::create_directories(final_path + "/occupied");
  // The digest is right this time, so the content check passes and the failure comes from the
  // rename onto a directory.
  auto blocked = WriteVerifiedHookScript(Context::Background(), run_dir(), "qc", "pre_exec", script,
                                         reliability::HookContentDigest("qc", "pre_exec", script),
                                         dispatcher());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with(
      via_executor() ? "activate hook script via executor: " : "activate hook script: "))
      << blocked.error().message();
  // Only the obstructing directory is left: the temporary file is removed after a failed
  // activation too.
  EXPECT_EQ(Entries(HookDir()), std::vector<std::string>{fp::Base(final_path)});
}

TEST_P(TranslateTest, HookDirectoryThatCannotBeMadeFailsTheTranslation) {
  // A regular file named .korvanth occupies the parent's place, so the hooks directory cannot be
  // created beneath it.
  ASSERT_TRUE(WriteHookScriptAt(run_dir() + "/.korvanth", "not a directory"));
  auto pipe = TranslatePipelineWithIntegrity(Context::Background(),
                                             Definition({{.id = "qc", .pre = "true"}}), run_dir(),
                                             dispatcher(), "sha256:def", "");
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().message().starts_with(via_executor() ? "create hooks dir via executor: "
                                                                : "create hooks dir: "))
      << pipe.error().message();
}

INSTANTIATE_TEST_SUITE_P(LocalAndExecutor, TranslateTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Executor" : "Local"; });

// A stage replaced .korvanth, or .korvanth/hooks, of its run by a link to a
// directory of its choosing: the worker writes no hook through it.
TEST(LocalHookWriteTest, LinksPlantedInTheRunAreNeverFollowed) {
  const std::string script = "echo hi";
  const std::string digest = reliability::HookContentDigest("qc", "pre_exec", script);
  for (const std::string planted : {".korvanth", ".korvanth/hooks"}) {
    SCOPED_TRACE(planted);
    korvanth::testing::TempDir run("kv_hook_run_");
    korvanth::testing::TempDir target("kv_hook_target_");
    // Makes only the parent of the link: the run directory itself for the first case, a real
    // .korvanth for the second, so that each path component is tested as the link.
    fs::create_directories(fp::Dir(run.path() + "/" + planted));
    ASSERT_EQ(::symlink(target.path().c_str(), (run.path() + "/" + planted).c_str()), 0);
    // The digest is correct, so a refusal cannot be put down to a content mismatch.
    auto written = WriteVerifiedHookScript(Context::Background(), run.path(), "qc", "pre_exec",
                                           script, digest, nullptr);
    EXPECT_FALSE(written);
    EXPECT_TRUE(fs::is_empty(target.path())) << "a hook was written through the link";
  }
}

// TMPDIR is read at every call; the tests of this binary run one per process.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was unset, which the destructor restores by unsetting it; a variable set to
  // an empty string is kept as such.
  std::optional<std::string> old_;
};

TEST(TranslateFallbackTest, BlankRunWorkdirWritesOneNewTempFilePerHookAndTranslation) {
  korvanth::testing::TempDir tmp;
  ScopedTmpdir scoped(tmp.path());
  const auto def = Definition({{.id = "qc", .pre = "echo pre", .post = "echo post"}});
  for (int round = 0; round < 2; ++round) {
    auto pipe = TranslatePipelineWithIntegrity(Context::Background(), def, " \t", nullptr,
                                               "sha256:def", "");
    ASSERT_TRUE(pipe) << pipe.error().message();
    const pipeline::ShellHook& pre = *(*pipe)->stages[0]->pre_exec;
    EXPECT_EQ(fp::Dir(pre.script_path), tmp.path());
    EXPECT_TRUE(RE2::FullMatch(fp::Base(pre.script_path),
                               HookFileStem("qc", "pre_exec") + "-pre_exec-[0-9]+\\.sh"))
        << pre.script_path;
    EXPECT_EQ(ModeOf(pre.script_path), 0400u);
    EXPECT_EQ(Slurp(pre.script_path), "echo pre");
  }
  // Two hooks in each of two rounds make four files: the fallback neither reuses a name nor
  // removes an earlier file.
  EXPECT_EQ(Entries(tmp.path()).size(), 4u);

  // Nested inside the first override and destroyed before it, so the original value is restored
  // last.
  ScopedTmpdir missing(tmp / "missing");
  auto failed = WriteHookScriptOSTemp("stem", "pre_exec", "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("create temp script: open " + tmp.path() +
                                                   "/missing/stem-pre_exec-"))
      << failed.error().message();
}

TEST(ReadHookFileNoFollowTest, RefusesLinksAndOtherFileKinds) {
  korvanth::testing::TempDir tmp;
  ASSERT_TRUE(WriteHookScriptAt(tmp / "real.sh", "echo real"));
  fs::create_symlink(tmp / "real.sh", tmp / "link.sh");
  // Nothing ever opens the writing end, so a reader that opened the FIFO in blocking mode would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir");
  for (const char* name : {"link.sh", "fifo", "dir"}) {
    auto read = ReadHookFileNoFollow(tmp / name);
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().Is(kErrHookNotRegular)) << name << ": " << read.error().message();
  }
  EXPECT_EQ(*ReadHookFileNoFollow(tmp / "real.sh"), "echo real");
  // Creation is exclusive, so the second write fails and the first content survives.
  auto again = WriteHookScriptAt(tmp / "real.sh", "y");
  ASSERT_FALSE(again) << "an existing file is never written through";
  EXPECT_EQ(Slurp(tmp / "real.sh"), "echo real");
}

}  // namespace
}  // namespace korvanth::worker::hooks
