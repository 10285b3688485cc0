/*
 * Builds a private one-node Slurm setup and tears it down again. Start checks that the programs
 * exist, makes the temporary directory and hands over to Launch, which starts munged, waits for
 * its socket, then starts slurmctld and slurmd and polls sinfo until the node reports idle. Launch
 * records the PID of a daemon in pids_ as soon as it is spawned, so when a later step fails
 * StopAll can still end what was already running. The destructor goes through the same StopAll.
 */
#include "tests/support/slurm_fixture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/daemons.h"

extern char** environ;

namespace korvanth::testing {
namespace {

namespace fs = std::filesystem;

// Starts argv with stdout and stderr appended to `log`; the child's PID.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::string>& extra_env) {
  // The child performs these actions in the order they were added, so stdout must already be open
  // on the log when descriptor 2 is duplicated from it. Both streams then share one append-mode
  // descriptor and do not overwrite each other.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const std::string& e : extra_env) env_store.push_back(e);
  // The pointers are taken in a second loop, after env_store has stopped growing: a push_back that
  // reallocates can move the strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, so rc is what is turned into
  // text.
  if (rc != 0) return Fail(fmt::format("start {}: {}", argv[0], ErrnoText(rc)));
  return pid;
}

// Runs argv to its end and returns its standard output ("" on failure).
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& scratch) {
  // Output goes through a file, so a talkative child cannot block on a full pipe while waitpid
  // waits for it. Spawn appends, and sends stderr there too; the unlink after reading keeps the
  // next call from seeing this call's output first.
  Result<pid_t> pid = Spawn(argv, scratch, env);
  if (!pid) return "";
  int status = 0;
  ::waitpid(*pid, &status, 0);
  std::ifstream in(scratch);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(scratch.c_str());
  return ss.str();
}

}  // namespace

Result<std::unique_ptr<SlurmCluster>> SlurmCluster::Start(Duration timeout) {
  for (const char* prog :
       {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sinfo"}) {
    if (::access(prog, X_OK) != 0) return Fail(fmt::format("{} is not installed", prog));
  }
  std::unique_ptr<SlurmCluster> c(new SlurmCluster());
  char tmpl[] = "/tmp/kv-slurm-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp: " + ErrnoText(errno));
  c->dir_ = tmpl;
  if (Status st = c->Launch(timeout); !st) {
    // The logs must be read before StopAll, which deletes their directory. StopAll runs again when
    // c is destroyed on return; pids_ is empty by then and removing a missing directory does
    // nothing.
    std::string tail = c->LogTail();
    c->StopAll();
    return Fail(st.error().message() + "\n" + tail);
  }
  return c;
}

