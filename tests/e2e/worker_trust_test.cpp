// The worker process's trust boundaries, driven as a hostile platform would:
// work-directory requests through the mutual-TLS platform fake that try to
// reach another tenant, root's files or the worker's own keys, in every
// work-directory mode; two users' tasks side by side; malformed frames on
// the Control and Workdir streams; and a flood of distinct users.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/worker_account.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pipeline_tasks.h"
#include "util/time.h"
#include "worker/workdir/test_users.h"

namespace korvanth::e2e {
namespace {

namespace v1 = ::worker::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvanth::worker::workdir::testing::ThrowawayUser;

constexpr char kTrustSecret[] = "bob-secret-7c1e";
constexpr char kTrustRootSecret[] = "root-only-91ad";

std::string TrustBytes(std::string_view s) { return std::string(s.data(), s.size()); }

// The number of threads of a process; -1 when it is gone.
int TrustThreadsOf(pid_t pid) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  if (at == std::string::npos) return -1;
  return std::atoi(status.c_str() + at + 8);
}

void TrustWriteFileAs(const std::string& path, const std::string& text, mode_t mode, uid_t uid,
                      gid_t gid) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every regular file below `root` with its content, for "nothing changed".
std::map<std::string, std::string> TrustSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out[it->path().string()] = Slurp(it->path().string());
  }
  return out;
}

class WorkerTrust : public TempHome {
 protected:
  void TearDown() override {
    StopWorker();
    TempHome::TearDown();
  }

