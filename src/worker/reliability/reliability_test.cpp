/*
 * Exercises Reliability against real keys and a real filesystem: state checks, signed state and
 * preflight attestations, key changes and registration digests. Tests get their object from the
 * fixture's Make, which wires a fixed clock, a temporary certificate directory and a temporary
 * work directory into Options. Signatures are confirmed by the openssl command line tool, so a
 * mistake shared by the program's own signing and verifying code would still show. Expected state
 * check digests come from JSON text written out by hand, which pins key order and omitted members
 * as well as values.
 */
#include "worker/reliability/reliability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/sha256.h"
#include "worker/platform/signing.h"
#include "worker/reliability/state_attestation.h"

namespace korvanth::worker::reliability {
namespace {

using OJson = nlohmann::ordered_json;
// A fixed instant in milliseconds, so issue and expiry times can be compared exactly. The same
// number is spelled out inside the expected JSON of the first test, so the two have to change
// together.
constexpr int64_t kNow = 1'800'000'000'000;

// Runs a command line of the real openssl tool (or the shell); true on 0.
bool Shell(const std::string& command) {
  // Output is discarded, so a failing command shows only as false. Paths are pasted into the
  // command unquoted and must therefore hold no spaces or shell metacharacters.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void Write(const std::string& path, std::string_view data) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before an openssl process opens it.
  std::ofstream(path, std::ios::binary) << data;
}

// A certificate directory with a fresh P-256 key made by openssl.
void MakeKey(const testing::TempDir& dir) {
  // Called a second time on the same directory, this replaces the key in place, which the key
  // change test relies on. A failed ASSERT returns from this helper only; the caller carries on.
  ASSERT_TRUE(Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir / "worker.key"));
  ASSERT_TRUE(Shell("openssl req -x509 -new -key " + dir / "worker.key" +
                    " -subj /CN=w1 -days 2 -out " + dir / "worker.crt"));
  // The certificate is self-signed, hence its own issuer, so a copy of it can stand as the CA
  // file.
  ASSERT_TRUE(Shell("cp " + dir / "worker.crt" + " " + dir / "ca.crt"));
}

// The real openssl accepts `signature` over the signing payload of `message`
// after a round trip through its wire form.
template <class M>
bool OpensslVerifies(const testing::TempDir& dir, const M& message, const std::string& signature) {
  // The payload is built from what a receiver would parse, so a signature that depended on state
  // lost in serialization would fail here.
  M reparsed;
  if (!reparsed.ParseFromString(message.SerializeAsString())) return false;
  // The message already carries its signature when the tests call this, so the payload can match
  // the signed one only if SigningPayload leaves the signature out.
  auto payload = platform::SigningPayload(reparsed);
  if (!payload) return false;
  Write(dir / "payload.bin", *payload);
  Write(dir / "sig.bin", signature);
  // The public key is derived from the worker.key now on disk, not from the certificate. After a
  // key change this therefore verifies against the new key.
  return Shell("openssl ec -in " + dir / "worker.key" + " -pubout -out " + dir / "pub.pem") &&
         Shell("openssl dgst -sha256 -verify " + dir / "pub.pem" + " -signature " +
               dir / "sig.bin" + " " + dir / "payload.bin");
}

// The callbacks given to Reliability capture this fixture, so an object from Make must not outlive
// it; the tests keep theirs in locals.
class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeKey(certs_);
    // 0750 sets no bits that the common umasks 022 and 027 would clear, so the directory keeps
    // mode 488 in decimal, the number the evidence texts expect.
    ASSERT_EQ(::mkdir((work_ / "root").c_str(), 0750), 0);
  }

  // A worker with `cfg` and the given runtime.
  std::unique_ptr<Reliability> Make(
      std::shared_ptr<config::Config> cfg = nullptr,
      std::shared_ptr<const Result<hpcjobs::TrustedSchedulerRuntime>> runtime = nullptr) {
    // With no configuration only the built-in check ids are known, and with no runtime the
    // scheduler check fails as not registered.
    Reliability::Options o;
    o.worker_id = [] { return std::string("w1"); };
    o.certs_dir = certs_.path();
    o.config = std::move(cfg);
    o.scheduler_runtime = std::move(runtime);
    o.capabilities = [] { return std::vector<std::string>{"pipeline_run", "cluster_snapshot_v1"}; };
    o.workdir_root = work_ / "root";
    o.note_connection_failure = [this](const Error& e) { failures_.push_back(e.message()); };
    o.now_ms = [this] { return now_.load(); };
    return std::make_unique<Reliability>(std::move(o));
  }

  testing::TempDir certs_{"kv_rel_certs_"};
  testing::TempDir work_{"kv_rel_work_"};
  std::atomic<int64_t> now_{kNow};
  // Messages handed to note_connection_failure, in call order. The key change test counts them to
  // show that a refusal is reported once.
  std::vector<std::string> failures_;
};

