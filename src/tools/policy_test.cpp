/*
 * Checks which paths, work directories and URLs the tool policy lets through, and with what exact
 * text it refuses the others. The fixture builds a real tree with symbolic links in a temporary
 * directory, then one configuration, executor and context over it; tests that need other rules
 * copy the configuration and build their own executor. Most tests run a table whose expected
 * string is the whole refusal, so a row also pins down which rule answers, not just that one does.
 * The tests at the end need no tree from the fixture and call the containment, link and network
 * checks directly.
 */
#include "tools/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/test_support.h"

namespace korvanth::tools {
namespace {

using sandbox::Config;
using sandbox::ExecutionContext;
using testing::TempDir;

// Picks the resolver a row goes through. The same path can differ between the two: ro/f may be
// read but not written.
enum class Op { kRead, kWrite };

// The policy over a work directory W and a home H in a temporary directory,
// with rules for every kind of entry.
class PolicyTest : public ::testing::Test {
 protected:
  // The directories come first because a link can only be created in a directory that exists. The
  // executor comes last because it receives a copy of config_: a test that changes config_
  // afterwards does not change exec_.
  void SetUp() override {
    std::filesystem::create_directories(wd_);
    std::filesystem::create_directories(home_ + "/.ssh");
    testing::WriteFile(home_ + "/.ssh/id_rsa", "secret");
    testing::WriteFile(dir_ / "outside/shadow", "hash");
    std::filesystem::create_directories(wd_ + "/..cache");
    std::filesystem::create_symlink(home_ + "/.ssh/id_rsa", wd_ + "/key-link");
    std::filesystem::create_symlink(home_ + "/.ssh", wd_ + "/ssh-dir");
    std::filesystem::create_symlink(dir_ / "outside/shadow", wd_ + "/shadow-link");
    // The target is never created. A write through this link would create a file outside the work
    // directory, so the target has to be judged although it does not exist.
    std::filesystem::create_symlink(dir_ / "outside/new-file", wd_ + "/dangling");
    std::filesystem::create_symlink(wd_, dir_ / "wd-alias");
    config_ = sandbox::DefaultConfig();
    // One entry of each kind: a home prefix, a base-name pattern, a one-level pattern, a malformed
    // pattern and a blank. The allowed rows below would fail if either of the last two matched
    // everything.
    config_.sandbox.filesystem.deny = {"~/.ssh", "*.key", "/data/*", "[", " "};
    config_.sandbox.filesystem.read_only = {"ro"};
    config_.sandbox.filesystem.protected_paths = {"*.lock"};
    config_.sandbox.filesystem.write = {};
    exec_ = sandbox::NewExecutor(std::make_shared<const Config>(config_));
    ctx_.workdir = wd_;
    ctx_.home_dir = home_;
  }

