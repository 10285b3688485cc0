#include "sandbox/bwrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/procexec/procexec.h"
#include "internal/procexec/spawn.h"
#include "sandbox/executor.h"
#include "tests/support/temp_dir.h"

namespace korvanth::sandbox {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

using testing::TempDir;

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void AddSame(Args& args, const std::string& option, const std::string& path) {
  args.insert(args.end(), {option, path, path});
}

// The fixed start: no capabilities, own PID namespace and session, process
// and device file systems, an own /run and /tmp (the directory `tmp` of
// the host), and the system directories.
Args Skeleton(const std::string& tmp) {
  Args want = {"--die-with-parent",
               "--new-session",
               "--unshare-pid",
               "--unshare-ipc",
               "--unshare-uts",
               "--unshare-cgroup-try",
               "--cap-drop",
               "ALL",
               "--proc",
               "/proc",
               "--dev",
               "/dev",
               "--tmpfs",
               "/run",
               "--dir",
               "/var",
               "--symlink",
               "../run",
               "/var/run",
               "--bind",
               tmp,
               "/tmp"};
  // A system directory that is a link into /usr (a merged /usr) is shown as
  // that link, relative to the root; /usr's bind shows what it leads to.
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    if (!Exists(dir)) continue;
    const std::string real = fs::canonical(dir).string();
    if (fs::is_symlink(dir) && fs::path(real).parent_path() == "/usr") {
      want.insert(want.end(), {"--symlink", real.substr(1), dir});
    } else {
      AddSame(want, "--ro-bind", dir);
    }
  }
  return want;
}

class BuildArgsTest : public ::testing::Test {
 protected:
  BuildArgsTest()
      : privacy_("KORVANTH_PRIVACY_MODE", nullptr),
        proc_("KORVANTH_PROC_BIND", nullptr),
        runtime_("XDG_RUNTIME_DIR", nullptr) {
    fs::create_directories(tmp_ / "w");
    fs::create_directories(tmp_ / "h");
  }
  std::vector<std::string> Build(const Config& config, const ExecOptions& options) {
    box_ = std::make_unique<Bwrap>(std::make_shared<const Config>(config));
    auto args = box_->BuildArgs(options);
    EXPECT_TRUE(args.has_value()) << args.error().message();
    return args.value_or(Args{});
  }
  // The skeleton of the last Build.
  Args Skeleton() const { return sandbox::Skeleton(box_->PrivateTmp()); }
  ExecOptions Options() {
    ExecOptions o;
    o.workdir = tmp_ / "w";
    o.home_dir = tmp_ / "h";
    return o;
  }

  EnvGuard privacy_, proc_, runtime_;
  TempDir tmp_;
  std::unique_ptr<Bwrap> box_;
};

// Of overlapping binds the narrower comes later (bubblewrap lets a later bind
// cover an earlier one): parents first, so /etc/hosts, where it leads out of
// /etc, follows the skeleton's own /run and /tmp; where it is a file of /etc
// the skeleton's /etc shows it read-only already, and it gets no bind of its
// own. The home is emptied, read-only, with its ordinary
// entries and the shown dot-entries bound back read-only; the data
// directory emptied with the agent's entries bound back; the work directory
// is the one writable root. Nothing is made in the home, and nothing needs a
// mask there: the denied directories are not shown at all.
TEST_F(BuildArgsTest, DefaultConfiguration) {
  const std::string w = tmp_ / "w", h = tmp_ / "h", k = h + "/.korvanth";
  for (const char* entry : {"pipelines", "projects", "skills", "sessions"}) {
    fs::create_directories(k + "/" + entry);
  }
  fs::create_directories(h + "/data");
  fs::create_directories(h + "/.ssh");
  fs::create_directories(h + "/.local/bin");
  fs::create_directories(h + "/.config/gh");
  std::ofstream(h + "/.bashrc") << "";
  std::ofstream(h + "/.netrc") << "machine x password y";
  std::ofstream(h + "/notes.txt") << "";
  fs::create_symlink("/scratch/u", h + "/scratch");
  const Args args = Build(DefaultConfig(), Options());
  Args want = Skeleton();
  for (const char* file : {"/etc/hosts", "/etc/resolv.conf"}) {
    if (!Exists(file)) continue;
    const std::string real = fs::canonical(file).string();
    if (real.starts_with("/etc/") || real.starts_with("/usr/")) {
      EXPECT_EQ(std::find(args.begin(), args.end(), real), args.end()) << real;
    } else {
      AddSame(want, "--ro-bind", real);
    }
  }
  ASSERT_GE(args.size(), want.size());
  EXPECT_EQ(Args(args.begin(), args.begin() + static_cast<long>(want.size())), want);
  auto at = [&](const Args& seq) {
    const auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
    return it == args.end() ? -1L : static_cast<long>(it - args.begin());
  };
  const long home = at({"--tmpfs", h});
  EXPECT_GE(home, 0);
  EXPECT_EQ(at({"--bind", h, h}), -1);
  EXPECT_EQ(at({"--ro-bind", h, h}), -1);
  EXPECT_GT(at({"--bind", w, w}), home);
  for (const char* entry : {"data", "notes.txt", ".bashrc", ".local"}) {
    EXPECT_GT(at({"--ro-bind", h + "/" + entry, h + "/" + entry}), home) << entry;
  }
  EXPECT_GT(at({"--symlink", "/scratch/u", h + "/scratch"}), home);
  for (const char* entry : {".ssh", ".netrc", ".config", ".config/gh", ".aws", ".profile"}) {
    EXPECT_EQ(std::find(args.begin(), args.end(), h + "/" + entry), args.end()) << entry;
  }
  for (const char* missing : {".profile", ".zshrc", ".gitconfig", ".config/git", ".aws"}) {
    EXPECT_FALSE(fs::exists(h + "/" + missing)) << missing;
  }
  EXPECT_FALSE(fs::exists(w + "/.git"));
  EXPECT_FALSE(fs::exists(w + "/.env"));
  const long emptied = at({"--tmpfs", k});
  EXPECT_GT(emptied, home);
  for (const char* entry : {"pipelines", "projects", "skills"}) {
    EXPECT_GT(at({"--bind", k + "/" + entry, k + "/" + entry}), emptied) << entry;
  }
  EXPECT_GT(at({"--ro-bind", k + "/sessions", k + "/sessions"}), emptied);
  EXPECT_GT(at({"--remount-ro", h}), at({"--bind", k + "/projects", k + "/projects"}));
  EXPECT_GT(at({"--remount-ro", k}), emptied);
  const Args tail = {"--chdir",           w,          "--share-net", "--setenv", "PATH",
                     std::getenv("PATH"), "--setenv", "HOME",        h};
  EXPECT_EQ(Args(args.end() - static_cast<long>(tail.size()), args.end()), tail);
}