// --- State attestation ----------------------------------------------------

TEST_F(ReliabilityTest, StateAttestationIsSignedAndOpensslVerifiesIt) {
  auto rel = Make();
  v1::StateAttestationRequest req;
  req.set_request_id("r1");
  req.set_plan_slice_digest("slice");
  req.set_nonce("n1");
  req.set_audience("aud");
  // The response must carry the worker's own id, so a different one in the request shows whether
  // it is wrongly echoed.
  req.set_worker_id("someone-else");
  req.add_required_checks("filesystem.workdir");
  req.add_required_checks("nope");
  // A repeated id is run and listed again: results match the request one for one and in its order,
  // which makes three entries here.
  req.add_required_checks("filesystem.workdir");
  v1::StateAttestationResponse resp = rel->BuildStateAttestation(req);

  EXPECT_EQ(resp.error(), "");
  ASSERT_FALSE(resp.signature().empty());
  EXPECT_TRUE(OpensslVerifies(certs_, resp, resp.signature()));
  // The program's own verifier has to agree with openssl, this time starting from the certificate
  // rather than the private key.
  EXPECT_TRUE(platform::VerifyMessageSignature(resp, *ReadFile(certs_ / "worker.crt")));
  EXPECT_EQ(resp.worker_id(), "w1");
  EXPECT_EQ(resp.request_id(), "r1");
  EXPECT_EQ(resp.plan_slice_digest(), "slice");
  EXPECT_EQ(resp.nonce(), "n1");
  EXPECT_EQ(resp.audience(), "aud");
  EXPECT_EQ(resp.issued_at_ms(), kNow);
  // The request sets no validity, so it reads as 0, lies outside 1..300 and becomes 60 seconds, or
  // 60000 ms.
  EXPECT_EQ(resp.expires_at_ms(), kNow + 60000);
  ASSERT_EQ(resp.checks_size(), 3);
  EXPECT_EQ(resp.checks(0).status(), "passed");
  EXPECT_EQ(resp.checks(1).status(), "unsupported");
  EXPECT_EQ(resp.checks(1).reason(), "state check is not registered");
  EXPECT_EQ(resp.checks(2).check_id(), "filesystem.workdir");
  // The evidence: path and permission bits (0750 = 488), keys sorted.
  const std::string evidence = R"({"mode":488,"path":")" + work_ / "root" + R"("})";
  EXPECT_EQ(resp.checks(0).evidence_digest(), Sha256Hex(evidence));
  // The members of each record stand in the order they are written, not sorted as in the evidence.
  // Empty ones are absent: a passed check has no reason and an unsupported one has no
  // evidence_digest.
  const std::string list =
      R"([{"check_id":"filesystem.workdir","status":"passed","evidence_digest":")" +
      Sha256Hex(evidence) +
      R"(","sampled_at_ms":1800000000000},)"
      R"({"check_id":"nope","status":"unsupported","sampled_at_ms":1800000000000,)"
      R"("reason":"state check is not registered"},)"
      R"({"check_id":"filesystem.workdir","status":"passed","evidence_digest":")" +
      Sha256Hex(evidence) + R"(","sampled_at_ms":1800000000000}])";
  EXPECT_EQ(resp.runtime_evidence_digest(), Sha256Hex(list));
}

