/*
 * Drives the SSH executor end to end against a live server started once for the suite, and checks
 * the command-building helpers without one. A test builds a factory from a config, starts an
 * executor as the server's ordinary user, then looks at results, at files on disk or at the number
 * of dials. The server is shared by the fixture's tests, while the directory for pinned host keys
 * is new for each, so a key changed in one test meets no old pins in the next. If the server can't
 * start, those tests are skipped rather than failed.
 */
#include "executor/ssh/ssh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::executor::ssh {
namespace {

namespace fs = std::filesystem;
using testing::SshdFixture;

// Counts dials on the way to the real dialer.
struct CountingDialer final : SSHDialer {
  // Atomic because the pool test calls Start from two threads, and either of them may dial.
  std::atomic<int> dials{0};
  // The count goes up before the dial, so a failed attempt counts too.
  Result<std::shared_ptr<Client>> Dial(const Context& ctx, const SSHDialOptions& o) override {
    ++dials;
    return NetSSHDialer().Dial(ctx, o);
  }
};

class SshTest : public ::testing::Test {
 protected:
  // A failed start is kept as text instead of asserted here, so SetUp can skip each test and give
  // the reason.
  static void SetUpTestSuite() {
    auto s = SshdFixture::Start();
    if (s) {
      // The suite owns the server through this raw pointer from here on; TearDownTestSuite deletes
      // it.
      sshd_ = s->release();
    } else {
      error_ = new std::string(s.error().message());
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which is why the bodies and helpers use
    // sshd_ without a null check.
    if (sshd_ == nullptr) GTEST_SKIP() << (error_ != nullptr ? *error_ : "no sshd");
  }

  // The pin file sits in a "data" directory that doesn't exist yet, so a start has to create it.
  // Pooling is off, and a test that wants it must turn it on.
  SSHFactoryConfig Config(std::string host = "127.0.0.1") {
    SSHFactoryConfig c;
    c.host = host;
    c.port = sshd_->port();
    c.known_hosts_path = tmp_.path() + "/data/ssh_known_hosts";
    c.pool_disabled = true;
    return c;
  }
  // The spaces around the user name are deliberate: a login works only if they are trimmed on the
  // way.
  Spec UserSpec(std::string workdir = "") {
    Spec s;
    s.policy.principal.username = " " + sshd_->user() + " ";
    s.policy.workdir = workdir;
    s.ssh_key = sshd_->user_key();
    return s;
  }
  // Gives null after recording a failure, so callers assert on the result before using it. The
  // cast relies on this factory producing an SSHExecutor, and ownership moves to the returned
  // pointer.
  std::unique_ptr<SSHExecutor> StartUser(SSHFactory& f, std::string workdir = "") {
    auto e = f.Start(Context::Background(), UserSpec(workdir));
    EXPECT_TRUE(e.has_value()) << e.error().message();
    if (!e) return nullptr;
    return std::unique_ptr<SSHExecutor>(static_cast<SSHExecutor*>(e->release()));
  }

  static SshdFixture* sshd_;
  static std::string* error_;
  testing::TempDir tmp_;
};
SshdFixture* SshTest::sshd_ = nullptr;
std::string* SshTest::error_ = nullptr;

TEST(SshQuoteTest, WordsAndEnvironment) {
  // "=x" has no name and "NOEQ" no equals sign, and FOO isn't let through, so only PATH and HOME
  // survive. The account's own HOME comes after the caller's, and since env applies assignments in
  // order, /h wins over /tmp.
  EXPECT_EQ(
      BuildRemoteEnv({"=x", "NOEQ", "FOO=1", "PATH=/opt/bin", "HOME=/tmp"}, "al", "/h"),
      (std::vector<std::string>{"PATH=/opt/bin", "HOME=/tmp", "HOME=/h", "USER=al", "LOGNAME=al"}));
  // The "&&" keeps the command from running when the directory can't be entered, and "env -i"
  // starts it from an empty environment. Words holding "=" come out quoted, while plain ones such
  // as ls stay bare.
  CommandRequest r{.command = "ls", .workdir = "/data/run", .env = {"PATH=/usr/bin"}};
  EXPECT_EQ(WrapRemoteCommand(r, "alice", "/home/alice"),
            "cd /data/run && env -i 'PATH=/usr/bin' 'HOME=/home/alice' 'USER=alice' "
            "'LOGNAME=alice' /bin/sh -c ls");
}

// The checks come after a start because a host key is first pinned when a connection is made.
TEST_F(SshTest, PinFileDirectoriesAreMadeWholeAndPrivate) {
  SSHFactoryConfig cfg = Config();
  cfg.known_hosts_path = tmp_.path() + "/data/deep/er/pins/ssh_known_hosts";
  auto f = SSHFactory::New(cfg);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_NE(StartUser(**f), nullptr);
  EXPECT_EQ(fs::status(cfg.known_hosts_path).permissions(), fs::perms(0600));
  // Each level is checked by itself, since a mode given to the deepest directory alone would leave
  // its parents more open.
  for (const char* dir : {"/data", "/data/deep", "/data/deep/er", "/data/deep/er/pins"}) {
    EXPECT_EQ(fs::status(tmp_.path() + dir).permissions(), fs::perms(0700)) << dir;
  }
}

// The order of the steps matters: the first start writes the pin the later ones are held to, and
// the host key is replaced last because every start against the old pins fails from then on.
TEST_F(SshTest, HostKeysArePinnedOnFirstUseAndChecked) {
  SSHFactoryConfig cfg = Config();
  auto f = SSHFactory::New(cfg);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_NE(StartUser(**f), nullptr);
  std::string port = std::to_string(sshd_->port());
  // The stream stays open across the second factory's start. The later getline finds the new line
  // only if it is added to this same file, not to a new file put in its place.
  std::ifstream in(cfg.known_hosts_path);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("127.0.0.1:" + port + " ssh-ed25519 AAAA")) << line;
  EXPECT_EQ(fs::status(cfg.known_hosts_path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(cfg.known_hosts_path).parent_path()).permissions(),
            fs::perms(0700));

