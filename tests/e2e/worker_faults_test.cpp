// The worker process against our own mutual-TLS platform on loopback: task
// environments, the back-off while the platform cannot be reached, the
// platform proxy, the LLM gateway, execution grants, and, under the
// supervision daemon, the statistics of work-directory activity and a stop
// while a staged delete is still being removed.
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/worker_account.h"
#include "tests/support/enroll_peers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_records.h"
#include "tests/support/pipeline_tasks.h"
#include "tests/support/reachable_copy.h"
#include "util/base64.h"
#include "util/fileio.h"
#include "util/time.h"
#include "worker/daemon/client.h"
#include "worker/platform/signing.h"
#include "worker/reliability/digests.h"

namespace korvanth::e2e {
namespace {

namespace v1 = ::worker::v1;
using korvanth::testing::FakePlatform;
using korvanth::testing::Frames;
using korvanth::testing::GatewayScript;
using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds; false after `timeout`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A loopback port nothing listens on.
int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The gateway's answers for one stage: the stage-complete tool, then the
// closing text. With `done_frames` false the calls end without a done frame.
void ScriptGatewayStage(FakePlatform& platform, const std::string& stage, bool done_frames) {
  nlohmann::json args = {
      {"action", "stage_complete"}, {"status", "success"}, {"message", "done " + stage}};
  nlohmann::json tool = {{"ToolUse",
                          {{{"ID", "call_" + stage},
                            {"Name", "pipeline_stage_complete"},
                            {"Arguments", args.dump()},
                            {"Error", ""}}}}};
  nlohmann::json text = {{"Content", "Stage " + stage + " finished."}};
  for (const nlohmann::json& delta : {tool, text}) {
    GatewayScript script{
        .frames = {Frames::Start("gw-model", 200000), Frames::Delta(delta.dump())}};
    if (done_frames) script.frames.push_back(Frames::Done());
    platform.Script(std::move(script));
  }
}

v1::ControlPlatformMessage DispatchMessage(const v1::TaskDispatch& d) {
  v1::ControlPlatformMessage m;
  *m.mutable_task_dispatch() = d;
  m.mutable_task_dispatch()->set_execution_epoch(1);
  m.mutable_task_dispatch()->set_dispatch_token("tok-" + d.task_id());
  return m;
}

// The two-stage task under its own task id.
v1::TaskDispatch TaskNamed(const std::string& id) {
  v1::TaskDispatch d = korvanth::testing::TwoStageDispatch();
  d.set_task_id(id);
  d.mutable_run()->set_run_id("run-" + id);
  d.mutable_run()->set_run_workdir_name("runs/" + id);
  return d;
}

std::optional<v1::TaskResult> ResultOf(const FakePlatform& platform, const std::string& task) {
  for (const auto& m : platform.Received()) {
    if (m.payload == "task_result" && m.control.task_result().task_id() == task) {
      return m.control.task_result();
    }
  }
  return std::nullopt;
}

class WorkerFaults : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    certs_ = home_ + "/certs";
    data_ = home_ + "/data";
    // The run's project directory, beside the run in either home a task of
    // user-1 may get.
    std::filesystem::create_directories(home_ + "/project");
    std::filesystem::create_directories(data_ + "/users/user-1/project");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (pid > 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    TempHome::TearDown();
  }

  void WriteConfig(const std::string& extra = "") {
    std::string text = R"({"workdir_base":")" + data_ + "\"";
    if (!extra.empty()) text += "," + extra;
    Put(".korvanth/config.json", text + "}\n");
  }

  // Starts the worker as a throw-away account, the owner of the home and
  // everything in it (unless `own_home` is false: the test has given the
  // account what it should own).
  Running StartChild(std::map<std::string, std::string> env = {}, bool own_home = true) {
    const std::vector<std::string> args = {"worker", "__run-child",     "--certs-dir",
                                           certs_,   "--platform-addr", "https://127.0.0.1:1"};
    env.emplace("KORVANTH_TTY", "e2e");
    Running r;
    if (::geteuid() != 0) {
      r = StartProgram(args, std::move(env));
    } else {
      if (!account_) account_.emplace();
      EXPECT_TRUE(account_->ok());
      if (own_home) account_->Own(home_);
      r = account_->Start(args, Env(std::move(env)), home_);
    }
    started_.push_back(r.pid);
    return r;
  }
  // SIGTERM and collect.
  Outcome Stop(const Running& r) {
    ::kill(r.pid, SIGTERM);
    Outcome o = r.Wait();
    std::erase(started_, r.pid);
    return o;
  }
  bool AwaitOut(const Running& r, const std::string& text, std::chrono::milliseconds timeout) {
    return Eventually([&] { return Slurp(r.out_path).find(text) != std::string::npos; }, timeout);
  }
  std::string Log() const {
    return Slurp(home_ + "/.korvanth/logs/worker-" + Time::Now().FormatDate() + ".log");
  }
  std::vector<nlohmann::json> Records(std::string_view message) const {
    return korvanth::testing::LogRecordsNamed(Log(), message);
  }
  // Waits for the task's result.
  std::optional<v1::TaskResult> AwaitResult(const FakePlatform& platform, const std::string& task,
                                            std::chrono::milliseconds timeout = 60s) {
    std::optional<v1::TaskResult> result;
    Eventually(
        [&] {
          result = ResultOf(platform, task);
          return result.has_value();
        },
        timeout);
    return result;
  }

