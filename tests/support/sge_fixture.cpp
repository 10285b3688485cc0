/*
 * Runs a private Grid Engine cell, one qmaster and one execution daemon on this host, out of a
 * temporary directory under /tmp that holds its configuration, spool and logs. Start checks what
 * is installed and hands over to Launch, which writes the files, fills the spool database, starts
 * the qmaster, configures it through qconf, then starts the execution daemon and polls until the
 * queue instance is up. Daemons go through Spawn and stay children with known PIDs, while the
 * tools go through Run, which waits for them and collects their output. Env ties both to this
 * cell, so the root and ports must be set before it is used. StopAll ends the daemons and deletes
 * the directory, which means logs have to be read before it.
 */
#include "tests/support/sge_fixture.h"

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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/daemons.h"

// Read by Spawn, which passes the inherited environment on to the child.
extern char** environ;

namespace korvanth::testing {
namespace {

namespace fs = std::filesystem;

// The daemons and the command-line tools are run from here by full path, so PATH plays no part.
constexpr std::string_view kLib = "/usr/lib/gridengine";
// Target of the links that Launch places in the private root.
constexpr std::string_view kPackagedRoot = "/var/lib/gridengine";
// Source of the default global configuration and the resource lists loaded into the spool.
constexpr std::string_view kShare = "/usr/share/gridengine";

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same "key value" text with the values of the given keys replaced.
std::string WithValues(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // The key ends at the first blank, and a line without one is all key. With schedule_interval
    // mapped to "0:0:1", the line "schedule_interval    0:0:15" becomes "schedule_interval 0:0:1".
    // A key that the text lacks is not added.
    std::string key = line.substr(0, line.find_first_of(" \t"));
    auto it = values.find(key);
    out += it == values.end() ? line : key + " " + it->second;
    out += "\n";
  }
  return out;
}

// Starts argv with stdout and stderr appended to `log`; the child's PID.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log,
                    const std::map<std::string, std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must come after the open of descriptor 1. Both streams then share one open file, so their
  // output lands in the order it was written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An inherited variable that extra_env also sets is left out, so the child sees one value for
    // it: an SGE_ROOT from the caller's shell gives way to the cell's own.
    if (!extra_env.contains(std::string(entry.substr(0, entry.find('='))))) {
      env_store.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : extra_env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_store is complete, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence rc in the message.
  if (rc != 0) return Fail(fmt::format("start {}: {}", argv[0], ErrnoText(rc)));
  return pid;
}

struct Ran {
  // Stays -1 when the program could not be started or was ended by a signal, so a test against 0
  // covers those cases too.
  int code = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv to its end.
Ran Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& scratch) {
  // Blocks until the program ends, so the deadlines of the polling loops are checked between runs
  // and not during one. Spawn appends to `scratch`; removing it after reading lets the next run
  // with the same path begin with an empty file. Two runs at the same time must not share a path.
  Ran r;
  Result<pid_t> pid = Spawn(argv, scratch, env);
  if (!pid) {
    r.output = pid.error().message();
    return r;
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = ReadFile(scratch);
  ::unlink(scratch.c_str());
  return r;
}

// SIGTERM, then SIGKILL after `grace`; reaps the child either way.
void Stop(pid_t pid, Duration grace) {
  // Zero stands for a daemon that is not running. Passed to kill, 0 would signal this whole
  // process group and -1 nearly every process on the host.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its PID once it has been
  // reaped.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every field qconf wants for a cluster queue: batch only, no load alarm
// (the test host may be busy), eight slots on the one host.
constexpr std::string_view kQueue =
    "qname                 {queue}\n"
    "hostlist              {host}\n"
    "seq_no                0\n"
    "load_thresholds       NONE\n"
    "suspend_thresholds    NONE\n"
    "nsuspend              1\n"
    "suspend_interval      00:05:00\n"
    "priority              0\n"
    "min_cpu_interval      00:05:00\n"
    "processors            UNDEFINED\n"
    "qtype                 BATCH\n"
    "ckpt_list             NONE\n"
    "pe_list               NONE\n"
    "rerun                 FALSE\n"
    "slots                 8\n"
    "tmpdir                {dir}/tmp\n"
    "shell                 /bin/sh\n"
    "prolog                NONE\n"
    "epilog                NONE\n"
    "shell_start_mode      posix_compliant\n"
    "starter_method        NONE\n"
    "suspend_method        NONE\n"
    "resume_method         NONE\n"
    "terminate_method      NONE\n"
    "notify                00:00:60\n"
    "owner_list            NONE\n"
    "user_lists            NONE\n"
    "xuser_lists           NONE\n"
    "subordinate_list      NONE\n"
    "complex_values        NONE\n"
    "projects              NONE\n"
    "xprojects             NONE\n"
    "calendar              NONE\n"
    "initial_state         default\n"
    "s_rt                  INFINITY\n"
    "h_rt                  INFINITY\n"
    "s_cpu                 INFINITY\n"
    "h_cpu                 INFINITY\n"
    "s_fsize               INFINITY\n"
    "h_fsize               INFINITY\n"
    "s_data                INFINITY\n"
    "h_data                INFINITY\n"
    "s_stack               INFINITY\n"
    "h_stack               INFINITY\n"
    "s_core                INFINITY\n"
    "h_core                INFINITY\n"
    "s_rss                 INFINITY\n"
    "h_rss                 INFINITY\n"
    "s_vmem                INFINITY\n"
    "h_vmem                INFINITY\n";

// Filled in by Configure through fmt, as is kQueue: names in braces are arguments, so a literal
// brace in either text would have to be doubled.
constexpr std::string_view kExecHost =
    "hostname              {host}\n"
    "load_scaling          NONE\n"
    "complex_values        NONE\n"
    "user_lists            NONE\n"
    "xuser_lists           NONE\n"
    "projects              NONE\n"
    "xprojects             NONE\n"
    "usage_scaling         NONE\n"
    "report_variables      NONE\n";

}  // namespace

// The checks come first, so a host without Grid Engine or a caller who is not root gets an error
// before anything is created. `timeout` is passed on to Launch.
Result<std::unique_ptr<SgeCell>> SgeCell::Start(Duration timeout) {
  for (std::string prog : {"sge_qmaster", "sge_execd", "spoolinit", "spooldefaults", "qconf"}) {
    std::string path = std::string(kLib) + "/" + prog;
    if (::access(path.c_str(), X_OK) != 0) return Fail(fmt::format("{} is not installed", path));
  }
  for (std::string_view file : {"/default-configuration", "/util/resources/centry"}) {
    std::string path = std::string(kShare) + std::string(file);
    if (::access(path.c_str(), R_OK) != 0) return Fail(fmt::format("{} is missing", path));
  }
  if (::geteuid() != 0) return Fail("the Grid Engine daemons must be started as root");
  std::unique_ptr<SgeCell> c(new SgeCell());
  char tmpl[] = "/tmp/kv-sge-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp: " + ErrnoText(errno));
  c->dir_ = tmpl;
  if (Status st = c->Launch(timeout); !st) {
    // The log tail is taken before StopAll, which deletes the directory the logs are in. The
    // destructor then calls StopAll again and finds nothing left to do.
    std::string tail = c->LogTail();
    c->StopAll();
    return Fail(st.error().message() + "\n" + tail);
  }
  return c;
}

// Daemons and client tools need the same four values to meet. The ports are chosen in Launch, so
// the result is of use only after that.
std::map<std::string, std::string> SgeCell::Env() const {
  return {{"SGE_ROOT", root_},
          {"SGE_CELL", cell_},
          {"SGE_QMASTER_PORT", std::to_string(qmaster_port_)},
          {"SGE_EXECD_PORT", std::to_string(execd_port_)}};
}

// The order matters: files and ports first, then the spool database, which the qmaster reads as it
// starts, then the qmaster, which qconf talks to, and last the execution daemon, whose host and
// queue are defined by then. A failure returns at once and leaves the clean-up to Start.
Status SgeCell::Launch(Duration timeout) {
  host_ = ShortHostName();
  if (host_.empty()) return Fail("no host name");
  root_ = dir_ + "/root";
  const std::string common = root_ + "/" + cell_ + "/common";
  // Creating `common` also creates root_, which the links below are placed in.
  for (const std::string& sub : {common, dir_ + "/spool/qmaster/job_scripts", dir_ + "/spool/execd",
                                 dir_ + "/spooldb", dir_ + "/tmp", dir_ + "/out", dir_ + "/log"}) {
    std::error_code ec;
    fs::create_directories(sub, ec);
    if (ec) return Fail(fmt::format("create {}: {}", sub, ec.message()));
  }
  // The packaged programs find their helpers (util/arch, utilbin) under SGE_ROOT.
  for (const char* link : {"util", "bin", "lib", "utilbin"}) {
    std::error_code ec;
    fs::create_symlink(std::string(kPackagedRoot) + "/" + link, root_ + "/" + link, ec);
    if (ec) return Fail(fmt::format("link {}: {}", link, ec.message()));
  }
  // Both ports must be set before Env is called below, since it copies their values.
  KV_ASSIGN_OR_RETURN(qmaster_port_, FreePort());
  KV_ASSIGN_OR_RETURN(execd_port_, FreePort());

  // admin_user none: the daemons stay root, as the tests are.
  KV_RETURN_IF_ERROR(
      WriteFile(common + "/bootstrap", fmt::format("admin_user              none\n"
                                                   "default_domain          none\n"
                                                   "ignore_fqdn             true\n"
                                                   "spooling_method         berkeleydb\n"
                                                   "spooling_lib            libspoolb\n"
                                                   "spooling_params         {dir}/spooldb\n"
                                                   "binary_path             /usr/sbin\n"
                                                   "qmaster_spool_dir       {dir}/spool/qmaster\n"
                                                   "security_mode           none\n"
                                                   "listener_threads        2\n"
                                                   "worker_threads          2\n"
                                                   "scheduler_threads       1\n",
                                                   fmt::arg("dir", dir_))));
  // This host's name resolves to 127.0.0.1, which resolves back to
  // "localhost": without the alias the qmaster refuses its own clients.
  KV_RETURN_IF_ERROR(WriteFile(common + "/host_aliases", host_ + " localhost\n"));
  // Client programs read the qmaster's host from this file.
  KV_RETURN_IF_ERROR(WriteFile(common + "/act_qmaster", host_ + "\n"));
  // Job output never lands in a home directory.
  KV_RETURN_IF_ERROR(
      WriteFile(common + "/sge_request", fmt::format("-wd {0} -o {0} -e {0}\n", output_dir())));
  // Root's jobs are allowed; accounting records are written at once.
  const std::string global = dir_ + "/global.conf";
  // The short load_report_time matters to the wait at the end of Launch, which needs a first load
  // report from the execution daemon.
  KV_RETURN_IF_ERROR(WriteFile(
      global, WithValues(ReadFile(std::string(kShare) + "/default-configuration"),
                         {{"execd_spool_dir", dir_ + "/spool/execd"},
                          {"min_uid", "0"},
                          {"min_gid", "0"},
                          {"load_report_time", "00:00:05"},
                          {"reporting_params",
                           "accounting=true reporting=false flush_time=00:00:01 joblog=false "
                           "sharelog=00:00:00 accounting_flush_time=00:00:00"}})));

  const std::map<std::string, std::string> env = Env();
  const std::string scratch = dir_ + "/log/setup.out";
  const std::string lib(kLib), share(kShare);
  // spoolinit creates the database that the spooldefaults calls then fill, so it stays first. The
  // global configuration written above enters the cell here.
  const std::vector<std::vector<std::string>> init = {
      {lib + "/spoolinit", "berkeleydb", "libspoolb", dir_ + "/spooldb", "init"},
      {lib + "/spooldefaults", "configuration", global},
      {lib + "/spooldefaults", "complexes", share + "/util/resources/centry"},
      {lib + "/spooldefaults", "usersets", share + "/util/resources/usersets"},
      {lib + "/spooldefaults", "managers", "root"},
  };
  for (const auto& argv : init) {
    Ran r = Run(argv, env, scratch);
    if (r.code != 0) {
      return Fail(fmt::format("{} {} failed ({}): {}", argv[0], argv[1], r.code, r.output));
    }
  }

  // Taken before the qmaster starts, so its start-up and Configure use up part of the wait for the
  // queue instance. With a timeout of 60 s, if those two take 25 s, 35 s remain for the loop
  // below.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  KV_RETURN_IF_ERROR(StartQmaster(timeout));
  KV_RETURN_IF_ERROR(Configure());

  std::map<std::string, std::string> daemon_env = env;
  // Set for the daemon alone; the tools below keep using `env`.
  daemon_env["SGE_ND"] = "1";  // stay in the foreground, a child with a known PID
  Result<pid_t> execd = Spawn({lib + "/sge_execd"}, dir_ + "/log/execd.out", daemon_env);
  if (!execd) return Fail(execd.error());
  execd_ = *execd;

  // Ready once the queue instance has a load report and no state flags:
  // "test.q@host  B  0/0/8  0.52  lx-amd64".
  const std::string instance = queue_ + "@" + host_;
  std::string last;
  while (true) {
    Ran r = Run({lib + "/qstat", "-f", "-q", queue_}, env, dir_ + "/log/probe.out");
    last = r.output;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      // The sample line splits into five words, with the load, 0.52, in w[3]. State flags such as
      // "au" would add a sixth word, and a host that has not reported shows -NA- as its load, so
      // neither line passes.
      if (!w.empty() && w[0] == instance && w.size() == 5 && w[3] != "-NA-") return {};
    }
    if (Exited(execd_)) {
      // Cleared so that StopAll does not signal or wait for a process that has already ended.
      execd_ = 0;
      return Fail("sge_execd exited during start-up");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("the queue instance " + instance + " did not come up (last qstat: " + last + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Does nothing when a qmaster is already recorded as running. After StopQmaster it starts a new
// one on the same spool, ports and configuration. The qmaster counts as ready once `qconf -sh`
// succeeds, since that needs an answer from it. On a timeout qmaster_ stays set, so that StopAll
// can still end the process.
Status SgeCell::StartQmaster(Duration timeout) {
  if (qmaster_ > 0) return {};
  const std::string lib(kLib);
  std::map<std::string, std::string> env = Env();
  env["SGE_ND"] = "1";
  Result<pid_t> qmaster = Spawn({lib + "/sge_qmaster"}, dir_ + "/log/qmaster.out", env);
  if (!qmaster) return Fail(qmaster.error());
  qmaster_ = *qmaster;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Ran r = Run({lib + "/qconf", "-sh"}, Env(), dir_ + "/log/probe.out");
    if (r.code == 0) return {};
    if (Exited(qmaster_)) {
      qmaster_ = 0;
      return Fail("sge_qmaster exited during start-up");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("sge_qmaster did not answer (last qconf: " + r.output + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The long grace leaves room for an orderly shutdown, because here, unlike in StopAll, the spool
// is kept for a later StartQmaster. The execution daemon is left running.
Status SgeCell::StopQmaster() {
  if (qmaster_ <= 0) return {};
  Stop(qmaster_, std::chrono::seconds(20));
  qmaster_ = 0;
  return {};
}

// Needs a qmaster that answers, as each qconf call goes through it.
Status SgeCell::Configure() {
  const std::string qconf = std::string(kLib) + "/qconf";
  const std::map<std::string, std::string> env = Env();
  const std::string scratch = dir_ + "/log/setup.out";
  const std::string queue_file = dir_ + "/queue.conf";
  const std::string host_file = dir_ + "/exechost.conf";
  const std::string sched_file = dir_ + "/sched.conf";
  KV_RETURN_IF_ERROR(
      WriteFile(queue_file, fmt::format(fmt::runtime(kQueue), fmt::arg("queue", queue_),
                                        fmt::arg("host", host_), fmt::arg("dir", dir_))));
  KV_RETURN_IF_ERROR(
      WriteFile(host_file, fmt::format(fmt::runtime(kExecHost), fmt::arg("host", host_))));
  // A scheduler that looks every second and right after each submission and
  // end, so that the tests do not wait out the default quarter minute.
  Ran sched = Run({qconf, "-ssconf"}, env, scratch);
  if (sched.code != 0) return Fail("qconf -ssconf: " + sched.output);
  // The scheduler's current settings serve as the base and three values are replaced, so the other
  // fields go back to qconf as it printed them.
  KV_RETURN_IF_ERROR(WriteFile(sched_file, WithValues(sched.output, {{"schedule_interval", "0:0:1"},
                                                                     {"flush_submit_sec", "1"},
                                                                     {"flush_finish_sec", "1"}})));
  // The host is added as a submit host and an execution host before the queue whose hostlist names
  // it. The first step that fails ends the set-up.
  const std::vector<std::vector<std::string>> steps = {
      {qconf, "-as", host_},
      {qconf, "-Ae", host_file},
      {qconf, "-Aq", queue_file},
      {qconf, "-Msconf", sched_file},
  };
  for (const auto& argv : steps) {
    Ran r = Run(argv, env, scratch);
    if (r.code != 0)
      return Fail(fmt::format("qconf {} failed ({}): {}", argv[1], r.code, r.output));
  }
  return {};
}

// Gives the last eight lines of each log under its path relative to dir_, and skips files that
// cannot be opened, such as those of a daemon that never started.
std::string SgeCell::LogTail() const {
  std::string out;
  std::vector<std::string> logs = {dir_ + "/log/qmaster.out", dir_ + "/spool/qmaster/messages",
                                   dir_ + "/log/execd.out"};
  std::error_code ec;
  // The execution daemon keeps its messages in a subdirectory, so each entry is tried. If the
  // spool directory is missing, `ec` is set and the loop runs zero times.
  for (const auto& entry : fs::directory_iterator(dir_ + "/spool/execd", ec)) {
    logs.push_back(entry.path().string() + "/messages");
  }
  for (const std::string& path : logs) {
    std::ifstream in(path);
    if (!in) continue;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Cuts off dir_ and the slash after it: "/tmp/kv-sge-abc123/log/execd.out" is shown as
    // "log/execd.out".
    out += "--- " + path.substr(dir_.size() + 1) + "\n";
    // For 20 lines this starts at index 12 and prints 12 to 19. With eight or fewer it starts at
    // 0; the comparison keeps the unsigned subtraction from wrapping around.
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
  }
  return out;
}

// May be called repeatedly: the PIDs are zeroed and dir_ is cleared at the end, so a second call
// skips each step.
void SgeCell::StopAll() {
  // Jobs still known to the qmaster are removed first, so that no job's
  // shepherd outlives the execution daemon.
  if (qmaster_ > 0 && execd_ > 0) {
    // No shell is involved, so the "*" reaches qdel and qstat as it stands and means the jobs of
    // all users.
    const std::string lib(kLib);
    (void)Run({lib + "/qdel", "-f", "-u", "*"}, Env(), dir_ + "/log/stop.out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      Ran r = Run({lib + "/qstat", "-u", "*"}, Env(), dir_ + "/log/stop.out");
      // Empty output means that no job is left. A failing qstat means the qmaster gives no answer,
      // so further waiting would tell nothing.
      if (r.code != 0 || r.output.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // Both are asked at once. The qmaster's orderly shutdown takes several
  // seconds; its spool is thrown away, so it is not waited out for long.
  if (execd_ > 0) ::kill(execd_, SIGTERM);
  if (qmaster_ > 0) ::kill(qmaster_, SIGTERM);
  // Stop sends SIGTERM once more, then waits and reaps. Since both daemons were signalled above,
  // the qmaster is already shutting down while the execution daemon is waited for.
  Stop(execd_, std::chrono::seconds(10));
  Stop(qmaster_, std::chrono::seconds(2));
  execd_ = 0;
  qmaster_ = 0;
  if (!dir_.empty()) {
    std::error_code ec;
    // remove_all deletes symbolic links without following them, so the packaged directories linked
    // under root_ keep their contents.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

SgeCell::~SgeCell() { StopAll(); }

}  // namespace korvanth::testing
