#include "sandbox/bwrap.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/executor.h"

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

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kv-bwrap-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void AddSame(Args& args, const std::string& option, const std::string& path) {
  args.insert(args.end(), {option, path, path});
}

// The fixed start: process and device file systems and the system directories.
Args Skeleton() {
  Args want = {"--die-with-parent", "--proc", "/proc",   "--dev", "/dev", "--dir", "/var",
               "--symlink",         "../run", "/var/run"};
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    if (Exists(dir)) AddSame(want, "--ro-bind", dir);
  }
  return want;
}

class BuildArgsTest : public ::testing::Test {
 protected:
  BuildArgsTest()
      : privacy_("KORVANTH_PRIVACY_MODE", nullptr), proc_("KORVANTH_PROC_BIND", nullptr) {
    fs::create_directories(tmp_ / "w");
    fs::create_directories(tmp_ / "h");
  }
  std::vector<std::string> Build(const Config& config, const ExecOptions& options) {
    return Bwrap(std::make_shared<const Config>(config)).BuildArgs(options);
  }
  ExecOptions Options() {
    ExecOptions o;
    o.workdir = tmp_ / "w";
    o.home_dir = tmp_ / "h";
    return o;
  }

  EnvGuard privacy_, proc_;
  TempDir tmp_;
};

TEST_F(BuildArgsTest, DefaultConfiguration) {
  const std::string w = tmp_ / "w", h = tmp_ / "h";
  Args want = Skeleton();
  for (const char* file : {"/etc/hosts", "/etc/resolv.conf"}) {
    if (Exists(file)) AddSame(want, "--ro-bind", file);
  }
  if (Exists("/run")) AddSame(want, "--bind", "/run");
  AddSame(want, "--bind", h);
  AddSame(want, "--bind", "/tmp");
  AddSame(want, "--bind", w);
  for (const std::string& exe : DeniedExecutables(DefaultConfig())) {
    if (Exists(exe)) want.insert(want.end(), {"--ro-bind", "/dev/null", exe});
  }
  for (const std::string& dir : SchedulerConfigDirs()) {
    if (Exists(dir)) want.insert(want.end(), {"--tmpfs", dir});
  }
  want.insert(want.end(), {"--chdir", w, "--share-net", "--setenv", "PATH", std::getenv("PATH"),
                           "--setenv", "HOME", h});
  EXPECT_EQ(Build(DefaultConfig(), Options()), want);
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
    EXPECT_EQ(Args(args.begin() + 1, args.begin() + 1 + c.proc.size()), c.proc);
    const bool has_etc = std::find(args.begin(), args.end(), "/etc") != args.end();
    EXPECT_EQ(has_etc, c.etc) << (c.privacy ? c.privacy : "-");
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
  Args want = Skeleton();
  AddSame(want, "--ro-bind", tmp_ / "h");  // read-only: the task names its writable paths
  AddSame(want, "--ro-bind", tmp_ / "w/ro-rel");
  AddSame(want, "--ro-bind", "/usr/share");
  if (Exists("/run")) AddSame(want, "--bind", "/run");
  AddSame(want, "--bind", tmp_ / "task");  // once
  want.insert(want.end(), {"--tmpfs", tmp_ / "h/secret-dir", "--remount-ro", tmp_ / "h/secret-dir",
                           "--ro-bind", "/dev/null", tmp_ / "h/secret-file"});
  for (const std::string& exe : DeniedExecutablePaths()) {
    if (Exists(exe)) want.insert(want.end(), {"--ro-bind", "/dev/null", exe});
  }
  for (const std::string& dir : SchedulerConfigDirs()) {
    if (Exists(dir)) want.insert(want.end(), {"--tmpfs", dir});
  }
  want.insert(want.end(),
              {"--chdir", tmp_ / "w", "--share-net", "--setenv", "PATH", std::getenv("PATH"),
               "--setenv", "HOME", tmp_ / "h", "--setenv", "A", "1", "--setenv", "NOVALUE", ""});
  EXPECT_EQ(Build(config, o), want);

  config.sandbox.deny_schedulers = false;
  config.sandbox.network.isolation = true;
  const Args open = Build(config, o);
  EXPECT_NE(std::find(open.begin(), open.end(), "--unshare-net"), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), "SLURM_JOB_ID"), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), "slurm_x"), open.end());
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

  Bwrap on(std::make_shared<const Config>(DefaultConfig()));
  EXPECT_EQ(on.Name(), "bubblewrap");
  const std::string line = on.WrapCommand("echo 'hi'", {})->line;
  EXPECT_TRUE(line.starts_with("bwrap --die-with-parent ")) << line;
  EXPECT_TRUE(line.ends_with(" -- bash -c \"echo 'hi'\"")) << line;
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

  Result RunInSandbox(bool isolate, const std::string& command) {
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
    return out.result.value_or(Result{});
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
  const Result r = RunInSandbox(false, script);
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

}  // namespace
}  // namespace korvanth::sandbox