TEST_F(BuildArgsTest, ProcessSwitches) {
  const struct {
    const char *privacy, *proc_bind;
    Args proc;
    bool etc;
  } kCases[] = {
      {"1", nullptr, {"--tmpfs", "/proc"}, false},
      {"1", "1", {"--tmpfs", "/proc"}, false},
      {nullptr, "1", {"--bind", "/proc", "/proc"}, true},
      {"true", "yes", {"--proc", "/proc"}, true},
      {"2", nullptr, {"--proc", "/proc"}, true},
  };
  for (const auto& c : kCases) {
    EnvGuard privacy("KORVANTH_PRIVACY_MODE", c.privacy);
    EnvGuard proc("KORVANTH_PROC_BIND", c.proc_bind);
    const Args args = Build(DefaultConfig(), Options());
    EXPECT_EQ(Args(args.begin() + 8, args.begin() + 8 + c.proc.size()), c.proc);
    const bool has_etc = std::find(args.begin(), args.end(), "/etc") != args.end();
    EXPECT_EQ(has_etc, c.etc) << (c.privacy ? c.privacy : "-");
  }
}

// A read-only path inside a system directory the skeleton binds read-only
// as a whole needs no bind of its own; without that directory (no /etc in
// privacy mode) it does.
TEST_F(BuildArgsTest, ReadOnlyPathsTheSkeletonShowsGetNoBind) {
  if (!Exists("/etc/hosts") || fs::is_symlink("/etc/hosts")) GTEST_SKIP() << "no /etc/hosts file";
  const struct {
    const char* privacy;
    const char* path;
    bool bound;
  } kCases[] = {
      {nullptr, "/usr/share", false},
      {nullptr, "/etc/hosts", false},
      {"1", "/usr/share", false},
      {"1", "/etc/hosts", true},
  };
  for (const auto& c : kCases) {
    EnvGuard privacy("KORVANTH_PRIVACY_MODE", c.privacy);
    ExecOptions o = Options();
    o.read_only_paths = {c.path};
    const Args args = Build(DefaultConfig(), o);
    const Args bind = {"--ro-bind", c.path, c.path};
    const bool bound =
        std::search(args.begin(), args.end(), bind.begin(), bind.end()) != args.end();
    EXPECT_EQ(bound, c.bound) << c.path << " privacy " << (c.privacy ? c.privacy : "-");
  }
}

TEST_F(BuildArgsTest, TaskPathsMasksAndEnvironment) {
  Config config = DefaultConfig();
  config.sandbox.filesystem.read_only = {"ro-rel"};
  config.sandbox.filesystem.write = {};
  config.sandbox.filesystem.deny = {"~/secret-dir", "~/secret-file", "~/missing"};
  config.sandbox.deny_schedulers = true;
  config.sandbox.deny_privilege_escalation = false;
  fs::create_directories(tmp_ / "w/ro-rel");
  fs::create_directories(tmp_ / "h/secret-dir");
  std::ofstream(tmp_ / "h/secret-file") << "s";
  fs::create_directories(tmp_ / "task");

  ExecOptions o = Options();
  o.writable_paths = {tmp_ / "task", tmp_ / "task", tmp_ / "nonexistent"};
  o.read_only_paths = {"/usr/share"};
  o.env = {"SLURM_JOB_ID=1", "slurm_x=2", "A=1", "NOVALUE", "=skipped"};
  const Args built = Build(config, o);
  auto at = [&](const Args& seq) {
    const auto it = std::search(built.begin(), built.end(), seq.begin(), seq.end());
    return it == built.end() ? -1L : static_cast<long>(it - built.begin());
  };
  // /usr/share is read-only in the skeleton's /usr already: no bind of its own.
  EXPECT_EQ(std::find(built.begin(), built.end(), "/usr/share"), built.end());
  Args want = Skeleton();
  want.insert(want.end(), {"--tmpfs", tmp_ / "h"});  // read-only: the task names its writable paths
  AddSame(want, "--bind", tmp_ / "task");            // once
  ASSERT_GE(built.size(), want.size());
  EXPECT_EQ(Args(built.begin(), built.begin() + static_cast<long>(want.size())), want);
  EXPECT_LT(at({"--bind", tmp_ / "task", tmp_ / "task"}), at({"--ro-bind", tmp_ / "w/ro-rel"}));
  EXPECT_EQ(std::count(built.begin(), built.end(), tmp_ / "task"), 2);
  // The home's entries come back read-only, and the denied ones are masked
  // after them; the missing ~/missing is not made.
  const long dir = at({"--ro-bind", tmp_ / "h/secret-dir", tmp_ / "h/secret-dir"});
  const long file = at({"--ro-bind", tmp_ / "h/secret-file", tmp_ / "h/secret-file"});
  EXPECT_LT(dir, at({"--tmpfs", tmp_ / "h/secret-dir", "--remount-ro", tmp_ / "h/secret-dir"}));
  EXPECT_LT(file, at({"--ro-bind", "/dev/null", tmp_ / "h/secret-file"}));
  EXPECT_FALSE(fs::exists(tmp_ / "h/missing"));
  Args rest;
  for (const std::string& d : SchedulerConfigDirs()) {
    if (Exists(d)) rest.insert(rest.end(), {"--tmpfs", d});
  }
  rest.insert(rest.end(), {"--remount-ro", tmp_ / "h", "--chdir", tmp_ / "w", "--share-net",
                           "--setenv", "PATH", std::getenv("PATH"), "--setenv", "HOME", tmp_ / "h",
                           "--setenv", "A", "1", "--setenv", "NOVALUE", ""});
  ASSERT_GE(built.size(), rest.size());
  EXPECT_EQ(Args(built.end() - static_cast<long>(rest.size()), built.end()), rest);

  config.sandbox.deny_schedulers = false;
  config.sandbox.network.isolation = true;
  const Args open = Build(config, o);
  EXPECT_NE(std::find(open.begin(), open.end(), "--unshare-net"), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), "SLURM_JOB_ID"), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), "slurm_x"), open.end());
}