TEST_F(ReliabilityTest, StateAttestationValidityAndEmptyChecks) {
  auto rel = Make();
  // Values outside 1..300 fall back to 60 instead of moving to the nearest bound, so 301 gives 60
  // and not 300. Both ends, 1 and 300, are accepted as they are.
  struct Case {
    int64_t requested, want;
  } cases[] = {{0, 60}, {-5, 60}, {301, 60}, {1, 1}, {300, 300}};
  for (const Case& c : cases) {
    v1::StateAttestationRequest req;
    req.set_requested_ttl_seconds(c.requested);
    v1::StateAttestationResponse resp = rel->BuildStateAttestation(req);
    EXPECT_EQ(resp.expires_at_ms() - resp.issued_at_ms(), c.want * 1000) << c.requested;
    EXPECT_EQ(resp.checks_size(), 0);
    // No checks digest as the JSON text null, which differs from the digest of an empty array.
    EXPECT_EQ(resp.runtime_evidence_digest(), Sha256Hex("null"));
  }
}

TEST_F(ReliabilityTest, StateChecksTable) {
  auto cfg = std::make_shared<config::Config>();
  // Five bytes, matching the size of 5 in the file.ok evidence below.
  Write(work_ / "file.txt", "12345");
  ::setenv("KV_REL_SET", "value", 1);
  ::setenv("KV_REL_BLANK", "  ", 1);
  // Each entry is a type, a path and an environment variable name. The odd entry is registered but
  // has an unknown type, so its reason differs from that of an id that is not registered at all.
  cfg->state_checks = std::map<std::string, config::StateCheckConfig>{
      {"env.set", {"env_nonempty", "", "KV_REL_SET"}},
      {"env.blank", {"env_nonempty", "", "KV_REL_BLANK"}},
      {"dir.ok", {"directory_exists", work_ / "root", ""}},
      {"dir.file", {"directory_exists", work_ / "file.txt", ""}},
      {"dir.missing", {"directory_exists", work_ / "missing", ""}},
      {"file.ok", {"file_exists", work_ / "file.txt", ""}},
      {"file.dir", {"file_exists", work_ / "root", ""}},
      {"odd", {"port_open", "", ""}},
      // Named like a built-in one: never looked up.
      {"filesystem.workdir", {"file_exists", work_ / "missing", ""}},
  };
  auto rel = Make(cfg);
  struct Case {
    std::string id, status, reason;
    std::string evidence;  // canonical text, when passed
  } cases[] = {
      {"env.set", "passed", "", R"({"configured":true,"env":"KV_REL_SET"})"},
      {"env.blank", "failed", "required environment variable is empty", ""},
      {"dir.ok", "passed", "", R"({"path":")" + work_ / "root" + R"("})"},
      {"dir.file", "failed", work_ / "file.txt" + " is not a directory", ""},
      {"dir.missing", "failed", "stat " + work_ / "missing" + ": no such file or directory", ""},
      {"file.ok", "passed", "", R"({"path":")" + work_ / "file.txt" + R"(","size":5})"},
      {"file.dir", "failed", work_ / "root" + " is a directory", ""},
      {"odd", "unsupported", "state check type is not supported", ""},
      {"filesystem.workdir", "passed", "", R"({"mode":488,"path":")" + work_ / "root" + R"("})"},
      {"scheduler.command", "failed", "scheduler is not registered", ""},
  };
  for (const Case& c : cases) {
    // The sample time is the caller's argument, not the fixture's clock, so 7 has to come back
    // unchanged.
    v1::StateCheckResult r = rel->RunStateCheck(c.id, 7);
    EXPECT_EQ(r.check_id(), c.id);
    EXPECT_EQ(r.status(), c.status) << c.id;
    EXPECT_EQ(r.reason(), c.reason) << c.id;
    EXPECT_EQ(r.sampled_at_ms(), 7);
    // A digest accompanies only a passed check; for the others the field stays empty.
    EXPECT_EQ(r.evidence_digest(), c.evidence.empty() ? "" : Sha256Hex(c.evidence)) << c.id;
  }
  // Free space can change between two calls, so no digest is compared here: the test asks only
  // that the check passes and that the underlying query works.
  v1::StateCheckResult capacity = rel->RunStateCheck("filesystem.capacity", 7);
  EXPECT_EQ(capacity.status(), "passed");
  auto free_bytes = FilesystemFreeBytes(work_ / "root");
  ASSERT_TRUE(free_bytes.has_value());
  ::unsetenv("KV_REL_SET");
  ::unsetenv("KV_REL_BLANK");
}

