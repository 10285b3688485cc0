/*
 * Drives the preflight review with real files and keys, first by calling RunPreflightReview
 * directly and then through PreflightReviews, which runs it on threads. The base fixture makes a
 * throwaway key pair, a user directory and a Reliability with a fixed clock, so that attestations
 * can be compared exactly and verified with the openssl program. Where a model is needed, a local
 * fake server plays queued replies, and a stalled reply holds a review open while a test acts on
 * it. The threaded tests collect results in Sent, which the test thread waits on.
 */
#include "worker/preflight/review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/providers/anthropics/client.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home_principals.h"
#include "util/json.h"
#include "worker/platform/signing.h"
#include "worker/preflight/reviews.h"
#include "worker/reliability/digests.h"
#include "worker/workdir/resolve.h"

namespace korvanth::worker::preflight {
namespace {

using namespace std::chrono_literals;
namespace fake = ::korvanth::testing::anthropic;
using ::korvanth::testing::TempHomePrincipals;

// The clock that Reliability reads here, in milliseconds. It does not move, so issue and expiry
// times can be compared exactly instead of within a margin.
constexpr int64_t kNow = 1'800'000'000'000;

// True only when the command exits with 0. The redirection is added at the end of the line, so it
// covers a single command and not a chain. Paths go in unquoted and must not hold blanks or shell
// characters.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before a following command reads it.
void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The real openssl accepts the attestation's signature over its signing
// payload after a round trip through the wire form.
bool OpensslVerifies(const ::korvanth::testing::TempDir& certs,
                     const v1::PreflightAttestation& att) {
  // The payload is computed from the reparsed message but the signature comes from the original,
  // so a signed field lost or changed on the wire makes the verification fail.
  v1::PreflightAttestation reparsed;
  if (!reparsed.ParseFromString(att.SerializeAsString())) return false;
  auto payload = platform::SigningPayload(reparsed);
  if (!payload) return false;
  Write(certs / "payload.bin", *payload);
  Write(certs / "sig.bin", att.signature());
  // The public key is derived from the worker.key in the directory Reliability was given, so only
  // a signature made with that key passes. The order matters: the second command reads the pub.pem
  // that the first writes.
  return Shell("openssl ec -in " + certs / "worker.key" + " -pubout -out " + certs / "pub.pem") &&
         Shell("openssl dgst -sha256 -verify " + certs / "pub.pem" + " -signature " +
               certs / "sig.bin" + " " + certs / "payload.bin");
}

std::shared_ptr<core::providers::Client> ModelClient(
    const ::korvanth::testing::FakeModelServer& s) {
  core::providers::anthropics::ClientEnvironment env;
  // An explicit, empty proxy environment takes the place of the host's, so proxy variables on the
  // test machine cannot divert requests meant for the local server.
  env.proxy_environment = http::ProxyEnvironment{};
  // Without retries a request is sent once, so queued replies are used up in step with the reviews
  // and the request counts the tests wait for are exact.
  env.http_retry.max_retries = 0;
  return core::providers::anthropics::NewClient(s.BaseURL(), "sk-test", {.name = "claude-test"},
                                                env);
}

// A full review dispatch without stages, which passes as it stands. Its user u1 must stay the one
// SetUp makes a directory for. The digests are plain marker strings that tests compare with the
// result or feed to the digest functions.
v1::TaskDispatch Dispatch(std::string task_id = "t1") {
  v1::TaskDispatch d;
  d.set_task_id(std::move(task_id));
  d.set_execution_mode(v1::TASK_EXECUTION_MODE_PREFLIGHT_REVIEW);
  d.set_execution_plan_digest("sha256:plan");
  d.mutable_pipeline()->set_name("p");
  d.mutable_run()->set_run_id("run-1");
  d.mutable_run()->set_user_id("u1");
  d.mutable_run()->set_pipeline_definition_digest("sha256:def");
  d.mutable_preflight()->set_preflight_run_id("pf1");
  d.mutable_preflight()->set_nonce("nonce");
  d.mutable_preflight()->set_audience("aud");
  return d;
}

// The returned stage belongs to the dispatch and is valid only as long as the dispatch lives.
v1::StageDefinition* AddStage(v1::TaskDispatch& d, std::string id) {
  v1::StageDefinition* s = d.mutable_pipeline()->add_stages();
  s->set_id(std::move(id));
  return s;
}

// Gives each test its own certificates, data root and default config. Reliability is made late, by
// the first Deps call, so a test can adjust or replace cfg_ beforehand.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The / joins a directory and a file name before the + applies, so each path is complete when
    // it enters the command line. The key comes first because the certificate below is signed with
    // it.
    ASSERT_TRUE(
        Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + certs_ / "worker.key"));
    ASSERT_TRUE(Shell("openssl req -x509 -new -key " + certs_ / "worker.key" +
                      " -subj /CN=w1 -days 2 -out " + certs_ / "worker.crt"));
    // The certificate is self-signed, so a copy of it serves as its own CA.
    ASSERT_TRUE(Shell("cp " + certs_ / "worker.crt" + " " + certs_ / "ca.crt"));
    cfg_->workdir.base = data_.path();
    home_ = workdir::UserWorkdir(data_.path(), "u1");
    // A review of u1 needs this directory to exist; without it the review would end before its
    // first check.
    ASSERT_TRUE(Shell("mkdir -p " + home_));
  }

  void MakeReliability() {
    reliability::Reliability::Options o;
    o.worker_id = [] { return std::string("w1"); };
    o.certs_dir = certs_.path();
    o.config = cfg_;
    o.workdir_root = data_.path();
    o.now_ms = [] { return kNow; };
    rel_ = std::make_unique<reliability::Reliability>(std::move(o));
  }

  // Makes the Reliability once and reuses it afterwards. The deps hold only a raw pointer to it,
  // so they must not be used after rel_ is reset. With no client, model_client stays unset and a
  // command that the rules leave open ends as infra_failed.
  PreflightDeps Deps(std::shared_ptr<core::providers::Client> client = nullptr) {
    if (rel_ == nullptr) MakeReliability();
    PreflightDeps deps{.config = cfg_, .reliability = rel_.get()};
    if (client) deps.model_client = [client] { return client; };
    return deps;
  }

  ::korvanth::testing::TempDir certs_{"kv_pf_certs_"};
  ::korvanth::testing::TempDir data_{"kv_pf_data_"};
  std::shared_ptr<config::Config> cfg_ = std::make_shared<config::Config>();
  std::string home_;
  // Declared last and so destroyed first, while the directories it was given still exist.
  std::unique_ptr<reliability::Reliability> rel_;
};