  // Starts the worker with `env`, has it attest a preflight run and its
  // state, and runs a task under a grant built from those and from its
  // registration, which must have come at the first try; returns that
  // registration.
  v1::WorkerRegistration RunsUnderAGrant(FakePlatform& platform,
                                         std::map<std::string, std::string> env = {});
  void RunUnderAGrant(FakePlatform& platform, std::map<std::string, std::string> env,
                      v1::WorkerRegistration& reg);

  std::string certs_, data_;
  std::vector<pid_t> started_;
  std::optional<WorkerAccount> account_;
};

// A task's environment comes from its dispatch: one the worker has no tool
// for, or of a kind it does not know, is refused before anything runs.
TEST_F(WorkerFaults, ATaskAskingForAnEnvironmentTheWorkerLacksIsRefused) {
  WriteConfig();
  FakePlatform platform({.tls = true});
  ASSERT_TRUE(platform.WriteWorkerCerts(certs_));
  Running child = StartChild();
  ASSERT_TRUE(AwaitOut(child, "connected successfully", 30s)) << Slurp(child.out_path);

  struct Case {
    std::string task, type;
  } cases[] = {{"env-conda", "conda"}, {"env-unknown", "nix-shell"}};
  for (const Case& c : cases) {
    v1::TaskDispatch d = TaskNamed(c.task);
    d.mutable_sandbox_env_config()->set_env_id("env-1");
    d.mutable_sandbox_env_config()->set_type(c.type);
    d.mutable_sandbox_env_config()->set_conda_prefix("/opt/envs/x");
    ASSERT_EQ(platform.SendControl(DispatchMessage(d)), 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::optional<v1::TaskResult> result = AwaitResult(platform, c.task);
    ASSERT_TRUE(result.has_value()) << Log();
    EXPECT_FALSE(result->success());
    EXPECT_TRUE(result->error().starts_with("build env resolver: ")) << result->error();
    EXPECT_NE(result->error().find(c.type), std::string::npos) << result->error();
    bool logged = false;
    for (const auto& rec : Records("env resolver build failed")) {
      logged |= rec.value("task_id", "") == c.task && rec.value("level", "") == "ERROR";
    }
    EXPECT_TRUE(logged) << Log();
  }
  EXPECT_EQ(Stop(child).status, 0);
}

// A cycle that never reached the platform (nothing listens, or the proxy
// cannot be dialled) backs off 1, 2, 4 ... seconds and is logged as an error;
// the proxy's failure is the cycle's own error.
TEST_F(WorkerFaults, AnUnreachablePlatformIsRetriedWithGrowingPauses) {
  FakePlatform platform({.tls = true});
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    std::string name, grpc_addr;
    std::map<std::string, std::string> env;
    std::string error_prefix;
  } cases[] = {
      {"nothing listens", dead, {}, "register: "},
      {"proxy refuses connections",
       platform.target(),
       {{"PLATFORM_HTTP_PROXY", "http://" + dead}},
       "connect: dial: dial proxy " + dead + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(certs_);
    std::filesystem::remove_all(home_ + "/.korvanth/logs");
    ASSERT_TRUE(platform.WriteWorkerCerts(certs_, c.grpc_addr));
    Running child = StartChild(c.env);
    // Three attempts and their pauses; a loaded sanitizer build starts slowly.
    const bool third = AwaitOut(child, "Retrying in 4s...\n", 30s);
    Outcome o = Stop(child);
    ASSERT_TRUE(third) << o.out << o.err;
    std::vector<std::string> pauses;
    for (size_t pos = o.out.find("Retrying in "); pos != std::string::npos;
         pos = o.out.find("Retrying in ", pos + 1)) {
      pauses.push_back(o.out.substr(pos + 12, o.out.find("...", pos) - pos - 12));
    }
    ASSERT_GE(pauses.size(), 3u) << o.out;
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 3),
              (std::vector<std::string>{"1s", "2s", "4s"}))
        << o.out;
    auto failed = Records("worker run loop failed");
    ASSERT_FALSE(failed.empty()) << Log();
    for (const auto& rec : failed) {
      EXPECT_EQ(rec.value("level", ""), "ERROR") << rec.dump();
      EXPECT_EQ(rec.value("connected", true), false) << rec.dump();
      EXPECT_TRUE(rec.value("error", "").starts_with(c.error_prefix)) << rec.dump();
    }
    EXPECT_TRUE(platform.Received().empty());
  }
}