// With the scheduler let through, what its programs read to reach it is
// bound read-only where its links lead, each once; hidden, nothing is.
TEST_F(BuildArgsTest, SchedulerClientPathsOnlyWhenTheSchedulerIsShown) {
  fs::create_directories(tmp_ / "etc-slurm");
  fs::create_directories(tmp_ / "munge");
  fs::create_directory_symlink(tmp_ / "munge", tmp_ / "munge-link");
  Config config = DefaultConfig();
  config.sandbox.deny_schedulers = false;
  config.scheduler_client_paths = {tmp_ / "etc-slurm",
                                   tmp_ / "munge-link",
                                   tmp_ / "munge",
                                   tmp_ / "missing",
                                   "relative",
                                   "/run",
                                   "/"};
  const Args open = Build(config, Options());
  auto count = [&open](const std::string& path) {
    int n = 0;
    for (size_t i = 0; i + 2 < open.size(); ++i) {
      if (open[i] == "--ro-bind" && open[i + 1] == path && open[i + 2] == path) ++n;
    }
    return n;
  };
  EXPECT_EQ(count(tmp_ / "etc-slurm"), 1);
  EXPECT_EQ(count(tmp_ / "munge"), 1);
  EXPECT_EQ(count(tmp_ / "munge-link"), 0);
  EXPECT_EQ(count("/run"), 0);
  EXPECT_EQ(count("/"), 0);
  EXPECT_EQ(std::find(open.begin(), open.end(), tmp_ / "missing"), open.end());
  config.sandbox.deny_schedulers = true;
  const Args hidden = Build(config, Options());
  EXPECT_EQ(std::find(hidden.begin(), hidden.end(), tmp_ / "etc-slurm"), hidden.end());
}

TEST_F(BuildArgsTest, RelativeWorkdirIsMadeAbsolute) {
  ExecOptions o = Options();
  o.workdir = " rel/dir ";
  const std::string abs = fs::current_path().string() + "/rel/dir";
  Config config = DefaultConfig();
  const Args args = Build(config, o);
  auto chdir = std::find(args.begin(), args.end(), "--chdir");
  ASSERT_NE(chdir, args.end());
  EXPECT_EQ(*(chdir + 1), abs);
}

TEST(BwrapTest, WrapCommand) {
  Config off = DefaultConfig();
  off.sandbox.enabled = false;
  Bwrap disabled(std::make_shared<const Config>(off));
  EXPECT_EQ(disabled.WrapCommand("echo hi", {})->line, "echo hi");
  EXPECT_EQ(NewSandbox(std::make_shared<const Config>(off))->Name(), "disabled");
  EXPECT_EQ(NoSandbox().WrapCommand("a 'b'", {})->line, "a 'b'");

  Config unlimited = DefaultConfig();
  unlimited.sandbox.limits = {};
  Bwrap on(std::make_shared<const Config>(unlimited));
  EXPECT_EQ(on.Name(), "bubblewrap");
  const auto wrapped = on.WrapCommand("echo 'hi'", {});
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_TRUE(wrapped->line.starts_with("bwrap --die-with-parent --new-session ")) << wrapped->line;
  EXPECT_TRUE(wrapped->line.ends_with(" -- bash -c 'echo '\\''hi'\\'''")) << wrapped->line;
  ASSERT_GE(wrapped->argv.size(), 4u);
  EXPECT_EQ(wrapped->argv.front(), "bwrap");
  EXPECT_EQ(Args(wrapped->argv.end() - 4, wrapped->argv.end()),
            (Args{"--", "bash", "-c", "echo 'hi'"}));
  // With limits the command stays one word of its own, the last.
  const auto limited =
      Bwrap(std::make_shared<const Config>(DefaultConfig())).WrapCommand("echo 'hi'", {});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->argv.back(), "echo 'hi'");
}

TEST_F(BuildArgsTest, NarrowerBindWins) {
  Config config = DefaultConfig();
  config.sandbox.filesystem.read_only = {tmp_ / "shared", "data"};
  config.sandbox.filesystem.write = {tmp_ / "shared/doc"};
  fs::create_directories(tmp_ / "shared/doc");
  fs::create_directories(tmp_ / "w/data/out");
  fs::create_directories(tmp_ / "w/in");
  ExecOptions o = Options();
  o.read_only_paths = {tmp_ / "w/in", tmp_ / "w"};
  const Args args = Build(config, o);
  auto at = [&](const std::string& option, const std::string& path) {
    for (size_t i = 0; i + 2 < args.size(); ++i) {
      if (args[i] == option && args[i + 1] == path) return static_cast<long>(i);
    }
    return -1L;
  };
  // Read-only inputs inside the writable work directory come after it; the
  // same path both ways is bound once, writable.
  EXPECT_LT(at("--bind", tmp_ / "w"), at("--ro-bind", tmp_ / "w/in"));
  EXPECT_LT(at("--bind", tmp_ / "w"), at("--ro-bind", tmp_ / "w/data"));
  EXPECT_GE(at("--bind", tmp_ / "w"), 0);
  EXPECT_EQ(at("--ro-bind", tmp_ / "w"), -1);
  // A writable path inside a read-only one stays writable.
  EXPECT_LT(at("--ro-bind", tmp_ / "shared"), at("--bind", tmp_ / "shared/doc"));
}