  // The IPv6 loopback is pinned under its bracketed address, as a second line.
  auto f6 = SSHFactory::New(Config("::1"));
  ASSERT_TRUE(f6);
  ASSERT_NE(StartUser(**f6), nullptr);
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("[::1]:" + port + " ssh-ed25519 ")) << line;

  // Root is refused after login.
  Spec root = UserSpec();
  root.policy.principal.username = "root";
  root.ssh_key = sshd_->root_key();
  auto r = (*f)->Start(Context::Background(), root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ssh identity check: remote uid is 0 (root is not allowed)");

  // A new host key is refused by the pin in memory and by the one in the file.
  ASSERT_TRUE(sshd_->RegenerateHostKey());
  auto fresh = SSHFactory::New(cfg);
  ASSERT_TRUE(fresh);
  for (SSHFactory* factory : {f->get(), fresh->get()}) {
    auto e = factory->Start(Context::Background(), UserSpec());
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("ssh host key mismatch for 127.0.0.1:" + port +
                                       ": pinned SHA256:"),
              std::string::npos)
        << e.error().message();
    EXPECT_NE(e.error().message().find(", presented SHA256:"), std::string::npos);
  }
  // The probe is held to the pin file as well: the [::1] line written earlier no longer fits the
  // server's new key, so it must fail without a factory being involved.
  auto home =
      SSHProbeHome(Context::Background(), Config("::1"), nullptr, sshd_->user(), sshd_->user_key());
  ASSERT_FALSE(home);
}

