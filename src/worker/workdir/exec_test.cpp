/*
 * Checks the exec operation at two levels. The text functions that build a command line and
 * resolve policy paths are compared with tables of exact results and messages, while whole
 * commands go through ExecWorkdirCommand in temporary directories. Those runs mostly pass through
 * RunExec, which gives neither a reviewer client nor an executor process, so the built-in rules
 * alone decide and no delegated process is involved. The runs need a working sandbox and real
 * shell tools on the host, and the time-out and cancellation cases depend on elapsed time.
 */
#include "worker/workdir/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;

TEST(WorkdirExecCommandTest, BuildsTheLine) {
  struct Case {
    std::string name, command, executable;
    std::vector<std::string> args;
    std::string want, err;
  };
  // A blank command counts as unset, so two spaces fall through to the executable, which is
  // trimmed as well; with " " there too, nothing is left and the request fails. Arguments are not
  // trimmed. The NUL argument is built with an explicit length of 3, because the plain literal
  // would end after "a" and never reach the quoting error.
  const Case cases[] = {
      {"command trimmed wins", "  ls -la  ", "python3", {"x"}, "ls -la", ""},
      {"quoted args", "", " python3 ", {"-c", "print(1)"}, "python3 -c 'print(1)'", ""},
      {"empty arg", "", "echo", {""}, "echo ''", ""},
      {"args kept untrimmed", "", "echo", {" a "}, "echo ' a '", ""},
      {"relative executable", "", "./run.sh", {}, "", "executable must be a bare command name"},
      {"absolute executable", "", "/usr/bin/env", {}, "", "executable must be a bare command name"},
      {"backslash executable", "", "a\\b", {}, "", "executable must be a bare command name"},
      {"nothing", "  ", " ", {}, "", "executable is required when command is not set"},
      {"nul byte",
       "",
       "echo",
       {std::string("a\0b", 3)},
       "",
       "quote command argument: cannot quote character at byte 1: shell strings cannot contain "
       "null bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirExec e;
    e.set_command(c.command);
    e.set_executable(c.executable);
    for (const auto& a : c.args) e.add_args(a);
    auto got = BuildWorkdirExecCommand(e);
    // An empty `err` marks a case that must succeed. The ASSERT has to come before the value or
    // the error is read, since the result holds only one of them.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(WorkdirExecPolicyPathTest, ResolvesLexicallyUnderTheRoot) {
  struct Case {
    std::string path;
    bool absolute_ok;
    std::string want, err;
  };
  // A path must name something strictly below the root: "a/.." cleans to the root itself and is
  // refused just like ".". The flag admits absolute paths only, so "../up" fails although it is
  // set.
  const Case cases[] = {
      {"a/b", false, "/w/a/b", ""},
      {" a/./c/ ", false, "/w/a/c", ""},
      {"/data", false, "", "absolute policy path is not allowed: /data"},
      {"/data/../x", true, "/x", ""},
      {".", false, "", "policy path escapes the user workdir: ."},
      {"a/..", false, "", "policy path escapes the user workdir: a/.."},
      {"../up", true, "", "policy path escapes the user workdir: ../up"},
      {"   ", true, "", "policy path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolveWorkdirExecPolicyPath("/w", c.path, c.absolute_ok);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // Repeats are found after resolving: "a" and "a/" both become /w/a, so three entries give two.
  auto list = ResolveWorkdirExecPolicyPaths("/w", {"a", "b", "a/"}, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"/w/a", "/w/b"}));
  EXPECT_TRUE(PathWithinWorkdirExecRoots("/w/a", {"/w/a"}));
  EXPECT_TRUE(PathWithinWorkdirExecRoots("/w/a/b", {"/w/x", "/w/a"}));
  // "/w/ab" begins with the text "/w/a" but is a sibling of it, so a bare prefix comparison would
  // fail here.
  EXPECT_FALSE(PathWithinWorkdirExecRoots("/w/ab", {"/w/a"}));
}

// Starts from the defaults so that only the sandbox switch differs between runs. It relies on the
// default configuration having its `sandbox` part set.
std::shared_ptr<config::Config> ConfigWith(bool sandbox_enabled) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->sandbox->sandbox.enabled = sandbox_enabled;
  return cfg;
}

struct ExecRun {
  pb::WorkdirExecResult result;
  std::string error;  // empty on success
};

// Keeps the result next to the error text even on failure, since a command that exits non-zero
// yields both an exit code and an error.
ExecRun RunExec(const std::string& root, const pb::WorkdirExec& e, bool sandboxed = true,
                const Context& ctx = Context::Background(),
                const pb::SandboxEnvConfig* env = nullptr) {
  ExecDeps deps;
  deps.config = ConfigWith(sandboxed);
  WorkdirExecOutcome out = ExecWorkdirCommand(ctx, deps, root, &e, env, nullptr);
  return {out.result, out.status ? "" : out.status.error().message()};
}

pb::WorkdirExec Command(std::string line, int timeout = 0) {
  pb::WorkdirExec e;
  e.set_command(std::move(line));
  e.set_timeout_seconds(timeout);
  return e;
}

// These run under real bubblewrap, the default sandbox of the worker.
TEST(WorkdirExecRunTest, OutcomesUnderTheSandbox) {
  korvanth::testing::TempDir dir;
  const std::string root = dir.path() + "/user";
  ASSERT_TRUE(fs::create_directories(root));
  // An empty file makes grep exit with 1 and print nothing, which is what the case without stderr
  // text needs.
  std::ofstream(root + "/empty.txt").close();
  std::ofstream(root + "/data.txt") << "hello\n";
  struct Case {
    std::string name, command;
    int timeout;
    int want_exit;
    std::string want_stdout, want_error_prefix;
  };
  // A non-zero exit is an operation error as well. Its text is what the command wrote to stderr,
  // or "command exited with code 1" when that is empty. The time-out case sleeps one second past
  // its limit and expects 124.
  const Case cases[] = {
      {"success", "cat data.txt", 0, 0, "hello\n", ""},
      {"time-out", "sleep 2", 1, 124, "", "command timed out"},
      {"exit with empty stderr", "grep zzz empty.txt", 0, 1, "", "command exited with code 1"},
      {"exit with stderr word", "ls nothere", 0, 2, "",
       "ls: cannot access 'nothere': No such file or directory"},
      {"refused", "sudo ls", 0, 1, "", "BLOCKED: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecRun got = RunExec(root, Command(c.command, c.timeout));
    EXPECT_EQ(got.result.exit_code(), c.want_exit) << got.result.stderr();
    EXPECT_EQ(got.result.stdout(), c.want_stdout);
    if (c.want_error_prefix.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_TRUE(got.error.starts_with(c.want_error_prefix)) << got.error;
    }
  }
}

TEST(WorkdirExecRunTest, ScratchDirectoryIsGoneAfterEveryOutcome) {
  korvanth::testing::TempDir dir;
  const std::string root = dir.path();
  // The first line writes and reads a file through $TMPDIR, which shows that the scratch directory
  // is both set and writable. The second is refused by the review, so the clean-up must also
  // happen when nothing ran.
  for (const std::string line : {"echo $TMPDIR > $TMPDIR/seen; cat $TMPDIR/seen", "sudo ls"}) {
    SCOPED_TRACE(line);
    pb::WorkdirExec e = Command(line);
    e.add_writable_paths("out");
    e.set_scratch_path("out/tmp/s");
    ExecRun got = RunExec(root, e);
    if (line.starts_with("echo")) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.result.stdout(), root + "/out/tmp/s\n");
    } else {
      EXPECT_TRUE(got.error.starts_with("BLOCKED: ")) << got.error;
    }
    // Only the last component is removed; "out" and "out/tmp", made on the way to it, stay behind.
    EXPECT_FALSE(fs::exists(root + "/out/tmp/s"));
    EXPECT_TRUE(fs::is_directory(root + "/out/tmp"));
  }
  EXPECT_EQ(fs::status(root + "/out/tmp").permissions() & fs::perms::all, fs::perms::owner_all);

  // A scratch path equal to a writable path counts as being within it.
  pb::WorkdirExec equal = Command("true");
  equal.add_writable_paths("out");
  equal.set_scratch_path("out");
  EXPECT_EQ(RunExec(root, equal).error, "");

  // Without a writable path the request fails before anything is created, hence the check that "s"
  // does not exist.
  pb::WorkdirExec alone = Command("true");
  alone.set_scratch_path("s");
  ExecRun got = RunExec(root, alone);
  EXPECT_EQ(got.error, "scratch path must be within a writable path");
  EXPECT_FALSE(fs::exists(root + "/s"));
}

