// The command lines of the README's "Running a worker" section, run in order
// through the built executable, so the text cannot drift from the program.
//
// Every line of a fenced block of that section that starts with
// "ruvazadozod " is one command; a "#" after it starts a comment. Two
// placeholders are substituted, and only these: the example platform address
// becomes a loopback enrolment server, and "<token>" its one-time token.
// Each command is run as an unprivileged user (root's socket and PID file
// would live under /run, outside the temporary home) and must exit 0; the
// foreground `worker run` is ended with SIGINT, as Ctrl-C would end it, and
// must then exit 0 too.
//
// The enrolment server signs with a CA of its own while the gRPC platform has
// another, so after `worker join` has been checked the certificate directory
// is replaced by what the platform fake would have issued.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/enroll_peers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/reachable_copy.h"
#include "util/time.h"

namespace korvanth::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReadmeAddr = "https://platform.example.org";
constexpr const char* kReadmeToken = "<token>";
constexpr uid_t kNobody = 65534;

// The fenced "ruvazadozod ..." lines of the section headed `heading`.
std::vector<std::string> ReadmeCommandLines(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool in_section = false, in_fence = false;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence && line.starts_with("## ")) {
      in_section = line == "## " + heading;
      continue;
    }
    if (!in_section || !in_fence || !line.starts_with("ruvazadozod ")) continue;
    if (size_t hash = line.find(" #"); hash != std::string::npos) line.resize(hash);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The words of `line` after the program name, with the placeholders put in.
// The README's lines use no quoting, so blanks alone separate the words.
std::vector<std::string> ReadmeArgs(const std::string& line, const std::string& addr,
                                    const std::string& token) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    if (w == kReadmeAddr) w = addr;
    if (w == kReadmeToken) w = token;
    words.push_back(w);
  }
  words.erase(words.begin());
  return words;
}