// No checks at all is a pass, not an error, and is attested like any other. The identifiers come
// back from the dispatch unchanged, so the result can be matched to it.
TEST_F(PreflightTest, ModeOneWithoutStagesPassesWithASignedAttestation) {
  v1::PreflightResult r = RunPreflightReview(Context::Background(), Dispatch(), Deps());
  EXPECT_EQ(r.deterministic_status(), "passed") << r.error();
  EXPECT_EQ(r.exploratory_status(), "not_run");
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.checks_size(), 0);
  EXPECT_EQ(r.task_id(), "t1");
  EXPECT_EQ(r.plan_digest(), "sha256:plan");
  EXPECT_EQ(r.preflight_run_id(), "pf1");
  ASSERT_TRUE(r.has_attestation());
  const v1::PreflightAttestation& att = r.attestation();
  EXPECT_EQ(att.issued_at_ms(), kNow);
  // 15 * 60 * 1000 = 900'000 ms after the issue time, which is 1'800'000'900'000.
  EXPECT_EQ(att.expires_at_ms(), kNow + 15 * 60 * 1000);
  EXPECT_EQ(att.worker_id(), "w1");
  EXPECT_EQ(att.nonce(), "nonce");
  EXPECT_TRUE(OpensslVerifies(certs_, att));
}