// The unix sockets the process holds open, by path.
std::set<std::string> UnixSocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> paths;
  std::string table = Slurp("/proc/" + std::to_string(pid) + "/net/unix");
  for (size_t pos = 0; pos < table.size();) {
    size_t end = table.find('\n', pos);
    if (end == std::string::npos) end = table.size();
    std::vector<std::string> fields;
    std::string line = table.substr(pos, end - pos);
    for (size_t f = line.find_first_not_of(' '); f != std::string::npos;) {
      size_t g = line.find(' ', f);
      fields.push_back(line.substr(f, g == std::string::npos ? std::string::npos : g - f));
      f = g == std::string::npos ? g : line.find_first_not_of(' ', g);
    }
    if (fields.size() >= 8 && inodes.contains(fields[6])) paths.insert(fields[7]);
    pos = end + 1;
  }
  return paths;
}

// Whether the process holds a listening TCP socket.
bool ListensOnTCP(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"tcp", "tcp6"}) {
    std::string text = Slurp("/proc/" + std::to_string(pid) + "/net/" + table);
    for (size_t pos = text.find('\n'); pos != std::string::npos && pos + 1 < text.size();) {
      size_t end = text.find('\n', pos + 1);
      std::string line = text.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
      std::vector<std::string> fields;
      for (size_t f = line.find_first_not_of(' '); f != std::string::npos;) {
        size_t g = line.find(' ', f);
        fields.push_back(line.substr(f, g == std::string::npos ? std::string::npos : g - f));
        f = g == std::string::npos ? g : line.find_first_not_of(' ', g);
      }
      // st 0A is LISTEN; the inode is the tenth field.
      if (fields.size() >= 10 && fields[3] == "0A" && inodes.contains(fields[9])) return true;
      pos = end;
    }
  }
  return false;
}

// errno of a connect to the unix socket at `path` as uid/gid 65534; 0 when it
// connected.
int ConnectAsNobody(const std::string& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int result = 0;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      result = -1;
    } else {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    }
    (void)!::write(pipe_fds[1], &result, sizeof(result));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int result = -1;
  (void)!::read(pipe_fds[0], &result, sizeof(result));
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

// Connects to the socket at `path` as this process (root, who reaches it as
// a command of the worker's own account would) and waits for the far side:
// true when it closed the connection without a byte.
bool ClosedOnConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return true;  // not even reachable
  }
  const char hello[] = "CONNECT x HTTP/1.1\r\n\r\n";
  // The forwarder may have closed it already: that ends the send, not the test.
  (void)!::send(fd, hello, sizeof(hello) - 1, MSG_NOSIGNAL);
  timeval limit{20, 0};  // a bound for a broken forwarder only
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, 0);  // returns when the forwarder closes it
  const int err = errno;
  ::close(fd);
  // Closed with our bytes unread, the socket may report a reset instead.
  return n == 0 || (n < 0 && err == ECONNRESET);
}

// Behind a proxy that demands credentials the worker connects with those of
// the proxy URL, says once that they travel unencrypted to an http proxy,
// and carries the tunnel on a socket no other local user can open.
TEST_F(WorkerFaults, AnAuthenticatingHttpProxyCarriesTheLinkForThisWorkerOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other-user check needs root";
  auto proxy = korvanth::testing::ConnectProxy::Start({.required_credentials = "agent:s3cr et"});
  ASSERT_TRUE(proxy) << proxy.error().message();
  FakePlatform platform({.tls = true});
  ASSERT_TRUE(platform.WriteWorkerCerts(certs_));
  Running child =
      StartChild({{"PLATFORM_HTTP_PROXY", "http://agent:s3cr%20et@" + (*proxy)->HostPort()}});
  ASSERT_TRUE(AwaitOut(child, "connected successfully", 30s)) << Slurp(child.out_path) << Log();

  std::vector<korvanth::testing::ConnectRecord> tunnels = (*proxy)->Records();
  ASSERT_FALSE(tunnels.empty());
  EXPECT_EQ(tunnels[0].request_line, "CONNECT " + platform.target() + " HTTP/1.1");
  EXPECT_EQ(tunnels[0].headers["Proxy-Authorization"],
            "Basic " + util::EncodeBase64("agent:s3cr et"));
  auto said = Records("platform proxy credentials travel unencrypted to the proxy");
  ASSERT_EQ(said.size(), 1u) << Log();
  EXPECT_EQ(said[0].value("level", ""), "WARN");
  EXPECT_EQ(Log().find("s3cr"), std::string::npos) << "the password reached the log";

  // The forwarder is a unix socket in a private directory of the worker,
  // not a TCP port nor a path in the /tmp every sandbox shares; only the
  // worker's own process may use it, not even another of its account.
  EXPECT_FALSE(ListensOnTCP(child.pid));
  std::string forwarder;
  for (const std::string& path : UnixSocketsOf(child.pid)) {
    if (path.find("/ruvazadozod-link-") != std::string::npos) forwarder = path;
  }
  ASSERT_FALSE(forwarder.empty());
  EXPECT_TRUE(forwarder.starts_with(home_ + "/.korvanth/run/")) << forwarder;
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(forwarder).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ConnectAsNobody(forwarder), EACCES);
  EXPECT_TRUE(ClosedOnConnect(forwarder));

  EXPECT_EQ(Stop(child).status, 0) << Slurp(child.out_path) << Slurp(child.err_path);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(forwarder).parent_path()));
}