TEST_F(ReliabilityTest, SchedulerCommandCheck) {
  const std::string sbatch = work_ / "sbatch";
  // Ten bytes with the newline, matching the size of 10 in the evidence.
  Write(sbatch, "#!/bin/sh\n");
  // The check demands an execute bit. 0755 is 7*64 + 5*8 + 5 = 493, the mode written in the
  // evidence.
  ASSERT_EQ(::chmod(sbatch.c_str(), 0755), 0);
  hpcjobs::TrustedSchedulerRuntime rt;
  rt.default_type = "slurm";
  rt.submit_executables["slurm"] = sbatch;
  auto ok = Make(nullptr, std::make_shared<Result<hpcjobs::TrustedSchedulerRuntime>>(rt));
  v1::StateCheckResult r = ok->RunStateCheck("scheduler.command", 1);
  EXPECT_EQ(r.status(), "passed") << r.reason();
  // The modification time can't be known in advance, so it is read back and turned into
  // nanoseconds the same way the check does it.
  struct stat st {};
  ASSERT_EQ(::stat(sbatch.c_str(), &st), 0);
  const std::string evidence =
      R"({"command":"sbatch","mode":493,"mtime":)" +
      std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) +
      R"(,"path":")" + sbatch + R"(","scheduler":"slurm","size":10})";
  EXPECT_EQ(r.evidence_digest(), Sha256Hex(evidence));

  // The same object sees the removal, because the file is examined on each run and not just when
  // the runtime is loaded.
  ASSERT_EQ(::unlink(sbatch.c_str()), 0);
  r = ok->RunStateCheck("scheduler.command", 1);
  EXPECT_EQ(r.status(), "failed");
  EXPECT_EQ(r.reason(), "stat " + sbatch + ": no such file or directory");

  // A runtime that failed to load is passed on as an error, and its text becomes the reason of the
  // check.
  auto broken = Make(nullptr, std::make_shared<Result<hpcjobs::TrustedSchedulerRuntime>>(
                                  Fail("scheduler driver is required")));
  EXPECT_EQ(broken->RunStateCheck("scheduler.command", 1).reason(), "scheduler driver is required");
}

// --- Keys -------------------------------------------------------------------

TEST_F(ReliabilityTest, ChangedKeyIsRefusedUntilTheNewKeyIsRegistered) {
  auto rel = Make();
  v1::WorkerRegistration reg;
  reg.set_worker_id("w1");
  // SignRegistration writes the signature into the message and returns the fingerprint of the key
  // it used.
  auto first = rel->SignRegistration(reg);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, *rel->CurrentAttestationKeyFingerprint());
  EXPECT_TRUE(OpensslVerifies(certs_, reg, reg.capability_signature()));
  // From here on the accepted fingerprint is the one that signatures must match. Without this call
  // there would be no registered key for the new one to differ from.
  rel->NoteRegistrationAccepted(*first);

  MakeKey(certs_);  // a new worker.key on disk
  v1::StateAttestationResponse resp = rel->BuildStateAttestation({});
  // A refusal leaves the signature empty and fills in the error, and it is also reported through
  // note_connection_failure.
  EXPECT_TRUE(resp.signature().empty());
  EXPECT_EQ(resp.error(), "sign state attestation: " + std::string(kKeyChanged));
  EXPECT_EQ(failures_, std::vector<std::string>{std::string(kKeyChanged)});

  // The next connection registers with the new key and recovers.
  auto second = rel->SignRegistration(reg);
  // Registration is not held to the earlier fingerprint. If it were, a worker whose key was
  // replaced could never get its new key accepted.
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(OpensslVerifies(certs_, reg, reg.capability_signature()));
  rel->NoteRegistrationAccepted(*second);
  resp = rel->BuildStateAttestation({});
  EXPECT_EQ(resp.error(), "");
  EXPECT_TRUE(OpensslVerifies(certs_, resp, resp.signature()));
  // Still the single entry from the refusal: recovering adds no further failure.
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(ReliabilityTest, MissingKeyFailsTheSignature) {
  auto rel = Make();
  // The key existed when the object was made, so the failures below show that it is read from disk
  // when needed and not kept from construction.
  ASSERT_EQ(::unlink((certs_ / "worker.key").c_str()), 0);
  v1::StateAttestationResponse resp = rel->BuildStateAttestation({});
  EXPECT_TRUE(resp.signature().empty());
  EXPECT_TRUE(resp.error().starts_with("sign state attestation: read key: ")) << resp.error();
  EXPECT_FALSE(rel->CurrentAttestationKeyFingerprint().has_value());
  EXPECT_FALSE(rel->SignMessage(v1::Heartbeat()).has_value());
}