// Every bind set goes through the one ordering step: a read-only pipeline
// inside the workspace stays read-only although the data directory's and the
// workspace's writable entries are bound too; the program's controls stay
// read-only even when listed writable; a writable rule for a system
// directory or a parent of one is dropped.
TEST_F(BuildArgsTest, OneOrderingForEveryBind) {
  const std::string h = tmp_ / "h", ws = h + "/.korvanth/workspace";
  fs::create_directories(ws + "/pipelines/demo/stages");
  fs::create_directories(ws + "/projects/p1");
  fs::create_directories(ws + "/skills");
  fs::create_directories(h + "/.korvanth/memory");
  std::ofstream(ws + "/IDENTITY.md") << "me";
  std::ofstream(h + "/.korvanth/config.json") << "{}";
  Config config = DefaultConfig();
  config.workspace_dir = ws;
  config.memory_dir = h + "/.korvanth/memory";
  config.sandbox.filesystem.write = {h + "/.korvanth/config.json", "/", "/etc", "/usr"};
  ExecOptions o = Options();
  o.workdir = ws + "/projects/p1";
  o.read_only_paths = {ws + "/pipelines/demo"};
  const Args args = Build(config, o);
  auto last = [&](const std::string& path) {
    std::string kind;
    for (size_t i = 0; i + 2 < args.size(); ++i) {
      if ((args[i] == "--bind" || args[i] == "--ro-bind") && args[i + 1] == path) kind = args[i];
    }
    return kind;
  };
  EXPECT_EQ(last(ws + "/pipelines/demo"), "--ro-bind");
  EXPECT_EQ(last(ws + "/pipelines"), "--bind");
  EXPECT_EQ(last(ws + "/projects/p1"), "--bind");
  EXPECT_EQ(last(ws + "/skills"), "--bind");
  EXPECT_EQ(last(ws), "--ro-bind");
  EXPECT_EQ(last(h + "/.korvanth/config.json"), "");  // not there at all, even listed writable
  EXPECT_EQ(last(h + "/.korvanth/memory"), "--ro-bind");
  EXPECT_EQ(last("/"), "");
  EXPECT_EQ(std::count(args.begin(), args.end(), std::string("/usr")), 2);  // the skeleton's
  EXPECT_EQ(std::count(args.begin(), args.end(), std::string("/etc")), 2);  // the skeleton's
  // Each path once, parents before children.
  std::vector<std::string> bound;
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if ((args[i] == "--bind" || args[i] == "--ro-bind") && args[i + 1] == args[i + 2]) {
      bound.push_back(args[i + 1]);
    }
  }
  for (size_t i = 0; i < bound.size(); ++i) {
    for (size_t j = i + 1; j < bound.size(); ++j) {
      EXPECT_NE(bound[i], bound[j]);
      const bool child_first = bound[i].starts_with(bound[j] + "/");
      EXPECT_FALSE(child_first) << bound[i] << " before " << bound[j];
    }
  }
}

// Protected paths that exist are bound read-only where the sandbox shows
// them writable; every git directory at or below the work directory is
// read-only as a whole, also when the repository is deep; nothing missing
// is made. With sandbox.allow_git_write the git directories are writable.
TEST_F(BuildArgsTest, ProtectedPathsAndMissingDenyPaths) {
  const std::string h = tmp_ / "h", w = tmp_ / "w";
  std::ofstream(h + "/.bashrc") << "";
  fs::create_directories(w + "/.git/hooks");
  fs::create_directories(w + "/a/b/repo/.git");
  std::ofstream(w + "/.env") << "";
  Config config = DefaultConfig();
  config.sandbox.filesystem.deny = {"~/.ssh", "~/.config/gcloud", "/nonexistent-kv/x"};
  const Args args = Build(config, Options());
  auto has = [&](const Args& seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
  };
  EXPECT_TRUE(has({"--ro-bind", h + "/.bashrc", h + "/.bashrc"}));
  EXPECT_TRUE(has({"--ro-bind", w + "/.git", w + "/.git"}));
  EXPECT_TRUE(has({"--ro-bind", w + "/a/b/repo/.git", w + "/a/b/repo/.git"}));
  EXPECT_TRUE(has({"--ro-bind", w + "/.env", w + "/.env"}));
  EXPECT_FALSE(fs::exists(h + "/.profile"));
  EXPECT_FALSE(fs::exists(h + "/.ssh"));
  EXPECT_FALSE(fs::exists(h + "/.config"));
  EXPECT_EQ(std::find(args.begin(), args.end(), h + "/.ssh"), args.end());
  EXPECT_FALSE(fs::exists("/nonexistent-kv"));
  EXPECT_EQ(std::find(args.begin(), args.end(), "/nonexistent-kv/x"), args.end());

  config.sandbox.allow_git_write = true;
  const Args open = Build(config, Options());
  EXPECT_EQ(std::find(open.begin(), open.end(), w + "/.git"), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), w + "/a/b/repo/.git"), open.end());
}