// One executor serves all the commands in turn, so the test also shows that a non-zero exit, a
// signal or a time-out leaves it usable for the next.
TEST_F(SshTest, CommandsReportOutputExitCodesAndTimeouts) {
  auto f = SSHFactory::New(Config());
  ASSERT_TRUE(f);
  auto e = StartUser(**f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->remote_home(), sshd_->user_home());
  // The space and the quote in the name make the "pwd" case fail unless the working directory is
  // quoted properly. The open mode lets the login user in whoever created the directory.
  testing::TempDir odd("a b'", sshd_->dir());
  fs::permissions(odd.path(), fs::perms(0777));
  // A shell ended by a signal reports 128 plus its number, so SIGTERM (15) gives 143. A time-out
  // gives -1 but keeps the output written before it. In the environment case FOO is dropped and
  // expands to nothing, which leaves a single space between the user and PATH.
  struct Case {
    CommandRequest req;
    std::string out;
    int64_t code;
    bool timed_out;
  } cases[] = {
      {{.command = "echo 'a b'; echo err >&2"}, "a b\n", 0, false},
      {{.command = "exit 3"}, "", 3, false},
      {{.command = "kill -TERM $$"}, "", 143, false},
      {{.command = "pwd", .workdir = odd.path()}, odd.path() + "\n", 0, false},
      {{.command = "echo $HOME $USER $FOO $PATH", .env = {"FOO=1", "PATH=/opt/bin", "HOME=/x"}},
       sshd_->user_home() + " " + sshd_->user() + " /opt/bin\n",
       0,
       false},
      {{.command = "cat", .stdin_data = "fed\n"}, "fed\n", 0, false},
      // Sleeps two minutes: a return within one is the time-out's.
      {{.command = "echo early; sleep 120", .timeout_seconds = 1}, "early\n", -1, true},
  };
  for (auto& c : cases) {
    auto start = SteadyClock::now();
    auto r = e->RunCommand(Context::Background(), c.req);
    ASSERT_TRUE(r) << c.req.command << ": " << r.error().message();
    EXPECT_EQ(r->stdout_text, c.out) << c.req.command;
    EXPECT_EQ(r->exit_code, c.code) << c.req.command;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.req.command;
    EXPECT_LT(SteadyClock::now() - start, std::chrono::minutes(1)) << c.req.command;
  }
  // Through the call surface: a result, or a call error for a bad call.
  auto call = EncodeCommand("bash-tool", {.command = "echo hi >&2; exit 2"});
  ASSERT_TRUE(call);
  // A command that exits with 2 is still a successful call; the failure shows only in the decoded
  // result.
  auto reply = e->Operations()->Call(Context::Background(), *call);
  ASSERT_TRUE(reply);
  auto res = DecodeCommandResult(*reply);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->stderr_text, "hi\n");
  EXPECT_EQ(res->exit_code, 2);
  EXPECT_EQ(e->Call(Context::Background(), {"x", "other", "{}"}).error().message(),
            "ssh executor: unknown operation kind \"other\"");
  EXPECT_EQ(e->Call(Context::Background(), *EncodeCommand("x", {})).error().message(),
            "empty command");

  // Cancellation kills the command and reads as the context's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of the cancel function and is joined when the test ends. The
  // pause gives the command time to be running when the cancel arrives.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  // The command sleeps two minutes: a return within one is the cancel's.
  auto start = SteadyClock::now();
  auto r = e->RunCommand(ctx, {.command = "sleep 120"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::minutes(1));
  EXPECT_TRUE(e->Close(Context::Background()));
  // A second Close must succeed as well, so callers needn't track whether they closed already.
  EXPECT_TRUE(e->Close(Context::Background()));
}