mode_t ReadmeModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whether `pid` (not this process's child) is gone within `limit`.
bool ReadmeWaitGone(pid_t pid, std::chrono::seconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 &&
                         (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ReadmeWorkerE2E : public TempHome {
 protected:
  void TearDown() override {
    // A daemon a failed test left behind is stopped by its own PID.
    std::string text = Slurp(home_ + "/.korvanth/worker.pid");
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      pid_t pid = std::stoi(text);
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ReadmeWaitGone(pid);
      }
    }
    TempHome::TearDown();
  }

  std::vector<std::string> AsNobody(const std::vector<std::string>& args) {
    std::filesystem::permissions(home_, std::filesystem::perms::all);
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     korvanth::testing::ReachableCopy(KV_EXECUTABLE)};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  Outcome RunAsNobody(const std::vector<std::string>& args) {
    return RunWithEnv("/usr/bin/setpriv", AsNobody(args), Env({{"KORVANTH_TTY", "e2e"}}), home_);
  }
  // Started with its outputs in `scratch`, apart from the commands run
  // meanwhile.
  Running StartAsNobody(const std::vector<std::string>& args, const std::string& scratch) {
    return StartWithEnv("/usr/bin/setpriv", AsNobody(args), Env({{"KORVANTH_TTY", "e2e"}}),
                        scratch);
  }

  // Waits until the platform has seen `registrations` registrations in all:
  // a worker process of the daemon is up and linked.
  static bool AwaitRegistrations(const korvanth::testing::FakePlatform& platform,
                                 size_t registrations) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t seen = 0;
      for (const auto& m : platform.Received()) seen += m.payload == "registration" ? 1 : 0;
      if (seen >= registrations) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Replaces the enrolment's certificates by the platform fake's, owned by
  // the user the worker runs as.
  void UsePlatformCerts(const korvanth::testing::FakePlatform& platform, const std::string& dir) {
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(platform.WriteWorkerCerts(dir));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  }
};

TEST_F(ReadmeWorkerE2E, EveryCommandLineOfRunningAWorkerRunsAsWritten) {
  const std::string readme = Slurp(std::string(KV_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty()) << KV_SOURCE_DIR "/README.md";
  const std::vector<std::string> lines = ReadmeCommandLines(readme, "Running a worker");

  // The section shows each worker command, first uses in this order.
  std::vector<std::string> firsts;
  for (const std::string& l : lines) {
    std::vector<std::string> w = ReadmeArgs(l, "", "");
    ASSERT_GE(w.size(), 2u) << l;
    ASSERT_EQ(w[0], "worker") << l;
    if (std::find(firsts.begin(), firsts.end(), w[1]) == firsts.end()) firsts.push_back(w[1]);
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"join", "run", "start", "status", "stats", "restart",
                                              "stop"}));

  korvanth::testing::FakePlatform platform(korvanth::testing::PlatformOptions{.tls = true});
  const std::string token = "readme-join-token";
  auto enroll = korvanth::testing::EnrollServer::Start(
      {.token = token, .grpc_addr = platform.target(), .plain_http = true});
  ASSERT_TRUE(enroll) << enroll.error().message();
  const std::string certs = home_ + "/.korvanth/certs";
  size_t registrations = 0;
  // The home belongs to the user the commands run as, as a real home would
  // (the log refuses a directory under /tmp that another user owns).
  ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);

  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::vector<std::string> args = ReadmeArgs(line, (*enroll)->BaseURL(), token);
    const std::string& sub = args[1];
    if (sub == "run") {
      // The foreground daemon: up and connected, then Ctrl-C.
      const std::string scratch = home_ + "/.run-outputs";
      std::filesystem::create_directories(scratch);
      Running run = StartAsNobody(args, scratch);
      ASSERT_GT(run.pid, 0);
      EXPECT_TRUE(AwaitRegistrations(platform, ++registrations));
      ::kill(run.pid, SIGINT);
      Outcome o = run.Wait();
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/worker.sock"));
      continue;
    }
    const std::string pid_before = Slurp(home_ + "/.korvanth/worker.pid");
    Outcome o = RunAsNobody(args);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    if (sub == "join") {
      // The files and modes the README lists for an enrolment.
      EXPECT_EQ((*enroll)->Requests().size(), 1u);
      EXPECT_EQ(ReadmeModeOf(certs), 0700u);
      EXPECT_EQ(ReadmeModeOf(certs + "/worker.key"), 0600u);
      for (const char* f : {"worker.crt", "ca.crt", "metadata.json"}) {
        EXPECT_EQ(ReadmeModeOf(certs + "/" + f), 0644u) << f;
      }
      UsePlatformCerts(platform, certs);
    } else if (sub == "start") {
      EXPECT_TRUE(o.out.starts_with("Daemon started (pid ")) << o.out;
      EXPECT_TRUE(AwaitRegistrations(platform, ++registrations));
      EXPECT_EQ(ReadmeModeOf(home_ + "/.korvanth/worker.sock") & 0777, 0600u);
      EXPECT_EQ(ReadmeModeOf(home_ + "/.korvanth/worker.pid"), 0644u);
    } else if (sub == "status") {
      // What the README calls a healthy worker.
      EXPECT_EQ(StatusValue(o.out, "State"), "running") << o.out;
      EXPECT_NE(StatusValue(o.out, "Worker PID"), "0") << o.out;
      EXPECT_EQ(StatusValue(o.out, "Last Error"), "") << o.out;
    } else if (sub == "stats") {
      EXPECT_TRUE(o.out.starts_with("WORKER STATUS: running (pid ")) << o.out;
      EXPECT_NE(o.out.find("\nCOUNTERS:\n"), std::string::npos) << o.out;
    } else if (sub == "restart") {
      EXPECT_EQ(o.out, "Worker restart initiated\n");
    } else if (sub == "stop") {
      EXPECT_EQ(o.out, "Daemon stopped\n");
      ASSERT_FALSE(pid_before.empty());
      EXPECT_TRUE(ReadmeWaitGone(std::stoi(pid_before)));
      EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/worker.sock"));
      EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/worker.pid"));
    }
  }
  // The worker's log and the daemon's statistics, with the modes the README
  // gives them.
  EXPECT_EQ(ReadmeModeOf(home_ + "/.korvanth/logs/worker-" + Time::Now().FormatDate() + ".log"),
            0600u);
  size_t stats_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/.korvanth/stats")) {
    ++stats_files;
    EXPECT_TRUE(e.path().filename().string().starts_with("run-")) << e.path();
    EXPECT_EQ(ReadmeModeOf(e.path().string()), 0600u) << e.path();
  }
  EXPECT_GE(stats_files, 1u);
  EXPECT_EQ(ReadmeModeOf(home_ + "/.korvanth/stats"), 0700u);
  // One enrolment request in all: start and run use the stored certificates.
  EXPECT_EQ((*enroll)->Requests().size(), 1u);
}

}  // namespace
}  // namespace korvanth::e2e