// A template that cannot be parsed is one failed check, not an aborted review: the stage before it
// keeps its own result and the attestation is still made.
TEST_F(PreflightTest, BadTemplateJSONFailsWithItsSummaryAndIsStillSigned) {
  v1::TaskDispatch d = Dispatch();
  AddStage(d, "prep")->set_command_templates_json(R"(["ls -la"])");
  // A blank id makes the stage go by its trimmed name, so "  " and " align " give the stage id
  // "align" below.
  AddStage(d, "  ")->set_name(" align ");
  // The array breaks off after its comma, so there is no command to judge and the check carries no
  // evidence.
  d.mutable_pipeline()->mutable_stages(1)->set_command_templates_json("[\"ls\",");
  v1::PreflightResult r = RunPreflightReview(Context::Background(), d, Deps());
  ASSERT_EQ(r.checks_size(), 2);
  EXPECT_EQ(r.checks(0).status(), "passed");
  const v1::PreflightCheckResult& bad = r.checks(1);
  EXPECT_EQ(bad.stage_id(), "align");
  EXPECT_EQ(bad.check_type(), "command_template");
  EXPECT_EQ(bad.status(), "failed");
  EXPECT_EQ(bad.rule_id(), "invalid-json");
  EXPECT_FALSE(bad.reason().empty());
  EXPECT_EQ(bad.evidence_json(), "");
  EXPECT_EQ(r.deterministic_status(), "failed");
  // Only the failing stage appears in the summary; the passed "prep" leaves no trace in it.
  EXPECT_EQ(r.error(),
            "stage=align check=command_template rule=invalid-json reason=" + bad.reason());
  ASSERT_TRUE(r.has_attestation()) << "a failed review is attested too";
  EXPECT_TRUE(OpensslVerifies(certs_, r.attestation()));
}