// The root holds one link to an outside directory, one to an outside file and one to a file
// inside, which separates "leads out of the root" from "is a link at all".
TEST_F(SshTest, WorkdirOperationsStayBeneathTheRoot) {
  testing::TempDir outside("kv_out_", sshd_->dir());
  std::string root = sshd_->user_home() + "/work";
  fs::create_directories(root + "/sub");
  std::ofstream(root + "/old") << "old";
  std::ofstream(outside.path() + "/secret") << "secret";
  fs::create_symlink(outside.path(), root + "/out");
  fs::create_symlink(outside.path() + "/secret", root + "/secretlink");
  fs::create_symlink(root + "/old", root + "/inlink");
  // The login user owns the outside directory too, so file permissions would allow the access and
  // a refusal has to come from the confinement.
  ASSERT_EQ(::system(("chown -R " + sshd_->user() + " " + root + " " + outside.path()).c_str()), 0);
  auto f = SSHFactory::New(Config());
  ASSERT_TRUE(f);
  auto e = StartUser(**f, root);
  ASSERT_NE(e, nullptr);
  std::string escape = "escaping workdir root";
  // The cases run in order and build on each other: "w" is written as "abc", grows to "abcde" and
  // moves to "m/w2". That makes "m" non-empty, so the plain delete fails and only the recursive
  // one clears it.
  struct Case {
    WorkdirRequest req;
    std::string err;    // a part of the error; empty: success
    std::string check;  // what to look at afterwards, relative to root
    std::string content;
  } cases[] = {
      {{.op = "write_atomic", .path = "old", .content = "new", .mode = 04755}, "", "old", "new"},
      {{.op = "write_atomic", .path = "d/e/f", .content = "x"}, "", "d/e/f", "x"},
      {{.op = "write_atomic", .path = "inlink", .content = "x"}, "is a symbolic link", "", ""},
      {{.op = "write_atomic", .path = "sub", .content = "x"}, "is not a regular file", "", ""},
      {{.op = "write", .path = "out/x", .content = "x"}, escape, "", ""},
      {{.op = "write", .path = "w", .content = "abc", .mode = 0600}, "", "w", "abc"},
      {{.op = "append", .path = "w", .content = "de"}, "", "w", "abcde"},
      {{.op = "write", .path = "p", .content = "p", .mode = 0600}, "", "p", "p"},
      {{.op = "read", .path = "secretlink"}, escape, "", ""},
      {{.op = "list", .path = "out"}, escape, "", ""},
      {{.op = "delete", .path = "out"}, escape, "", ""},
      {{.op = "rename", .path = "w", .dst_path = "out/w"}, escape, "", ""},
      {{.op = "mkdir", .path = "m/n", .recursive = true}, "", "", ""},
      {{.op = "rename", .path = "w", .dst_path = "m/w2"}, "", "m/w2", "abcde"},
      {{.op = "delete", .path = "m"}, "failure", "", ""},
      {{.op = "delete", .path = "m", .recursive = true}, "", "", ""},
      {{.op = "read", .path = "missing"}, "file does not exist", "", ""},
  };
  for (auto& c : cases) {
    WorkdirResult r = e->RunWorkdir(c.req);
    std::string what = c.req.op + " " + c.req.path;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    }
    // The file is read straight from the disk, not through the executor, so a fault shared by its
    // reads and writes can't hide.
    if (!c.check.empty()) {
      std::ifstream in(root + "/" + c.check);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << what;
    }
  }
  // The atomic write was asked for 04755 and must drop the set-user-ID bit. The next file was
  // given no mode and gets 0644.
  EXPECT_EQ(fs::status(root + "/old").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root + "/d/e/f").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(root + "/p").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(root + "/m"));
  EXPECT_EQ(std::ifstream(outside.path() + "/secret").get(), 's');
  // No temporary file may remain, neither from the atomic writes that succeeded nor from those
  // that were refused.
  for (auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".korvanth-tmp-"));
  }

  WorkdirResult list = e->RunWorkdir({.op = "list", .path = "."});
  ASSERT_EQ(list.err, "");
  std::vector<std::string> names;
  for (auto& en : list.entries) names.push_back(en.name);
  // Names come back sorted, links appear under their own names, and "w" and "m" are gone after the
  // rename and the recursive delete.
  EXPECT_EQ(names,
            (std::vector<std::string>{"d", "inlink", "old", "out", "p", "secretlink", "sub"}));
  // Reading this link was refused above, yet lstat is allowed because it describes the link and
  // not the file outside. Bit 27 of the mode has to be set for a link.
  WorkdirResult ls = e->RunWorkdir({.op = "lstat", .path = "secretlink"});
  ASSERT_TRUE(ls.stat);
  EXPECT_NE(ls.stat->mode & (1u << 27), 0u);
  auto reply =
      e->Call(Context::Background(), *EncodeWorkdir("read", {.op = "read", .path = "old"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(DecodeWorkdirResult(*reply)->content, "new");
}

TEST_F(SshTest, PreflightNeedsPosixRename) {
  // This switches the server shared by the suite, so it is switched back at the end for the tests
  // that follow.
  ASSERT_TRUE(sshd_->UseFakeSftp(true));
  auto f = SSHFactory::New(Config());
  ASSERT_TRUE(f);
  auto e = (*f)->Start(Context::Background(), UserSpec());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "ssh secure workdir preflight: server does not support posix-rename@openssh.com");
  // The probe succeeds against the same server, which shows that login works and that the refusal
  // above came from the preflight alone.
  auto home =
      SSHProbeHome(Context::Background(), Config(), nullptr, sshd_->user(), sshd_->user_key());
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, sshd_->user_home());
  ASSERT_TRUE(sshd_->UseFakeSftp(false));
}