  // Must stay the first member: wd_ and home_ are initialized from it, and members are initialized
  // in the order of their declaration.
  TempDir dir_;
  std::string wd_ = dir_ / "wd";
  std::string home_ = dir_ / "home";
  Config config_;
  std::shared_ptr<sandbox::Executor> exec_;
  ExecutionContext ctx_;
};

TEST_F(PolicyTest, ToolResolution) {
  struct Case {
    std::string name;
    Op op;
    std::string path;
    std::string want;  // the refusal, empty for allowed
    ExecutionContext ctx{};
  };
  ExecutionContext task = ctx_;
  task.read_only_paths = {wd_ + "/in"};
  // Lies inside the read-only /in, so in/f is refused while in/out/f is open again: the narrower
  // writable entry wins.
  task.writable_paths = {wd_ + "/in/out"};
  task.deny_paths = {wd_ + "/secret"};
  const std::string outside = "path is outside allowed write roots";
  const std::string denied = "path is denied by sandbox policy";
  // Both the text of a path and the target of its links count. key-link lies in the work directory
  // but leads into .ssh, so it is denied; wd-alias/f leads into the work directory but is written
  // outside it, so it is refused too. A relative path that climbs out is refused as an escape,
  // while an absolute one is cleaned and then judged by the rules: wd/../outside/shadow may be
  // read because this context has no task roots.
  const std::vector<Case> cases = {
      {"climb out", Op::kWrite, "../x", "path escapes working directory"},
      // A name that begins with two dots is a name inside, not a climb.
      {"dot-dot child relative", Op::kRead, "..cache/f", ""},
      {"dot-dot child absolute", Op::kWrite, wd_ + "/..cache/f", ""},
      {"dot-dot climb after a name", Op::kRead, "..cache/../../x",
       "path escapes working directory"},
      {"work directory itself", Op::kWrite, ".", ""},
      {"absolute climb decided by checks", Op::kRead, wd_ + "/../outside/shadow", ""},
      {"home prefix rule", Op::kRead, home_ + "/.ssh", denied},
      {"below home prefix rule", Op::kRead, home_ + "/.ssh/id_rsa", denied},
      {"pattern on base name", Op::kWrite, "sub/a.key", denied},
      {"pattern one level", Op::kRead, "/data/a", denied},
      {"pattern covers no subtree", Op::kRead, "/data/a/b", ""},
      {"malformed pattern matches nothing", Op::kRead, "/x/[", ""},
      {"sandbox read-only", Op::kWrite, "ro/f", "path is read-only in sandbox policy"},
      {"sandbox read-only readable", Op::kRead, "ro/f", ""},
      {"protected", Op::kWrite, "x.lock", "path is protected by sandbox policy"},
      {"outside write roots", Op::kWrite, "/var/x", outside},
      {"reads unconfined without task roots", Op::kRead, "/var/x", ""},
      {"task read-only", Op::kWrite, "in/f", "path is read-only in task policy", task},
      {"task writable reopens", Op::kWrite, "in/out/f", "", task},
      {"task deny", Op::kRead, "secret/f", "path is denied by task policy", task},
      {"outside task read roots", Op::kRead, "/var/x", "path is outside task-scoped read roots",
       task},
      {"work directory readable with task roots", Op::kRead, "f", "", task},
      {"link to secret, read", Op::kRead, "key-link", denied},
      {"link to secret, write", Op::kWrite, "key-link", denied},
      {"directory link to secret", Op::kRead, "ssh-dir/id_rsa", denied},
      {"link out of write roots", Op::kWrite, "shadow-link", outside},
      {"dangling link out of write roots", Op::kWrite, "dangling", outside},
      {"link out, read without task roots", Op::kRead, "shadow-link", ""},
      {"work directory behind a link", Op::kWrite, dir_ / "wd-alias/f", outside},
  };
  for (const Case& c : cases) {
    // A row without a context holds a default one, whose workdir is empty, and so takes the
    // fixture's. A context that really has no workdir therefore cannot be tested through this
    // table.
    const ExecutionContext& ctx = c.ctx.workdir.empty() ? ctx_ : c.ctx;
    auto got = c.op == Op::kRead ? ResolveReadableFsPath(exec_.get(), c.path, ctx)
                                 : ResolveWritableFsPath(exec_.get(), c.path, ctx);
    // Only the outcome is compared; the resolved path of an allowed row is not looked at.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.name;
  }
}

// What bubblewrap keeps read-only the file tools refuse: the data
// directory's controls, the --config file, the workspace's prompt files and
// the memory, also when the work directory holds them, and the sessions but
// the running one; the agent's own entries stay writable.
TEST_F(PolicyTest, ProgramControlsAreRefused) {
  const std::string k = home_ + "/.korvanth";
  // The running session, the projects and the memory directory are not created, so their rows also
  // show that a path is judged before anything exists there.
  std::filesystem::create_directories(k + "/sessions");
  std::filesystem::create_directories(k + "/workspace/skills");
  std::filesystem::create_directories(k + "/stats");
  Config config = config_;
  config.config_file = home_ + "/my.yaml";
  config.workspace_dir = k + "/workspace";
  config.memory_dir = k + "/memory";
  config.session_dir = k + "/sessions/running";
  auto exec = sandbox::NewExecutor(std::make_shared<const Config>(config));
  ExecutionContext at_home = ctx_;
  // With the home as work directory the data directory lies inside a write root, so the refusals
  // below must come from the control rule and not from the check of the write roots.
  at_home.workdir = home_;
  const std::string control = "path is a program control, read-only in the sandbox";
  // Under the data directory a refusal does not depend on a known name: new-top-level-file is
  // refused although no setting mentions it. Nor does the base name decide: config.json is refused
  // at the top but allowed under projects/p.
  const struct {
    std::string path, want;
  } cases[] = {
      {".korvanth/config.json", control},
      {".korvanth/korvanth.yaml", control},
      {".korvanth/certs/client.pem", control},
      {".korvanth/logs", control},
      {".korvanth/memory/MEMORY.md", control},
      {".korvanth/new-top-level-file", control},
      {".korvanth", control},
      {".korvanth/workspace/IDENTITY.md", control},
      {".korvanth/workspace/NEW.md", control},
      {"my.yaml", control},
      {".korvanth/sessions/other/history.jsonl", control},
      {".korvanth/current_pts_1", control},
      {".korvanth/stats/x", control},
      {".korvanth/sessions/running/history.jsonl", ""},
      {".korvanth/projects/p/config.json", ""},
      {".korvanth/workspace/skills/s/SKILL.md", ""},
      {"notes.txt", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveWritableFsPath(exec.get(), c.path, at_home);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.path;
  }
  // A link in the work directory to a control is judged by its target.
  std::filesystem::create_symlink(k, wd_ + "/k");
  EXPECT_EQ(ResolveWritableFsPath(exec.get(), "k/config.json", ctx_).error().message(), control);
}

// The work directory a call names is bound writable, so it must pass the
// write check and be no system directory or parent of one.
TEST_F(PolicyTest, CallWorkdirPassesTheWriteCheck) {
  std::filesystem::create_directories(wd_ + "/sub");
  // The text of this link lies within the work directory; the refusal expected below can only come
  // from following it to /etc.
  std::filesystem::create_symlink("/etc", wd_ + "/etc-link");
  Config config = config_;
  // With the root as write root, / and /usr get past the check of the write roots, which leaves
  // their refusal to the system directory check. /srv shows that this executor does accept other
  // directories.
  config.sandbox.filesystem.write = {"/"};
  auto open = sandbox::NewExecutor(std::make_shared<const Config>(config));
  const struct {
    const sandbox::Executor* exec;
    std::string workdir, want;
  } cases[] = {
      {exec_.get(), "", wd_},
      {exec_.get(), wd_ + "/sub", wd_ + "/sub"},
      {exec_.get(), "/etc", "invalid workdir: path is outside allowed write roots"},
      {exec_.get(), "/", "invalid workdir: path is outside allowed write roots"},
      {exec_.get(), wd_ + "/etc-link", "invalid workdir: path is outside allowed write roots"},
      {exec_.get(), home_ + "/.ssh", "invalid workdir: path is denied by sandbox policy"},
      {open.get(), "/", "invalid workdir: / is a system directory or holds one"},
      {open.get(), "/usr", "invalid workdir: /usr is a system directory or holds one"},
      {open.get(), "/srv", "/srv"},
  };
  for (const auto& c : cases) {
    nlohmann::json args = nlohmann::json::object();
    // An empty workdir leaves the argument out altogether, and the context's directory is expected
    // back.
    if (!c.workdir.empty()) args["workdir"] = c.workdir;
    auto got = ResolveCheckedToolWorkdir(c.exec, args, ctx_);
    // Here a success is compared as well: want holds either the resolved directory or the refusal.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.workdir;
  }
}

TEST_F(PolicyTest, WorkdirGivenThroughLinkKeepsItsFiles) {
  // The context names the work directory by a link; files below it are
  // still within it once both sides are followed.
  ExecutionContext ctx = ctx_;
  ctx.workdir = dir_ / "wd-alias";
  auto got = ResolveWritableFsPath(exec_.get(), "f", ctx);
  ASSERT_TRUE(got) << got.error().message();
  // The result keeps the spelling through the link; following is for the check alone. The table in
  // ToolResolution refuses this same path, because there the context names the directory as wd.
  EXPECT_EQ(*got, dir_ / "wd-alias/f");
}

TEST_F(PolicyTest, ResolveRelativePath) {
  EXPECT_EQ(ResolveRelativePath(wd_, "  ").error().message(), "path is required");
  EXPECT_EQ(ResolveRelativePath(wd_, "/etc").error().message(), "absolute paths are not allowed");
  // The climb is in the middle of the path: a goes down one level and the two steps up end one
  // level above the work directory.
  EXPECT_EQ(ResolveRelativePath(wd_, "a/../../b").error().message(),
            "path escapes working directory");
  EXPECT_EQ(*ResolveRelativePath(wd_, "a/./b/"), wd_ + "/a/b");
  // With an empty directory the relative path comes back without a prefix.
  EXPECT_EQ(*ResolveFsPath("", "a/b"), "a/b");
}

TEST_F(PolicyTest, ExportedChecksFollowNoLinks) {
  // The pure checks judge the text alone.
  EXPECT_TRUE(ValidateReadablePath(config_, wd_ + "/key-link", ctx_));
  EXPECT_EQ(ValidateWritablePath(config_, "/var/x", ctx_).error().message(),
            "path is outside allowed write roots");
}

TEST_F(PolicyTest, WritableRootsDeduplicated) {
  Config c = config_;
  c.sandbox.filesystem.write = {".", "", "/tmp", "/tmp/", "~/w", "*"};
  ExecutionContext ctx = ctx_;
  ctx.writable_paths = {"/tmp"};
  // "." becomes the work directory, "/tmp/" and the task's "/tmp" fall together with the first
  // "/tmp", and "~/w" is expanded from the home. "*" is no wildcard here but a name below the work
  // directory. The order of first appearance is kept.
  const std::vector<std::string> want = {wd_, "/tmp", home_ + "/w", wd_ + "/*"};
  EXPECT_EQ(WritableRoots(c, sandbox::NormalizeExecutionContext(ctx)), want);
  ExecutionContext none;
  none.home_dir = home_;
  // Without a work directory neither entry has anything to stand for, so no root may result, least
  // of all an empty string.
  c.sandbox.filesystem.write = {".", ""};
  EXPECT_TRUE(WritableRoots(c, none).empty());
}

// Containment goes by whole path components after cleaning: /ab shares the letters of /a but is no
// child, /a/../cache becomes /cache, and ..cache is an ordinary name. A relative path is never
// within an absolute root.
TEST(PathWithinRoot, Containment) {
  EXPECT_TRUE(IsPathWithinRoot("/a/b", "/a"));
  EXPECT_TRUE(IsPathWithinRoot("/a", "/a/"));
  EXPECT_FALSE(IsPathWithinRoot("/ab", "/a"));
  EXPECT_TRUE(IsPathWithinRoot("/a/..cache", "/a"));
  EXPECT_FALSE(IsPathWithinRoot("/a/../cache", "/a"));
  EXPECT_FALSE(IsPathWithinRoot("a", "/a"));
}

TEST(FollowExistingLinks, LoopsFail) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "b", dir / "a");
  std::filesystem::create_symlink(dir / "a", dir / "b");
  auto got = FollowExistingLinks(dir / "a/x");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("too many levels of symbolic links"), std::string::npos);
  std::filesystem::create_directories(dir / "real");
  // A relative target counts from the directory of the link. The part that does not exist,
  // missing/y, is appended to the followed path and is no error.
  std::filesystem::create_symlink("real/../real", dir / "rel");
  EXPECT_EQ(*FollowExistingLinks(dir / "rel/missing/y"), dir / "real/missing/y");
}