// One stage per case; each row names the checks it gives, in order.
TEST_F(PreflightTest, StageChecks) {
  struct Case {
    const char* name;
    std::function<void(v1::StageDefinition&)> stage;
    // As the expected rule, "*" accepts any non-empty id and "" skips the comparison.
    std::vector<std::tuple<std::string, std::string, std::string>> checks;  // type, status, rule
  } cases[] = {
      {"undecided command without a model",
       [](auto& s) { s.set_command_templates_json(R"(["samtools view x.bam"])"); },
       {{"command_template", "infra_failed", "no-reviewer"}}},
      {"blank hooks give no check",
       [](auto& s) {
         // A script of blanks only is treated as absent, the same as an empty one.
         s.set_pre_exec_script(" \n\t");
         s.set_post_exec_script("");
       },
       {}},
      {"hooks, pre then post",
       [](auto& s) {
         // The rules settle "ls" by themselves but not "samtools index x.bam", and with no model
         // to ask, that check is infra_failed rather than failed.
         s.set_pre_exec_script("ls");
         s.set_post_exec_script("samtools index x.bam");
       },
       {{"pre_hook", "passed", ""}, {"post_hook", "infra_failed", "no-reviewer"}}},
      {"job template within the limits",
       [](auto& s) { s.set_hpc_job_spec_template_json(R"({"script":"a.sh","partition":"cpu"})"); },
       {{"hpc_job_spec", "passed", ""}}},
      {"job template over the node limit",
       [](auto& s) {
         s.set_hpc_job_spec_template_json(R"({"script":"a.sh","partition":"cpu","nodes":100})");
       },
       {{"hpc_job_spec", "failed", "*"}}},
      {"job template that is not JSON",
       [](auto& s) { s.set_hpc_job_spec_template_json("{"); },
       {{"hpc_job_spec", "failed", "invalid-json"}}},
      {"job template without a script",
       [](auto& s) { s.set_hpc_job_spec_template_json(R"({"partition":"cpu"})"); },
       {{"hpc_job_spec", "failed", "schema"}}},
      {"submission disabled: no job check",
       [](auto& s) {
         // The template is broken on purpose here and in the next two rows: if the job check runs,
         // invalid-json shows it, and if it is skipped there is no check at all. A max_calls of 0
         // skips it; 1, or no max_calls, does not.
         s.set_hpc_job_spec_template_json("{");
         s.set_expected_actions_json(R"({"submit_hpc_job":{"max_calls":0}})");
       },
       {}},
      {"one submission allowed: a job check",
       [](auto& s) {
         s.set_hpc_job_spec_template_json("{");
         s.set_expected_actions_json(R"({"submit_hpc_job":{"max_calls":1}})");
       },
       {{"hpc_job_spec", "failed", "invalid-json"}}},
      {"no max_calls: a job check",
       [](auto& s) {
         s.set_hpc_job_spec_template_json("{");
         s.set_expected_actions_json(R"({"submit_hpc_job":{}})");
       },
       {{"hpc_job_spec", "failed", "invalid-json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::TaskDispatch d = Dispatch();
    c.stage(*AddStage(d, "s1"));
    v1::PreflightResult r = RunPreflightReview(Context::Background(), d, Deps());
    // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(r.checks_size(), static_cast<int>(c.checks.size()));
    bool all_passed = true;
    for (int i = 0; i < r.checks_size(); ++i) {
      const auto& [type, status, rule] = c.checks[i];
      EXPECT_EQ(r.checks(i).stage_id(), "s1");
      EXPECT_EQ(r.checks(i).check_type(), type);
      EXPECT_EQ(r.checks(i).status(), status) << r.checks(i).reason();
      if (rule == "*") {
        EXPECT_FALSE(r.checks(i).rule_id().empty());
      } else if (!rule.empty()) {
        EXPECT_EQ(r.checks(i).rule_id(), rule);
      }
      // One check that did not pass fails the whole review: in the row with two hooks, passed and
      // infra_failed together give failed.
      all_passed &= status == "passed";
    }
    EXPECT_EQ(r.deterministic_status(), all_passed ? "passed" : "failed") << r.error();
    EXPECT_TRUE(r.has_attestation());
  }
}

// Recomputes three of the four digests apart from the review, which ties the evidence to this
// script, this pipeline and this config.
TEST_F(PreflightTest, HookEvidenceBindsTheScriptToTheManifestAndBundles) {
  v1::TaskDispatch d = Dispatch();
  // The trailing newline matters: the content digest below is taken over the script as sent, not
  // over a trimmed copy.
  AddStage(d, "s1")->set_pre_exec_script("ls\n");
  v1::PreflightResult r = RunPreflightReview(Context::Background(), d, Deps());
  ASSERT_EQ(r.checks_size(), 1);
  // An ordered parse keeps the members as they were written; a parse that sorts them by name would
  // hide their order from the comparison of keys.
  auto evidence = ParseOrderedJSON(r.checks(0).evidence_json());
  ASSERT_TRUE(evidence) << r.checks(0).evidence_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : evidence->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "hook_type", "content_digest",
                                            "hook_manifest_digest", "deterministic_bundle_digest",
                                            "llm_bundle_digest", "verdict"}));
  EXPECT_EQ((*evidence)["schema_version"], "hook-review-evidence/v1");
  // The evidence says pre_exec, the same word that goes into the content digest, while the check's
  // own type is pre_hook.
  EXPECT_EQ((*evidence)["hook_type"], "pre_exec");
  EXPECT_EQ((*evidence)["content_digest"],
            reliability::HookContentDigest("s1", "pre_exec", "ls\n"));
  EXPECT_EQ((*evidence)["hook_manifest_digest"],
            reliability::HookManifestDigest(&d.pipeline(), "sha256:def"));
  EXPECT_EQ((*evidence)["deterministic_bundle_digest"],
            rel_->CurrentBundleDigests().deterministic_bundle_digest);
  EXPECT_EQ((*evidence)["verdict"]["decision"], "allow");
}