TEST_F(SshTest, PoolSharesDialsAndDropsDeadConnections) {
  auto dialer = std::make_shared<CountingDialer>();
  SSHFactoryConfig cfg = Config();
  cfg.pool_disabled = false;
  auto f = SSHFactory::New(cfg, dialer);
  ASSERT_TRUE(f);
  std::unique_ptr<Executor> a, b;
  {
    // Both threads are joined at the end of this block, so a and b are set before they are read
    // below.
    std::jthread t1([&] { a = *(*f)->Start(Context::Background(), UserSpec()); });
    std::jthread t2([&] { b = *(*f)->Start(Context::Background(), UserSpec()); });
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dialer->dials.load(), 1);
  // The key uses the user name without the spaces that UserSpec adds, so finding the entry shows
  // the pool stores it under the trimmed name.
  PoolKey key = NewPoolKey("127.0.0.1", sshd_->port(), sshd_->user(), sshd_->user_key());
  EXPECT_EQ((*f)->pool()->CountLocked(key), 1u);
  ASSERT_TRUE(a->Close(Context::Background()));
  ASSERT_TRUE(b->Close(Context::Background()));

  // An idle connection is reused while it answers...
  auto c = (*f)->Start(Context::Background(), UserSpec());
  ASSERT_TRUE(c);
  EXPECT_EQ(dialer->dials.load(), 1);
  ASSERT_TRUE((*c)->Close(Context::Background()));

  // ...and dropped when its server side stops answering.
  std::vector<pid_t> sessions = sshd_->SessionPids();
  ASSERT_FALSE(sessions.empty());
  // Stopped processes keep their sockets open, so the connection doesn't look closed; only the
  // missing answer gives it away.
  for (pid_t p : sessions) ::kill(p, SIGSTOP);
  auto start = SteadyClock::now();
  auto d = (*f)->Start(Context::Background(), UserSpec());
  auto waited = SteadyClock::now() - start;
  // The processes are resumed before any assertion can leave the test, so none stays stopped after
  // a failure.
  for (pid_t p : sessions) ::kill(p, SIGCONT);
  // A fresh dial shows the stopped connection was given up rather than used;
  // the wait before it is the probe's.
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(dialer->dials.load(), 2);
  EXPECT_GE(waited, std::chrono::seconds(4));
  ASSERT_TRUE((*d)->Close(Context::Background()));

  // Idle connections past their time are reaped.
  (*f)->pool()->ReapIdle();
  // The connection was handed back a moment ago, so reaping must leave it; only closing the
  // factory empties the pool.
  EXPECT_EQ((*f)->pool()->CountLocked(key), 1u);
  (*f)->Close();
  EXPECT_EQ((*f)->pool()->CountLocked(key), 0u);
}

}  // namespace
}  // namespace korvanth::executor::ssh