Status SlurmCluster::Launch(Duration timeout) {
  node_ = ShortHostName();
  if (node_.empty()) return Fail("no host name");
  for (const char* sub : {"munge", "state", "spool", "log"}) {
    fs::create_directories(dir_ + "/" + sub);
    ::chmod((dir_ + "/" + sub).c_str(), 0700);
  }
  ::chmod(dir_.c_str(), 0700);

  // A fresh 1024-byte key, readable by its owner only, as munged demands.
  std::string key(1024, '\0');
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    rnd.read(key.data(), static_cast<std::streamsize>(key.size()));
  }
  const std::string munge = dir_ + "/munge";
  KV_RETURN_IF_ERROR(WriteFile(munge + "/munge.key", key, 0400));
  const std::string socket = munge + "/munge.socket";
  Result<pid_t> munged =
      Spawn({"/usr/sbin/munged", "--foreground", "--force", "--key-file=" + munge + "/munge.key",
             "--socket=" + socket, "--pid-file=" + munge + "/munged.pid",
             "--seed-file=" + munge + "/munged.seed", "--log-file=" + dir_ + "/log/munged.log",
             "--num-threads=2"},
            dir_ + "/log/munged.out", {});
  if (!munged) return Fail(munged.error());
  pids_.push_back(*munged);

  KV_ASSIGN_OR_RETURN(int ctld_port, FreePort());
  KV_ASSIGN_OR_RETURN(int slurmd_port, FreePort());
  conf_path_ = dir_ + "/slurm.conf";
  // AuthInfo points Slurm at the private munged rather than the system's default socket. The node
  // claims just 1 CPU and 100 MB because Slurm takes a node out of service when it registers with
  // less than its configured resources. ReturnToService=2 lets a node marked down return once it
  // registers with a valid configuration.
  std::string conf = fmt::format(
      "ClusterName=kvtest\n"
      "SlurmctldHost={node}(127.0.0.1)\n"
      "SlurmctldPort={ctld}\n"
      "SlurmdPort={slurmd}\n"
      "SlurmUser=root\n"
      "SlurmdUser=root\n"
      "AuthType=auth/munge\n"
      "CredType=cred/munge\n"
      "AuthInfo=socket={socket}\n"
      "StateSaveLocation={dir}/state\n"
      "SlurmdSpoolDir={dir}/spool\n"
      "SlurmctldPidFile={dir}/slurmctld.pid\n"
      "SlurmdPidFile={dir}/slurmd.pid\n"
      "SlurmctldLogFile={dir}/log/slurmctld.log\n"
      "SlurmdLogFile={dir}/log/slurmd.log\n"
      "ProctrackType=proctrack/linuxproc\n"
      "TaskPlugin=task/none\n"
      "SelectType=select/cons_tres\n"
      "SelectTypeParameters=CR_Core\n"
      "JobAcctGatherType=jobacct_gather/none\n"
      "AccountingStorageType=accounting_storage/none\n"
      "JobCompType=jobcomp/none\n"
      "MpiDefault=none\n"
      "ReturnToService=2\n"
      "SlurmctldTimeout=30\n"
      "SlurmdTimeout=30\n"
      "NodeName={node} NodeAddr=127.0.0.1 CPUs=1 RealMemory=100 State=UNKNOWN\n"
      "PartitionName={part} Nodes={node} Default=YES MaxTime=INFINITE State=UP\n",
      fmt::arg("node", node_), fmt::arg("ctld", ctld_port), fmt::arg("slurmd", slurmd_port),
      fmt::arg("socket", socket), fmt::arg("dir", dir_), fmt::arg("part", partition_));
  KV_RETURN_IF_ERROR(WriteFile(conf_path_, conf, 0644));

  // One deadline covers both waits below: if the munge socket takes 3 s of a 40 s timeout, 37 s
  // remain for the node to become idle.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both Slurm daemons authenticate through this socket, so they are started after it appears.
  // Checking for an exit ends the wait early when munged dies.
  while (::access(socket.c_str(), F_OK) != 0) {
    if (Exited(*munged)) return Fail("munged exited");
    if (std::chrono::steady_clock::now() > deadline) return Fail("munged did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::vector<std::string> env = {ConfEnv()};
  // With -D the daemon stays in the foreground, so the spawned PID remains the daemon's own and is
  // the right one for StopAll to signal.
  Result<pid_t> ctld = Spawn({"/usr/sbin/slurmctld", "-D", "-i", "-f", conf_path_},
                             dir_ + "/log/slurmctld.out", env);
  if (!ctld) return Fail(ctld.error());
  pids_.push_back(*ctld);
  Result<pid_t> slurmd = Spawn({"/usr/sbin/slurmd", "-D", "-f", conf_path_, "-N", node_},
                               dir_ + "/log/slurmd.out", env);
  if (!slurmd) return Fail(slurmd.error());
  pids_.push_back(*slurmd);

  while (true) {
    std::string state =
        Capture({"/usr/bin/sinfo", "-h", "-N", "-o", "%T"}, env, dir_ + "/log/probe.out");
    // The captured text ends in a newline, hence the prefix test. While the controller is not
    // answering yet, the text does not start with "idle" and the loop goes round again.
    if (state.starts_with("idle")) return {};
    for (pid_t p : pids_) {
      if (Exited(p)) return Fail("a Slurm daemon exited during start-up");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("the Slurm node did not become idle (last state: " + state + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string SlurmCluster::LogTail() const {
  std::string out;
  for (const char* name :
       {"munged.out", "munged.log", "slurmctld.out", "slurmctld.log", "slurmd.out", "slurmd.log"}) {
    std::ifstream in(dir_ + "/log/" + name);
    if (!in) continue;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    out += std::string("--- ") + name + "\n";
    // The size is tested before subtracting because size_t would wrap below zero. With 11 lines
    // the loop starts at index 3 and prints the last 8; with 5 it starts at 0.
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
  }
  return out;
}

void SlurmCluster::StopAll() {
  // slurmd and slurmctld go before munged, which they use to authenticate.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    pid_t pid = *it;
    ::kill(pid, SIGTERM);
    int status = 0;
    bool gone = false;
    // 100 polls 20 ms apart give a daemon about 2 s to act on SIGTERM before SIGKILL. With
    // WNOHANG, waitpid returns 0 while the child runs and its PID once it has been reaped.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  pids_.clear();
  if (!dir_.empty()) {
    // This also runs from the destructor, so a failed removal is put in ec instead of thrown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

SlurmCluster::~SlurmCluster() { StopAll(); }

}  // namespace korvanth::testing