// Each setup breaks one step of finding the review directory. That step comes before the checks
// and the attestation, so the result has neither.
TEST_F(PreflightTest, ReviewDirectoryFailuresEndTheReviewUnsigned) {
  const std::string file = data_ / "plain";
  Write(file, "x");
  struct Case {
    const char* name;
    std::function<void(v1::TaskDispatch&, config::Config&)> setup;
    std::string error_prefix;
  } cases[] = {
      {"no run context", [](auto& d, auto&) { d.clear_run(); },
       "preflight review identity is missing"},
      {"no user", [](auto& d, auto&) { d.mutable_run()->set_user_id(" "); },
       "preflight review identity cannot be resolved"},
      {"missing directory", [](auto& d, auto&) { d.mutable_run()->set_user_id("nobody-here"); },
       "preflight review directory is unavailable: "},
      {"current_user home is a file",
       [file](auto&, auto& c) {
         // In current_user mode the directory comes from HOME, so a HOME that names a plain file
         // gives a path that exists but cannot be worked in.
         c.workdir.mode = "current_user";
         ::setenv("HOME", file.c_str(), 1);
       },
       "preflight review directory is not a directory"},
      {"ssh_user without a key", [](auto&, auto& c) { c.workdir.mode = "ssh_user"; },
       "preflight review ssh identity: "},
  };
  const char* old_home = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the string that getenv returned.
  const std::string saved = old_home ? old_home : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each case, since the setups change the mode and a case would otherwise
    // run under the mode left by the one before.
    cfg_ = std::make_shared<config::Config>();
    cfg_->workdir.base = data_.path();
    v1::TaskDispatch d = Dispatch();
    // A user name is given so that the ssh_user case gets as far as the missing key.
    d.mutable_run()->set_ssh_username("alice");
    c.setup(d, *cfg_);
    // The old Reliability holds the previous config; dropping it makes Deps build one on the new
    // cfg_.
    rel_.reset();
    PreflightDeps deps = Deps();
    std::unique_ptr<taskexec::ExecutorBackend> backend;
    // An ssh_user review resolves its user through the backend, so without one it would fail for
    // another reason than the one tested.
    if (cfg_->workdir.mode == "ssh_user") {
      backend = taskexec::ExecutorBackend::New(cfg_.get(), {});
      deps.executors = backend.get();
    }
    v1::PreflightResult r = RunPreflightReview(Context::Background(), d, deps);
    EXPECT_EQ(r.deterministic_status(), "failed");
    // rfind from position 0 can match only at the start, which makes this a prefix test; the cause
    // after the prefix is left open.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_EQ(r.checks_size(), 0);
    EXPECT_FALSE(r.has_attestation());
    ::setenv("HOME", saved.c_str(), 1);
  }
}

// Plays an investigation of two turns: the model asks to read a file, receives its content and
// then decides. Replies are used in the order they are queued, so the tool call has to be pushed
// before the decision.
TEST_F(PreflightTest, ModelInvestigatesInTheUsersExecutorAndDecides) {
  ::korvanth::testing::TempDir home("kv_pf_home_");
  Write(home / "count.sh", "#!/bin/sh\necho counted\n");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  cfg_->workdir.mode = "current_user";
  auto backend = taskexec::ExecutorBackend::New(
      cfg_.get(), {.principals = std::make_shared<TempHomePrincipals>(home.path())});
  ASSERT_TRUE(backend->enabled());

  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  server->Push(
      fake::Stream({fake::MessageStart(), fake::ToolUseBlockStart(0, "toolu_1", "read_file"),
                    fake::InputJSONDelta(0, R"({"path":"count.sh"})"), fake::BlockStop(0),
                    fake::MessageDelta("tool_use", 5), fake::MessageStop()}));
  server->Push(fake::Stream(
      fake::TextAnswer({"DECISION: ALLOW\nREASON: prints a word\nSUGGESTIONS: none\n"})));
  PreflightDeps deps = Deps(ModelClient(*server));
  deps.executors = backend.get();
  v1::TaskDispatch d = Dispatch();
  AddStage(d, "s1")->set_command_templates_json(R"(["./count.sh"])");
  v1::PreflightResult r = RunPreflightReview(Context::Background(), d, deps);
  ::setenv("HOME", saved.c_str(), 1);

  ASSERT_EQ(r.checks_size(), 1);
  EXPECT_EQ(r.checks(0).status(), "passed") << r.checks(0).reason();
  auto verdict = ParseJSON(r.checks(0).evidence_json());
  ASSERT_TRUE(verdict);
  // Shows that the model, not a rule, let the command through.
  EXPECT_EQ((*verdict)["source"], "agent");
  EXPECT_EQ(r.deterministic_status(), "passed") << r.error();
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The text "echo counted" is the script's source line. Running the script would give only
  // "counted", so a match proves that the file was read and its content sent back to the model.
  EXPECT_NE(requests[1].body.find("echo counted"), std::string::npos)
      << "the file was read in the review directory: " << requests[1].body;
}