TEST(WorkdirExecRunTest, ScratchThroughALinkIsRefused) {
  korvanth::testing::TempDir dir, outside;
  const std::string root = dir.path();
  // By its text "out/s" lies below the writable "out", so the containment check passes and the
  // refusal has to come from the creation step, which must not follow the link.
  fs::create_symlink(outside.path(), root + "/out");
  pb::WorkdirExec e = Command("true");
  e.add_writable_paths("out");
  e.set_scratch_path("out/s");
  ExecRun got = RunExec(root, e);
  EXPECT_TRUE(got.error.starts_with("create scratch path: ")) << got.error;
  EXPECT_FALSE(fs::exists(outside.path() + "/s"));
}

TEST(WorkdirExecRunTest, FailuresBeforeTheRun) {
  korvanth::testing::TempDir dir;
  pb::SandboxEnvConfig other;
  other.set_type("vm");
  // The same request is run with the sandbox off and on, so the switch alone accounts for the
  // different outcomes.
  pb::WorkdirExec isolated = Command("true");
  isolated.set_require_isolation(true);
  EXPECT_EQ(RunExec(dir.path(), isolated, /*sandboxed=*/false).error,
            "required execution isolation is unavailable");
  EXPECT_EQ(RunExec(dir.path(), isolated, /*sandboxed=*/true).error, "");
  EXPECT_EQ(RunExec(dir.path(), Command("true"), true, Context::Background(), &other).error,
            "unsupported env type: vm");
  ExecDeps deps;
  EXPECT_EQ(ExecWorkdirCommand(Context::Background(), deps, dir.path(), nullptr, nullptr, nullptr)
                .status.error()
                .message(),
            "exec is required");
}

TEST(WorkdirExecRunTest, CancelledContextGivesCommandCanceled) {
  korvanth::testing::TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // RunExec blocks, so the cancel comes from another thread, 300 ms into a five-second sleep. The
  // jthread is joined when the test's scope ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  ExecRun got = RunExec(dir.path(), Command("sleep 5"), true, ctx);
  EXPECT_EQ(got.error, "command canceled: context canceled");
}

}  // namespace
}  // namespace korvanth::worker::workdir
