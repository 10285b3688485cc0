/*
 * Checks the executor-backed file system at two levels. The first tests put ScriptedOps in the
 * executor's place and look at the exact calls sent, the paths refused before a call and the way
 * failures are worded. The later ones run a pipeline state manager over an in-process executor and
 * over a child process that works as a throwaway user, then look at the files on disk.
 * RoundTripRun is the save-and-load sequence both kinds of executor share. The child tests need
 * root and are skipped otherwise.
 */
#include "worker/taskexec/state_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "executor/ipc/child_backend.h"
#include "executor/local.h"
#include "pipeline/state.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/temp_dir.h"
#include "worker/taskexec/executors.h"
#include "worker/workdir/test_users.h"

namespace korvanth::worker::taskexec {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Records every call and answers with what the test scripted.
class ScriptedOps final : public executor::Operations {
 public:
  // The call is recorded before the outcome is chosen, so calls.size() counts failed calls too. A
  // set call_error wins over reply, whatever reply holds.
  Result<executor::Reply> Call(const Context&, const executor::Call& call) override {
    calls.push_back(call);
    if (call_error) return Fail(*call_error);
    return reply;
  }
  // Needs at least one recorded call, since back() on an empty vector is undefined. A call that
  // does not decode fails the test but still gives back an empty request, so the caller's
  // comparison can run.
  executor::WorkdirRequest Last() const {
    auto decoded = executor::DecodeWorkdir(calls.back());
    EXPECT_TRUE(decoded) << decoded.error().message();
    return decoded ? *decoded : executor::WorkdirRequest{};
  }
  // The op in the answer is arbitrary: the file system under test looks only at err and content.
  // The answer stays in place for later calls until it is replaced.
  void AnswerErr(std::string err) {
    reply = *executor::EncodeWorkdirResult({.op = "x", .err = std::move(err)});
  }

  // Filled without a lock, so this fake suits only tests that call from one thread.
  std::vector<executor::Call> calls;
  std::optional<Error> call_error;
  executor::Reply reply{};
};

TEST(ExecutorStateFSTest, NoOperationsNoFileSystem) {
  EXPECT_EQ(NewExecutorStateFS(nullptr, "/r"), nullptr);
  auto fs = NewExecutorStateFS(std::make_shared<ScriptedOps>(), "/data/run/");
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->root(), "/data/run");
}

TEST(ExecutorStateFSTest, PathsAreRelativizedOrRefusedBeforeAnyCall) {
  auto ops = std::make_shared<ScriptedOps>();
  ExecutorStateFS sfs(ops, "/data/run");
  // The three refusals differ in cause. /data/run/../x cleans to /data/x, whose relative form ../x
  // has the climbing prefix; /data gives exactly .., the other half of that check; rel/x has no
  // relative form to an absolute root at all.
  struct Case {
    std::string path, want;  // want: the relative path, or the error text
    bool ok;
  } cases[] = {
      {"/data/run", ".", true},
      {"/data/run/.state/state.json", ".state/state.json", true},
      {"/data/run/a/../b", "b", true},
      {"/data/run/../x", "state fs: path \"/data/run/../x\" escapes root \"/data/run\"", false},
      {"/data", "state fs: path \"/data\" escapes root \"/data/run\"", false},
      {"rel/x",
       "state fs: path \"rel/x\" not relative to root \"/data/run\": Rel: can't make rel/x "
       "relative to /data/run",
       false},
  };
  // One file system serves all the cases, so the count of calls after the loop covers every path
  // together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rel = sfs.Relativize(c.path);
    if (c.ok) {
      ASSERT_TRUE(rel) << rel.error().message();
      EXPECT_EQ(*rel, c.want);
    } else {
      ASSERT_FALSE(rel);
      EXPECT_EQ(rel.error().message(), c.want);
      // No operation sends anything for such a path.
      EXPECT_EQ(sfs.ReadFile(c.path).error().message(), c.want);
      EXPECT_EQ(sfs.AppendFile(c.path, "x").error().message(), c.want);
    }
  }
  // The successful cases only called Relativize, which sends nothing, and the refused reads and
  // appends stopped there too.
  EXPECT_TRUE(ops->calls.empty());
}