// A value is kept only when it is above 0 and below the limit: 14m59s stays, 20m is cut to 15min,
// and "bogus", an empty text, 0s and -5s fall back to the same 15min.
TEST(PreflightTimeoutTest, ConfiguredLimitIsCutToFifteenMinutes) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {{"20m", 15min},   {"30s", 30s},  {"15m", 15min}, {"14m59s", 14min + 59s},
               {"bogus", 15min}, {"0s", 15min}, {"-5s", 15min}, {"", 15min}};
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.reliability.preflight_timeout = c.text;
    EXPECT_EQ(ResolvePreflightTimeout(&cfg), c.want) << c.text;
  }
  EXPECT_EQ(ResolvePreflightTimeout(nullptr), 15min);
}

// --- The running reviews ----------------------------------------------------

// Collects the results the reviews send.
class Sent {
 public:
  // Called on a review's thread while the test thread may be in Wait, hence the lock. It reports
  // success to the review in each case.
  Status Send(const v1::ControlWorkerMessage& m) {
    std::lock_guard lock(mu_);
    results_.push_back(m.preflight_result());
    cv_.notify_all();
    return {};
  }
  // The first `n` results, waiting at most 30 s for them.
  std::vector<v1::PreflightResult> Wait(size_t n) {
    // Returns a copy of everything collected so far, so a surplus result shows as a size above n
    // and a timeout as a size below it. Callers have to check the size.
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so results that arrived earlier count too.
    cv_.wait_for(lock, std::chrono::minutes(2), [&] { return results_.size() >= n; });
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::PreflightResult> results_;
};

// The review threads use rel_ and sent_, so a PreflightReviews must be gone before the fixture is.
// The tests keep it in a local variable, whose destructor joins the threads.
class PreflightReviewsTest : public PreflightTest {
 protected:
  // connection_ is read at each dispatch, not when the reviews are made, so a test may replace it
  // up to the HandleDispatch call.
  std::unique_ptr<PreflightReviews> Make(PreflightDeps deps) {
    return std::make_unique<PreflightReviews>(PreflightReviews::Options{
        .deps = std::move(deps),
        .connection_context = [this] { return connection_; },
        .send = [this](const v1::ControlWorkerMessage& m) { return sent_.Send(m); }});
  }

  // A dispatch whose one command only the model can decide.
  static v1::TaskDispatch Undecided(std::string task_id) {
    v1::TaskDispatch d = Dispatch(std::move(task_id));
    AddStage(d, "s1")->set_command_templates_json(R"(["samtools view x.bam"])");
    return d;
  }

  Context connection_ = Context::Background();
  Sent sent_;
};

// Both refusals return before an entry is made, so Cancel has nothing to find.
TEST_F(PreflightReviewsTest, RunModeIsNotAReview) {
  auto reviews = Make(Deps());
  v1::TaskDispatch d = Dispatch();
  d.set_execution_mode(v1::TASK_EXECUTION_MODE_RUN);
  EXPECT_FALSE(reviews->HandleDispatch(&d));
  EXPECT_FALSE(reviews->HandleDispatch(nullptr));
  EXPECT_FALSE(reviews->Cancel("t1"));
}

TEST_F(PreflightReviewsTest, OneResultPerReviewSentOnItsOwnThread) {
  auto reviews = Make(Deps());
  v1::TaskDispatch d = Dispatch();
  ASSERT_TRUE(reviews->HandleDispatch(&d));
  auto results = sent_.Wait(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].deterministic_status(), "passed") << results[0].error();
  EXPECT_TRUE(results[0].has_attestation());
  // Destroying the reviews joins the thread, so a second result, had there been one, would be in
  // the list by now.
  reviews.reset();
  EXPECT_EQ(sent_.Wait(1).size(), 1u);
}

TEST_F(PreflightReviewsTest, ReviewOfAGoneConnectionFailsWithItsReason) {
  auto [conn, drop] = WithCancel(Context::Background());
  connection_ = conn;
  // The connection ends before the dispatch, so the derived context is already over when the
  // review starts. There is no stage to fail, and the error reported is the context's own.
  drop();
  auto reviews = Make(Deps());
  v1::TaskDispatch d = Dispatch();
  ASSERT_TRUE(reviews->HandleDispatch(&d));
  auto results = sent_.Wait(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].deterministic_status(), "failed");
  EXPECT_EQ(results[0].error(), "context canceled");
}