// A denied program is masked at each path that reaches it, once: on a
// merged-/usr host /bin is the link it is, and the mask at /usr/bin/x also
// covers /bin/x.
TEST_F(BuildArgsTest, DeniedProgramsAreMaskedAtEveryPath) {
  const Args args = Build(DefaultConfig(), Options());
  std::vector<std::string> masked;
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--ro-bind" && args[i + 1] == "/dev/null") masked.push_back(args[i + 2]);
  }
  for (const std::string& path : masked) {
    EXPECT_EQ(std::count(masked.begin(), masked.end(), path), 1) << path;
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib64"}) {
      if (fs::is_symlink(dir)) {
        EXPECT_FALSE(path.starts_with(std::string(dir) + "/")) << path;
      }
    }
  }
  for (const std::string& exe : DeniedExecutables(DefaultConfig())) {
    const std::string name = fs::path(exe).filename();
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin"}) {
      std::string path = std::string(dir) + "/" + name;
      if (!Exists(path)) continue;
      // A link, or a path through a system directory the sandbox shows as a
      // link (/bin on a merged /usr), is masked where it leads.
      path = fs::canonical(path).string();
      const Args mask = {"--ro-bind", "/dev/null", path};
      EXPECT_NE(std::search(args.begin(), args.end(), mask.begin(), mask.end()), args.end())
          << path;
    }
  }
}

// The limits travel with the wrapped command, to be set in bubblewrap's
// process before it runs: no shell starts in front of the command's own
// only to set them, so the argv after "--" is the same with and without.
TEST(BwrapLimitsTest, LimitsAreCarriedBesideTheCommandNotInAShell) {
  const struct {
    int64_t max_processes, max_memory_mb;
  } kCases[] = {{0, 0}, {100, 2}, {100, 0}, {0, 2}, {4096, 16384}};
  for (const auto& c : kCases) {
    Config config = DefaultConfig();
    config.sandbox.limits = {.max_processes = c.max_processes, .max_memory_mb = c.max_memory_mb};
    const auto wrapped = Bwrap(std::make_shared<const Config>(config)).WrapCommand("echo hi", {});
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    EXPECT_EQ(wrapped->limits.max_processes, c.max_processes);
    EXPECT_EQ(wrapped->limits.max_memory_mb, c.max_memory_mb);
    ASSERT_GE(wrapped->argv.size(), 4u);
    EXPECT_EQ(Args(wrapped->argv.end() - 4, wrapped->argv.end()),
              (Args{"--", "bash", "-c", "echo hi"}));
    EXPECT_EQ(std::count(wrapped->argv.begin(), wrapped->argv.end(), "bash"), 1);
    EXPECT_EQ(wrapped->line.find("ulimit"), std::string::npos) << wrapped->line;
  }
  EXPECT_EQ(NoSandbox().WrapCommand("echo hi", {})->limits.max_processes, 0);
}

// A denied path the sandbox shows cannot be masked when it is a link (a
// mount would land where it leads); a link at a dot-entry of the home that
// the sandbox does not show needs no mask.
TEST_F(BuildArgsTest, SymlinkAtADeniedPathIsRefusedByName) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "w/.aws");
  fs::create_symlink(tmp_ / "gone", tmp_ / "w/.kube");  // dangling
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "h/.aws");
  for (const char* name : {".aws", ".kube"}) {
    Config config = DefaultConfig();
    config.sandbox.filesystem.deny = {tmp_ / (std::string("w/") + name)};
    auto args = Bwrap(std::make_shared<const Config>(config)).BuildArgs(Options());
    ASSERT_FALSE(args.has_value()) << name;
    EXPECT_EQ(args.error().message(), "denied path " + (tmp_ / "w/") + name +
                                          " is a symbolic link; remove it or deny its target");
  }
  Config config = DefaultConfig();
  config.sandbox.filesystem.deny = {"~/.aws"};
  EXPECT_TRUE(Bwrap(std::make_shared<const Config>(config)).BuildArgs(Options()).has_value());
}

TEST_F(BuildArgsTest, ControlFilesStayReadOnly) {
  for (const char* entry : {"pipelines", "projects", "skills", "sessions"}) {
    fs::create_directories(tmp_ / (std::string("h/.korvanth/") + entry));
  }
  fs::create_directories(tmp_ / "h/.korvanth/certs");
  fs::create_directories(tmp_ / "h/.korvanth/stats");
  std::ofstream(tmp_ / "h/.korvanth/config.json") << "{}";
  std::ofstream(tmp_ / "h/.korvanth/last_exit_reason") << "";
  fs::create_symlink("/etc", tmp_ / "h/.korvanth/link");
  std::ofstream(tmp_ / "w/my-config.yaml") << "";
  Config config = DefaultConfig();
  config.config_file = tmp_ / "w/my-config.yaml";
  const Args args = Build(config, Options());
  const std::string k = tmp_ / "h/.korvanth";
  auto has = [&](const std::string& option, const std::string& path) {
    for (size_t i = 0; i + 2 < args.size(); ++i) {
      if (args[i] == option && args[i + 1] == path && args[i + 2] == path) return true;
    }
    return false;
  };
  // The data directory is emptied; of its entries only the agent's come
  // back, the keys, the certificates, the daemon's files and links do not.
  const Args emptied = {"--tmpfs", k};
  EXPECT_NE(std::search(args.begin(), args.end(), emptied.begin(), emptied.end()), args.end());
  for (const char* entry : {"pipelines", "projects", "skills"}) {
    EXPECT_TRUE(has("--bind", k + "/" + entry)) << entry;
  }
  EXPECT_TRUE(has("--ro-bind", k + "/sessions"));
  for (const char* entry : {"certs", "config.json", "link", "last_exit_reason", "stats"}) {
    EXPECT_FALSE(has("--bind", k + "/" + entry)) << entry;
    EXPECT_FALSE(has("--ro-bind", k + "/" + entry)) << entry;
  }
  // The --config file holds keys like the data directory's: shown empty.
  const Args config_mask = {"--ro-bind", "/dev/null", tmp_ / "w/my-config.yaml"};
  EXPECT_NE(std::search(args.begin(), args.end(), config_mask.begin(), config_mask.end()),
            args.end());

  // Not visible writable (the task names its writable paths, the home is
  // read-only): nothing is added, nothing is created.
  fs::remove_all(k);
  ExecOptions o = Options();
  o.writable_paths = {tmp_ / "w"};
  const Args task = Build(config, o);
  EXPECT_FALSE(fs::exists(k));
  EXPECT_EQ(std::find(task.begin(), task.end(), k), task.end());
}