TEST(NetworkPolicy, URLTable) {
  struct Case {
    bool isolation;
    std::vector<std::string> allow;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, {}, "ftp://example.org/x", "url must be a valid HTTP or HTTPS URL"},
      {false, {}, "http://", ""},
      {false, {}, "https://anything.test", ""},
      {true, {}, "https://example.org", "network access is disabled by sandbox policy"},
      {true, {"*.example.org"}, "https://example.org/a", ""},
      {true, {"*.example.org"}, "https://A.B.Example.ORG/x?q=1", ""},
      {true,
       {"*.example.org"},
       "https://badexample.org",
       "host \"badexample.org\" is not allowed by sandbox policy"},
      {true,
       {"example.org"},
       "https://sub.example.org",
       "host \"sub.example.org\" is not allowed by sandbox policy"},
      {true, {"*"}, "https://foo.test", "host \"foo.test\" is not allowed by sandbox policy"},
      {true, {"::1"}, "http://[::1]:8080/x", ""},
      {true, {"x"}, "http:///path", "url host is required"},
      {true, {"x"}, "HTTP://X/", ""},
  };
  for (const Case& c : cases) {
    Config config = sandbox::DefaultConfig();
    config.sandbox.network.isolation = c.isolation;
    config.sandbox.network.allow = c.allow;
    auto exec = sandbox::NewExecutor(std::make_shared<const Config>(config));
    auto got = ValidateNetworkURLAccess(exec.get(), c.url);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.url;
  }
  // A URL that cannot be parsed is refused even without an executor. Only the start of the message
  // is compared, since the rest is the parser's own wording.
  auto bad = ValidateNetworkURLAccess(nullptr, "http://x:y");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid URL: parse ")) << bad.error().message();
}

}  // namespace
}  // namespace korvanth::tools