TEST_F(PreflightReviewsTest, ContextEndsWithTheConnection) {
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  // The stalled reply keeps the review inside its model call until something ends its context.
  server->Push(::korvanth::testing::Reply{}.Stall());
  auto [conn, drop] = WithCancel(Context::Background());
  connection_ = conn;
  auto reviews = Make(Deps(ModelClient(*server)));
  v1::TaskDispatch d = Undecided("t1");
  ASSERT_TRUE(reviews->HandleDispatch(&d));
  // Waiting for the request makes sure that the drop hits a review under way, not one yet to
  // start.
  ASSERT_TRUE(server->WaitForRequests(1, 30s)) << "the model is asked";
  EXPECT_EQ(reviews->Running(), 1u);
  drop();
  auto results = sent_.Wait(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].deterministic_status(), "failed");
  ASSERT_EQ(results[0].checks_size(), 1);
  // An interrupted model call says nothing about the command, so the check is infra_failed rather
  // than failed, though the review as a whole fails.
  EXPECT_EQ(results[0].checks(0).status(), "infra_failed") << results[0].checks(0).reason();
  EXPECT_FALSE(results[0].error().empty());
}

TEST_F(PreflightReviewsTest, TimeLimitEndsTheReview) {
  // Within the accepted range, so it is used as given; HandleDispatch reads it when the review
  // starts.
  cfg_->reliability.preflight_timeout = "300ms";
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  server->Push(::korvanth::testing::Reply{}.Stall());
  auto reviews = Make(Deps(ModelClient(*server)));
  v1::TaskDispatch d = Undecided("t1");
  const auto start = SteadyClock::now();
  ASSERT_TRUE(reviews->HandleDispatch(&d));
  auto results = sent_.Wait(1);
  ASSERT_EQ(results.size(), 1u);
  // Without the limit the review would wait on the stalled model for a
  // quarter of an hour.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(results[0].deterministic_status(), "failed");
  ASSERT_EQ(results[0].checks_size(), 1);
  EXPECT_EQ(results[0].checks(0).status(), "infra_failed");
}

TEST_F(PreflightReviewsTest, CancelAndRedispatchEachEndTheRunningReview) {
  auto server = ::korvanth::testing::FakeModelServer::Start().value();
  // One stalled reply for each of the two reviews and one to spare, so neither can end with an
  // answer.
  for (int i = 0; i < 3; ++i) server->Push(::korvanth::testing::Reply{}.Stall());
  auto reviews = Make(Deps(ModelClient(*server)));
  v1::TaskDispatch first = Undecided("t1");
  ASSERT_TRUE(reviews->HandleDispatch(&first));
  ASSERT_TRUE(server->WaitForRequests(1, 30s));
  v1::TaskDispatch second = Undecided("t1");
  second.mutable_preflight()->set_preflight_run_id("pf2");
  ASSERT_TRUE(reviews->HandleDispatch(&second)) << "the same task id again";
  auto results = sent_.Wait(1);
  ASSERT_GE(results.size(), 1u);
  EXPECT_EQ(results[0].preflight_run_id(), "pf1") << "the first review ended";
  EXPECT_EQ(results[0].deterministic_status(), "failed");
  ASSERT_TRUE(server->WaitForRequests(2, 30s));
  // The second dispatch took over the entry of t1, and the first review leaves it alone on ending
  // because its sequence number differs, so exactly one is counted.
  EXPECT_EQ(reviews->Running(), 1u);
  EXPECT_TRUE(reviews->Cancel("t1"));
  EXPECT_FALSE(reviews->Cancel("t1")) << "forgotten once cancelled";
  results = sent_.Wait(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].preflight_run_id(), "pf2");
  EXPECT_EQ(results[1].deterministic_status(), "failed");
  // Already 0 when Cancel returned, since Cancel removes the entry itself and does not wait for
  // the thread.
  EXPECT_EQ(reviews->Running(), 0u);
}

}  // namespace
}  // namespace korvanth::worker::preflight