// With the home below /tmp under a parent another user owns, the log may not
// be opened there (that user could swap the directory): the worker says
// once on standard error where the log could not be written and why.
TEST_F(WorkerFaults, ALogThatCannotBeWrittenIsNamedOnceOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other user's directory needs root";
  const std::string parent = home_ + "/shared";
  const std::string home = parent + "/home";
  std::filesystem::create_directories(home);
  FakePlatform platform({.tls = true});
  ASSERT_TRUE(platform.WriteWorkerCerts(certs_));
  account_.emplace();
  ASSERT_TRUE(account_->ok());
  account_->Own(home_);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  Running child = StartChild({{"HOME", home}}, false);
  const std::string log = home + "/.korvanth/logs/worker-" + Time::Now().FormatDate() + ".log";
  const std::string said = "worker log " + log + " could not be written: ";
  std::string err;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    err = Slurp(child.err_path);
    if (err.find(said) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(err.find(said), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once";
  EXPECT_NE(err.find("not owned by the current user", err.find(said)), std::string::npos)
      << err.substr(0, 2000);
  Stop(child);
}

// A gateway call that ends cleanly without its done frame is a complete
// answer: the task's stages run on the platform's model to the end.
TEST_F(WorkerFaults, GatewayStreamsWithoutDoneFramesCarryATaskToItsEnd) {
  WriteConfig();
  FakePlatform platform({.tls = true});
  ASSERT_TRUE(platform.WriteWorkerCerts(certs_));
  ScriptGatewayStage(platform, "s1", false);
  ScriptGatewayStage(platform, "s2", false);
  Running child = StartChild();
  ASSERT_TRUE(AwaitOut(child, "connected successfully", 30s)) << Slurp(child.out_path);
  ASSERT_EQ(platform.SendControl(DispatchMessage(TaskNamed("gw-task"))), 1);
  std::optional<v1::TaskResult> result = AwaitResult(platform, "gw-task", 90s);
  ASSERT_TRUE(result.has_value()) << Log();
  EXPECT_TRUE(result->success()) << result->error() << "\n" << Log();
  EXPECT_GE(platform.Requests().size(), 4u);
  EXPECT_EQ(Stop(child).status, 0);
}

// A grant made from what the platform has (the registration, the worker's
// preflight and state attestations of this session, and a digest of its own
// policy document) lets a task that requires one run.
TEST_F(WorkerFaults, AGrantBuiltFromTheWorkersAttestationsIsAccepted) {
  WriteConfig();
  FakePlatform platform({.tls = true});
  RunsUnderAGrant(platform);
}

// The host's programs answer the capability probes slowly at first, past
// the probe time-out (as python3 and sinfo can on a busy login node), and
// quickly after: the worker still registers at its first try, its document
// says what it learnt the first time, and the grant made from that
// registration still holds when the task starts.
TEST_F(WorkerFaults, SlowCapabilityProbesNeitherFailTheRegistrationNorStaleTheGrant) {
  const std::string bin = home_ + "/slow-bin";
  // The first run outlasts the time-out, every later one answers at once.
  auto slow_once = [&](const std::string& name, const std::string& answer) {
    Put("slow-bin/" + name, "#!/bin/sh\nmkdir " + bin + "/." + name +
                                " 2>/dev/null && exec sleep 60\necho '" + answer + "'\n");
    ASSERT_EQ(::chmod((bin + "/" + name).c_str(), 0755), 0);
  };
  slow_once("python3", "Python 3.11.4");
  slow_once("sinfo", "batch*");
  Put("slow-bin/sbatch", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod((bin + "/sbatch").c_str(), 0755), 0);
  // Slurm without partitions of its own: the document asks sinfo for them.
  WriteConfig(R"("hpc":{"default_scheduler":"slurm","schedulers":{"slurm":{"bin_path":")" + bin +
              R"("}}})");
  FakePlatform platform({.tls = true});
  v1::WorkerRegistration reg = RunsUnderAGrant(platform, {{"PATH", bin + ":/usr/bin:/bin"}});
  EXPECT_EQ(Log().find("capability digest changed"), std::string::npos) << Log();
  EXPECT_NE(reg.capability_document_json().find(R"({"name":"python","executable":")" + bin +
                                                "/python3\"}"),
            std::string::npos)
      << reg.capability_document_json();
}