// --- Registration -----------------------------------------------------------

TEST_F(ReliabilityTest, RegistrationSessionsDifferWhileDigestsStay) {
  auto rel = Make();
  // Each Prepare call replaces the current session id, while Registration only reads state, so it
  // can be called after either one.
  const std::string a = rel->PrepareCapabilityRegistrationSession();
  EXPECT_EQ(rel->CurrentCapabilityRegistrationSession(), a);
  conn::ReliabilityRegistration first = rel->Registration();
  const std::string b = rel->PrepareCapabilityRegistrationSession();
  EXPECT_NE(a, b);
  EXPECT_EQ(b.size(), 36u);
  conn::ReliabilityRegistration second = rel->Registration();
  // The digests describe what the worker can do and must not depend on the session; otherwise each
  // reconnection would look like a change of capabilities.
  EXPECT_EQ(first.deterministic_bundle_digest, second.deterministic_bundle_digest);
  EXPECT_EQ(first.llm_bundle_digest, second.llm_bundle_digest);
  EXPECT_EQ(first.worker_capability_digest, second.worker_capability_digest);
  EXPECT_EQ(first.worker_capability_digest, first.capability_document_digest);
  // The digest is taken over the document text exactly as it is sent, so a receiver can recompute
  // it without parsing the JSON.
  EXPECT_EQ(first.capability_document_digest, Sha256Hex(first.capability_document_json));
  // The built-in ids are listed in sorted order even though this worker has neither a
  // configuration nor a scheduler runtime.
  EXPECT_EQ(
      first.state_check_ids,
      (std::vector<std::string>{"filesystem.capacity", "filesystem.workdir", "scheduler.command"}));
}

// --- Preflight attestation ----------------------------------------------------

v1::TaskDispatch PreflightDispatch(int64_t ttl) {
  // Holds the pipeline and the plan digest that BeginPreflightResult insists on. The pipeline has
  // a name but no stages, so no checks arise from it, and ttl is passed on unaltered for the
  // validity cases.
  v1::TaskDispatch d;
  d.set_task_id("t1");
  d.set_execution_mode(v1::TASK_EXECUTION_MODE_PREFLIGHT_REVIEW);
  d.set_execution_plan_digest("sha256:plan");
  d.mutable_pipeline()->set_name("empty");
  d.mutable_run()->set_pipeline_definition_digest("sha256:def");
  d.mutable_preflight()->set_preflight_run_id("pf1");
  d.mutable_preflight()->set_nonce("nonce");
  d.mutable_preflight()->set_audience("aud");
  d.mutable_preflight()->set_fixture_set_digest("fx");
  d.mutable_preflight()->set_requested_ttl_seconds(ttl);
  return d;
}

