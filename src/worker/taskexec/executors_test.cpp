/*
 * Drives an executor backend through its life for the work-directory modes: build it from a
 * configuration, run the self-check, start an executor for a task or a request, use it and close
 * it. The cases without an executor, the start-up refusals and a failing close run on plain values
 * and a stub. The later fixtures start real ones, a child process under a throwaway account and a
 * connection to an sshd on loopback, and skip when root or sshd is not to be had. Log records are
 * part of the contract checked here, so tests that read them install their capture before building
 * a backend.
 */
#include "worker/taskexec/executors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "executor/handler.h"
#include "executor/payload.h"
#include "pipeline/state.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/recording_logger.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home_principals.h"
#include "util/fileio.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/failure.h"
#include "worker/workdir/test_users.h"

namespace korvanth::worker::taskexec {
namespace {

namespace fs = std::filesystem;
using ::korvanth::testing::TempHomePrincipals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Everything but the mode keeps its default, so an ssh_user configuration from here has a blank
// host until the test sets one.
config::Config ConfigOf(std::string mode) {
  config::Config c;
  c.workdir.mode = std::move(mode);
  return c;
}

// Compares whole messages, not substrings, and counts them, so a test can tell one record from
// two.
size_t CountRecords(const testing::RecordingLogger& log, std::string_view message) {
  size_t n = 0;
  for (const auto& r : log.Records()) n += r.message == message ? 1 : 0;
  return n;
}

// For calls where the handler configuration does not matter: there is no backend, or the policy is
// refused before a configuration is needed.
Result<executor::HandlerConfig> NoConfig(const executor::Policy&) {
  return executor::HandlerConfig{};
}

// A task's environment comes from its dispatch and the worker's tools.
TEST(TaskEnvironmentTest, ResolverAndHandlerConfigFollowTheDispatch) {
  // Apptainer alone gets a `bin`, so "conda" below is a known type that is still refused for lack
  // of a configured tool.
  config::Config cfg;
  cfg.env.apptainer.bin = "/usr/bin/apptainer";
  struct Case {
    std::string name;
    std::optional<std::string> type;  // none: no sandbox_env_config
    bool resolver;
    std::string error;  // prefix; empty: none
  } cases[] = {
      {"no environment", std::nullopt, false, ""},
      {"empty type", "", false, ""},
      {"default", "default", false, ""},
      {"configured tool", "apptainer", true, ""},
      {"tool not configured", "conda", false, "unsupported"},
      {"unknown kind", "nix", false, "unsupported"},
      {"letter case counts", "Default", false, "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TaskDispatch d;
    // Without a type the sub-message stays absent; with "" it is present and even names an image.
    // Both must mean "no environment", so the type decides and not the presence of the message.
    if (c.type) {
      d.mutable_sandbox_env_config()->set_type(*c.type);
      d.mutable_sandbox_env_config()->set_image_ref("img.sif");
    }
    auto built = BuildTaskEnvResolver(d, &cfg);
    // The text is looked for anywhere in the lower-cased message, so its letter case and position
    // do not matter.
    if (!c.error.empty()) {
      ASSERT_FALSE(built);
      EXPECT_THAT(util::ToLower(built.error().message()), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    // "No environment" is a success holding a null pointer, which a caller has to tell apart from
    // an error.
    EXPECT_EQ(*built != nullptr, c.resolver);
  }

  // The executor's handler gets the same environment, with the settings of
  // the configured tools only.
  pb::TaskDispatch d;
  // Padding and a capital letter are cleaned up on the way into the handler configuration: "
  // Apptainer " arrives as "apptainer" and " img.sif " as "img.sif". The exemption for "default"
  // has no such tolerance, as the "Default" case above shows.
  d.mutable_sandbox_env_config()->set_type(" Apptainer ");
  d.mutable_sandbox_env_config()->set_image_ref(" img.sif ");
  auto encoded = TaskHandlerConfig(&cfg, d, "/runs/r1");
  ASSERT_TRUE(encoded);
  // Decodes the raw form again, so the checks see what a handler would read and not what the
  // builder was given.
  auto doc = executor::DecodeHandlerConfig(encoded->raw);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->environment.type, "apptainer");
  EXPECT_EQ(doc->environment.image_ref, "img.sif");
  ASSERT_TRUE(doc->env.has_value());
  // Singularity and conda have no `bin` and so get no entry at all, not an empty one.
  EXPECT_EQ(doc->env->size(), 1u);
  EXPECT_EQ(doc->env->at("apptainer").bin, "/usr/bin/apptainer");
  EXPECT_EQ(doc->workdir_root, "/runs/r1");
  // A null configuration gives no map, which is distinct from an empty map.
  EXPECT_FALSE(EnvResolverConfig(nullptr).env.has_value());
}

TEST(ExecutorBackendTest, ModesWithoutAnExecutor) {
  const config::Config multi = ConfigOf("logical_multi_user");
  const config::Config empty = ConfigOf("");
  // The cast is needed for the list to have one element type: a bare nullptr has a type of its
  // own, and deduction for the loop would fail.
  for (const config::Config* cfg : {static_cast<const config::Config*>(nullptr), &multi, &empty}) {
    auto backend = ExecutorBackend::New(cfg, {});
    EXPECT_FALSE(backend->enabled());
    // With no executor to check, the self-check has to succeed, or a worker in the default mode
    // could not start.
    EXPECT_TRUE(backend->StartupSelfCheck());
    TaskUser user{.id = "t1", .user_id = "u1"};
    auto policy = backend->ResolveTaskPolicy(Context::Background(), user);
    ASSERT_TRUE(policy);
    // The outer result is a success and the inner optional is empty: having no policy is a normal
    // answer here, not a failure.
    EXPECT_FALSE(policy->has_value());
    auto task = backend->StartTask(Context::Background(), user, NoConfig);
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->has_executor());
    EXPECT_EQ(task->operations(), nullptr);
    EXPECT_EQ(task->StateFS("/r"), nullptr);
    // Closing an empty RunningExecutor succeeds, so callers can close without first asking whether
    // there is an executor.
    EXPECT_TRUE(task->Close(Context::Background()));
    // The missing backend is noticed before the request is looked at, so even a null request
    // succeeds. With a backend, a null request is an error.
    auto wd = backend->StartWorkdirExecutor(Context::Background(), nullptr, "workdir");
    ASSERT_TRUE(wd);
    EXPECT_FALSE(wd->has_executor());
    EXPECT_TRUE(wd->Close(Context::Background()));
    auto started = backend->WorkdirExecutorStarter()(Context::Background(), {});
    ASSERT_TRUE(started);
    // The service's hook reports "no executor" as an empty optional inside a success.
    EXPECT_FALSE(started->has_value());
  }
}

TEST(ExecutorBackendTest, SelfCheckRefusesModesWithoutAUsableBackend) {
  testing::RootCapture capture;
  // The host is left empty, so the mode is a known one but its factory cannot be built.
  config::Config blank_host = ConfigOf("ssh_user");
  struct Case {
    config::Config cfg;
    std::string want;
  } cases[] = {
      {ConfigOf("linux-user"),
       "workdir mode \"linux-user\" requires an executor backend, but it could not be "
       "initialised (see earlier log lines)"},
      {blank_host,
       "workdir mode \"ssh_user\" requires an executor backend, but it could not be initialised "
       "(see earlier log lines)"},
  };
  for (const Case& c : cases) {
    auto backend = ExecutorBackend::New(&c.cfg, {});
    EXPECT_FALSE(backend->enabled());
    Status st = backend->StartupSelfCheck();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The kind is what lets the caller treat this as fatal instead of retrying; the message alone
    // would not do.
    EXPECT_TRUE(st.error().Is(kExecutorSelfCheckFailed));
  }
  // The loop checks nothing when no record matches, so the flag is what proves that the warning
  // was written.
  bool logged = false;
  for (const auto& r : capture.log().Records()) {
    if (r.message != "executor ssh factory unavailable") continue;
    logged = true;
    EXPECT_EQ(r.level, util::logging::Level::kWarn);
    EXPECT_EQ(r.pairs.at("component"), "worker");
    EXPECT_EQ(r.pairs.at("workdir_mode"), "ssh_user");
    EXPECT_EQ(r.pairs.at("error"), "ssh factory requires a host");
  }
  EXPECT_TRUE(logged);
}

TEST(ExecutorBackendTest, LinuxUserNeedsRoot) {
  testing::RootCapture capture;
  const config::Config cfg = ConfigOf("linux_user");
  // The injected UID makes both outcomes testable under whatever account runs the tests. The
  // backend counts as enabled even for UID 1000: building the factory does not look at the UID,
  // the self-check does.
  auto as_user = ExecutorBackend::New(&cfg, {.effective_uid = [] { return uid_t{1000}; }});
  ASSERT_TRUE(as_user->enabled());
  Status st = as_user->StartupSelfCheck();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "workdir mode \"linux_user\" requires the worker process to run as UID 0 (got "
            "euid=1000); the subprocess cannot drop privileges otherwise");
  EXPECT_TRUE(st.error().Is(kExecutorSelfCheckFailed));

  auto as_root = ExecutorBackend::New(&cfg, {.effective_uid = [] { return uid_t{0}; }});
  EXPECT_TRUE(as_root->StartupSelfCheck());
  // The refused backend must not log a pass, so two self-checks give one record. Both backends
  // were built, so "enabled" appears twice.
  EXPECT_EQ(CountRecords(capture.log(), "linux_user startup self-check passed"), 1u);
  EXPECT_EQ(CountRecords(capture.log(), "executor backend enabled"), 2u);
}

TEST(ExecutorBackendTest, SSHSelfCheckDialsTheTarget) {
  testing::RootCapture capture;
  // Nothing listens on port 22 of the IPv6 loopback here; the address is
  // written with the host in brackets.
  config::Config v6 = ConfigOf("ssh_user");
  // The port keeps its default of 22. The outer message joins host and port plainly as ::1:22,
  // while the dial error inside it uses the bracketed form [::1]:22.
  v6.workdir.ssh.host = "::1";
  Status st = ExecutorBackend::New(&v6, {})->StartupSelfCheck();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("workdir mode \"ssh_user\" cannot reach the SSH target ::1:22: dial tcp "
                         "[::1]:22: "));
  EXPECT_TRUE(st.error().Is(kExecutorSelfCheckFailed));