TEST(ExecutorStateFSTest, EachOperationIsOneCallWithItsFixedIdentity) {
  auto ops = std::make_shared<ScriptedOps>();
  // An answer without err text makes each operation succeed, so what follows can look at the
  // request alone.
  ops->reply = *executor::EncodeWorkdirResult({.op = "ok"});
  ExecutorStateFS sfs(ops, "/r");

  ASSERT_TRUE(sfs.MkdirAll("/r/s", 0700));
  EXPECT_EQ(ops->calls.back().id, "state-mkdir");
  EXPECT_EQ(ops->calls.back().kind, "workdir");
  // The requested mode is not sent: the executor applies its own default.
  EXPECT_EQ(ops->Last(), (executor::WorkdirRequest{.op = "mkdir", .path = "s", .recursive = true}));

  // The path in the request is s/state.json, not /r/s/state.json: the executor is given names
  // relative to its root. The mode is sent here, unlike for the directory above.
  ASSERT_TRUE(sfs.WriteFileAtomic("/r/s/state.json", "{}", 0644));
  EXPECT_EQ(ops->calls.back().id, "state-write");
  EXPECT_EQ(ops->Last(),
            (executor::WorkdirRequest{
                .op = "write_atomic", .path = "s/state.json", .content = "{}", .mode = 0644}));

  ASSERT_TRUE(sfs.AppendFile("/r/s/run.log", "line\n"));
  EXPECT_EQ(ops->calls.back().id, "state-append");
  EXPECT_EQ(ops->Last(),
            (executor::WorkdirRequest{.op = "append", .path = "s/run.log", .content = "line\n"}));

  // A root differing by a trailing slash is the same root.
  ASSERT_TRUE(sfs.WriteFileAtomicBeneath("/r/", " out/m.json ", "m", 0600));
  // The rooted write shares the write_atomic op with the plain one and differs in its ID. The
  // blanks around out/m.json are gone from the path that was sent.
  EXPECT_EQ(ops->calls.back().id, "state-write-atomic");
  EXPECT_EQ(ops->Last(),
            (executor::WorkdirRequest{
                .op = "write_atomic", .path = "out/m.json", .content = "m", .mode = 0600}));
  EXPECT_EQ(ops->calls.size(), 4u);

  // These cover each reason for a refusal in turn: a foreign root, a path that cleans to the root
  // itself (./ and the empty one), an absolute path, and a/../../x, which cleans to ../x. The
  // messages quote the path as given, before trimming and cleaning.
  struct Refusal {
    std::string root, rel, want;
  } refusals[] = {
      {"/other", "x", "state fs: rooted write root \"/other\" does not match executor root \"/r\""},
      {"/r", "./", "state fs: invalid rooted write path \"./\""},
      {"/r", "", "state fs: invalid rooted write path \"\""},
      {"/r", "/abs", "state fs: invalid rooted write path \"/abs\""},
      {"/r", "a/../../x", "state fs: invalid rooted write path \"a/../../x\""},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(sfs.WriteFileAtomicBeneath(r.root, r.rel, "d", 0600).error().message(), r.want);
  }
  // Still the four calls from before the loop, so no refusal reached the executor.
  EXPECT_EQ(ops->calls.size(), 4u);
}