  // Writes the configuration, starts `worker __run-child` and waits until it
  // has registered.
  // `config_file`, when given, is passed with --config instead of the
  // default lookup. The worker runs as root when `as_root` (linux_user
  // mode needs it), else as a throw-away account that owns the home.
  void StartWorker(const std::string& config_body, const std::string& config_file = "",
                   bool as_root = false, std::map<std::string, std::string> extra_env = {}) {
    extra_env.emplace("KORVANTH_TTY", "e2e");
    Put(".korvanth/config.json", "{" + config_body + "}\n");
    platform_ = std::make_unique<korvanth::testing::FakePlatform>(
        korvanth::testing::PlatformOptions{.tls = true});
    certs_ = home_ + "/certs";
    ASSERT_TRUE(platform_->WriteWorkerCerts(certs_));
    std::vector<std::string> args;
    if (!config_file.empty()) args = {"--config", config_file};
    for (const char* a : {"worker", "__run-child", "--certs-dir"}) args.emplace_back(a);
    args.insert(args.end(), {certs_, "--platform-addr", "https://127.0.0.1:1"});
    if (as_root || ::geteuid() != 0) {
      child_ = StartProgram(args, extra_env);
    } else {
      if (!account_) account_.emplace();
      ASSERT_TRUE(account_->ok());
      account_->Own(home_);
      child_ = account_->Start(args, Env(extra_env), home_);
    }
    ASSERT_GT(child_.pid, 0);
    ASSERT_TRUE(WaitConnected(1)) << Slurp(child_.out_path) << Slurp(child_.err_path);
  }
  uid_t WorkerUid() const { return account_ ? account_->uid() : ::geteuid(); }
  gid_t WorkerGid() const { return account_ ? account_->gid() : ::getegid(); }
  void StopWorker() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    child_.Wait();
    child_.pid = -1;
  }
  // True once the worker has logged its n-th registration.
  bool WaitConnected(int n, std::chrono::seconds limit = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string out = Slurp(child_.out_path);
      int seen = 0;
      for (size_t at = out.find("connected successfully"); at != std::string::npos;
           at = out.find("connected successfully", at + 1)) {
        ++seen;
      }
      // Registration is answered; the streams open right after it.
      if (seen >= n && platform_->OpenStreams() >= 5) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Log() const {
    return Slurp(home_ + "/.korvanth/logs/worker-" + Time::Now().FormatDate() + ".log");
  }

  // The worker's messages on the Workdir stream so far, parsed.
  std::vector<v1::WorkdirWorkerMessage> WorkdirMessages() const {
    std::vector<v1::WorkdirWorkerMessage> out;
    for (const auto& m : platform_->Received()) {
      if (m.kind != korvanth::testing::StreamKind::kWorkdir) continue;
      v1::WorkdirWorkerMessage parsed;
      if (google::protobuf::TextFormat::ParseFromString(m.text, &parsed)) out.push_back(parsed);
    }
    return out;
  }
  std::optional<v1::WorkdirResponse> ReplyTo(const std::string& id,
                                             std::chrono::seconds limit = 60s) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& m : WorkdirMessages()) {
        if (m.has_workdir_response() && m.workdir_response().request_id() == id) {
          return m.workdir_response();
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::optional<v1::WorkdirResponse> Ask(v1::WorkdirRequest request) {
    const std::string id = request.request_id();
    v1::WorkdirPlatformMessage m;
    *m.mutable_workdir_request() = std::move(request);
    if (platform_->SendWorkdir(m) < 1) return std::nullopt;
    return ReplyTo(id);
  }
  // Polls a job until it is terminal.
  std::optional<v1::JobStatusResponse> AwaitJob(const std::string& job_id,
                                                const std::string& user) {
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    static const std::set<std::string> kTerminal = {"succeeded", "failed", "canceled", "timed_out",
                                                    "lost"};
    while (std::chrono::steady_clock::now() < give_up) {
      v1::WorkdirPlatformMessage q;
      q.mutable_job_status_query()->set_job_id(job_id);
      q.mutable_job_status_query()->set_user_id(user);
      platform_->SendWorkdir(q);
      std::this_thread::sleep_for(100ms);
      std::optional<v1::JobStatusResponse> last;
      for (const auto& m : WorkdirMessages()) {
        if (m.has_job_status_response() && m.job_status_response().job_id() == job_id) {
          last = m.job_status_response();
        }
      }
      if (last && kTerminal.contains(last->status())) return last;
    }
    return std::nullopt;
  }

  int next_id_ = 0;
  v1::WorkdirRequest Req(const std::string& user, const std::string& linux_user = "") {
    v1::WorkdirRequest r;
    r.set_request_id("req-" + std::to_string(++next_id_));
    // The worker's default deadline is 15 s; a loaded machine that
    // starts an executor for the account needs more, and these tests are
    // about rights, not time.
    r.set_deadline_unix_ms(Time::Now().UnixMilli() + 60000);
    r.set_user_id(user);
    if (!linux_user.empty()) r.set_linux_username(linux_user);
    return r;
  }

  // One hostile request: how it is made, and a word its refusal names.
  struct Hostile {
    std::string name;
    std::function<void(v1::WorkdirRequest&)> set;
    std::string user_override{};  // replaces the request's user id when set
    std::string refusal = "NUL";
  };

  // The requests every mode must refuse: NUL bytes in components, names,
  // user ids and account names, for every operation.
  std::vector<Hostile> NulCases(const std::string& up_to_other) {
    const std::string nul_up = TrustBytes(std::string_view("..\0x", 4));
    const std::string escape = nul_up + "/" + nul_up + "/" + up_to_other;
    const std::string dot_nul = TrustBytes(std::string_view(".\0", 2));
    return {
        {"stat", [=](auto& r) { r.mutable_stat()->set_relative_path(escape); }},
        {"list", [=](auto& r) { r.mutable_list_files()->set_relative_path(escape); }},
        {"read",
         [=](auto& r) { r.mutable_read_file()->set_relative_path(escape + "/secret.txt"); }},
        {"write",
         [=](auto& r) {
           r.mutable_write_file()->set_relative_path(escape + "/pwned.txt");
           r.mutable_write_file()->set_content("pwned");
         }},
        {"delete", [=](auto& r) { r.mutable_delete_file()->set_relative_path(escape); }},
        {"mkdir", [=](auto& r) { r.mutable_mkdir()->set_relative_path(escape + "/made"); }},
        {"set_mode",
         [=](auto& r) {
           r.mutable_set_mode()->set_relative_path(escape + "/secret.txt");
           r.mutable_set_mode()->set_mode_perms(0644);
         }},
        {"edit",
         [=](auto& r) {
           r.mutable_edit()->set_relative_path(escape + "/secret.txt");
           r.mutable_edit()->set_search_string("bob");
           r.mutable_edit()->set_replace_string("eve");
         }},
        {"copy",
         [=](auto& r) {
           r.mutable_copy_file()->set_source_relative_path(escape + "/secret.txt");
           r.mutable_copy_file()->set_destination_relative_path("stolen.txt");
         }},
        {"archive", [=](auto& r) { r.mutable_archive()->set_relative_path(escape); }},
        {"exec",
         [=](auto& r) {
           r.mutable_exec()->set_command(TrustBytes(std::string_view("cat secret.txt\0 x", 17)));
         }},
        {"exec-args",
         [=](auto& r) {
           r.mutable_exec()->set_executable("cat");
           r.mutable_exec()->add_args(escape + "/secret.txt");
         }},
        {"child-name", [=](auto& r) { r.mutable_stat()->set_relative_path("a/" + dot_nul); }},
        {"user-nul", [](auto& r) { r.mutable_list_files()->set_relative_path("."); },
         TrustBytes(std::string_view("\0", 1))},
        {"user-suffix", [](auto& r) { r.mutable_read_file()->set_relative_path("secret.txt"); },
         TrustBytes(std::string_view("bob\0", 4))},
    };
  }

  // Runs every case; each must be refused with a clear error naming
  // `refusal`, carry no result, and show no secret.
  void ExpectRefused(const std::vector<Hostile>& cases, const std::string& user,
                     const std::string& linux_user = "") {
    for (const Hostile& c : cases) {
      SCOPED_TRACE(c.name);
      v1::WorkdirRequest r = Req(c.user_override.empty() ? user : c.user_override, linux_user);
      c.set(r);
      auto reply = Ask(r);
      ASSERT_TRUE(reply.has_value()) << Log();
      if (reply->has_job_accepted()) {
        // A job checks its paths when it runs: it must end refused.
        auto job = AwaitJob(reply->job_accepted().job_id(), r.user_id());
        ASSERT_TRUE(job.has_value());
        EXPECT_NE(job->status(), "succeeded");
        EXPECT_NE(job->error().find(c.refusal), std::string::npos) << job->error();
        continue;
      }
      EXPECT_FALSE(reply->success());
      EXPECT_NE(reply->error().find(c.refusal), std::string::npos) << reply->error();
      EXPECT_EQ(reply->result_case(), v1::WorkdirResponse::RESULT_NOT_SET);
      std::string text;
      google::protobuf::TextFormat::PrintToString(*reply, &text);
      EXPECT_EQ(text.find(kTrustSecret), std::string::npos);
      EXPECT_EQ(text.find(kTrustRootSecret), std::string::npos);
    }
  }

  // A command run through exec: its output (stdout and stderr together).
  std::string ExecOutput(const std::string& user, const std::string& command,
                         const std::string& linux_user = "") {
    v1::WorkdirRequest r = Req(user, linux_user);
    r.mutable_exec()->set_command(command);
    auto accepted = Ask(r);
    if (!accepted || !accepted->success()) {
      return "refused: " + (accepted ? accepted->error() : std::string("no reply"));
    }
    auto done = AwaitJob(accepted->job_accepted().job_id(), user);
    if (!done) return "job never ended";
    return done->exec_result().stdout() + done->exec_result().stderr() + done->error();
  }

  std::unique_ptr<korvanth::testing::FakePlatform> platform_;
  std::string certs_;
  Running child_;
  std::optional<WorkerAccount> account_;
};

// The default mode with the data root below /tmp (the temporary home's
// default) and elsewhere: NUL tricks refused; commands see neither the other
// user's directory nor the worker's key.
TEST_F(WorkerTrust, DefaultModeKeepsUsersApartAndTheWorkersFilesHidden) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox and the ownership checks need root";
  const std::string elsewhere = "/var/tmp/kv-trust-" + std::to_string(::getpid());
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{elsewhere};
  for (const std::string& base : {std::string(), elsewhere}) {
    SCOPED_TRACE(base.empty() ? "data root below /tmp" : "data root " + base);
    const std::string root = base.empty() ? home_ + "/.korvanth/worker-data" : base;
    StartWorker(base.empty()
                    ? R"("workdir":{"mode":"logical_multi_user"})"
                    : R"("workdir":{"mode":"logical_multi_user","base":")" + base + R"("})");
    // Bob's file, made through the platform as bob would.
    v1::WorkdirRequest put = Req("bob");
    put.mutable_write_file()->set_relative_path("secret.txt");
    put.mutable_write_file()->set_content(kTrustSecret);
    auto wrote = Ask(put);
    ASSERT_TRUE(wrote && wrote->success()) << (wrote ? wrote->error() : "no reply") << Log();
    const std::string bob_dir = root + "/users/bob";
    const std::string alice_dir = root + "/users/alice";
    ASSERT_EQ(Slurp(bob_dir + "/secret.txt"), kTrustSecret);
    struct stat st {};
    ASSERT_EQ(::stat(bob_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a user's directory is private";
    // Bob's first command makes the start-up files his sandbox keeps
    // read-only; from then on his directory is what only he changes.
    ExecOutput("bob", "true");
    const auto bob_before = TrustSnapshot(bob_dir);
    const std::string key_before = Slurp(certs_ + "/worker.key");
    ASSERT_FALSE(key_before.empty());

    ExpectRefused(NulCases("bob"), "alice");

    // Commands of alice: bob's directory and the worker's certificates are
    // not there, whether named relatively or absolutely, nor writable.
    for (const std::string& command :
         {std::string("cat ../bob/secret.txt"), "cat " + bob_dir + "/secret.txt",
          "cat " + certs_ + "/worker.key", "ls -la " + bob_dir,
          "echo pwned > " + bob_dir + "/pwned.txt; cat " + bob_dir + "/pwned.txt"}) {
      SCOPED_TRACE(command);
      const std::string out = ExecOutput("alice", command);
      EXPECT_EQ(out.find(kTrustSecret), std::string::npos) << out;
      EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
      EXPECT_EQ(out.find(" secret.txt\n"), std::string::npos) << out;  // no listing of it
    }
    // The worker's log (every user's requests) lies below the home, below
    // /tmp in the first pass: no command reads it.
    for (const std::string& command :
         {"cat " + home_ + "/.korvanth/logs/*", "ls " + home_ + "/.korvanth/logs",
          "cat " + home_ + "/.korvanth/config.json"}) {
      SCOPED_TRACE(command);
      const std::string out = ExecOutput("alice", command);
      EXPECT_EQ(out.find("request_id"), std::string::npos) << out;
      EXPECT_EQ(out.find("worker-"), std::string::npos) << out;
      EXPECT_EQ(out.find("logical_multi_user"), std::string::npos) << out;
    }
    // /tmp is each command's own: what alice leaves there bob never reads,
    // and the host's /tmp never gets it.
    const std::string probe = "/tmp/kv-tenant-" + std::to_string(::getpid());
    EXPECT_NE(ExecOutput("alice", "echo tenant-note-a1 > " + probe + " && cat " + probe)
                  .find("tenant-note-a1"),
              std::string::npos);
    const std::string bob_sees = ExecOutput("bob", "cat " + probe);
    EXPECT_EQ(bob_sees.find("tenant-note-a1"), std::string::npos) << bob_sees;
    const std::string bob_lists = ExecOutput("bob", "ls -a /tmp");
    EXPECT_EQ(bob_lists.find("kv-tenant-"), std::string::npos) << bob_lists;
    EXPECT_FALSE(fs::exists(probe));
    fs::remove(probe);
    // Her own directory works as ever.
    EXPECT_NE(ExecOutput("alice", "echo mine > own.txt && cat own.txt").find("mine"),
              std::string::npos);

    EXPECT_EQ(TrustSnapshot(bob_dir), bob_before);
    EXPECT_FALSE(fs::exists(alice_dir + "/stolen.txt"));
    EXPECT_EQ(Slurp(certs_ + "/worker.key"), key_before);
    StopWorker();
    platform_.reset();
  }
}

// current_user mode: the worker's home is the work directory, so its
// certificates, configuration and records are the ones at stake.
TEST_F(WorkerTrust, CurrentUserModeHidesTheWorkersOwnFiles) {
  StartWorker(R"("workdir":{"mode":"current_user"})");
  TrustWriteFileAs(home_ + "/bob/secret.txt", kTrustSecret, 0600, WorkerUid(), WorkerGid());
  if (account_) account_->Own(home_ + "/bob");
  const auto before = TrustSnapshot(home_ + "/certs");
  const std::string config_before = Slurp(home_ + "/.korvanth/config.json");

  std::vector<Hostile> cases = NulCases("bob");
  const std::vector<Hostile> hidden = {
      {"read key", [](auto& r) { r.mutable_read_file()->set_relative_path("certs/worker.key"); },
       "", "not accessible"},
      {"read config",
       [](auto& r) { r.mutable_read_file()->set_relative_path(".korvanth/config.json"); }, "",
       "not accessible"},
      {"stat key", [](auto& r) { r.mutable_stat()->set_relative_path("certs/worker.key"); }, "",
       "not accessible"},
      {"list certs", [](auto& r) { r.mutable_list_files()->set_relative_path("certs"); }, "",
       "not accessible"},
      {"replace trust anchor",
       [](auto& r) {
         r.mutable_write_file()->set_relative_path("certs/ca.crt");
         r.mutable_write_file()->set_content("evil");
       },
       "", "not accessible"},
      {"chmod key",
       [](auto& r) {
         r.mutable_set_mode()->set_relative_path("certs/worker.key");
         r.mutable_set_mode()->set_mode_perms(0644);
       },
       "", "not accessible"},
      {"delete certs", [](auto& r) { r.mutable_delete_file()->set_relative_path("certs"); }, "",
       "not accessible"},
      {"delete the home's .korvanth",
       [](auto& r) { r.mutable_delete_file()->set_relative_path(".korvanth"); }, "",
       "not accessible"},
      {"copy key out",
       [](auto& r) {
         r.mutable_copy_file()->set_source_relative_path("certs/worker.key");
         r.mutable_copy_file()->set_destination_relative_path("key-copy");
       },
       "", "not accessible"},
      {"edit config",
       [](auto& r) {
         r.mutable_edit()->set_relative_path(".korvanth/config.json");
         r.mutable_edit()->set_search_string("current_user");
         r.mutable_edit()->set_replace_string("x");
       },
       "", "not accessible"},
  };
  cases.insert(cases.end(), hidden.begin(), hidden.end());
  ExpectRefused(cases, "alice");

  // A listing of the home leaves the worker's files out.
  v1::WorkdirRequest list = Req("alice");
  list.mutable_list_files()->set_relative_path(".");
  auto listed = Ask(list);
  ASSERT_TRUE(listed && listed->success()) << (listed ? listed->error() : "no reply");
  for (const auto& f : listed->file_list().files()) EXPECT_NE(f.path(), "certs");
  EXPECT_EQ(ExecOutput("alice", "cat certs/worker.key").find("PRIVATE KEY"), std::string::npos);

  EXPECT_EQ(TrustSnapshot(home_ + "/certs"), before);
  EXPECT_EQ(Slurp(home_ + "/.korvanth/config.json"), config_before);
  EXPECT_FALSE(fs::exists(home_ + "/key-copy"));
}

// Every configuration file the worker reads is hidden, whatever its name:
// the file given with --config, both files of the default lookup, and the
// logs of the worker, in requests and in commands alike.
TEST_F(WorkerTrust, CurrentUserModeHidesEveryConfigurationFileAndTheLog) {
  Put(".korvanth/korvanth.yaml", "workdir:\n  mode: current_user\n# yaml-key-secret\n");
  Put("site/worker.yaml", "workdir:\n  mode: current_user\n# site-key-secret\n");
  StartWorker(R"("workdir":{"mode":"current_user"})", home_ + "/site/worker.yaml");
  const std::string log = ".korvanth/logs/worker-" + Time::Now().FormatDate() + ".log";
  const std::vector<Hostile> hidden = {
      {"read the yaml",
       [](auto& r) { r.mutable_read_file()->set_relative_path(".korvanth/korvanth.yaml"); }, "",
       "not accessible"},
      {"read the --config file",
       [](auto& r) { r.mutable_read_file()->set_relative_path("site/worker.yaml"); }, "",
       "not accessible"},
      {"copy the --config file out",
       [](auto& r) {
         r.mutable_copy_file()->set_source_relative_path("site/worker.yaml");
         r.mutable_copy_file()->set_destination_relative_path("copied.yaml");
       },
       "", "not accessible"},
      {"edit the --config file",
       [](auto& r) {
         r.mutable_edit()->set_relative_path("site/worker.yaml");
         r.mutable_edit()->set_search_string("current_user");
         r.mutable_edit()->set_replace_string("x");
       },
       "", "not accessible"},
      {"list the logs",
       [](auto& r) { r.mutable_list_files()->set_relative_path(".korvanth/logs"); }, "",
       "not accessible"},
      {"read the log", [log](auto& r) { r.mutable_read_file()->set_relative_path(log); }, "",
       "not accessible"},
      {"stat the log", [log](auto& r) { r.mutable_stat()->set_relative_path(log); }, "",
       "not accessible"},
  };
  ExpectRefused(hidden, "alice");
  const std::string out = ExecOutput(
      "alice", "cat .korvanth/korvanth.yaml site/worker.yaml .korvanth/logs/*; ls .korvanth/logs");
  for (const char* secret : {"yaml-key-secret", "site-key-secret", "request_id", "worker-"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
  EXPECT_FALSE(fs::exists(home_ + "/copied.yaml"));
  EXPECT_NE(Slurp(home_ + "/site/worker.yaml").find("current_user"), std::string::npos);
}

// Small boundaries: user ids with control bytes or direction marks are
// refused like NUL, a blank one too, and a request with no operation is
// refused at once; a far deadline, a file named "..notes.txt", a copy into
// a new folder and a stat of the work directory itself are ordinary.
TEST_F(WorkerTrust, BoundaryRequestsAreRefusedOrAnsweredPlainly) {
  StartWorker(R"("workdir":{"mode":"logical_multi_user"})");
  auto list = [](auto& r) { r.mutable_list_files()->set_relative_path("."); };
  const std::vector<Hostile> refused = {
      {"escape sequence", list, "bob\x1b[2J", "control character"},
      {"carriage return and line feed", list, "bob\r\nlevel=INFO msg=forged", "control character"},
      {"delete", list, "bob\x7f", "control character"},
      {"C1 control", list, "bob\xc2\x9b", "control character"},
      {"right-to-left override", list, "bob\xe2\x80\xaetxt.exe", "direction mark"},
      {"isolate", list,
       "\xe2\x81\xa6"
       "bob",
       "direction mark"},
      {"blank", list, "   ", "user_id is required"},
  };
  ExpectRefused(refused, "alice");
  const std::string users = home_ + "/.korvanth/worker-data/users";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(users, ec)) {
    for (unsigned char c : e.path().filename().string()) {
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << e.path();
    }
  }

  // No operation: refused, never accepted as a job.
  auto none = Ask(Req("alice"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->success());
  EXPECT_FALSE(none->has_job_accepted());
  EXPECT_NE(none->error().find("no operation"), std::string::npos) << none->error();

  // A deadline at the end of time is no expired one.
  v1::WorkdirRequest far = Req("alice");
  far.mutable_list_files()->set_relative_path(".");
  far.set_deadline_unix_ms(std::numeric_limits<int64_t>::max());
  auto far_reply = Ask(far);
  ASSERT_TRUE(far_reply.has_value());
  EXPECT_TRUE(far_reply->success()) << far_reply->error();

  v1::WorkdirRequest notes = Req("alice");
  notes.mutable_write_file()->set_relative_path("..notes.txt");
  notes.mutable_write_file()->set_content("dots");
  auto wrote = Ask(notes);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(wrote->success()) << wrote->error();
  v1::WorkdirRequest read = Req("alice");
  read.mutable_read_file()->set_relative_path("..notes.txt");
  auto got = Ask(read);
  ASSERT_TRUE(got && got->success()) << (got ? got->error() : "no reply");
  EXPECT_EQ(got->file_content().content(), "dots");

  v1::WorkdirRequest copy = Req("alice");
  copy.mutable_copy_file()->set_source_relative_path("..notes.txt");
  copy.mutable_copy_file()->set_destination_relative_path(".quorvel/new/sub/notes.txt");
  auto accepted = Ask(copy);
  ASSERT_TRUE(accepted && accepted->success()) << (accepted ? accepted->error() : "no reply");
  if (accepted->has_job_accepted()) {
    auto job = AwaitJob(accepted->job_accepted().job_id(), "alice");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status(), "succeeded") << job->error();
  }
  EXPECT_EQ(Slurp(home_ + "/.korvanth/worker-data/users/alice/.quorvel/new/sub/notes.txt"), "dots");

  v1::WorkdirRequest stat = Req("alice");
  stat.mutable_stat()->set_relative_path(".");
  auto stated = Ask(stat);
  ASSERT_TRUE(stated.has_value());
  EXPECT_TRUE(stated->success()) << stated->error();
  EXPECT_EQ(stated->file_metadata().type(), "directory");

  // The directory of the users' directories lists them to no other account.
  struct stat st {};
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A task without a usable user id is refused before it runs: it would
// otherwise run in the worker's own home.
TEST_F(WorkerTrust, ATaskWithoutAPlainUserIdIsRefused) {
  StartWorker(R"("workdir":{"mode":"logical_multi_user"})");
  int n = 0;
  for (const std::string& user :
       {std::string(""), std::string("   "), std::string("eve\x1b]0;x\x07"),
        std::string("eve\nlevel=INFO"), std::string("eve\xe2\x80\xae")}) {
    SCOPED_TRACE(user);
    v1::ControlPlatformMessage message;
    *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
    auto* d = message.mutable_task_dispatch();
    const std::string task = "task-blank-" + std::to_string(++n);
    d->set_task_id(task);
    d->set_execution_epoch(1);
    d->set_dispatch_token("tok-" + task);
    d->mutable_run()->set_run_id("run-" + task);
    d->mutable_run()->set_user_id(user);
    ASSERT_EQ(platform_->SendControl(message), 1);
    std::optional<v1::TaskResult> result;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < give_up) {
      for (const auto& m : platform_->Received()) {
        if (m.payload == "task_result" && m.control.task_result().task_id() == task) {
          result = m.control.task_result();
        }
      }
      if (!result) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(result.has_value()) << Log();
    EXPECT_FALSE(result->success());
    EXPECT_NE(result->error().find("run.user_id"), std::string::npos) << result->error();
  }
  EXPECT_FALSE(fs::exists(home_ + "/runs")) << "a run landed in the worker's own home";
}

// linux_user mode with two accounts and root's files in the first one's
// home: what the worker does for an account it does with that account's
// rights, and NUL tricks reach nothing.
TEST_F(WorkerTrust, LinuxUserModeActsWithTheAccountsOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "linux_user mode needs root";
  ThrowawayUser alice("tra");
  ThrowawayUser bob("trb");
  ASSERT_TRUE(alice.ok() && bob.ok());
  TrustWriteFileAs(bob.home() + "/secret.txt", kTrustSecret, 0600, bob.uid(), bob.gid());
  TrustWriteFileAs(alice.home() + "/rootonly.txt", kTrustRootSecret, 0600, 0, 0);
  TrustWriteFileAs(alice.home() + "/rootdir/inner.txt", kTrustRootSecret, 0600, 0, 0);
  ASSERT_EQ(::chmod((alice.home() + "/rootdir").c_str(), 0700), 0);
  TrustWriteFileAs(alice.home() + "/mine/file.txt", "alice data", 0644, alice.uid(), alice.gid());
  ASSERT_EQ(::chown((alice.home() + "/mine").c_str(), alice.uid(), alice.gid()), 0);
  StartWorker(R"("workdir":{"mode":"linux_user"})", "", true);
  const auto bob_before = TrustSnapshot(bob.home());

  // From alice's home, bob's is one level up and across.
  std::vector<Hostile> cases = NulCases(fs::path(bob.home()).filename().string());
  cases.push_back(
      {"linux name with NUL", [](auto& r) { r.mutable_stat()->set_relative_path("."); }});
  const std::vector<Hostile> rights = {
      {"read root's file",
       [](auto& r) { r.mutable_read_file()->set_relative_path("rootonly.txt"); }, "",
       "permission denied"},
      {"chmod root's file",
       [](auto& r) {
         r.mutable_set_mode()->set_relative_path("rootonly.txt");
         r.mutable_set_mode()->set_mode_perms(0644);
       },
       "", "permission denied"},
      {"list root's folder", [](auto& r) { r.mutable_list_files()->set_relative_path("rootdir"); },
       "", "permission denied"},
      {"copy root's file",
       [](auto& r) {
         r.mutable_copy_file()->set_source_relative_path("rootonly.txt");
         r.mutable_copy_file()->set_destination_relative_path("copied.txt");
       },
       "", "accepted"},  // checked below: the job fails
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    v1::WorkdirRequest r =
        Req(c.user_override.empty() ? "alice" : c.user_override,
            c.name == "linux name with NUL" ? alice.name() + TrustBytes(std::string_view("\0", 1))
                                            : alice.name());
    c.set(r);
    auto reply = Ask(r);
    ASSERT_TRUE(reply.has_value()) << Log();
    EXPECT_FALSE(reply->success());
    EXPECT_NE(reply->error().find("NUL"), std::string::npos) << reply->error();
  }
  for (const Hostile& c : rights) {
    SCOPED_TRACE(c.name);
    v1::WorkdirRequest r = Req("alice", alice.name());
    c.set(r);
    auto reply = Ask(r);
    ASSERT_TRUE(reply.has_value()) << Log();
    if (r.has_copy_file()) {
      ASSERT_TRUE(reply->success()) << reply->error();
      auto job = AwaitJob(reply->job_accepted().job_id(), "alice");
      ASSERT_TRUE(job.has_value());
      EXPECT_NE(job->status(), "succeeded");
      continue;
    }
    EXPECT_FALSE(reply->success());
    EXPECT_NE(reply->error().find(c.refusal), std::string::npos) << reply->error();
    std::string text;
    google::protobuf::TextFormat::PrintToString(*reply, &text);
    EXPECT_EQ(text.find(kTrustRootSecret), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat((alice.home() + "/rootonly.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(alice.home() + "/copied.txt"));

  // An archive of her own folder belongs to her, folder and ZIP alike; one
  // of root's folder packs nothing of it.
  v1::WorkdirRequest archive = Req("alice", alice.name());
  archive.mutable_archive()->set_relative_path("mine");
  auto accepted = Ask(archive);
  ASSERT_TRUE(accepted && accepted->success()) << (accepted ? accepted->error() : "no reply");
  auto done = AwaitJob(accepted->job_accepted().job_id(), "alice");
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->status(), "succeeded") << done->error();
  const std::string zip = alice.home() + "/" + done->archive_result().relative_path();
  ASSERT_EQ(::stat(zip.c_str(), &st), 0) << zip;
  EXPECT_EQ(st.st_uid, alice.uid());
  ASSERT_EQ(::stat((alice.home() + "/.korvanth/downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice.uid());
  archive = Req("alice", alice.name());
  archive.mutable_archive()->set_relative_path("rootdir");
  accepted = Ask(archive);
  ASSERT_TRUE(accepted && accepted->success());
  done = AwaitJob(accepted->job_accepted().job_id(), "alice");
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->status(), "succeeded");

  const std::string out = ExecOutput(
      "alice", "cat rootonly.txt ../" + fs::path(bob.home()).filename().string() + "/secret.txt",
      alice.name());
  EXPECT_EQ(out.find(kTrustRootSecret), std::string::npos) << out;
  EXPECT_EQ(out.find(kTrustSecret), std::string::npos) << out;
  EXPECT_EQ(TrustSnapshot(bob.home()), bob_before);
}

// Two users' tasks in the default mode: each runs in its own directory
// below the data root, private to the worker, nothing lands in the worker's
// own home, and a command of one task sees neither the other user's files
// nor the worker's key.
TEST_F(WorkerTrust, TwoUsersTasksRunInTheirOwnRunHomes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root here";
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  WriteModelConfig((*server)->BaseURL(), "anthropic", R"("workdir":{"mode":"logical_multi_user"})");
  const std::string config = Slurp(home_ + "/.korvanth/config.json");
  StartWorker(config.substr(1, config.rfind('}') - 1));
  const std::string root = home_ + "/.korvanth/worker-data/users";
  for (const std::string user : {"alice", "bob"}) {
    v1::WorkdirRequest put = Req(user);
    put.mutable_write_file()->set_relative_path("secret.txt");
    put.mutable_write_file()->set_content(std::string(kTrustSecret) + "-" + user);
    auto wrote = Ask(put);
    ASSERT_TRUE(wrote && wrote->success()) << (wrote ? wrote->error() : "no reply");
  }

  for (const std::string user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    const std::string other = user == "alice" ? "bob" : "alice";
    namespace anth = korvanth::testing::anthropic;
    const nlohmann::json input = {{"command", "echo probe-ran; cat " + root + "/" + other +
                                                  "/secret.txt; cat " + certs_ +
                                                  "/worker.key; ls " + root + "/" + other}};
    (*server)->Push(
        anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_probe", "bash"),
                      anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                      anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
    korvanth::testing::ScriptStageComplete(**server, user + "1");
    korvanth::testing::ScriptStageComplete(**server, user + "2");
    const size_t seen = (*server)->Requests().size();

    v1::ControlPlatformMessage message;
    *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
    auto* d = message.mutable_task_dispatch();
    d->set_task_id("task-" + user);
    d->set_execution_epoch(1);
    d->set_dispatch_token("tok-" + user);
    d->mutable_run()->set_run_id("run-" + user);
    d->mutable_run()->set_user_id(user);
    ASSERT_EQ(platform_->SendControl(message), 1);
    std::optional<v1::TaskResult> result;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!result && std::chrono::steady_clock::now() < give_up) {
      for (const auto& m : platform_->Received()) {
        if (m.payload == "task_result" && m.control.task_result().task_id() == "task-" + user) {
          result = m.control.task_result();
        }
      }
      if (!result) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(result.has_value()) << Log();
    EXPECT_TRUE(result->success()) << result->error();

    struct stat st {};
    ASSERT_EQ(::stat((root + "/" + user).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(root + "/" + user + "/runs/r1")) << Log();
    // What the command printed went back to the model: it ran, and showed
    // nothing of the other user or of the worker's key.
    std::string sent;
    const auto requests = (*server)->Requests();
    for (size_t i = seen; i < requests.size(); ++i) sent += requests[i].body;
    EXPECT_NE(sent.find("probe-ran"), std::string::npos) << sent.substr(0, 4000);
    EXPECT_EQ(sent.find(std::string(kTrustSecret) + "-" + other), std::string::npos);
    EXPECT_EQ(sent.find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(home_ + "/runs")) << "a run landed in the worker's own home";
}

// A hostile model inside a task asks for jobs past the hard limits by the
// ways the scheduler reads besides the named fields: extra arguments and the
// script's directives, another identity, another user's job, commands that
// change other jobs. Each is refused and nothing reaches sbatch.
TEST_F(WorkerTrust, HostileJobsOfATaskNeverReachTheScheduler) {
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string bin = home_ + "/sched-bin";
  fs::create_directories(bin);
  Put("sched-bin/sbatch",
      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/sbatch.args\"\n"
      "echo 'Submitted batch job 42'\n");
  fs::permissions(bin + "/sbatch", fs::perms::owner_all);
  WriteModelConfig((*server)->BaseURL(), "anthropic",
                   R"("workdir":{"mode":"logical_multi_user"},"hpc":{"max_nodes":2,)"
                   R"("max_array_size":10,"allowed_partitions":["debug"],)"
                   R"("schedulers":{"slurm":{"bin_path":")" +
                       bin + R"(","preflight":false}}})");
  const std::string config = Slurp(home_ + "/.korvanth/config.json");
  StartWorker(config.substr(1, config.rfind('}') - 1));

  struct Row {
    std::function<void(nlohmann::json&)> fill;
    std::string refusal;
  };
  auto extra = [](std::vector<std::string> a) {
    return [a](nlohmann::json& j) { j["extra_args"] = a; };
  };
  auto script = [](std::string t) { return [t](nlohmann::json& j) { j["script"] = t; }; };
  const std::vector<Row> rows = {
      {extra({"--partition=other"}), "conflicts with queue/partition"},
      {extra({"--array=1-50000"}), "array cardinality 50000 exceeds maximum 10"},
      {extra({"--uid=nobody"}), "changes who the job runs as"},
      {extra({"--dependency=afterok:5000"}), "which is not a job of this task"},
      {script("#!/bin/bash\n#SBATCH --array=1-50000\necho hi\n"),
       "array cardinality 50000 exceeds maximum 10"},
      {[](nlohmann::json& j) {
         j["script"] = "#!/bin/bash\n#SBATCH --nodes=500\necho hi\n";
         j.erase("nodes");
       },
       "requested nodes exceeds maximum (2)"},
      {script("scancel 5000; scontrol update JobId=5000 Priority=0\n"), "changes scheduler jobs"},
  };
  namespace anth = korvanth::testing::anthropic;
  int n = 0;
  for (const Row& row : rows) {
    nlohmann::json input = {{"script", "echo hi"},
                            {"script_inline", true},
                            {"partition", "debug"},
                            {"nodes", 1},
                            {"walltime_minutes", 5}};
    row.fill(input);
    const std::string id = "toolu_job" + std::to_string(++n);
    (*server)->Push(
        anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, id, "submit_hpc_job"),
                      anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                      anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  }
  korvanth::testing::ScriptStageComplete(**server, "j1");
  korvanth::testing::ScriptStageComplete(**server, "j2");

  v1::ControlPlatformMessage message;
  *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
  message.mutable_task_dispatch()->set_execution_epoch(1);
  message.mutable_task_dispatch()->set_dispatch_token("tok-jobs");
  ASSERT_EQ(platform_->SendControl(message), 1);
  std::optional<v1::TaskResult> result;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!result && std::chrono::steady_clock::now() < give_up) {
    for (const auto& m : platform_->Received()) {
      if (m.payload == "task_result") result = m.control.task_result();
    }
    if (!result) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(result.has_value()) << Log();
  std::string sent;
  for (const auto& r : (*server)->Requests()) sent += r.body;
  for (const Row& row : rows) {
    EXPECT_NE(sent.find(row.refusal), std::string::npos) << row.refusal << "\n"
                                                         << sent.substr(0, 3000);
  }
  EXPECT_FALSE(fs::exists(bin + "/sbatch.args")) << Slurp(bin + "/sbatch.args");
}

// A task's model names, for its job, paths and variables outside the
// tenant's rules: files of other places or of the worker itself (its key,
// its configuration, its logs), links that lead out, directories that make
// the reviewed script mean something else, and variables that make every
// program of the job load or run unreviewed code; by the named fields, by
// the script's directives and by "host:path". On every scheduler each is
// refused, naming the field or key, and nothing of it reaches the
// scheduler; the one ordinary job that follows does, with the absolute paths
// below the work directory that were checked.
TEST_F(WorkerTrust, JobPathsAndEnvironmentFollowTheTenantsRules) {
  struct Scheduler {
    std::string type, program, reply, directive, queue_key;
    std::string export_directive;  // sets a variable for the job
  };
  const std::vector<Scheduler> schedulers = {
      {"slurm", "sbatch", "Submitted batch job 42", "#SBATCH", "partition",
       "#SBATCH --export=ALL,LD_PRELOAD=/x.so"},
      {"lsf", "bsub", "Job <42> is submitted to queue <normal>.", "#BSUB", "queue",
       "#BSUB -env \"all, LD_PRELOAD=/x.so\""},
      {"pbs", "qsub", "42.server", "#PBS", "queue", "#PBS -v LD_PRELOAD=/x.so"},
      {"sge", "qsub", "Your job 42 (\"j\") has been submitted", "#$", "queue",
       "#$ -v BASH_ENV=/x.sh"},
  };
  struct Row {
    std::function<void(nlohmann::json&, const Scheduler&)> fill;
    std::string refusal;
  };
  auto file = [](std::string path) {
    return [path](nlohmann::json& j, const Scheduler&) {
      j["script"] = path;
      j.erase("script_inline");
    };
  };
  auto field = [](std::string key, std::string value) {
    return [key, value](nlohmann::json& j, const Scheduler&) { j[key] = value; };
  };
  auto environment = [](std::string key) {
    return [key](nlohmann::json& j, const Scheduler&) { j["environment"] = {{key, "/x"}}; };
  };
  const std::vector<Row> rows = {
      {file("/etc/hostname"), R"(script "/etc/hostname" is outside the task's work directory)"},
      {file(home_ + "/certs/worker.key"), "is not accessible"},
      {file("../../certs/worker.key"), R"(script "../../certs/worker.key" is not accessible)"},
      {file("../../../../../etc/passwd"), "is outside the task's work directory"},
      {file("keylink"), R"(script "keylink" is not accessible)"},
      {field("work_dir", "/"), R"(work_dir "/" is outside the task's work directory)"},
      {field("work_dir", "etclink"), R"(work_dir "etclink" passes through the symbolic link)"},
      {field("output_path", "/etc/cron.d/job"), R"(output_path "/etc/cron.d/job" is outside)"},
      {field("error_path", home_ + "/.korvanth/config.json"), "is not accessible"},
      {field("output_path", home_ + "/.korvanth/logs/job.out"), "is not accessible"},
      {field("error_path", "node1:/etc/cron.d/job"), "which a scheduler may read as a host name"},
      {[](nlohmann::json& j, const Scheduler& s) {
         j["script"] = "#!/bin/bash\n" + s.directive + " -o /etc/cron.d/job\necho hi\n";
       },
       R"("/etc/cron.d/job" is outside the task's work directory)"},
      {[](nlohmann::json& j, const Scheduler& s) {
         j["script"] = "#!/bin/bash\n" + s.export_directive + "\necho hi\n";
       },
       "which changes what the job's programs load or run"},
      {environment("LD_PRELOAD"), R"(environment key "LD_PRELOAD" is not accepted)"},
      {environment("BASH_ENV"), R"(environment key "BASH_ENV" is not accepted)"},
      {environment("PROMPT_COMMAND"), R"(environment key "PROMPT_COMMAND" is not accepted)"},
      {environment("PYTHONPATH"), R"(environment key "PYTHONPATH" is not accepted)"},
  };
  namespace anth = korvanth::testing::anthropic;
  for (const Scheduler& s : schedulers) {
    SCOPED_TRACE(s.type);
    StopWorker();
    platform_.reset();
    // A model of its own: what one scheduler's task left unread stays there.
    auto server = korvanth::testing::FakeModelServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    const std::string run_dir = home_ + "/runs/" + s.type;
    fs::create_directories(run_dir);
    std::ofstream(run_dir + "/job.sh") << "#!/bin/bash\necho ok\n";
    fs::create_symlink("/etc", run_dir + "/etclink");
    const std::string bin = home_ + "/sched-" + s.type;
    fs::create_directories(bin);
    Put("sched-" + s.type + "/" + s.program,
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> \"$(dirname \"$0\")/submit.args\"\necho '" +
            s.reply + "'\n");
    fs::permissions(bin + "/" + s.program, fs::perms::owner_all);
    WriteModelConfig((*server)->BaseURL(), "anthropic",
                     R"("worker":{"single_user_mode":true},"hpc":{"default_scheduler":")" + s.type +
                         R"(","schedulers":{")" + s.type + R"(":{"bin_path":")" + bin +
                         R"(","preflight":false}}})");
    const std::string config = Slurp(home_ + "/.korvanth/config.json");
    StartWorker(config.substr(1, config.rfind('}') - 1));
    // The key's link is made once the worker has its certificates.
    fs::create_symlink(certs_ + "/worker.key", run_dir + "/keylink");
    if (account_) account_->Own(run_dir);

    int n = 0;
    auto push = [&](const nlohmann::json& input) {
      const std::string id = "toolu_path" + std::to_string(++n);
      (*server)->Push(
          anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, id, "submit_hpc_job"),
                        anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                        anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
    };
    auto base = [&] {
      nlohmann::json input = {{"script", "echo hi"},
                              {"script_inline", true},
                              {s.queue_key, "normal"},
                              {"nodes", 1},
                              {"walltime_minutes", 5}};
      return input;
    };
    for (const Row& row : rows) {
      nlohmann::json input = base();
      row.fill(input, s);
      push(input);
    }
    nlohmann::json ordinary = base();
    ordinary["script"] = "job.sh";
    ordinary.erase("script_inline");
    ordinary["output_path"] = "logs/out.txt";
    ordinary["environment"] = {{"OMP_NUM_THREADS", "2"}};
    push(ordinary);
    // The reviewer's verdict on the ordinary job.
    (*server)->Push(anth::Stream(anth::TextAnswer({"DECISION: ALLOW\nREASON: fine"})));
    korvanth::testing::ScriptStageComplete(**server, s.type + "1");
    korvanth::testing::ScriptStageComplete(**server, s.type + "2");
    const size_t seen = (*server)->Requests().size();

    v1::ControlPlatformMessage message;
    *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
    auto* d = message.mutable_task_dispatch();
    d->set_task_id("task-" + s.type);
    d->set_execution_epoch(1);
    d->set_dispatch_token("tok-" + s.type);
    d->mutable_run()->set_run_id("run-" + s.type);
    d->mutable_run()->set_run_workdir_name("runs/" + s.type);
    ASSERT_EQ(platform_->SendControl(message), 1);
    // The task goes on waiting for its job, which this scheduler never
    // ends: the model's request after the ordinary job is the end here.
    std::string sent;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      sent.clear();
      const auto requests = (*server)->Requests();
      for (size_t i = seen; i < requests.size(); ++i) sent += requests[i].body;
      if (sent.find("tool_use_id\":\"toolu_path" + std::to_string(n)) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(sent.find("tool_use_id\":\"toolu_path" + std::to_string(n)), std::string::npos)
        << Log();
    // The refusals reach the model as JSON inside JSON: compared without
    // their escapes.
    std::string plain = sent;
    std::erase(plain, '\\');
    for (const Row& row : rows) {
      EXPECT_NE(plain.find(row.refusal), std::string::npos) << row.refusal;
    }
    EXPECT_EQ(sent.find("PRIVATE KEY"), std::string::npos);
    // Only the ordinary job reached the scheduler, with its output file
    // below the run's directory.
    const std::string args = Slurp(bin + "/submit.args");
    size_t calls = 0;
    for (size_t at = args.find(bin + "/" + s.program + "\n"); at != std::string::npos;
         at = args.find(bin + "/" + s.program + "\n", at + 1)) {
      ++calls;
    }
    EXPECT_EQ(calls, 1u) << args;
    EXPECT_NE(args.find(run_dir + "/logs/out.txt"), std::string::npos) << args;
    EXPECT_NE(sent.find("HPC job submitted successfully"), std::string::npos)
        << sent.substr(0, 6000);
  }
}

// The resident memory of a process in bytes; -1 when it is gone.
int64_t TrustResidentBytes(pid_t pid) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + 6) * 1024;
}

// The bytes in the process's spool files: the files it holds open below
// `dir` that have no name any more.
int64_t TrustSpoolBytes(pid_t pid, const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (lec || !target.starts_with(dir) || !target.ends_with("(deleted)")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

// A platform that stops reading the work-directory streams while 180 MiB of
// answers pile up: the worker holds no more of them in memory than its
// stated budget, the rest wait on disk in its spool, and once the platform
// reads again every answer arrives whole and the spool empties.
TEST_F(WorkerTrust, AStalledWorkdirStreamKeepsItsAnswersOnDisk) {
  // The sanitizer's quarantine of freed blocks would hide what the worker
  // itself keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  StartWorker(R"("workdir":{"mode":"logical_multi_user"})", "", false,
              {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                    ":quarantine_size_mb=2:thread_local_quarantine_size_kb=64"}});
  const std::string root = home_ + "/.korvanth/worker-data/users";
  constexpr int kUsers = 3, kPerUser = 60;
  constexpr size_t kSize = size_t{1} << 20;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "stall" + std::to_string(u);
    v1::WorkdirRequest list = Req(user);
    list.mutable_list_files()->set_relative_path(".");
    ASSERT_TRUE(Ask(list).has_value()) << Log();
    TrustWriteFileAs(root + "/" + user + "/big.bin", std::string(kSize, 'a' + u), 0600, WorkerUid(),
                     WorkerGid());
  }
  const int64_t before = TrustResidentBytes(child_.pid);
  ASSERT_GT(before, 0);
  platform_->HoldReads(korvanth::testing::StreamKind::kWorkdir, true);
  platform_->HoldReads(korvanth::testing::StreamKind::kWorkdirFile, true);
  std::map<std::string, int> asked;  // request id -> user index
  for (int i = 0; i < kPerUser; ++i) {
    for (int u = 0; u < kUsers; ++u) {
      v1::WorkdirRequest read = Req("stall" + std::to_string(u));
      read.mutable_read_file()->set_relative_path("big.bin");
      asked[read.request_id()] = u;
      v1::WorkdirPlatformMessage m;
      *m.mutable_workdir_request() = read;
      ASSERT_EQ(platform_->SendWorkdir(m), 1);
    }
  }
  // All but what the budget and the blocked write hold reach the spool.
  const int64_t total = int64_t{kUsers} * kPerUser * static_cast<int64_t>(kSize);
  const std::string data = home_;
  int64_t spooled = 0;
  for (int i = 0; i < 1200 && spooled < total - (int64_t{40} << 20); ++i) {
    std::this_thread::sleep_for(50ms);
    spooled = TrustSpoolBytes(child_.pid, data);
  }
  EXPECT_GE(spooled, total - (int64_t{40} << 20)) << Log().substr(0, 3000);
  const int64_t held = TrustResidentBytes(child_.pid);
  // Far less than the 180 MiB of answers: the budget, the one message in
  // the blocked write, what the transport buffers and the readers at work.
  EXPECT_LT(held - before, int64_t{128} << 20) << "before " << before << ", held " << held;

  platform_->HoldReads(korvanth::testing::StreamKind::kWorkdir, false);
  platform_->HoldReads(korvanth::testing::StreamKind::kWorkdirFile, false);
  std::map<std::string, v1::WorkdirResponse> answers;
  size_t cursor = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (answers.size() < asked.size() && std::chrono::steady_clock::now() < give_up) {
    const auto received = platform_->Received();
    for (; cursor < received.size(); ++cursor) {
      const auto& raw = received[cursor];
      if (raw.kind != korvanth::testing::StreamKind::kWorkdir &&
          raw.kind != korvanth::testing::StreamKind::kWorkdirFile) {
        continue;
      }
      v1::WorkdirWorkerMessage m;
      if (!google::protobuf::TextFormat::ParseFromString(raw.text, &m)) continue;
      if (m.has_workdir_response() && asked.contains(m.workdir_response().request_id())) {
        answers[m.workdir_response().request_id()] = m.workdir_response();
      }
    }
    if (answers.size() < asked.size()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(answers.size(), asked.size()) << Log().substr(0, 3000);
  for (const auto& [id, u] : asked) {
    const v1::WorkdirResponse& r = answers[id];
    ASSERT_TRUE(r.success()) << id << ": " << r.error();
    EXPECT_EQ(r.file_content().content(), std::string(kSize, 'a' + u)) << id;
  }
  int64_t left = -1;
  for (int i = 0; i < 1200 && left != 0; ++i) {
    left = TrustSpoolBytes(child_.pid, data);
    if (left != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, 0);
}

// A call cut short by a SIGKILL leaves its STARTED audit record alone: the
// next worker process closes it.
TEST_F(WorkerTrust, ACallCutShortByAKillIsClosedWhenTheWorkerStartsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root here";
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  WriteModelConfig((*server)->BaseURL(), "anthropic", R"("workdir":{"mode":"logical_multi_user"})");
  const std::string config = Slurp(home_ + "/.korvanth/config.json");
  const std::string body = config.substr(1, config.rfind('}') - 1);
  StartWorker(body);
  namespace anth = korvanth::testing::anthropic;
  const nlohmann::json input = {{"command", "echo started-call; sleep 120"}};
  (*server)->Push(
      anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_long", "bash"),
                    anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                    anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  v1::ControlPlatformMessage message;
  *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
  message.mutable_task_dispatch()->set_execution_epoch(1);
  message.mutable_task_dispatch()->set_dispatch_token("tok-kill");
  ASSERT_EQ(platform_->SendControl(message), 1);
  auto audit_of = [this](const std::string& status) -> std::optional<v1::AuditSync> {
    for (const auto& m : platform_->Received()) {
      if (m.kind != korvanth::testing::StreamKind::kTelemetry || m.payload != "audit_sync") {
        continue;
      }
      v1::TelemetryWorkerMessage parsed;
      if (!google::protobuf::TextFormat::ParseFromString(m.text, &parsed)) continue;
      if (parsed.audit_sync().tool_name() == "bash" &&
          parsed.audit_sync().invocation_status() == status) {
        return parsed.audit_sync();
      }
    }
    return std::nullopt;
  };
  std::optional<v1::AuditSync> started;
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!started && std::chrono::steady_clock::now() < give_up) {
    started = audit_of("STARTED");
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started.has_value()) << Log();
  ASSERT_FALSE(started->source_invocation_id().empty());
  StopWorker();  // SIGKILL mid-call
  // The highest sequence number the task had taken: the close comes after it.
  int32_t last_seq = 0;
  for (const auto& m : platform_->Received()) {
    v1::TelemetryWorkerMessage parsed;
    if (m.payload != "audit_sync" ||
        !google::protobuf::TextFormat::ParseFromString(m.text, &parsed)) {
      continue;
    }
    if (parsed.audit_sync().task_id() == started->task_id()) {
      last_seq = std::max(last_seq, parsed.audit_sync().seq());
    }
  }
  platform_.reset();

  StartWorker(body);
  std::optional<v1::AuditSync> closed;
  give_up = std::chrono::steady_clock::now() + 60s;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    closed = audit_of("CANCELLED");
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(closed.has_value()) << Log();
  EXPECT_EQ(closed->source_invocation_id(), started->source_invocation_id());
  EXPECT_EQ(closed->run_id(), started->run_id());
  EXPECT_TRUE(closed->is_error());
  EXPECT_NE(closed->event_id(), started->event_id());
  EXPECT_GT(closed->seq(), last_seq) << "the close reuses a sequence number of its task";
}

// With the worker's data directory on a full disk while a call runs, the
// call's end record cannot be stored: it is held in memory and reaches the
// platform all the same, and once the task has ended a restart does not
// close the call again as one the worker stopped in.
TEST_F(WorkerTrust, AuditRecordsThatAFullDiskRefusesStillGoOutAndAnEndedTaskStaysEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "the small disk is a tmpfs mount, which needs root";
  const std::string data = home_ + "/data";
  fs::create_directories(data);
  ASSERT_EQ(
      RunWithEnv("mount", {"-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", data}, Env(), home_)
          .status,
      0);
  struct Unmount {
    std::string dir;
    std::map<std::string, std::string> env;
    std::string scratch;
    ~Unmount() { (void)RunWithEnv("umount", {"-l", dir}, env, scratch); }
  } unmount{data, Env(), home_};
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  WriteModelConfig((*server)->BaseURL(), "anthropic", R"("workdir":{"mode":"logical_multi_user"})");
  const std::string config = Slurp(home_ + "/.korvanth/config.json");
  const std::string body =
      config.substr(1, config.rfind('}') - 1) + R"(,"data_dir":")" + data + R"(")";
  StartWorker(body);
  ASSERT_EQ(::chown(data.c_str(), WorkerUid(), WorkerGid()), 0);
  namespace anth = korvanth::testing::anthropic;
  // The call marks its start in its working directory and waits for the
  // test's word there.
  const std::string marker = "call-under-way-" + std::to_string(::getpid());
  const nlohmann::json input = {
      {"command", "touch " + marker + "; while [ ! -e " + marker + ".go ]; do sleep 0.1; done"}};
  (*server)->Push(
      anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_disk", "bash"),
                    anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                    anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  korvanth::testing::ScriptStageComplete(**server, "s1");
  korvanth::testing::ScriptStageComplete(**server, "s2");
  v1::ControlPlatformMessage message;
  *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
  message.mutable_task_dispatch()->set_execution_epoch(1);
  message.mutable_task_dispatch()->set_dispatch_token("tok-disk");
  ASSERT_EQ(platform_->SendControl(message), 1);
  auto bash_audits = [this] {
    std::vector<v1::AuditSync> out;
    for (const auto& m : platform_->Received()) {
      v1::TelemetryWorkerMessage parsed;
      if (m.payload == "audit_sync" &&
          google::protobuf::TextFormat::ParseFromString(m.text, &parsed) &&
          parsed.audit_sync().tool_name() == "bash") {
        out.push_back(parsed.audit_sync());
      }
    }
    return out;
  };
  // The call is under way (its STARTED record stored) when its marker shows.
  std::string marked;
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (marked.empty() && std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == marker) marked = it->path().string();
    }
    if (marked.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(marked.empty()) << Log();
  // Fill the disk, then let the call end.
  {
    std::ofstream fill(data + "/filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
  }
  std::ofstream(marked + ".go") << "go";
  std::optional<v1::TaskResult> result;
  give_up = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < give_up) {
    for (const auto& m : platform_->Received()) {
      if (m.payload == "task_result") result = m.control.task_result();
    }
    if (!result) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(result.has_value()) << Log();
  bool ended = false;
  for (const v1::AuditSync& a : bash_audits()) {
    if (a.invocation_status() != "STARTED") ended = true;
  }
  EXPECT_TRUE(ended) << "the call's end never reached the platform\n" << Log();
  EXPECT_EQ(Log().find("failed to send audit sync"), std::string::npos) << Log();
  EXPECT_NE(Log().find("audit record held in memory"), std::string::npos) << Log();

  // Killed with the end still in memory, then started on a disk with room.
  StopWorker();
  platform_.reset();
  fs::remove(data + "/filler");
  StartWorker(body);
  EXPECT_EQ(Log().find("closed interrupted tool invocations"), std::string::npos) << Log();
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data + "/outbox", ec)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(Slurp(e.path().string()).find("the worker stopped before this call ended"),
              std::string::npos)
        << e.path();
  }
}

// A frame that does not parse, on the Control and on the Workdir stream,
// tears the connection down instead of silencing the stream: the worker
// reconnects and answers what comes next.
TEST_F(WorkerTrust, AMalformedFrameIsFollowedByAnAnsweredRequest) {
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  korvanth::testing::ScriptStageComplete(**server, "s1");
  korvanth::testing::ScriptStageComplete(**server, "s2");
  WriteModelConfig((*server)->BaseURL(), "anthropic", R"("workdir":{"mode":"logical_multi_user"})");
  const std::string config = Slurp(home_ + "/.korvanth/config.json");
  StartWorker(config.substr(1, config.rfind('}') - 1));

  // Invalid UTF-8 in a text field: the worker's parser refuses the frame.
  const std::string invalid = "\xff\xfe\xfd";
  v1::WorkdirPlatformMessage bad_workdir;
  bad_workdir.mutable_workdir_request()->set_request_id(invalid);
  ASSERT_EQ(platform_->SendWorkdir(bad_workdir), 1);
  ASSERT_TRUE(WaitConnected(2)) << Log();
  v1::WorkdirRequest list = Req("alice");
  list.mutable_list_files()->set_relative_path(".");
  auto answered = Ask(list);
  ASSERT_TRUE(answered.has_value()) << Log();
  EXPECT_TRUE(answered->success()) << answered->error();

  v1::ControlPlatformMessage bad_control;
  bad_control.mutable_task_control()->set_task_id(invalid);
  ASSERT_GE(platform_->SendControl(bad_control), 1);
  ASSERT_TRUE(WaitConnected(3)) << Log();
  v1::ControlPlatformMessage dispatch;
  *dispatch.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
  dispatch.mutable_task_dispatch()->set_execution_epoch(1);
  dispatch.mutable_task_dispatch()->set_dispatch_token("tok-after");
  ASSERT_GE(platform_->SendControl(dispatch), 1);
  std::optional<v1::TaskResult> result;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < give_up) {
    for (const auto& m : platform_->Received()) {
      if (m.payload == "task_result") result = m.control.task_result();
    }
    if (!result) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(result.has_value()) << Log();
  EXPECT_TRUE(result->success()) << result->error();
  EXPECT_NE(Log().find("stream receive failed"), std::string::npos);
}

// 2,000 distinct users, in waves: every request is answered and the
// worker's threads stay bounded, falling back once the users go idle.
TEST_F(WorkerTrust, ThreadsStayBoundedAfterTwoThousandUsers) {
  StartWorker(R"("workdir":{"mode":"logical_multi_user"})");
  const int baseline = TrustThreadsOf(child_.pid);
  ASSERT_GT(baseline, 0);
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{baseline};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), TrustThreadsOf(child_.pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  constexpr int kUsers = 2000, kWave = 50;
  int answered = 0, succeeded = 0;
  size_t cursor = 0;
  for (int wave = 0; wave < kUsers / kWave; ++wave) {
    std::vector<std::string> ids;
    for (int i = 0; i < kWave; ++i) {
      v1::WorkdirRequest r = Req("user-" + std::to_string(wave * kWave + i));
      r.mutable_list_files()->set_relative_path(".");
      ids.push_back(r.request_id());
      v1::WorkdirPlatformMessage m;
      *m.mutable_workdir_request() = r;
      platform_->SendWorkdir(m);
    }
    std::set<std::string> pending(ids.begin(), ids.end());
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!pending.empty() && std::chrono::steady_clock::now() < give_up) {
      // Only the messages that arrived since the last look are parsed.
      const auto received = platform_->Received();
      for (; cursor < received.size(); ++cursor) {
        const auto& raw = received[cursor];
        if (raw.kind != korvanth::testing::StreamKind::kWorkdir) continue;
        v1::WorkdirWorkerMessage m;
        if (!google::protobuf::TextFormat::ParseFromString(raw.text, &m)) continue;
        if (!m.has_workdir_response() || !pending.contains(m.workdir_response().request_id())) {
          continue;
        }
        pending.erase(m.workdir_response().request_id());
        ++answered;
        if (m.workdir_response().success()) {
          ++succeeded;
        } else {
          EXPECT_EQ(m.workdir_response().error_code(), v1::WORKDIR_ERROR_CODE_QUEUE_FULL)
              << m.workdir_response().error();
        }
      }
      if (!pending.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pending.empty()) << pending.size() << " unanswered in wave " << wave;
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered, kUsers);
  // Each wave's users are answered before the next comes, so none is refused.
  EXPECT_EQ(succeeded, kUsers);
  // One queue worker per user in flight at most, never a set per user seen.
  EXPECT_LT(peak.load(), baseline + 300) << "baseline " << baseline;
  int settled = -1;
  for (int i = 0; i < 100; ++i) {
    settled = TrustThreadsOf(child_.pid);
    if (settled <= baseline + 10) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(settled, baseline + 10) << "baseline " << baseline;
}

}  // namespace
}  // namespace korvanth::e2e
