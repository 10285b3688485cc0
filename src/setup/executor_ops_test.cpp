/*
 * Runs both dispatchers against a local executor working on real files, so encoding, handling and
 * decoding are tested together. SetUp starts the executor on a fresh directory and builds the
 * dispatchers from its Operations; TearDown closes it. The last test goes one layer higher and
 * drives the fs_write tool, to check what its user sees when the dispatcher refuses a path.
 */
#include "setup/executor_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "executor/handler.h"
#include "executor/local.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "tests/support/temp_dir.h"
#include "tools/fs.h"

namespace korvanth::setup {
namespace {

using ::testing::StartsWith;

// The dispatchers over a real in-process executor rooted at a temporary
// directory.
class ExecutorOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    std::filesystem::create_directories(root_);
    auto factory = executor::NewLocalConfigFactory();
    executor::Spec spec;
    spec.handler_cfg.raw = executor::EncodeHandlerConfig({.workdir_root = root_});
    auto started = factory.Start(Context::Background(), spec);
    ASSERT_TRUE(started) << started.error().message();
    exec_ = std::move(*started);
    commands_ = NewExecutorCommandDispatcher(exec_->Operations());
    // The root is given in uncleaned form on purpose: the tests below pass paths under root_ and
    // expect messages naming root_, which holds only if "/sub/.." is cleaned away.
    files_ = NewExecutorWorkdirDispatcher(exec_->Operations(), root_ + "/sub/..");
  }
  void TearDown() override { (void)exec_->Close(Context::Background()); }

  // Declared first and so destroyed last: the directory outlives the executor and the dispatchers
  // that use it.
  testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<executor::Executor> exec_;
  std::shared_ptr<sandbox::CommandDispatcher> commands_;
  std::shared_ptr<sandbox::WorkdirDispatcher> files_;
};

TEST_F(ExecutorOpsTest, NoOperationsNoDispatchers) {
  EXPECT_EQ(NewExecutorCommandDispatcher(nullptr), nullptr);
  EXPECT_EQ(NewExecutorWorkdirDispatcher(nullptr, "/"), nullptr);
  EXPECT_THAT(CallID("read"), StartsWith("read-"));
  // Two calls for one purpose must still differ.
  EXPECT_NE(CallID("read"), CallID("read"));
}

TEST_F(ExecutorOpsTest, CommandRunsThroughTheExecutor) {
  sandbox::ExecOptions options;
  options.workdir = root_;
  options.stdin_data = "from stdin";
  // Sent as 1 second, since the request carries whole seconds.
  options.timeout = std::chrono::milliseconds(1500);
  auto out = commands_->DispatchRun(Context::Background(), "cat; echo; pwd; exit 3", options);
  ASSERT_FALSE(out.err) << out.err->message();
  ASSERT_TRUE(out.result);
  // The input has no newline of its own, so `echo` supplies the one after "from stdin"; `pwd` then
  // shows that the command ran in the requested directory. Exit code 3 arrives in a result,
  // without an error.
  EXPECT_EQ(out.result->stdout_text, "from stdin\n" + root_ + "\n");
  EXPECT_EQ(out.result->exit_code, 3);
  // A call the executor side refuses is an error of the dispatch.
  out = commands_->DispatchRun(Context::Background(), "", options);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "executor call: empty command");
}

TEST_F(ExecutorOpsTest, FileOperationsStayBeneathTheRoot) {
  const Context ctx;
  // The steps build on each other: the append extends what the write created, and the rename moves
  // the file away, which is what makes the later read of f.txt fail.
  ASSERT_TRUE(files_->MkdirAll(ctx, root_ + "/a/b", 0750));
  ASSERT_TRUE(files_->WriteFile(ctx, root_ + "/a/b/f.txt", "one", 0600));
  ASSERT_TRUE(files_->AppendFile(ctx, root_ + "/a/b/f.txt", "+two"));
  ASSERT_TRUE(files_->Rename(ctx, root_ + "/a/b/f.txt", root_ + "/a/g.txt"));
  EXPECT_EQ(files_->ReadFile(ctx, root_ + "/a/g.txt").value(), "one+two");
  auto info = files_->Stat(ctx, root_ + "/a/g.txt");
  ASSERT_TRUE(info);
  // "one" and "+two" are 3 and 4 bytes. The mode is still the 0600 given at the write, after the
  // append and the rename.
  EXPECT_EQ(info->size, 7);
  EXPECT_EQ(info->mode & 0777, 0600u);
  // The root itself is a valid path and is not taken for one outside.
  EXPECT_TRUE(files_->Stat(ctx, root_)->is_dir);

  auto missing = files_->ReadFile(ctx, root_ + "/a/b/f.txt");
  ASSERT_FALSE(missing);
  // The executor's error text must have been recognised as a missing file; callers test for this
  // error, not for the message.
  EXPECT_TRUE(missing.error().Is(kErrNotExist)) << missing.error().message();

  // By its text, "/out/passwd" lies beneath the root, so the dispatcher lets it through. Only the
  // executor, which resolves the link to /etc, can refuse it.
  std::filesystem::create_symlink("/etc", root_ + "/out");
  struct Case {
    std::string path;
    std::string want_prefix;
  } refused[] = {
      {root_ + "/../sibling", "path \"" + root_ + "/../sibling\" escapes delegation workdir root"},
      {"relative/p", "relativize \"relative/p\" under \"" + root_ + "\": "},
      {root_ + "/out/passwd", "executor workdir: resolved path escapes workdir root"},
  };
  // The prefixes show who refused: the first two paths fail in the dispatcher before a call, the
  // third carries "executor workdir:" from the executor's reply.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    auto got = files_->ReadFile(ctx, c.path);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.want_prefix));
  }
  ASSERT_TRUE(files_->RemoveAll(ctx, root_ + "/a"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a"));
}

TEST_F(ExecutorOpsTest, AFailedToolWriteNamesThePathTheToolWasGiven) {
  // The tool's own policy admits the parent of the delegation root; the
  // dispatcher refuses it, and the refusal names the target, not the
  // temporary file the write would have gone through.
  auto exec =
      sandbox::NewExecutor(std::make_shared<const sandbox::Config>(sandbox::DefaultConfig()));
  sandbox::ExecutionContext ctx;
  // The tool works one level above the delegation root, so "x.txt" is allowed by its policy but
  // becomes "../x.txt" relative to root_.
  ctx.workdir = dir_.path();
  ctx.home_dir = dir_.path();
  std::optional<core::tools::Tool> write;
  for (core::tools::Tool& t : tools::NewFsTools(exec, files_, ctx)) {
    if (t.name == "fs_write") write = std::move(t);
  }
  ASSERT_TRUE(write);
  auto out = write->handler(Context::Background(),
                            {.arguments = {{"path", "x.txt"}, {"content", "data"}}});
  // The tool reports the refusal as text in its output, so the handler's own Result still
  // succeeds.
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->content.size(), 1u);
  EXPECT_EQ(out->content[0].text, "failed to write file: path \"" + dir_.path() +
                                      "/x.txt\" escapes delegation workdir root \"" + root_ + "\"");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/x.txt"));
  // Inside the root the same tool writes through the dispatcher.
  out = write->handler(Context::Background(),
                       {.arguments = {{"path", "root/y.txt"}, {"content", "data"}}});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_error) << out->content[0].text;
  // Given "data", the tool stores "data\n". Reading through files_ confirms that the file landed
  // beneath the root.
  EXPECT_EQ(files_->ReadFile(Context::Background(), root_ + "/y.txt").value(), "data\n");
}

}  // namespace
}  // namespace korvanth::setup