  // A listener of our own on a port the kernel picks.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zero-initialising leaves the port at 0, which asks the kernel for a free one; getsockname
  // below reads back which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever accepts. The kernel completes the handshake for a listening socket by itself,
  // which is enough because the self-check wants a TCP connection and no SSH exchange.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config::Config v4 = ConfigOf("ssh_user");
  v4.workdir.ssh.host = "127.0.0.1";
  // The socket address holds the port in network byte order, the configuration in host order.
  v4.workdir.ssh.port = ntohs(addr.sin_port);
  EXPECT_TRUE(ExecutorBackend::New(&v4, {})->StartupSelfCheck());
  bool passed = false;
  for (const auto& r : capture.log().Records()) {
    if (r.message != "ssh_user startup self-check passed") continue;
    passed = true;
    EXPECT_EQ(r.pairs.at("ssh_target"), "127.0.0.1:" + std::to_string(v4.workdir.ssh.port));
  }
  EXPECT_TRUE(passed);
}

// An executor whose close fails, and whose wait would never end.
class StuckExecutor final : public executor::Executor {
 public:
  // Fails at once, so that RunningExecutor::Close has an error to log and return.
  Status Close(const Context&) override { return Fail("close refused"); }
  std::shared_ptr<executor::Operations> Operations() override { return nullptr; }
  // Counts the call before blocking until the context ends. If a failed close were waited for
  // after all, the test would hang for the 30 s of kExecutorCloseWait and then find a count of 1.
  Status Wait(const Context& ctx) override {
    ++waits;
    ctx.WaitDone();
    return Fail(*ctx.Err());
  }
  std::atomic<int> waits{0};
};

TEST(RunningExecutorTest, AFailedCloseIsReportedAndNotWaitedFor) {
  testing::RootCapture capture;
  // The test keeps its own reference, so the counter can still be read after RunningExecutor has
  // let go of the executor.
  auto stuck = std::make_shared<StuckExecutor>();
  RunningExecutor exec(stuck, {}, "t9");
  Status st = exec.Close(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "close refused");
  EXPECT_EQ(stuck->waits.load(), 0);
  // The first close uses up the executor even though it failed. The second finds nothing to close
  // and succeeds, so the error is reported once.
  EXPECT_TRUE(exec.Close(Context::Background()));  // once only
  bool logged = false;
  for (const auto& r : capture.log().Records()) {
    if (r.message != "executor close error") continue;
    logged = true;
    EXPECT_EQ(r.pairs.at("task_id"), "t9");
    EXPECT_EQ(r.pairs.at("error"), "close refused");
  }
  EXPECT_TRUE(logged);
}

TEST(ExecutorBackendTest, CurrentUserWorkdirExecutorWorksInTheHome) {
  testing::TempDir home;
  const config::Config cfg = ConfigOf("current_user");
  auto backend =
      ExecutorBackend::New(&cfg, {.principals = std::make_shared<TempHomePrincipals>(home.path())});
  ASSERT_TRUE(backend->StartupSelfCheck());
  pb::WorkdirRequest req;
  req.set_request_id("r1");
  req.set_user_id("u1");
  std::string root_seen;
  auto exec = backend->StartWorkdirExecutor(
      Context::Background(), &req, "workdir",
      [&](const pb::WorkdirRequest& r, const std::string& root) -> Result<executor::HandlerConfig> {
        EXPECT_EQ(r.request_id(), "r1");
        // Records the root handed to the callback; it must be the home from the resolved policy,
        // since the request itself carries no path.
        root_seen = root;
        return BasicHandlerConfig(nullptr, root);
      });
  ASSERT_TRUE(exec) << exec.error().message();
  ASSERT_TRUE(exec->has_executor());
  EXPECT_EQ(root_seen, home.path());
  EXPECT_EQ(exec->policy().backend, "in_process");
  // The path is relative and its parent `a` does not exist yet. The write has to resolve it under
  // the root and create the directory, giving <home>/a/b.txt.
  auto call = executor::EncodeWorkdir("w", {.op = "write", .path = "a/b.txt", .content = "hi"});
  ASSERT_TRUE(call);
  auto reply = exec->operations()->Call(Context::Background(), *call);
  ASSERT_TRUE(reply) << reply.error().message();
  // There are two layers of failure: the call can fail to get a reply, and a reply can carry the
  // operation's own error in `err`. Both need checking.
  EXPECT_EQ(executor::DecodeWorkdirResult(*reply)->err, "");
  EXPECT_TRUE(fs::exists(home.path() + "/a/b.txt"));
  EXPECT_TRUE(exec->Close(Context::Background()));
}

// ---- linux_user with the real `executor serve` child ----

class LinuxUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies may rely on
    // `backend_` being set.
    if (::geteuid() != 0) GTEST_SKIP() << "the child backend needs root";
    ASSERT_TRUE(user_.ok());
    // The child runs the program at KV_EXECUTABLE, through a copy. Left at the default it would be
    // this test's own executable.
    backend_ = ExecutorBackend::New(
        &cfg_, {.process = {.exe = korvanth::testing::ReachableCopy(KV_EXECUTABLE)}});
    ASSERT_TRUE(backend_->StartupSelfCheck());
  }

  TaskUser User(std::string name) {
    return TaskUser{.id = "task-1", .user_id = "u1", .linux_username = std::move(name)};
  }

  const config::Config cfg_ = ConfigOf("linux_user");
  workdir::testing::ThrowawayUser user_{"tx"};
  // Declared after `user_` and so destroyed before it: the backend is gone before the account
  // object is.
  std::unique_ptr<ExecutorBackend> backend_;
};