v1::WorkerRegistration WorkerFaults::RunsUnderAGrant(FakePlatform& platform,
                                                     std::map<std::string, std::string> env) {
  v1::WorkerRegistration reg;
  RunUnderAGrant(platform, std::move(env), reg);
  return reg;
}

void WorkerFaults::RunUnderAGrant(FakePlatform& platform, std::map<std::string, std::string> env,
                                  v1::WorkerRegistration& reg) {
  ASSERT_TRUE(platform.WriteWorkerCerts(certs_));
  ScriptGatewayStage(platform, "s1", true);
  ScriptGatewayStage(platform, "s2", true);
  Running child = StartChild(std::move(env));
  ASSERT_TRUE(AwaitOut(child, "connected successfully", 60s)) << Slurp(child.out_path) << Log();
  size_t registrations = 0;
  for (const auto& m : platform.Received()) {
    if (m.payload != "registration") continue;
    reg = m.control.registration();
    ++registrations;
  }
  EXPECT_EQ(registrations, 1u) << Log();
  ASSERT_FALSE(reg.capability_registration_session_id().empty());

  const std::string plan = R"({"security_subject_digest":"sha256:subject","steps":[]})";
  v1::TaskDispatch run = TaskNamed("granted");
  v1::RunContext* rc = run.mutable_run();
  rc->set_application_run_id("ar1");
  rc->set_application_version_id("av1");
  rc->set_pipeline_version_id("pv1");
  rc->set_pipeline_definition_digest("sha256:def");
  rc->set_project_id("proj-1");
  rc->set_execution_target_digest("et");
  run.set_execution_plan_json(plan);
  run.set_execution_plan_digest(worker::reliability::PrefixedBytesDigest(plan));
  run.set_fixture_set_digest("fx");

  // The preflight review of the same run, then a state attestation.
  v1::TaskDispatch review = run;
  review.set_task_id("granted-preflight");
  review.set_execution_mode(v1::TASK_EXECUTION_MODE_PREFLIGHT_REVIEW);
  review.mutable_preflight()->set_preflight_run_id("pf1");
  ASSERT_EQ(platform.SendControl(DispatchMessage(review)), 1);
  std::optional<v1::PreflightResult> preflight;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& m : platform.Received()) {
          if (m.payload == "preflight_result") preflight = m.control.preflight_result();
        }
        return preflight.has_value();
      },
      30s))
      << Log();
  ASSERT_TRUE(preflight->has_attestation()) << preflight->error();
  v1::ControlPlatformMessage state_request;
  state_request.mutable_state_attestation_request()->set_request_id("sa-1");
  state_request.mutable_state_attestation_request()->add_required_checks("filesystem.workdir");
  ASSERT_EQ(platform.SendControl(state_request), 1);
  std::optional<v1::StateAttestationResponse> state;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& m : platform.Received()) {
          if (m.payload == "state_attestation_response") {
            state = m.control.state_attestation_response();
          }
        }
        return state.has_value();
      },
      30s))
      << Log();
  ASSERT_FALSE(state->runtime_evidence_digest().empty()) << state->error();

  auto key = ReadFile(certs_ + "/worker.key");
  ASSERT_TRUE(key);
  auto fingerprint = worker::platform::KeyFingerprint(*key);
  ASSERT_TRUE(fingerprint);
  const int64_t now = Time::Now().UnixMilli();
  v1::PreflightGrant* g = run.mutable_preflight_grant();
  g->set_schema_version("execution-grant/v2");
  g->set_grant_id("grant-1");
  g->set_preflight_run_id("pf1");
  g->set_worker_id(reg.worker_id());
  g->set_application_run_id("ar1");
  g->set_application_version_id("av1");
  g->set_pipeline_version_id("pv1");
  g->set_pipeline_definition_digest("sha256:def");
  g->set_preflight_plan_digest(preflight->plan_digest());
  g->set_execution_plan_digest(run.execution_plan_digest());
  g->set_hook_manifest_digest(
      worker::reliability::HookManifestDigest(&run.pipeline(), "sha256:def"));
  g->set_runtime_evidence_digest(preflight->attestation().runtime_evidence_digest());
  g->set_deterministic_bundle_digest(reg.deterministic_bundle_digest());
  g->set_llm_bundle_digest(reg.llm_bundle_digest());
  g->set_worker_capability_digest(reg.worker_capability_digest());
  // The digest of the platform's own policy snapshot document.
  g->set_worker_policy_snapshot_digest("sha256:platform-policy-snapshot-of-this-worker");
  g->set_security_subject_digest("sha256:subject");
  g->set_capability_registration_session_id(reg.capability_registration_session_id());
  g->set_attestation_key_fingerprint(*fingerprint);
  g->set_state_attestation_digest(state->runtime_evidence_digest());
  g->set_project_id("proj-1");
  g->set_execution_target_digest("et");
  g->set_issued_at_ms(now - 1000);
  g->set_expires_at_ms(now + 600000);
  g->set_fixture_set_digest("fx");
  run.set_preflight_required(true);
  ASSERT_EQ(platform.SendControl(DispatchMessage(run)), 1);

  std::optional<v1::TaskResult> result = AwaitResult(platform, "granted", 90s);
  ASSERT_TRUE(result.has_value()) << Log();
  EXPECT_TRUE(result->success()) << result->error() << "\n" << Log();
  EXPECT_EQ(Stop(child).status, 0);
}

