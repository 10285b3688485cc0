/*
 * Sets up an sshd with a throw-away login and drives it through fork and exec. Start creates the
 * user, the client keys, the SFTP dispatch script and sshd_config, then calls RegenerateHostKey,
 * which stops a running server, makes a host key and calls Launch. The port is written to the
 * configuration once, so later restarts reuse it. pid_ is the listener's PID while there is one to
 * stop and -1 otherwise; Stop and the destructor rely on that.
 */
#include "tests/support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/daemons.h"

namespace korvanth::testing {
namespace {

namespace fs = std::filesystem;

// Runs a program with arguments (no shell) and waits; its output is dropped.
int Run(const std::vector<std::string>& argv) {
  // The result is the program's exit code, 127 when it could not be executed, or -1 when a signal
  // ended it. The child leaves through _exit so that it does not run the test process's exit
  // handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as "". SessionPids depends on this for processes that end
// while it scans.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Reads one length-prefixed packet, the client's greeting, and answers with a version packet:
// length 5 (one type byte plus a four-byte number), type 2, version 3. No extension pairs follow.
// After that it swallows input without replying until the client closes.
constexpr const char* kFakeSftp =
    "import sys, struct\n"
    "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
    "n = struct.unpack('>I', i.read(4))[0]\n"
    "i.read(n)\n"
    "o.write(struct.pack('>IBI', 5, 2, 3))\n"
    "o.flush()\n"
    "while i.read(4096):\n"
    "    pass\n";

}  // namespace

Result<std::unique_ptr<SshdFixture>> SshdFixture::Start() {
  if (!fs::exists("/usr/sbin/sshd")) return Fail("sshd is not installed");
  if (::geteuid() != 0) return Fail("the sshd fixture needs root (useradd)");
  std::unique_ptr<SshdFixture> f(new SshdFixture());
  char tmpl[] = "/tmp/kv_sshd_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  f->dir_ = tmpl;
  // The user's home lies inside, so the directory must be traversable.
  fs::permissions(f->dir_, fs::perms(0755));
  std::mt19937 rng(std::random_device{}());
  f->user_ = "kvssh" + std::to_string(rng() % 1000000);
  f->home_ = f->dir_ + "/home";
  if (Run({"/usr/sbin/useradd", "-m", "-d", f->home_, "-s", "/bin/sh", f->user_}) != 0) {
    return Fail("useradd " + f->user_ + " failed");
  }
  // Set right after useradd succeeds, so that a later failed step, which destroys f, also removes
  // the account.
  f->user_made_ = true;
  // A locked account ("!") may not log in even with a key.
  if (Run({"/usr/sbin/usermod", "-p", "*", f->user_}) != 0) return Fail("usermod failed");
  fs::create_directories(f->dir_ + "/keys");
  for (const std::string& who : {f->user_, std::string("root")}) {
    std::string key = f->dir_ + "/client_" + who;
    if (Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0) {
      return Fail("ssh-keygen failed");
    }
    // sshd replaces %u in AuthorizedKeysFile with the login name, so the public key file must be
    // named exactly after the account.
    WriteFile(f->dir_ + "/keys/" + who, ReadFile(key + ".pub"), fs::perms(0644));
    (who == "root" ? f->root_key_ : f->user_key_) = ReadFile(key);
  }
  std::string dispatch = f->dir_ + "/sftp-dispatch";
  WriteFile(f->dir_ + "/fake_sftp.py", kFakeSftp, fs::perms(0644));
  // The script looks for the flag file whenever an SFTP session starts, so UseFakeSftp affects new
  // sessions without a server restart; sessions already open keep the program they have.
  WriteFile(dispatch,
            "#!/bin/sh\nif [ -e " + f->dir_ + "/fake-sftp ]; then exec python3 " + f->dir_ +
                "/fake_sftp.py; fi\nexec /usr/lib/openssh/sftp-server\n",
            fs::perms(0755));
  f->port_ = FreePort().value_or(0);
  // StrictModes is off because the key files lie below /tmp, and sshd's strict check refuses paths
  // through directories that others can write to.
  std::string conf = "ListenAddress 127.0.0.1:" + std::to_string(f->port_) +
                     "\nListenAddress [::1]:" + std::to_string(f->port_) + "\nHostKey " + f->dir_ +
                     "/host_key\nPidFile none\nUsePAM no\n"
                     "StrictModes no\nPermitRootLogin prohibit-password\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                     "AuthorizedKeysFile " +
                     f->dir_ +
                     "/keys/%u\n"
                     "Subsystem sftp " +
                     dispatch + "\nLogLevel ERROR\n";
  WriteFile(f->dir_ + "/sshd_config", conf, fs::perms(0600));
  // sshd refuses to start without its privilege separation directory, which is this one on
  // Debian-like systems.
  fs::create_directories("/run/sshd");
  if (auto st = f->RegenerateHostKey(); !st) return Fail(st.error());
  return f;
}

Status SshdFixture::RegenerateHostKey() {
  Stop();
  std::string key = dir_ + "/host_key";
  // ssh-keygen asks before overwriting an existing key, and nobody is there to answer, so the old
  // pair goes first. On the first call there is nothing to remove.
  fs::remove(key);
  fs::remove(key + ".pub");
  if (Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0) {
    return Fail("ssh-keygen of the host key failed");
  }
  return Launch();
}

Status SshdFixture::Launch() {
  pid_ = ::fork();
  if (pid_ == 0) {
    int log = ::open((dir_ + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 2);
    std::string conf = dir_ + "/sshd_config";
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), nullptr);
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // A successful connection is the sign of readiness. If the server dies first, waitpid reaps it
    // and pid_ is reset, so Stop cannot signal a PID the kernel may have given to another process.
    if (CanConnect(port_)) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("sshd exited: " + ReadFile(dir_ + "/sshd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("sshd did not listen: " + ReadFile(dir_ + "/sshd.log"));
}

Status SshdFixture::UseFakeSftp(bool on) {
  std::string flag = dir_ + "/fake-sftp";
  if (on) {
    std::ofstream(flag) << "1";
  } else {
    fs::remove(flag);
  }
  return {};
}

// Walks the process tree from the listener down by scanning /proc once for each parent taken off
// the list. Matches go on the list as parents too, which is how grandchildren are found; the
// listener itself is not returned.
std::vector<pid_t> SshdFixture::SessionPids() const {
  std::vector<pid_t> out;
  std::vector<pid_t> parents{pid_};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(e.path().string() + "/stat");
      // The command name in parentheses may itself contain spaces or ")", so the search is for the
      // last one. For "42 (a) b) S 7", the text from close + 2 is "S 7", giving state S and parent
      // 7.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) {
        out.push_back(std::stoi(name));
        parents.push_back(std::stoi(name));
      }
    }
  }
  return out;
}

void SshdFixture::Stop() {
  if (pid_ <= 0) return;
  // SIGCONT resumes session processes that have been stopped. They are not ended here: SIGTERM
  // goes to the listener alone.
  for (pid_t p : SessionPids()) ::kill(p, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

SshdFixture::~SshdFixture() {
  // The sessions must be listed before Stop: once the listener is gone its children get a new
  // parent, and a search by parent PID no longer finds them.
  std::vector<pid_t> sessions = pid_ > 0 ? SessionPids() : std::vector<pid_t>{};
  Stop();
  // Per-connection processes outlive the listener; end them by their PIDs.
  for (pid_t p : sessions) {
    ::kill(p, SIGCONT);
    ::kill(p, SIGKILL);
  }
  // The account goes after its sessions have been killed. Its home lies inside dir_, so remove_all
  // deletes that as well.
  if (user_made_) Run({"/usr/sbin/userdel", "-f", user_});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace korvanth::testing