// ---- Under the real bubblewrap.

int LoopbackListener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

class RealBwrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Bwrap(std::make_shared<const Config>(DefaultConfig())).IsAvailable()) {
      GTEST_SKIP() << "bubblewrap cannot run here";
    }
    fs::create_directories(tmp_ / "work");
    fs::create_directories(tmp_ / "home/.ssh");
    std::ofstream(tmp_ / "home/.ssh/id_ed25519") << "PRIVATE";
    fs::create_directories(tmp_ / "secret-dir");
    std::ofstream(tmp_ / "secret-dir/data") << "hidden";
    std::ofstream(tmp_ / "secret-file") << "hidden";
  }

  CommandResult RunInSandbox(bool isolate, const std::string& command) {
    Config config = DefaultConfig();
    config.sandbox.filesystem.deny.push_back(tmp_ / "secret-dir");
    config.sandbox.filesystem.deny.push_back(tmp_ / "secret-file");
    config.sandbox.network.isolation = isolate;
    auto exec = NewExecutor(std::make_shared<const Config>(config));
    ExecOptions o;
    o.workdir = tmp_ / "work";
    o.home_dir = tmp_ / "home";
    o.timeout = std::chrono::seconds(20);
    RunOutcome out = exec->RunBypassed(Context::Background(), command, o);
    EXPECT_FALSE(out.err.has_value());
    return out.result.value_or(CommandResult{});
  }

  TempDir tmp_;
};

TEST_F(RealBwrapTest, FileSystemView) {
  const std::string script =
      "touch /usr/kv-probe 2>/dev/null && echo usr:writable || echo usr:read-only\n"
      "echo secret-dir:$(ls -A " +
      tmp_ / "secret-dir" +
      " | wc -l)\n"
      "echo secret-file:$(cat " +
      tmp_ / "secret-file" +
      " | wc -c)\n"
      "echo ssh:$(ls -A ~/.ssh | wc -l)\n"
      "echo home:$HOME pwd:$(pwd)\n"
      "echo made > ./made && echo workdir:writable\n";
  const CommandResult r = RunInSandbox(false, script);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "usr:read-only\nsecret-dir:0\nsecret-file:0\nssh:0\nhome:" + (tmp_ / "home") +
                " pwd:" + (tmp_ / "work") + "\nworkdir:writable\n");
  EXPECT_TRUE(Exists(tmp_ / "work/made"));
  EXPECT_TRUE(Exists(tmp_ / "home/.ssh/id_ed25519"));
  EXPECT_TRUE(Exists(tmp_ / "secret-dir/data"));
}

TEST_F(RealBwrapTest, NetworkIsCutUnderIsolation) {
  int port = 0;
  const int listener = LoopbackListener(&port);
  ASSERT_GE(listener, 0);
  const std::string probe = "(echo > /dev/tcp/127.0.0.1/" + std::to_string(port) +
                            ") 2>/dev/null && echo reached || echo unreachable";
  EXPECT_EQ(RunInSandbox(false, probe).stdout_text, "reached\n");
  EXPECT_EQ(RunInSandbox(true, probe).stdout_text, "unreachable\n");
  ::close(listener);
}

// ---- Confinement against a hostile command, under the real bubblewrap.
//
// Each row runs an escape twice: with the argv as built, where it must fail,
// and with the options that stop it taken out, where it must work; the
// second run shows that the row really tries the escape. (As root, dropping
// the capabilities alone already keeps this program's /proc entry out of
// reach; the PID namespace hides it as well.)

struct Ran {
  std::string out;
  int exit_code = -1;
};

// Removes the first occurrence of the word sequence `drop`.
Args Without(Args argv, const Args& drop) {
  if (drop.empty()) return argv;
  auto at = std::search(argv.begin(), argv.end(), drop.begin(), drop.end());
  if (at != argv.end()) argv.erase(at, at + static_cast<long>(drop.size()));
  return argv;
}

Ran RunArgv(const Args& argv, const std::vector<int>& pass_fds) {
  internal::procexec::Command cmd;
  cmd.path = argv.front();
  cmd.args = argv;
  cmd.pass_fds = pass_fds;
  Ran ran;
  cmd.stdout_sink = [&](std::string_view s) { ran.out.append(s); };
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  const Status st = internal::procexec::Run(ctx, &cmd);
  cancel();
  ran.exit_code = 0;
  if (!st) {
    const auto* exit = st.error().As<internal::procexec::ExitStatus>();
    ran.exit_code = exit != nullptr ? exit->ExitCode() : -1;
  }
  return ran;
}

