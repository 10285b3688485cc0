/*
 * Exercises a worker from construction to process exit: New resolves a configuration into a
 * record, ProviderClient picks a model client, and FinalizeWorkerRun turns the outcome of a run
 * into a log record, a change to the exit reason file and, for a fatal error, the end of the
 * process. The fixture's TestHome supplies the home directory that default paths resolve to and
 * the log that Records reads back, so behaviour is checked through files and log records as well
 * as return values. Cases that end the process run in a forked child, and the parent then inspects
 * what the child left on disk.
 */
#include "worker/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/daemons.h"
#include "util/fileio.h"
#include "util/signal/signal.h"
#include "worker/daemon/paths.h"
#include "worker/test_util.h"

namespace korvanth::worker {
namespace {

using testing::ScriptedCycle;
using testing::Step;
using testing::TestHome;

class WorkerTest : public ::testing::Test {
 protected:
  // The fast style forks and runs just the EXPECT_EXIT statement, so the child works in the same
  // home_ as the parent, which later reads the child's files. The threadsafe style would
  // re-execute the binary and set up the fixture afresh.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  TestHome home_;
};

TEST_F(WorkerTest, NewFillsTheRecordFromTheConfiguration) {
  config::Config cfg = config::DefaultConfig();
  // The blanks are trimmed and the tilde becomes the home directory, which gives the /wdata path
  // expected below. The trailing slash of workdir.base is dropped as well.
  cfg.data_dir = " ~/wdata ";
  cfg.workdir.base = "/srv/work/";
  cfg.max_concurrent_tasks = 3;
  // Exceeds the total limit, so the scheduler caps it: of 5 and 3 the smaller wins, and
  // max_per_user() is 3.
  cfg.max_tasks_per_user = 5;
  auto w = New(&cfg, "https://platform.example:443");
  EXPECT_TRUE(w->id().starts_with("worker-")) << w->id();
  // Offset 7 skips "worker-". std::stoll reads the leading digits and ignores whatever follows
  // them, so this checks the number that starts the rest of the id.
  EXPECT_GT(std::stoll(w->id().substr(7)), 1'600'000'000'000LL);
  EXPECT_EQ(w->platform_addr(), "https://platform.example:443");
  EXPECT_EQ(w->certs_dir(), home_.path() + "/.korvanth/certs");
  EXPECT_EQ(w->data_dir(), home_.path() + "/wdata");
  EXPECT_EQ(w->data_root(), "/srv/work");
  EXPECT_EQ(w->scheduler().max_concurrent(), 3);
  EXPECT_EQ(w->scheduler().max_per_user(), 3);
  ASSERT_NE(w->job_store(), nullptr);
  EXPECT_EQ(w->job_store()->dir(), home_.path() + "/wdata/jobs");
  EXPECT_NE(w->local_skill_provider(), nullptr);
  EXPECT_TRUE(w->env_probe_results().empty());

  // Without a configuration the data root falls back to the data directory, while an option passed
  // to New takes precedence over the default certificate directory.
  auto defaults = New(nullptr, "", {WithCertsDir("/etc/w/certs")});
  EXPECT_EQ(defaults->certs_dir(), "/etc/w/certs");
  EXPECT_EQ(defaults->data_dir(), home_.path() + "/.korvanth/worker-data");
  EXPECT_EQ(defaults->data_root(), home_.path() + "/.korvanth/worker-data");
}

TEST_F(WorkerTest, AJobStoreThatCannotBeMadeIsLeftOut) {
  // A regular file stands where the data directory should be, so no jobs directory can be created
  // beneath it, even by root. New must still return a usable record and merely log a warning.
  ASSERT_TRUE(korvanth::testing::WriteFile(home_.path() + "/blocked", "x"));
  config::Config cfg = config::DefaultConfig();
  cfg.data_dir = home_.path() + "/blocked";
  auto w = New(&cfg, "");
  EXPECT_EQ(w->job_store(), nullptr);
  auto warned = home_.Records("failed to create job store, async jobs will not be persisted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["component"], "worker");
  EXPECT_TRUE(warned[0]["error"].get<std::string>().starts_with("create jobs directory: "));
}

TEST_F(WorkerTest, LLMSourceFollowsTheReviewerModel) {
  struct Case {
    std::string model, key, url;
    LLMSource want;
    std::string want_name;
  };
  // A model and a key together make the source local, even without a URL. Without a model, a key
  // and a URL are not enough and the platform is used.
  const Case cases[] = {
      {"m", "", "", LLMSource::kPlatform, "LLM_SOURCE_PLATFORM"},
      {"m", "sk", "", LLMSource::kLocal, "LLM_SOURCE_LOCAL"},
      {"", "sk", "http://127.0.0.1:9", LLMSource::kPlatform, "LLM_SOURCE_PLATFORM"},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.model.model = c.model;
    cfg.model.key = c.key;
    cfg.model.base_url = c.url;
    // Emptied so that the single cfg.model entry alone decides the outcome.
    cfg.models = std::vector<config::ModelConfig>{};
    auto w = New(&cfg, "");
    EXPECT_EQ(w->llm_source(), c.want) << c.model << "/" << c.key;
    auto records = home_.Records("worker llm source resolved");
    ASSERT_FALSE(records.empty());
    // Earlier iterations leave their records in the same log, so the last one belongs to the
    // worker just built.
    EXPECT_EQ(records.back()["llm_source"], c.want_name);
  }
  EXPECT_EQ(New(nullptr, "")->llm_source(), LLMSource::kPlatform);
}

// A client that answers nothing; only its identity matters here.
class NullClient final : public core::providers::Client {
 public:
  std::shared_ptr<core::providers::Response> Completion(const Context&,
                                                        const core::providers::Request&) override {
    auto r = core::providers::NewCommonResponse();
    r->Close();
    return r;
  }
  Result<std::string> CompletionNonStreaming(const Context&,
                                             const core::providers::Request&) override {
    return std::string();
  }
  Status StructuredPredict(const Context&, const core::providers::Request&,
                           core::providers::StructuredTarget*) override {
    return {};
  }
};

TEST_F(WorkerTest, ProviderClientComesFromTheSourceOfModels) {
  // From the platform: the gateway client of the latest connection.
  auto platform = New(nullptr, "");
  // There is no client until a connection supplies one, so callers must be ready for null.
  EXPECT_EQ(platform->ProviderClient(), nullptr);
  auto first = std::make_shared<NullClient>();
  auto second = std::make_shared<NullClient>();
  platform->SetPlatformLLM(first);
  EXPECT_EQ(platform->ProviderClient(), first);
  platform->SetPlatformLLM(second);
  EXPECT_EQ(platform->ProviderClient(), second);

  // Local: built once from the configuration.
  config::Config cfg = config::DefaultConfig();
  cfg.model.model = "m";
  cfg.model.key = "sk-test";
  cfg.model.base_url = "http://127.0.0.1:9/v1";
  auto local = New(&cfg, "");
  auto client = local->ProviderClient();
  ASSERT_NE(client, nullptr);
  // Pointer equality shows that the second call returns the cached client instead of building
  // another.
  EXPECT_EQ(local->ProviderClient(), client);
  // A platform client must not displace the local one: the source was settled when the worker was
  // built.
  local->SetPlatformLLM(first);
  EXPECT_EQ(local->ProviderClient(), client);
  EXPECT_TRUE(
      home_.Records("local provider client unavailable, reviewers will be rules-only").empty());
}

TEST_F(WorkerTest, FinalizeKeepsTheExitContract) {
  auto w = New(nullptr, "");
  const std::string reason = home_.path() + "/.korvanth/last_exit_reason";
  EXPECT_EQ(daemon::ExitReasonPath(), reason);

  // Cancellation and success remove an earlier reason.
  WriteExitReason("old");
  EXPECT_EQ(ReadFile(reason).value_or(""), "old");
  struct stat st {};
  ASSERT_EQ(::stat(reason.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The cancellation is wrapped in "run: ", so it has to be recognised through the error chain and
  // not by comparing the message.
  EXPECT_TRUE(FinalizeWorkerRun(w.get(), Fail(Errorf("run: {}", Error(kCanceled)))));
  EXPECT_FALSE(ReadFile(reason));
  WriteExitReason("old");
  // The worker may be null. The run still counts as clean, and the record then carries an empty
  // worker_id.
  EXPECT_TRUE(FinalizeWorkerRun(nullptr, {}));
  EXPECT_FALSE(ReadFile(reason));
  auto clean = home_.Records("worker exiting cleanly");
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean[0]["worker_id"], w->id());
  EXPECT_EQ(clean[1]["worker_id"], "");
  EXPECT_EQ(clean[0]["pid"], ::getpid());

  // A deadline or another error is returned and left for the daemon.
  for (const Error& err : {Error(kDeadlineExceeded), Error("boom")}) {
    Status out = FinalizeWorkerRun(w.get(), Fail(err));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), err.message());
    EXPECT_EQ(ReadFile(reason).value_or(""), err.message());
  }
  auto exiting = home_.Records("worker exiting");
  // Two, although "worker exiting cleanly" was logged twice as well: Records matches the whole
  // message, not a prefix.
  ASSERT_EQ(exiting.size(), 2u);
  EXPECT_EQ(exiting[1]["level"], "ERROR");
  EXPECT_EQ(exiting[1]["error"], "boom");
}

TEST_F(WorkerTest, AFatalErrorEndsTheProcessWithStatusTenAfterTheLog) {
  const std::string reason = home_.path() + "/.korvanth/last_exit_reason";
  // FinalizeWorkerRun must not return here. If it did, _Exit(0) would end the child with the wrong
  // status and fail the expectation.
  EXPECT_EXIT(
      {
        util::logging::InitWithFile(home_.log_path());
        auto w = New(nullptr, "");
        (void)FinalizeWorkerRun(w.get(),
                                Fail(Errorf("cycle: {}", NewFatalError("load metadata: bad"))));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "");
  // The fatal error is detected beneath the "cycle: " wrapper, yet the file and the log keep the
  // full text, wrapper included.
  EXPECT_EQ(ReadFile(reason).value_or(""), "cycle: load metadata: bad");
  auto exiting = home_.Records("worker exiting");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(exiting[0]["error"], "cycle: load metadata: bad");
}

TEST_F(WorkerTest, RunWorkerWithoutCertificatesExitsWithStatusTen) {
  const std::string certs = home_.path() + "/empty-certs";
  // The directory exists but is empty, so the run stops at the certificate check and the platform
  // address is never contacted.
  ASSERT_TRUE(MkdirAll(certs, 0700));
  // The tests run as root, where linux_user is the mode that gets as far as
  // the certificates.
  config::Config cfg = config::DefaultConfig();
  cfg.workdir.mode = std::string(config::kModeLinuxUser);
  EXPECT_EXIT(
      {
        (void)RunWorker("https://127.0.0.1:1", "", &cfg, certs);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "");
  const std::string want =
      "no certificates found at " + certs + "; run 'ruvazadozod worker join' first";
  EXPECT_EQ(ReadFile(home_.path() + "/.korvanth/last_exit_reason").value_or(""), want);
  // RunWorker sets up its own log file, so the records are looked up there and not in the
  // fixture's default log.
  auto path = util::logging::LogFilePath("worker");
  ASSERT_TRUE(path);
  auto starting = home_.Records("worker starting", *path);
  // The start record is written before the certificates are checked, so even a run that fails this
  // early leaves its settings in the log.
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["platform_addr"], "https://127.0.0.1:1");
  EXPECT_EQ(starting[0]["log_path"], *path);
  EXPECT_EQ(starting[0]["max_concurrent_tasks"], config::DefaultConfig().max_concurrent_tasks);
  auto exiting = home_.Records("worker exiting", *path);
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(exiting[0]["error"], want);
}

TEST_F(WorkerTest, TerminalSignalDuringTheBackoffEndsTheRunCleanly) {
  // Written by the parent before the fork, so its absence at the end proves that the child's clean
  // exit removed it.
  WriteExitReason("an earlier failure");
  // Blocking the signals comes first in the child, because threads started later inherit the mask;
  // an unblocked SIGTERM could kill the process by default action. The scripted refusal then sends
  // Run into its backoff, where the signal cancels the context.
  EXPECT_EXIT(
      {
        util::signal::BlockTerminalSignals();
        util::logging::InitWithFile(home_.log_path());
        Context ctx = util::signal::HandleTerminalContext();
        auto cycle = std::make_shared<ScriptedCycle>(
            std::vector<Step>{Step{.error = "connect: refused"}}, RealClock());
        auto w = New(
            nullptr, "",
            {WithConnectionCycle(cycle), WithCertsCheck([](const std::string&) { return true; }),
             testing::AsOrdinaryAccount(),
             // Right before the wait begins.
             WithBackoffJitter([](Duration) {
               ::kill(::getpid(), SIGTERM);
               // Long enough that a prompt exit can be explained by the cancellation and not by
               // the wait running out.
               return std::chrono::seconds(30);
             })});
        Status out = FinalizeWorkerRun(w.get(), w->Run(ctx));
        util::logging::Sync();
        std::_Exit(out ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  auto shutting = home_.Records("worker shutting down during backoff");
  ASSERT_EQ(shutting.size(), 1u);
  EXPECT_EQ(shutting[0]["reason"], "context canceled");
  EXPECT_FALSE(home_.Records("worker exiting cleanly").empty());
  EXPECT_FALSE(ReadFile(daemon::ExitReasonPath()));
}

}  // namespace
}  // namespace korvanth::worker