// The status updates the platform received from message `from` on that
// carry the job's state.
std::vector<std::map<std::string, std::string>> JobReports(const FakePlatform& platform,
                                                           size_t from, const std::string& job) {
  std::vector<std::map<std::string, std::string>> out;
  const auto received = platform.Received();
  for (size_t i = from; i < received.size(); ++i) {
    if (received[i].payload != "status_update") continue;
    const auto& metadata = received[i].control.status_update().metadata();
    auto id = metadata.find("external_job_id");
    if (id == metadata.end() || id->second != job) continue;
    out.emplace_back(metadata.begin(), metadata.end());
  }
  return out;
}

// A task submits a batch job and its worker is killed while the job runs.
// The job then completes in the scheduler, and the platform dispatches the
// task again; this run fails before its first stage. On its way out it asks
// the scheduler once more and reports the job's final state, so the
// platform does not go on taking the job for running.
TEST_F(WorkerFaults, ARedispatchedTaskThatFailsAtOnceReportsItsEarlierJobsFinalState) {
  const std::string bin = home_ + "/sched-bin";
  // A scheduler whose one job runs until the test ends it.
  auto scheduler = [&](const std::string& state) {
    const std::map<std::string, std::string> programs = {
        {"sbatch", "cat >/dev/null\necho 'Submitted batch job 4242'\n"},
        {"squeue", state == "RUNNING" ? "echo '4242|RUNNING'\n" : "exit 0\n"},
        {"sacct", "echo '4242|" + state + "'\n"},
        {"scontrol", "exit 1\n"},
    };
    for (const auto& [name, body] : programs) {
      Put("sched-bin/" + name, "#!/bin/sh\n" + body);
      ASSERT_EQ(::chmod((bin + "/" + name).c_str(), 0755), 0);
    }
  };
  scheduler("RUNNING");
  const std::string hpc = R"("hpc":{"default_scheduler":"slurm","schedulers":{"slurm":{)"
                          R"("bin_path":")" +
                          bin + R"(","preflight":false}}})";
  WriteConfig(hpc);
  FakePlatform platform({.tls = true});
  ASSERT_TRUE(platform.WriteWorkerCerts(certs_));
  // The first stage submits the job, the reviewer allows it, and the
  // agent's next call stays open: the run is busy when its worker dies.
  nlohmann::json input = {{"script", "echo hi"},
                          {"script_inline", true},
                          {"partition", "normal"},
                          {"nodes", 1},
                          {"walltime_minutes", 5}};
  nlohmann::json tool = {{"ToolUse",
                          {{{"ID", "call_submit"},
                            {"Name", "submit_hpc_job"},
                            {"Arguments", input.dump()},
                            {"Error", ""}}}}};
  platform.Script(GatewayScript{
      .frames = {Frames::Start("gw-model", 200000), Frames::Delta(tool.dump()), Frames::Done()}});
  platform.Script(GatewayScript{
      .frames = {Frames::Start("gw-model", 200000),
                 Frames::Delta(nlohmann::json{{"Content", "DECISION: ALLOW\nREASON: fine"}}.dump()),
                 Frames::Done()}});
  platform.Script(GatewayScript{.frames = {Frames::Start("gw-model", 200000)}, .hold_open = true});

  Running first = StartChild();
  ASSERT_TRUE(AwaitOut(first, "connected successfully", 60s)) << Slurp(first.out_path) << Log();
  v1::TaskDispatch task = TaskNamed("jobs-task");
  ASSERT_EQ(platform.SendControl(DispatchMessage(task)), 1);
  ASSERT_TRUE(Eventually([&] { return !JobReports(platform, 0, "4242").empty(); }, 90s)) << Log();
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  first.Wait();
  std::erase(started_, first.pid);
  ASSERT_FALSE(ResultOf(platform, "jobs-task").has_value()) << "the first run had not ended";
  for (const auto& report : JobReports(platform, 0, "4242")) {
    EXPECT_TRUE(report.at("normalized_status") == "queued" ||
                report.at("normalized_status") == "running")
        << report.at("normalized_status");
  }

  // The job completes while no worker runs. The worker starts again with a
  // configuration its stage agent cannot be made from, so the next run of
  // the task fails before any stage.
  scheduler("COMPLETED");
  WriteConfig(hpc + R"(,"tools":{"download":{"timeout":"0s"}})");
  const size_t seen = platform.Received().size();
  Running second = StartChild();
  ASSERT_TRUE(AwaitOut(second, "connected successfully", 60s)) << Slurp(second.out_path) << Log();
  v1::ControlPlatformMessage again = DispatchMessage(task);
  again.mutable_task_dispatch()->set_execution_epoch(2);
  again.mutable_task_dispatch()->set_dispatch_token("tok-jobs-task-2");
  ASSERT_EQ(platform.SendControl(again), 1);
  std::optional<v1::TaskResult> result = AwaitResult(platform, "jobs-task", 90s);
  ASSERT_TRUE(result.has_value()) << Log();
  EXPECT_FALSE(result->success());
  EXPECT_NE(result->error().find("invalid download tool config"), std::string::npos)
      << result->error();

  const auto reports = JobReports(platform, seen, "4242");
  ASSERT_FALSE(reports.empty()) << "the second run never reported the job\n" << Log();
  EXPECT_EQ(reports.back().at("normalized_status"), "completed") << Log();
  EXPECT_EQ(reports.back().at("native_status"), "COMPLETED");
  EXPECT_EQ(Stop(second).status, 0);
}