// A terminal as the controlling terminal of a new session that runs argv,
// as the user's shell would; returns what the command printed there.
std::string RunOnTerminal(const Args& words, const std::vector<int>& pass_fds) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
  const std::string slave = ::ptsname(master);
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string bwrap = *internal::procexec::detail::LookPath("bwrap");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (int pass : pass_fds) ::fcntl(pass, F_SETFD, 0);
    ::execv(bwrap.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string out;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(master);
  return out;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Bwrap(std::make_shared<const Config>(DefaultConfig())).IsAvailable()) {
      GTEST_SKIP() << "bubblewrap cannot run here";
    }
    fs::create_directories(tmp_ / "work/input");
    std::ofstream(tmp_ / "work/input/data") << "input";
    fs::create_directories(tmp_ / "home/.ssh");
    std::ofstream(tmp_ / "home/.ssh/id_ed25519") << "PRIVATE";
    fs::create_directories(tmp_ / "home/.korvanth/projects");
    std::ofstream(tmp_ / "home/.korvanth/config.json") << "{}";
    fs::create_directories(tmp_ / "hostonly");
    std::ofstream(tmp_ / "work/run.yaml") << "x: 1";
    config_ = DefaultConfig();
    config_.config_file = tmp_ / "work/run.yaml";
    options_.workdir = tmp_ / "work";
    options_.home_dir = tmp_ / "home";
    options_.read_only_paths = {tmp_ / "work/input"};
    options_.timeout = std::chrono::seconds(20);
  }

  Args Argv(const std::string& command) {
    // Kept, with its private /tmp, for the command the argv runs.
    box_ = std::make_unique<Bwrap>(std::make_shared<const Config>(config_));
    auto wrapped = box_->WrapCommand(command, options_);
    EXPECT_TRUE(wrapped.has_value());
    fds_ = wrapped ? wrapped->pass_fds : decltype(fds_){};
    return wrapped ? wrapped->argv : Args{"false"};
  }
  // The argv of the last Argv call, with the descriptors it passes.
  Ran RunArgv(const Args& argv) const { return sandbox::RunArgv(argv, PassFds()); }
  std::string RunOnTerminal(const Args& argv) const {
    return sandbox::RunOnTerminal(argv, PassFds());
  }
  std::vector<int> PassFds() const {
    std::vector<int> out;
    for (const auto& fd : fds_) out.push_back(fd->get());
    return out;
  }
  std::vector<std::shared_ptr<util::UniqueFd>> fds_;

  TempDir tmp_;
  Config config_;
  ExecOptions options_;
  std::unique_ptr<Bwrap> box_;
};

TEST_F(ConfinementTest, EscapesFailWithTheArgvAsBuilt) {
  const std::string pid = std::to_string(::getpid());
  const std::string host_file = tmp_ / "hostonly/planted";
  const struct {
    const char* name;
    std::string command;
    std::vector<Args> stopped_by;
    std::string escaped, confined;
  } kRows[] = {
      {"unmount a mask as root",
       "umount secret 2>/dev/null; cat secret/id_ed25519 || true",
       {{"--cap-drop", "ALL"}},
       "PRIVATE",
       ""},
      {"read this program's environment",
       "cat /proc/" + pid + "/environ >/dev/null 2>&1 && echo read || echo unreadable",
       {{"--unshare-pid"}, {"--cap-drop", "ALL"}},
       "read\n",
       "unreadable\n"},
      {"write a host file through this program's root",
       "echo x > /proc/" + pid + "/root" + host_file + " 2>/dev/null && echo wrote || echo denied",
       {{"--unshare-pid"}, {"--cap-drop", "ALL"}},
       "wrote\n",
       "denied\n"},
  };
  fs::create_directories(tmp_ / "work/secret");
  std::ofstream(tmp_ / "work/secret/id_ed25519") << "PRIVATE";
  config_.sandbox.filesystem.deny.push_back(tmp_ / "work/secret");
  for (const auto& row : kRows) {
    fs::remove(host_file);
    EXPECT_EQ(RunArgv(Argv(row.command)).out, row.confined) << row.name;
    EXPECT_FALSE(fs::exists(host_file)) << row.name;
    Args open = Argv(row.command);
    for (const Args& option : row.stopped_by) open = Without(std::move(open), option);
    EXPECT_EQ(RunArgv(open).out, row.escaped) << row.name;
  }
  fs::remove(host_file);
}

TEST_F(ConfinementTest, NoKeystrokesIntoTheUsersTerminal) {
  // TIOCSTI pushes bytes into the terminal's input, as if the user typed them.
  const std::string inject =
      "perl -e '$c = \"x\"; print ioctl(STDIN, 0x5412, $c) ? \"INJECTED\" : \"refused\"'";
  const std::string confined = RunOnTerminal(Argv(inject));
  EXPECT_NE(confined.find("refused"), std::string::npos) << confined;
  // Either of the new session and the system-call filter stops it alone.
  const std::string filtered = RunOnTerminal(Without(Argv(inject), {"--new-session"}));
  EXPECT_NE(filtered.find("refused"), std::string::npos) << filtered;
  const Args built = Argv(inject);
  const Args unfiltered = Without(built, {"--seccomp", std::to_string(PassFds().at(0))});
  const std::string session = RunOnTerminal(unfiltered);
  EXPECT_NE(session.find("refused"), std::string::npos) << session;
  const std::string escaped = RunOnTerminal(Without(unfiltered, {"--new-session"}));
  EXPECT_NE(escaped.find("INJECTED"), std::string::npos) << escaped;
}

TEST_F(ConfinementTest, ReadOnlyPathsAndControlsInsideWritableRoots) {
  const struct {
    const char* name;
    std::string command, want;
  } kRows[] = {
      {"read-only input inside the work directory",
       "echo x > input/data 2>/dev/null && echo wrote || echo denied; cat input/data",
       "denied\ninput"},
      {"configuration",
       "echo '{\"sandbox\":{}}' > ~/.korvanth/config.json 2>/dev/null || echo denied", "denied\n"},
      {"a configuration of its own",
       "echo {} > ~/.korvanth/korvanth.yaml 2>/dev/null || echo denied", "denied\n"},
      {"the data directory renamed away",
       "mv ~/.korvanth ~/.moved 2>/dev/null && echo moved || echo denied", "denied\n"},
      {"logs", "mkdir -p ~/.korvanth/logs 2>/dev/null && echo made || echo denied", "denied\n"},
      {"the --config file, shown empty",
       "echo y > run.yaml 2>/dev/null || echo denied; cat run.yaml", "denied\n"},
      {"the configuration's keys", "cat ~/.korvanth/config.json 2>/dev/null || echo hidden",
       "hidden\n"},
      {"other sessions", "touch ~/.korvanth/sessions/s 2>/dev/null && echo ok || echo denied",
       "denied\n"},
      {"projects stay writable", "touch ~/.korvanth/projects/p && echo ok", "ok\n"},
      {"the work directory stays writable", "echo made > out && cat out && ls",
       "made\ninput\nout\nrun.yaml\n"},
  };
  for (const auto& row : kRows) EXPECT_EQ(RunArgv(Argv(row.command)).out, row.want) << row.name;
  EXPECT_TRUE(fs::exists(tmp_ / "home/.korvanth/config.json"));
  EXPECT_FALSE(fs::exists(tmp_ / "home/.korvanth/korvanth.yaml"));
  EXPECT_FALSE(fs::exists(tmp_ / "home/.moved"));
}