TEST(ExecutorStateFSTest, FailuresKeepTheirTextAndMissingFilesBecomeNotExist) {
  auto ops = std::make_shared<ScriptedOps>();
  ExecutorStateFS sfs(ops, "/r");

  // This one answer serves the five operations below, which shows that each puts its own prefix
  // before the same text.
  ops->AnswerErr("permission denied");
  EXPECT_EQ(sfs.ReadFile("/r/a").error().message(), "state fs read: permission denied");
  EXPECT_EQ(sfs.MkdirAll("/r/a", 0755).error().message(), "state fs mkdir: permission denied");
  EXPECT_EQ(sfs.WriteFileAtomic("/r/a", "", 0644).error().message(),
            "state fs write: permission denied");
  // The rooted write has a longer prefix than the plain write, so the two can be told apart in a
  // log.
  EXPECT_EQ(sfs.WriteFileAtomicBeneath("/r", "a", "", 0644).error().message(),
            "state fs rooted atomic write: permission denied");
  EXPECT_EQ(sfs.AppendFile("/r/a", "").error().message(), "state fs append: permission denied");

  // Missing, as the result or the failed call says it.
  for (std::string text : {"open /r/a: no such file or directory", "sftp: file does not exist"}) {
    ops->AnswerErr(text);
    auto read = sfs.ReadFile("/r/a");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kErrNotExist)) << text;
    // The reply still holds the same text, but Call fails before giving it out, so this second
    // read takes the branch for a failed call instead of the one for the result's err.
    ops->call_error = Error(text);
    read = sfs.ReadFile("/r/a");
    EXPECT_TRUE(read.error().Is(kErrNotExist)) << text;
    // Without the reset the next round's first read would fail at the call and never test the
    // answer in the result.
    ops->call_error.reset();
  }
  // Text with neither of the missing-file phrases passes through, and without a prefix, because
  // the call itself failed.
  ops->call_error = Error("connection lost");
  EXPECT_EQ(sfs.ReadFile("/r/a").error().message(), "connection lost");
  ops->call_error.reset();
  // An error carried by the reply itself is returned as it is, unmapped.
  ops->reply = executor::Reply{"", "no such file (remote)"};
  // The text contains one of the missing-file phrases, so only the place it comes from, the
  // decoding of the reply, keeps it from being mapped.
  auto read = sfs.ReadFile("/r/a");
  EXPECT_EQ(read.error().message(), "no such file (remote)");
  EXPECT_FALSE(read.error().Is(kErrNotExist));
}

// ---- over real executors ----

// The account starts the program from where it can reach it.
std::string Executable() { return korvanth::testing::ReachableCopy(KV_EXECUTABLE); }

// Saves and loads a run working in `root` through a state manager whose
// every file operation goes through `ops`, whose work-directory root is
// `exec_root`; `state_dir` lies beneath `root`.
void RoundTripRun(std::shared_ptr<executor::Operations> ops, const std::string& exec_root,
                  const std::string& root, const std::string& state_dir) {
  // A failed ASSERT in this helper ends the helper alone; the calling test goes on to its own
  // checks.
  auto sfs = NewExecutorStateFS(std::move(ops), exec_root);
  ASSERT_NE(sfs, nullptr);
  // The manager gets a plain pointer, so sfs must outlive it. Declared first, sfs is destroyed
  // last.
  pipeline::StateManager manager(state_dir, root, sfs.get());
  // Before the first save there is no run yet.
  auto none = manager.Load();
  ASSERT_TRUE(none) << none.error().message();
  // A missing state file is a success with a null pointer, so both levels are checked: the result
  // first, then what it holds. This relies on ReadFile turning the executor's text into
  // kErrNotExist.
  EXPECT_EQ(*none, nullptr);

  auto run = manager.NewRun("pipe", {});
  ASSERT_TRUE(manager.Save(run.get()));
  ASSERT_TRUE(manager.AppendLog("saved"));
  Status written = manager.WriteRunFile(root + "/outputs/result.txt", "done", 0644);
  ASSERT_TRUE(written) << written.error().message();
  auto loaded = manager.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Null would mean that no run was found after the save, and the lines below dereference it.
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->id, run->id);
  EXPECT_EQ((*loaded)->pipeline_name, "pipe");
}