// ---------------------------------------------------------------------------
// Under the supervision daemon, as an unprivileged user (root's socket would
// live under /run).

class WorkerDaemonFaults : public WorkerFaults {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as nobody here, which needs root";
    WorkerFaults::SetUp();
    platform_ = std::make_unique<FakePlatform>(korvanth::testing::PlatformOptions{.tls = true});
    ASSERT_TRUE(platform_->WriteWorkerCerts(home_ + "/.korvanth/certs"));
    WriteConfig();
    std::filesystem::permissions(home_, std::filesystem::perms::all);
    ChownAll(home_);
  }
  void TearDown() override {
    std::string text = Slurp(home_ + "/.korvanth/worker.pid");
    if (!text.empty() && text.find_first_not_of("0123456789\n") == std::string::npos) {
      started_.push_back(std::stoi(text));
    }
    WorkerFaults::TearDown();
  }

  static void ChownAll(const std::string& root) {
    (void)!::chown(root.c_str(), 65534, 65534);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      (void)!::lchown(it->path().c_str(), 65534, 65534);
    }
  }

  std::vector<std::string> AsNobody(std::vector<std::string> args) {
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     korvanth::testing::ReachableCopy(KV_EXECUTABLE)};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  // `worker run` in the foreground; returns once its worker has registered
  // (`registrations` in all).
  Running StartDaemon(size_t registrations) {
    Running r = StartWithEnv("/usr/bin/setpriv",
                             AsNobody({"worker", "run", "--platform-addr", "https://127.0.0.1:1"}),
                             Env({{"KORVANTH_TTY", "e2e"}}), home_);
    started_.push_back(r.pid);
    EXPECT_TRUE(Eventually(
        [&] {
          size_t n = 0;
          for (const auto& m : platform_->Received()) n += m.payload == "registration";
          return n >= registrations;
        },
        30s))
        << Slurp(r.out_path) << Slurp(r.err_path) << Log();
    return r;
  }
  Outcome StopDaemon(const Running& daemon) {
    Outcome stop = RunWithEnv("/usr/bin/setpriv", AsNobody({"worker", "stop"}),
                              Env({{"KORVANTH_TTY", "e2e"}}), home_);
    daemon.Wait();
    std::erase(started_, daemon.pid);
    return stop;
  }

  // Sends a work-directory request of user u1 and waits for its answer.
  std::optional<v1::WorkdirResponse> Request(v1::WorkdirRequest request) {
    request.set_user_id("u1");
    request.set_deadline_unix_ms(Time::Now().UnixMilli() + 60000);
    v1::WorkdirPlatformMessage m;
    *m.mutable_workdir_request() = request;
    EXPECT_EQ(platform_->SendWorkdir(m), 1);
    std::optional<v1::WorkdirResponse> answer;
    Eventually(
        [&] {
          for (const auto& got : platform_->Received()) {
            if (got.payload != "workdir_response") continue;
            v1::WorkdirWorkerMessage parsed;
            if (google::protobuf::TextFormat::ParseFromString(got.text, &parsed) &&
                parsed.workdir_response().request_id() == request.request_id()) {
              answer = parsed.workdir_response();
            }
          }
          return answer.has_value();
        },
        20s);
    return answer;
  }

  std::unique_ptr<FakePlatform> platform_;
};

