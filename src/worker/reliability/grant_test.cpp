/*
 * Checks that an execution grant is accepted when it matches the dispatch, the worker and the
 * worker's own attestations, and is refused with a specific message when one of them differs.
 * GrantTest makes a key and certificate, opens a registration session, attests a preflight run and
 * the worker state, and writes a grant from the results. Table tests then copy that dispatch,
 * apply one change and compare the outcome. The last test renews the session and the key in the
 * worker itself. Fixture setup calls the openssl command line tool and cp through the shell.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "tests/support/temp_dir.h"
#include "worker/reliability/reliability.h"

namespace korvanth::worker::reliability {
namespace {

// The worker's clock is fixed at this value, so the window cases can be given as exact offsets
// from it.
constexpr int64_t kGrantNow = 1'800'000'000'000;
// Holds the subject the grant names. Its digest is taken over these exact bytes, so even an added
// blank counts as a change.
constexpr std::string_view kPlan = R"({"security_subject_digest":"sha256:subject","steps":[]})";

// True when the command exits with zero; its output is discarded, so a failure shows just the
// command expression in the test log.
bool GrantShell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns void because ASSERT_TRUE needs that. In the expressions below `/` binds tighter than
// `+`, so each path is formed before it is joined to the command. A second call for the same
// directory overwrites the key and both certificates, which the key change test relies on.
void MakeGrantKey(const testing::TempDir& dir) {
  ASSERT_TRUE(
      GrantShell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir / "worker.key"));
  ASSERT_TRUE(GrantShell("openssl req -x509 -new -key " + dir / "worker.key" +
                         " -subj /CN=w1 -days 2 -out " + dir / "worker.crt"));
  // The certificate is self-signed, so a copy of it can serve as its own CA certificate.
  ASSERT_TRUE(GrantShell("cp " + dir / "worker.crt" + " " + dir / "ca.crt"));
}

// One stage with a pre-hook and no post-hook, so the manifest has a single entry; the "changed
// hook" case edits that script.
v1::PipelineDefinition Pipeline() {
  v1::PipelineDefinition p;
  v1::StageDefinition* s = p.add_stages();
  s->set_id("align");
  s->set_pre_exec_script("echo start\n");
  return p;
}

// A worker that attested a preflight run and its state, and a run dispatch
// whose grant names exactly those: the grant passes until one value is
// changed.
class GrantTest : public ::testing::Test {
 protected:
  // The order matters: the key files exist before the worker is built, the session is opened
  // before anything is attested, and the grant is filled last because it copies digests from the
  // attestations.
  void SetUp() override {
    MakeGrantKey(certs_);
    Reliability::Options o;
    o.worker_id = [] { return std::string("w1"); };
    o.certs_dir = certs_.path();
    o.workdir_root = certs_.path();
    // Reads the member at each call, so the worker sees the fixture's clock and not the system's.
    o.now_ms = [this] { return now_.load(); };
    rel_ = std::make_unique<Reliability>(std::move(o));
    // The attestations below are recorded under this session, and the grant must name the same
    // one.
    session_ = rel_->PrepareCapabilityRegistrationSession();

    dispatch_.set_task_id("t1");
    *dispatch_.mutable_pipeline() = Pipeline();
    v1::RunContext* run = dispatch_.mutable_run();
    run->set_application_run_id("ar1");
    run->set_application_version_id("av1");
    run->set_pipeline_version_id("pv1");
    run->set_pipeline_definition_digest("sha256:def");
    run->set_project_id("proj");
    run->set_execution_target_digest("et");
    run->set_environment_snapshot_digest("es");
    run->set_resource_binding_digest("rb");
    run->set_resource_deployment_digest("rd");
    dispatch_.set_execution_plan_json(std::string(kPlan));
    // Computed from the same text as the payload, so the payload check passes until a case alters
    // one of the two.
    dispatch_.set_execution_plan_digest(PrefixedBytesDigest(kPlan));
    dispatch_.set_fixture_set_digest("fx");
    dispatch_.set_preflight_required(true);

    // Copied before the grant is added, so the preflight dispatch carries the same run, pipeline
    // and plan but no grant.
    v1::TaskDispatch review = dispatch_;
    review.set_execution_mode(v1::TASK_EXECUTION_MODE_PREFLIGHT_REVIEW);
    // The id under which the worker records the attestation; the grant has to repeat it.
    review.mutable_preflight()->set_preflight_run_id("pf1");
    v1::PreflightResult result = rel_->BeginPreflightResult(review);
    rel_->AttestPreflight(review, result);
    // Stops the setup here if signing failed, since the grant takes its runtime evidence digest
    // from this attestation.
    ASSERT_TRUE(result.has_attestation()) << result.error();
    v1::StateAttestationRequest state_req;
    state_req.add_required_checks("filesystem.workdir");
    v1::StateAttestationResponse state = rel_->BuildStateAttestation(state_req);
    // An unsigned response would leave no usable state attestation for the grant to name.
    ASSERT_FALSE(state.signature().empty()) << state.error();

    const BundleDigests bundles = rel_->CurrentBundleDigests();
    v1::PreflightGrant* g = dispatch_.mutable_preflight_grant();
    // Written as a literal, so a change of the schema constant in the code makes these tests fail
    // instead of following along.
    g->set_schema_version("execution-grant/v2");
    g->set_grant_id("g1");
    g->set_preflight_run_id("pf1");
    g->set_worker_id("w1");
    g->set_application_run_id("ar1");
    g->set_application_version_id("av1");
    g->set_pipeline_version_id("pv1");
    g->set_pipeline_definition_digest("sha256:def");
    // Taken from the result and not written by hand, because the check compares it with the plan
    // digest the worker recorded.
    g->set_preflight_plan_digest(result.plan_digest());
    g->set_execution_plan_digest(dispatch_.execution_plan_digest());
    // The second argument has to equal the run's pipeline_definition_digest, as validation
    // recomputes the manifest digest from that field.
    g->set_hook_manifest_digest(HookManifestDigest(&dispatch_.pipeline(), "sha256:def"));
    g->set_runtime_evidence_digest(result.attestation().runtime_evidence_digest());
    g->set_deterministic_bundle_digest(bundles.deterministic_bundle_digest);
    g->set_llm_bundle_digest(bundles.llm_bundle_digest);
    g->set_worker_capability_digest(bundles.worker_capability_digest);
    // A digest of the platform's own policy document: present, never compared.
    g->set_worker_policy_snapshot_digest("sha256:platform-policy-snapshot");
    g->set_security_subject_digest("sha256:subject");
    g->set_capability_registration_session_id(session_);
    // Read through the same call the check uses; the dereference relies on the key files made at
    // the start of the setup.
    g->set_attestation_key_fingerprint(*rel_->CurrentAttestationKeyFingerprint());
    // The grant's state digest is the state response's runtime_evidence_digest, a separate value
    // from the preflight's digest of the same name.
    g->set_state_attestation_digest(state.runtime_evidence_digest());
    g->set_project_id("proj");
    g->set_execution_target_digest("et");
    g->set_environment_snapshot_digest("es");
    g->set_resource_binding_digest("rb");
    g->set_resource_deployment_digest("rd");
    // The window runs from 1 s before the fixed clock to 10 minutes after it.
    g->set_issued_at_ms(kGrantNow - 1000);
    g->set_expires_at_ms(kGrantNow + 600000);
    g->set_fixture_set_digest("fx");
  }

  Result<std::string> Validate(const v1::TaskDispatch& d) {
    return rel_->ValidateRuntimePreflightGrant(&d);
  }

  // Members are destroyed in reverse order, so the directory and the clock, declared ahead of the
  // worker, outlive it and the lambda that reads the clock.
  testing::TempDir certs_{"kv_grant_"};
  std::atomic<int64_t> now_{kGrantNow};
  std::unique_ptr<Reliability> rel_;
  std::string session_;
  v1::TaskDispatch dispatch_;
};

TEST_F(GrantTest, ValidGrantReturnsTheManifestDigest) {
  auto digest = Validate(dispatch_);
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  EXPECT_EQ(*digest, HookManifestDigest(&dispatch_.pipeline(), "sha256:def"));
}

// Covers the paths that end before any field of a grant is read: not required, null dispatch, and
// required but absent.
TEST_F(GrantTest, NoGrantAndNotRequiredPassesWithEmptyDigest) {
  v1::TaskDispatch d;
  auto digest = Validate(d);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, "");
  EXPECT_EQ(rel_->ValidateRuntimePreflightGrant(nullptr).error().message(),
            "preflight_grant_missing: task dispatch is nil");
  d.set_preflight_required(true);
  EXPECT_EQ(Validate(d).error().message(),
            "preflight_grant_missing: runtime task requires a verified preflight grant");
}

// Every row starts from a grant that passes, so the message shows which check caught the change.
// Rows that alter several fields keep the earlier checks satisfied in order to reach the one they
// aim at. The time rows sit just past the limits: 61 s ahead exceeds the 60 s tolerance, and an
// expiry equal to the clock is already too late.
TEST_F(GrantTest, EachDifferenceRefusesTheGrant) {
  using D = v1::TaskDispatch;
  const std::string stale = "preflight_grant_stale: ";
  struct Case {
    std::string name;
    std::function<void(D&)> change;
    std::string want;
  } cases[] = {
      {"schema",
       [](D& d) { d.mutable_preflight_grant()->set_schema_version("execution-grant/v1"); },
       stale + "unsupported or incomplete grant schema"},
      {"grant id", [](D& d) { d.mutable_preflight_grant()->clear_grant_id(); },
       stale + "unsupported or incomplete grant schema"},
      {"issued 61 s ahead",
       [](D& d) { d.mutable_preflight_grant()->set_issued_at_ms(kGrantNow + 61000); },
       "preflight_grant_expired: execution grant is outside its validity window"},
      {"expires now", [](D& d) { d.mutable_preflight_grant()->set_expires_at_ms(kGrantNow); },
       "preflight_grant_expired: execution grant is outside its validity window"},
      {"issued zero", [](D& d) { d.mutable_preflight_grant()->set_issued_at_ms(0); },
       "preflight_grant_expired: execution grant is outside its validity window"},
      {"worker", [](D& d) { d.mutable_preflight_grant()->set_worker_id("w2"); },
       stale + "worker mismatch"},
      {"session",
       [](D& d) { d.mutable_preflight_grant()->set_capability_registration_session_id("x"); },
       stale + "worker registration session changed"},
      {"key",
       [](D& d) { d.mutable_preflight_grant()->set_attestation_key_fingerprint("sha256:00"); },
       stale + "worker attestation key changed"},
      {"application run empty on both sides",
       [](D& d) {
         // Clearing both sides keeps them equal, so the refusal proves that an empty run id is not
         // accepted as a match.
         d.mutable_preflight_grant()->clear_application_run_id();
         d.mutable_run()->clear_application_run_id();
       },
       stale + "application run mismatch"},
      {"application version", [](D& d) { d.mutable_run()->set_application_version_id("av2"); },
       stale + "application version mismatch"},
      {"pipeline version",
       [](D& d) { d.mutable_preflight_grant()->set_pipeline_version_id("pv2"); },
       stale + "pipeline version or definition mismatch"},
      {"execution plan", [](D& d) { d.mutable_preflight_grant()->set_execution_plan_digest("p"); },
       stale + "execution plan mismatch"},
      {"plan payload with blanks",
       [](D& d) { d.set_execution_plan_json(" " + std::string(kPlan)); },
       stale + "execution plan payload digest mismatch"},
      {"plan without subject",
       [](D& d) {
         // Valid JSON but not an object, so it cannot hold a subject. The digest is renewed in the
         // dispatch and in the grant; otherwise the row would stop at the plan digest checks.
         d.set_execution_plan_json("[1]");
         d.set_execution_plan_digest(PrefixedBytesDigest("[1]"));
         d.mutable_preflight_grant()->set_execution_plan_digest(d.execution_plan_digest());
       },
       stale + "security subject mismatch"},
      {"project", [](D& d) { d.mutable_run()->set_project_id("other"); },
       stale + "execution context mismatch"},
      {"deployment", [](D& d) { d.mutable_preflight_grant()->set_resource_deployment_digest("x"); },
       stale + "execution context mismatch"},
      {"fixtures", [](D& d) { d.set_fixture_set_digest("fy"); },
       stale + "fixture binding mismatch"},
      {"changed hook",
       [](D& d) { d.mutable_pipeline()->mutable_stages(0)->set_pre_exec_script("echo start \n"); },
       "hook_manifest_mismatch: dispatch hooks do not match the approved preflight manifest"},
      {"bundle", [](D& d) { d.mutable_preflight_grant()->set_llm_bundle_digest("x"); },
       stale + "worker reviewer or capability bundle changed"},
      {"evidence missing",
       [](D& d) { d.mutable_preflight_grant()->clear_state_attestation_digest(); },
       stale + "grant evidence is incomplete"},
      // What used to be only present is now compared with what it names.
      {"preflight run not attested",
       [](D& d) { d.mutable_preflight_grant()->set_preflight_run_id("pf-other"); },
       stale + "preflight run was not attested by this worker"},
      {"preflight plan", [](D& d) { d.mutable_preflight_grant()->set_preflight_plan_digest("x"); },
       stale + "preflight plan mismatch"},
      {"runtime evidence",
       [](D& d) { d.mutable_preflight_grant()->set_runtime_evidence_digest("x"); },
       stale + "runtime evidence mismatch"},
      {"policy snapshot missing",
       [](D& d) { d.mutable_preflight_grant()->clear_worker_policy_snapshot_digest(); },
       stale + "grant evidence is incomplete"},
      {"state attestation",
       [](D& d) { d.mutable_preflight_grant()->set_state_attestation_digest("x"); },
       stale + "state attestation mismatch"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    D d = dispatch_;
    c.change(d);
    auto got = Validate(d);
    // Must be fatal, because reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The counterpart of the refusals: differences that the check tolerates, each applied to its own
// copy of the valid dispatch.
TEST_F(GrantTest, AcceptedVariations) {
  struct Case {
    std::string name;
    std::function<void(v1::TaskDispatch&)> change;
  } cases[] = {
      {"issued 30 s ahead",
       [](v1::TaskDispatch& d) {
         // Half of the 60 s tolerance for an issue time ahead of the worker's clock.
         d.mutable_preflight_grant()->set_issued_at_ms(kGrantNow + 30000);
       }},
      {"application version empty on both sides",
       [](v1::TaskDispatch& d) {
         // Contrast with the run id, where the same change is refused: the version is compared by
         // equality alone.
         d.mutable_preflight_grant()->clear_application_version_id();
         d.mutable_run()->clear_application_version_id();
       }},
      {"blank plan text skips the plan checks",
       [](v1::TaskDispatch& d) { d.set_execution_plan_json(" \n "); }},
      {"any policy snapshot digest",
       [](v1::TaskDispatch& d) {
         // Any non-empty value passes, whereas the refusal table shows that a cleared one does
         // not.
         d.mutable_preflight_grant()->set_worker_policy_snapshot_digest("sha256:other");
       }},
      {"not required but present is checked all the same",
       [](v1::TaskDispatch& d) { d.set_preflight_required(false); }},
  };
  for (const Case& c : cases) {
    v1::TaskDispatch d = dispatch_;
    c.change(d);
    auto got = Validate(d);
    // The streamed message is evaluated just when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
  }
}

TEST_F(GrantTest, ReconnectionAndKeyChangeMakeTheGrantStale) {
  // Opening another session is enough to make the untouched grant stale.
  rel_->PrepareCapabilityRegistrationSession();
  EXPECT_EQ(Validate(dispatch_).error().message(),
            "preflight_grant_stale: worker registration session changed");

  // Even a grant naming the new session cannot rest on the old session's
  // attestations.
  v1::TaskDispatch d = dispatch_;
  // Brings the grant past the session check, so that the refusal has to come from the attestation
  // lookup, which matches records by session too.
  d.mutable_preflight_grant()->set_capability_registration_session_id(
      rel_->CurrentCapabilityRegistrationSession());
  EXPECT_EQ(Validate(d).error().message(),
            "preflight_grant_stale: preflight run was not attested by this worker");

  // Replaces the files under the running worker without building a new one, so the test also shows
  // that the fingerprint is not fixed at construction.
  MakeGrantKey(certs_);
  // The old grant still names the first session, and that check comes before the key check, so the
  // message does not change.
  EXPECT_EQ(Validate(dispatch_).error().message(),
            "preflight_grant_stale: worker registration session changed");
  d = dispatch_;
  // With the current session named, validation reaches the key check. That one precedes the
  // attestation lookup, so the key is reported here and not the missing preflight record.
  d.mutable_preflight_grant()->set_capability_registration_session_id(
      rel_->CurrentCapabilityRegistrationSession());
  EXPECT_EQ(Validate(d).error().message(), "preflight_grant_stale: worker attestation key changed");
}

}  // namespace
}  // namespace korvanth::worker::reliability