TEST_F(LinuxUserTest, RunStateIsWrittenAsTheUser) {
  auto exec =
      backend_->StartTask(Context::Background(), User(user_.name()), [](const executor::Policy& p) {
        // The root is the account's home, so the run directory used below lies inside it.
        return Result<executor::HandlerConfig>(BasicHandlerConfig(nullptr, p.home_dir));
      });
  ASSERT_TRUE(exec) << exec.error().message();
  ASSERT_TRUE(exec->has_executor());
  EXPECT_EQ(exec->policy().principal.uid, user_.uid());
  EXPECT_EQ(exec->policy().backend, "process");

  const std::string run_dir = user_.home() + "/runs/p1/r1";
  auto sfs = exec->StateFS(user_.home());
  ASSERT_NE(sfs, nullptr);
  // The manager gets a bare pointer to the file system, so `sfs` has to outlive it.
  pipeline::StateManager manager(run_dir + "/.korvanth", run_dir, sfs.get());
  // The run directory does not exist yet. Missing state is a success with a null run, not an
  // error, which is how a first run is recognised.
  auto none = manager.Load();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, nullptr);
  auto run = manager.NewRun("pipe", {});
  ASSERT_TRUE(manager.Save(run.get()));
  struct stat st {};
  // Looks at the file directly from this process, not through the executor, so the owner seen is
  // the one on disk. A file written by the worker itself would belong to root.
  ASSERT_EQ(::stat((run_dir + "/.korvanth/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid());
  EXPECT_EQ(st.st_gid, user_.gid());

  // The executor ends when asked, before the close would give up waiting.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(exec->Close(Context::Background()));
  // Close succeeds even when its wait runs out, so its result does not show that the child ended.
  // The elapsed time does.
  EXPECT_LT(std::chrono::steady_clock::now() - before, kExecutorCloseWait);
  // The closed executor's surface fails instead of touching freed memory.
  EXPECT_FALSE(sfs->ReadFile(run_dir + "/.korvanth/state.json"));
}

TEST_F(LinuxUserTest, AccountsOutsideTheDelegationRangeAreRefused) {
  workdir::testing::ThrowawayUser system_user("txs", /*system=*/true);
  ASSERT_TRUE(system_user.ok());
  // Guards the premise of the first case: with a UID at or above the minimum, the account would be
  // refused for another reason or not at all.
  ASSERT_LT(system_user.uid(), workdir::kDefaultMinLinuxUID);
  struct Case {
    std::string name, want_prefix;
  } cases[] = {
      {system_user.name(), "resolve executor policy: linux user \"" + system_user.name() +
                               "\" has UID " + std::to_string(system_user.uid()) +
                               ", below the minimum 1000 allowed for delegation"},
      {"root", "resolve executor policy: linux_user mode: "},
      {"kv-no-such-user", "resolve executor policy: linux_user mode: "},
  };
  for (const Case& c : cases) {
    // The refusal comes from resolving the policy, before the handler configuration is asked for
    // or a child is started. Only the start of the message is compared, as the two `linux_user
    // mode:` cases go on with differing causes.
    auto exec = backend_->StartTask(Context::Background(), User(c.name), NoConfig);
    ASSERT_FALSE(exec) << c.name;
    EXPECT_THAT(exec.error().message(), StartsWith(c.want_prefix));
  }
}

TEST_F(LinuxUserTest, WorkdirRequestsRunAsTheUser) {
  pb::WorkdirRequest req;
  req.set_request_id("r1");
  req.set_user_id("u1");
  req.set_linux_username(user_.name());
  // The same path as the service takes: the hook resolves the policy from the request's
  // linux_username and returns the operations together with a `close` function.
  auto started = backend_->WorkdirExecutorStarter()(Context::Background(), req);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(started->has_value());
  auto call = executor::EncodeWorkdir("w", {.op = "write", .path = "made.txt", .content = "x"});
  auto reply = (*started)->operations->Call(Context::Background(), *call);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(executor::DecodeWorkdirResult(*reply)->err, "");
  struct stat st {};
  // The relative path landed in the home without a configuration callback, as the default
  // configuration uses the policy's home as root.
  ASSERT_EQ(::stat((user_.home() + "/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid());
  (*started)->close(Context::Background());
}

// ---- ssh_user against sshd on loopback ----

struct CountingDialer final : executor::ssh::SSHDialer {
  // Counts SSH dials only. The self-check's TCP connection does not pass through the dialer and
  // leaves the count alone.
  std::atomic<int> dials{0};
  Result<std::shared_ptr<executor::ssh::Client>> Dial(
      const Context& ctx, const executor::ssh::SSHDialOptions& o) override {
    // Counted before the attempt, so a failed dial would show up as well.
    ++dials;
    return executor::ssh::NetSSHDialer().Dial(ctx, o);
  }
};

class SSHUserTest : public ::testing::Test {
 protected:
  // One sshd serves the whole suite. Ownership passes to the static pointer until
  // TearDownTestSuite deletes it; when the start fails, the reason is kept and SetUp skips each
  // test with it.
  static void SetUpTestSuite() {
    auto s = korvanth::testing::SshdFixture::Start();
    if (s) {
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
    if (sshd_ == nullptr) GTEST_SKIP() << (error_ != nullptr ? *error_ : "no sshd");
  }

  config::Config Config(bool insecure = false) {
    config::Config c = ConfigOf("ssh_user");
    c.workdir.ssh.host = "127.0.0.1";
    c.workdir.ssh.port = sshd_->port();
    // Without a pool each executor opens its own connection, which is what makes the dial counts
    // below exact.
    c.workdir.ssh.pool_disabled = true;
    c.workdir.ssh.insecure_skip_host_key = insecure;
    return c;
  }
  std::unique_ptr<ExecutorBackend> Backend(const config::Config& c) {
    // Backends of one test share the dialer and the data directory. Counts therefore add up across
    // them, and a later backend sees the ssh_known_hosts file of an earlier one.
    return ExecutorBackend::New(&c, {.data_dir = tmp_.path() + "/data", .ssh_dialer = dialer_});
  }
  // An empty key stands for a dispatch that carries the fingerprint alone. The fingerprint is the
  // same for every task, so a key delivered with one can be found for the next.
  TaskUser User(std::string key, std::string id = "task-1") {
    return TaskUser{.id = std::move(id),
                    .user_id = "u1",
                    .ssh_username = sshd_->user(),
                    .ssh_private_key = std::move(key),
                    .ssh_key_fingerprint = "SHA256:F"};
  }
  static Result<executor::HandlerConfig> Cfg(const executor::Policy&) {
    return executor::HandlerConfig{};
  }

  static korvanth::testing::SshdFixture* sshd_;
  static std::string* error_;
  korvanth::testing::TempDir tmp_;
  std::shared_ptr<CountingDialer> dialer_ = std::make_shared<CountingDialer>();
};
korvanth::testing::SshdFixture* SSHUserTest::sshd_ = nullptr;
std::string* SSHUserTest::error_ = nullptr;

TEST_F(SSHUserTest, HomeIsProbedOnceAndTheKeyIsCached) {
  const config::Config cfg = Config();
  auto backend = Backend(cfg);
  ASSERT_TRUE(backend->StartupSelfCheck());

  auto first = backend->StartTask(Context::Background(), User(sshd_->user_key()), Cfg);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_executor());
  EXPECT_EQ(first->policy().backend, "ssh");
  EXPECT_EQ(first->policy().workdir, sshd_->user_home());
  EXPECT_EQ(backend->ssh().KnownHome(sshd_->user()), sshd_->user_home());
  // The home was not known, so one connection asks for it and a second carries the executor. The
  // self-check before them added none.
  EXPECT_EQ(dialer_->dials.load(), 2);  // the probe, then the executor

  // The fingerprint alone: the cached key, and no second probe.
  auto second = backend->StartTask(Context::Background(), User("", "task-2"), Cfg);
  ASSERT_TRUE(second) << second.error().message();
  // Only the executor's own connection is added: 2 + 1 = 3.
  EXPECT_EQ(dialer_->dials.load(), 3);
  // Also for the work-directory road.
  pb::WorkdirRequest req;
  req.set_request_id("r1");
  req.set_user_id("u1");
  req.set_ssh_username(sshd_->user());
  req.set_ssh_key_fingerprint("SHA256:F");
  auto home = backend->WorkdirSSHHome()(Context::Background(), {.request_id = "r1",
                                                                .user_id = "u1",
                                                                .ssh_username = sshd_->user(),
                                                                .ssh_key_fingerprint = "SHA256:F"});
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, sshd_->user_home());
  // Still 3: the hook answers from the remembered home and opens no connection.
  EXPECT_EQ(dialer_->dials.load(), 3);

  // The run state over SFTP: nothing before the first save, then the run.
  const std::string run_dir = sshd_->user_home() + "/runs/p/r";
  // Taken from the second executor, which was started from the cached key, so this also shows that
  // its connection is usable.
  auto sfs = second->StateFS(sshd_->user_home());
  pipeline::StateManager manager(run_dir + "/.korvanth", run_dir, sfs.get());
  auto none = manager.Load();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, nullptr);
  auto run = manager.NewRun("pipe", {});
  ASSERT_TRUE(manager.Save(run.get()));
  ASSERT_TRUE(manager.AppendLog("over ssh"));
  auto loaded = manager.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(*loaded, nullptr);
  // Save, append and load all go over the connection; the matching ID shows that the run came back
  // as stored and was not made anew.
  EXPECT_EQ((*loaded)->id, run->id);
  EXPECT_TRUE(first->Close(Context::Background()));
  EXPECT_TRUE(second->Close(Context::Background()));

  // After a restart the cache is empty: the fingerprint alone is not enough.
  auto restarted = Backend(cfg);
  auto refused = restarted->StartTask(Context::Background(), User("", "task-3"), Cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "resolve ssh delegation: ssh key required (fingerprint=SHA256:F); retry to "
            "re-deliver credentials");
  // The kind survives the "resolve ssh delegation: " prefix. The platform side can act on it
  // without parsing the message.
  EXPECT_EQ(workdir::FailureKind(refused.error()), "ssh_key_required");
  // The request made earlier has a fingerprint and no key, so this road must give the same
  // refusal, here as an error code.
  auto wd = restarted->StartWorkdirExecutor(Context::Background(), &req, "workdir");
  ASSERT_FALSE(wd);
  EXPECT_EQ(workdir::FailureErrorCode(wd.error()), workdir::ErrorCode::kSSHKeyRequired);
}

TEST_F(SSHUserTest, HostKeysArePinnedUnlessSkippingIsAskedForAndThenEachPassIsLogged) {
  testing::RootCapture capture;
  const std::string known_hosts = tmp_.path() + "/data/ssh_known_hosts";
  const std::string accepted =
      "ssh host key accepted without verification (insecure_skip_host_key)";
  {
    const config::Config cfg = Config();
    // With checking on, the first contact records the host key in the data directory. The executor
    // is closed by its destructor at the end of the block.
    auto exec = Backend(cfg)->StartTask(Context::Background(), User(sshd_->user_key()), Cfg);
    ASSERT_TRUE(exec) << exec.error().message();
    EXPECT_TRUE(fs::exists(known_hosts));
    EXPECT_EQ(CountRecords(capture.log(), accepted), 0u);
  }
  // Removed so that the last check can tell whether the second backend writes the file again.
  fs::remove(known_hosts);
  const config::Config insecure = Config(/*insecure=*/true);
  auto backend = Backend(insecure);
  // Both tasks use one backend, so the home found for "t1" serves "t2": one probe plus two
  // executors makes three warnings, not four.
  for (const char* id : {"t1", "t2"}) {
    auto exec = backend->StartTask(Context::Background(), User(sshd_->user_key(), id), Cfg);
    ASSERT_TRUE(exec) << exec.error().message();
  }
  // One probe and two executors, each connection let through with a warning.
  EXPECT_EQ(CountRecords(capture.log(), accepted), 3u);
  for (const auto& r : capture.log().Records()) {
    if (r.message != accepted) continue;
    EXPECT_EQ(r.level, util::logging::Level::kWarn);
    EXPECT_EQ(r.pairs.at("host"), "127.0.0.1");
    EXPECT_THAT(r.pairs.at("fingerprint"), StartsWith("SHA256:"));
  }
  // With the check switched off no key is pinned, so turning it on later does not start from a key
  // that was never verified.
  EXPECT_FALSE(fs::exists(known_hosts));
}

}  // namespace
}  // namespace korvanth::worker::taskexec