TEST(ExecutorStateFSRealTest, InProcessExecutor) {
  testing::TempDir tmp;
  executor::LocalFactory factory = executor::NewLocalConfigFactory();
  executor::Spec spec;
  // The executor is rooted at the same directory that is later given to the file system. Paths are
  // sent relative to that root, so the two have to agree.
  spec.handler_cfg = BasicHandlerConfig(nullptr, tmp.path());
  auto exec = factory.Start(Context::Background(), spec);
  ASSERT_TRUE(exec) << exec.error().message();
  RoundTripRun((*exec)->Operations(), tmp.path(), tmp.path(), tmp.path() + "/.state");
  // Looked up directly on disk, not through the file system under test, so a wrong root on both
  // ways through could not hide.
  EXPECT_TRUE(fs::exists(tmp.path() + "/.state/state.json"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/outputs/result.txt"));
  // A directory made with a private mode still gets the executor's default.
  auto sfs = NewExecutorStateFS((*exec)->Operations(), tmp.path());
  ASSERT_TRUE(sfs->MkdirAll(tmp.path() + "/private", 0700));
  // 0700 was asked for and 0755 is found, since the mode stays behind in MkdirAll.
  EXPECT_EQ(fs::status(tmp.path() + "/private").permissions(), fs::perms(0755));
  ASSERT_TRUE((*exec)->Close(Context::Background()));
}

class ChildExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, which is why it checks exec_
    // before closing.
    if (::geteuid() != 0) GTEST_SKIP() << "the child backend needs root";
    ASSERT_TRUE(user_.ok());
    auto factory = executor::NewProcessFactory({.exe = Executable()});
    ASSERT_TRUE(factory) << factory.error().message();
    executor::OSPrincipalResolver principals;
    auto principal = principals.Lookup(user_.name());
    ASSERT_TRUE(principal) << principal.error().message();
    executor::Spec spec;
    spec.id = "t1";
    // Home, work directory and handler root are all the user's home, which the tests below also
    // pass as the file system's root.
    spec.policy = {.principal = *principal,
                   .home_dir = user_.home(),
                   .workdir = user_.home(),
                   .backend = std::string(executor::kBackendProcess)};
    spec.handler_cfg = BasicHandlerConfig(nullptr, user_.home());
    auto exec = (*factory)->Start(Context::Background(), spec);
    ASSERT_TRUE(exec) << exec.error().message();
    exec_ = std::move(*exec);
  }
  void TearDown() override {
    if (exec_) (void)exec_->Close(Context::Background());
  }

  // Members are destroyed in reverse order, so exec_ goes before the account it runs as.
  workdir::testing::ThrowawayUser user_{"sfs"};
  std::unique_ptr<executor::Executor> exec_;
};

TEST_F(ChildExecutorTest, RunStateBelongsToTheUser) {
  // The executor's root is the run's work directory.
  const std::string root = user_.home();
  // The state directory lies three levels beneath the root, while outputs/result.txt goes directly
  // under the root, so the ownership checks cover files in two separate places.
  RoundTripRun(exec_->Operations(), root, root, root + "/runs/r1/.state");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/runs/r1/.state/state.json").c_str(), &st), 0);
  // The test process is root, so a file it had written itself would show uid 0. The user's uid
  // shows that the child did the writing.
  EXPECT_EQ(st.st_uid, user_.uid());
  ASSERT_EQ(::stat((root + "/outputs/result.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid());
}

TEST_F(ChildExecutorTest, OverlappingLogAppendsAndSavesAllSucceed) {
  const std::string root = user_.home();
  auto sfs = NewExecutorStateFS(exec_->Operations(), root);
  pipeline::StateManager manager(root + "/.state", root, sfs.get());
  auto run = manager.NewRun("pipe", {});
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference. Only thread 0 saves, so the run is never saved by two threads at once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Status st = t == 0 ? manager.Save(run.get()) : manager.AppendLog("line");
        if (!st) {
          ++failures;
          ADD_FAILURE() << st.error().message();
        }
      }
    });
  }
  // Destroying a jthread joins it, so the failure count and the log are final from here on.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  std::ifstream log(root + "/.state/run.log");
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  // Three of the four threads append 10 lines each, 3 * 10 = 30. More or fewer would mean an
  // append was doubled, lost or run together with another, or that saving writes to the log as
  // well.
  EXPECT_EQ(lines, 30);
}

TEST_F(ChildExecutorTest, TheUsersOwnLimitsHold) {
  // The root's own files are the user's; a file only root may read is not.
  const std::string secret = user_.home() + "/secret";
  // The temporary stream closes at the end of the statement, so the file exists before chmod. It
  // belongs to root, because SetUp lets the test go on only with that effective uid.
  std::ofstream(secret) << "x";
  ::chmod(secret.c_str(), 0600);
  ExecutorStateFS sfs(exec_->Operations(), user_.home());
  // The path lies beneath the root, so Relativize accepts it and the refusal has to come from the
  // executor's side.
  auto read = sfs.ReadFile(secret);
  ASSERT_FALSE(read);
  // The prefix shows that the executor answered and reported the error inside its result; a failed
  // call would come back without it.
  EXPECT_THAT(read.error().message(), HasSubstr("state fs read: "));
  EXPECT_THAT(read.error().message(), HasSubstr("permission denied"));
}

}  // namespace
}  // namespace korvanth::worker::taskexec