// A denied path that the sandbox shows (one in the work directory) cannot
// be masked when it is a link; a link at a hidden one (~/.ssh, a dot-entry
// of the home) needs no mask.
TEST_F(ConfinementTest, PlantedLinkAtAMaskFailsWithItsName) {
  fs::remove_all(tmp_ / "home/.ssh");
  fs::create_directory_symlink(tmp_ / "hostonly", tmp_ / "home/.ssh");
  fs::create_directory_symlink(tmp_ / "hostonly", tmp_ / "work/secrets");
  config_.sandbox.filesystem.deny.push_back(tmp_ / "work/secrets");
  auto exec = NewExecutor(std::make_shared<const Config>(config_));
  RunOutcome out = exec->RunBypassed(Context::Background(), "ls", options_);
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "failed to wrap command: denied path " + (tmp_ / "work/secrets") +
                                    " is a symbolic link; remove it or deny its target");
  config_.sandbox.filesystem.deny.pop_back();
  fs::remove(tmp_ / "work/secrets");
  EXPECT_EQ(RunArgv(Argv("ls ~/.ssh 2>/dev/null || echo hidden")).out, "hidden\n");
}

// Processes whose command line holds `marker`, by PID.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ConfinementTest, OrdinaryCommandsBehaveAsBefore) {
  auto exec = NewExecutor(std::make_shared<const Config>(config_));
  exec->SetKillGraceForTesting(std::chrono::milliseconds(300), std::chrono::milliseconds(500));
  auto run = [&](const Context& ctx, const std::string& command, Duration timeout) {
    ExecOptions o = options_;
    o.timeout = timeout;
    RunOutcome out = exec->RunBypassed(ctx, command, o);
    EXPECT_FALSE(out.err.has_value()) << command;
    return out.result.value_or(CommandResult{});
  };
  const Duration kLong = std::chrono::seconds(20);
  EXPECT_EQ(run(Context::Background(), "ls", kLong).stdout_text, "input\nrun.yaml\n");
  EXPECT_EQ(run(Context::Background(), "echo hi > made && cat made", kLong).stdout_text, "hi\n");

  // A time-out ends the command and whatever it left behind in the sandbox.
  // The command would sleep for two minutes: returning within one shows the
  // time-out ended it, however busy the machine.
  const std::string marker = "7.13579" + std::to_string(::getpid());
  const auto start = std::chrono::steady_clock::now();
  const CommandResult timed = run(Context::Background(), "setsid sleep " + marker + " & sleep 120",
                                  std::chrono::seconds(1));
  EXPECT_EQ(timed.exit_code, 124);
  EXPECT_EQ(timed.stderr_text, "Command timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  std::vector<pid_t> left = ProcessesWith(marker);
  for (int i = 0; i < 1200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = ProcessesWith(marker);
  }
  EXPECT_TRUE(left.empty()) << "a sleep outlived the sandbox";
  for (pid_t p : left) ::kill(p, SIGKILL);

  // Cancelling a command that ignores SIGTERM, once it runs: a cancel that
  // came first would rightly start nothing.
  // The command sleeps for an hour under a time limit of ten minutes: ending
  // within a minute of the cancel, other than by the time limit, shows the
  // cancel killed it through the ignored SIGTERM.
  const std::string ignoring = "3600.2468" + std::to_string(::getpid());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point canceled_at{};
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 2000 && ProcessesWith("sleep " + ignoring).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    canceled_at = std::chrono::steady_clock::now();
    cancel();
  });
  const CommandResult canceled =
      run(ctx, "trap '' TERM; sleep " + ignoring, std::chrono::minutes(10));
  canceller.join();
  EXPECT_NE(canceled.exit_code, 0);
  EXPECT_NE(canceled.exit_code, 124);
  EXPECT_NE(canceled.stderr_text, "Command timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - canceled_at, std::chrono::minutes(1));
  left = ProcessesWith("sleep " + ignoring);
  for (int i = 0; i < 1200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = ProcessesWith("sleep " + ignoring);
  }
  EXPECT_TRUE(left.empty()) << "the cancelled sleep outlived the sandbox";
  for (pid_t p : left) ::kill(p, SIGKILL);
}

// The sandbox's argv starts without a shell around it; a missing bwrap is
// reported as a shell reports a command it cannot find.
TEST(BwrapExecutorTest, MissingBwrapIsACommandNotFound) {
  TempDir empty;
  EnvGuard path("PATH", empty.path().c_str());
  auto exec = NewExecutor(std::make_shared<const Config>(DefaultConfig()));
  ExecOptions o;
  o.workdir = empty.path();
  RunOutcome out = exec->RunBypassed(Context::Background(), "true", o);
  ASSERT_FALSE(out.err.has_value());
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->exit_code, 127);
  EXPECT_EQ(out.result->stderr_text, "exec: \"bwrap\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace korvanth::sandbox