TEST_F(ReliabilityTest, ModeOneWithoutStagesPassesWithASignedAttestation) {
  auto rel = Make();
  v1::TaskDispatch d = PreflightDispatch(0);
  // The two calls belong together: the first creates the result for a dispatch, the second settles
  // its status and attaches the signed attestation. Checks are added in between.
  v1::PreflightResult result = rel->BeginPreflightResult(d);
  rel->AttestPreflight(d, result);
  // With no stages nothing can fail, so the empty list of checks counts as passed.
  EXPECT_EQ(result.deterministic_status(), "passed");
  EXPECT_EQ(result.exploratory_status(), "not_run");
  EXPECT_EQ(result.error(), "");
  EXPECT_EQ(result.checks_size(), 0);
  EXPECT_EQ(result.preflight_run_id(), "pf1");
  ASSERT_TRUE(result.has_attestation());
  const v1::PreflightAttestation& att = result.attestation();
  EXPECT_EQ(att.issued_at_ms(), kNow);
  // A requested validity of 0 gives the 15 minute default, 900000 ms.
  EXPECT_EQ(att.expires_at_ms(), kNow + 15 * 60 * 1000);
  EXPECT_EQ(att.nonce(), "nonce");
  EXPECT_EQ(att.audience(), "aud");
  EXPECT_EQ(att.fixture_set_digest(), "fx");
  EXPECT_EQ(att.plan_digest(), "sha256:plan");
  EXPECT_TRUE(OpensslVerifies(certs_, att, att.signature()));

  const BundleDigests bundles = rel->CurrentBundleDigests();
  EXPECT_EQ(att.deterministic_bundle_digest(), bundles.deterministic_bundle_digest);
  // The evidence digest was taken before the attestation was attached, so the attestation has to
  // be removed from a copy to rebuild the same envelope.
  v1::PreflightResult unsigned_result = result;
  unsigned_result.clear_attestation();
  EXPECT_EQ(att.runtime_evidence_digest(),
            PrefixedCanonicalDigest(BuildPreflightEvidenceEnvelope(
                &unsigned_result, "w1", "sha256:def",
                HookManifestDigest(&d.pipeline(), "sha256:def"), bundles)));
}

TEST_F(ReliabilityTest, PreflightValidityAndRefusals) {
  auto rel = Make();
  // 900 seconds is both the ceiling and the fallback, so 86400 and -1 end at 900000 ms alike,
  // while 60 is honoured as asked.
  struct Case {
    int64_t ttl, want_ms;
  } cases[] = {{60, 60000}, {900, 900000}, {86400, 900000}, {-1, 900000}};
  for (const Case& c : cases) {
    v1::TaskDispatch d = PreflightDispatch(c.ttl);
    v1::PreflightResult r = rel->BeginPreflightResult(d);
    rel->AttestPreflight(d, r);
    EXPECT_EQ(r.attestation().expires_at_ms() - r.attestation().issued_at_ms(), c.want_ms);
  }
  // Refusals come back in the result's error field, not as a separate status, so a caller has to
  // look there before running any checks.
  v1::TaskDispatch no_plan = PreflightDispatch(0);
  no_plan.clear_execution_plan_digest();
  EXPECT_EQ(rel->BeginPreflightResult(no_plan).error(),
            "pipeline and execution_plan_digest are required");
  v1::TaskDispatch sandbox = PreflightDispatch(0);
  sandbox.set_execution_mode(v1::TASK_EXECUTION_MODE_PREFLIGHT_SANDBOX);
  EXPECT_EQ(rel->BeginPreflightResult(sandbox).error(),
            "preflight sandbox mode is not enabled on this worker");

  // A failed review gets the failure summary, and is still attested.
  v1::TaskDispatch d = PreflightDispatch(0);
  v1::PreflightResult failed = rel->BeginPreflightResult(d);
  failed.set_deterministic_status("failed");
  auto* c = failed.add_checks();
  c->set_stage_id("s");
  c->set_check_type("command_template");
  c->set_status("failed");
  c->set_rule_id("invalid-json");
  c->set_reason("bad");
  // The failed check added above supplies the four parts of the summary: stage, check type, rule
  // and reason.
  rel->AttestPreflight(d, failed);
  EXPECT_EQ(failed.error(), "stage=s check=command_template rule=invalid-json reason=bad");
  EXPECT_TRUE(failed.has_attestation());

  // Signing fails without a key: no attestation.
  ASSERT_EQ(::unlink((certs_ / "worker.key").c_str()), 0);
  v1::PreflightResult unsigned_result = rel->BeginPreflightResult(d);
  rel->AttestPreflight(d, unsigned_result);
  // No check failed here, yet the status becomes failed: a result that can't be signed must not be
  // reported as passed.
  EXPECT_EQ(unsigned_result.deterministic_status(), "failed");
  EXPECT_TRUE(unsigned_result.error().starts_with("sign preflight attestation: read key: "));
  EXPECT_FALSE(unsigned_result.has_attestation());
}

}  // namespace
}  // namespace korvanth::worker::reliability