// The daemon's statistics count what the work-directory service logs.
TEST_F(WorkerDaemonFaults, StatsCountWorkDirectoryRequests) {
  std::filesystem::create_directories(data_ + "/users/u1");
  ChownAll(data_);
  Running daemon = StartDaemon(1);
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) {
    v1::WorkdirRequest r;
    r.set_request_id("stat-" + std::to_string(i));
    r.mutable_list_files()->set_relative_path(".");
    auto answer = Request(r);
    ASSERT_TRUE(answer.has_value()) << Log();
    EXPECT_TRUE(answer->success()) << answer->error();
  }
  worker::daemon::Client client(home_ + "/.korvanth/worker.sock");
  Result<worker::daemon::StatsSnapshot> stats;
  const bool counted = Eventually(
      [&] {
        stats = client.Stats();
        return stats && stats->tools.contains("workdir.sync_dispatch") &&
               stats->tools.at("workdir.sync_dispatch").total_calls >= kRequests;
      },
      // The daemon reads the records as the child writes them; a loaded
      // machine may run either late.
      60s);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_TRUE(counted) << worker::daemon::SnapshotToJSON(*stats).dump(2) << "\n" << Log();
  EXPECT_GE(stats->counters.tool_calls_total, kRequests);
  EXPECT_EQ(StopDaemon(daemon).status, 0);
  // The statistics hold task ids, errors and platform user ids, and the
  // users' directory names the platform's users: private, both.
  struct stat st {};
  const std::string stats_dir = home_ + "/.korvanth/stats";
  ASSERT_EQ(::stat(stats_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(stats_dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  EXPECT_GT(files, 0);
  ASSERT_EQ(::stat((data_ + "/users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// `worker stop` neither waits for nor cancels the removal of a staged
// delete: the worker ends with the entry still in the trash, and the next
// worker removes it.
TEST_F(WorkerDaemonFaults, StopLeavesTrashRemovalToTheNextStart) {
  // Enough entries that removing them outlasts a stop.
  const std::string big = data_ + "/users/u1/big";
  for (int d = 0; d < 200; ++d) {
    const std::string dir = big + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      const std::string file = dir + "/f" + std::to_string(f);
      ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  }
  (void)!::chown(data_.c_str(), 65534, 65534);
  for (const char* dir : {"/users", "/users/u1", "/users/u1/big"}) {
    (void)!::chown((data_ + dir).c_str(), 65534, 65534);
  }
  for (int d = 0; d < 200; ++d) {
    (void)!::chown((big + "/d" + std::to_string(d)).c_str(), 65534, 65534);
  }

  Running daemon = StartDaemon(1);
  v1::WorkdirRequest del;
  del.set_request_id("del-big");
  del.mutable_delete_file()->set_relative_path("big");
  auto answer = Request(del);
  ASSERT_TRUE(answer.has_value()) << Log();
  ASSERT_TRUE(answer->success()) << answer->error();
  const std::string trash = data_ + "/users/u1/" + answer->delete_result().trash_relative_path();
  // The stop does not wait for the removal: what shows it is the removal
  // left unfinished and the trash still there once the daemon has ended,
  // not how long the stop took.
  Outcome stop = StopDaemon(daemon);
  EXPECT_EQ(stop.status, 0) << stop.err;

  auto finished_for = [this](const std::string& request) {
    for (const auto& rec : Records("workdir delete cleanup finished")) {
      if (rec.value("request_id", "") == request) return true;
    }
    return false;
  };
  EXPECT_FALSE(finished_for("del-big")) << "the stop waited for the removal";
  EXPECT_TRUE(std::filesystem::exists(trash)) << trash;

  Running again = StartDaemon(2);
  EXPECT_TRUE(Eventually([&] { return finished_for("trash-resume"); }, 60s)) << Log();
  EXPECT_FALSE(std::filesystem::exists(trash)) << trash;
  EXPECT_EQ(StopDaemon(again).status, 0);
}

}  // namespace
}  // namespace korvanth::e2e
