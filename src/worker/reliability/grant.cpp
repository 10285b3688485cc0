// The runtime execution grant check: a task runs under a grant only when
// every digest and identity the grant names is the one of this dispatch, of
// this worker as it is now, and of an attestation this worker signed.
#include <algorithm>

#include "util/json.h"
#include "util/text.h"
#include "worker/reliability/reliability.h"

namespace korvanth::worker::reliability {

namespace v1 = ::worker::v1;

namespace {

// Tolerance for a platform clock that runs ahead of the worker's. It applies to the issue time
// alone; expiry gets no extra time.
constexpr int64_t kIssueSkewMs = 60000;

// Refuses an unset (zero) issue time and a window that is empty or reversed. Expiry is exclusive:
// a grant expiring exactly at `now` is refused. An issue time 60000 ms ahead of `now` still
// passes, 60001 ms does not.
bool WithinWindow(const v1::PreflightGrant& g, int64_t now) {
  return g.issued_at_ms() > 0 && g.issued_at_ms() < g.expires_at_ms() && now < g.expires_at_ms() &&
         g.issued_at_ms() <= now + kIssueSkewMs;
}

// Unset protobuf strings read as empty, so plain equality would accept a value that is absent on
// both sides. Use this where absence must refuse the grant.
bool PresentAndEqual(const std::string& granted, const std::string& actual) {
  return !granted.empty() && granted == actual;
}

// The unexpected value converts to Status as well as to Result<std::string>, so both methods below
// can return it directly.
std::unexpected<Error> Stale(std::string_view what) {
  return Fail("preflight_grant_stale: " + std::string(what));
}

// Step 13: the plan text is a JSON object whose security_subject_digest is
// a non-empty string equal to the grant's.
bool SecuritySubjectMatches(const std::string& plan_text, const std::string& granted) {
  auto plan = ParseJSON(plan_text);
  // Covers text that does not parse and valid JSON of another kind, such as [1].
  if (!plan || !plan->is_object()) return false;
  auto it = plan->find("security_subject_digest");
  if (it == plan->end() || !it->is_string()) return false;
  // get_ref throws on a type mismatch, so the is_string test must come first. The reference points
  // into `plan` and must not outlive it.
  const std::string& subject = it->get_ref<const std::string&>();
  return !subject.empty() && subject == granted;
}

}  // namespace

// Expects the caller to have refused empty evidence fields and to pass the session it checked the
// grant against. Both lookups run before any result is reported, so a missing preflight record is
// named ahead of a missing state record.
Status Reliability::CheckGrantEvidence(const v1::PreflightGrant& g,
                                       const std::string& session) const {
  PreflightRecord preflight;
  bool found_preflight = false;
  bool found_state = false;
  {
    // The lock covers just the two searches; the matching record is copied out so that the
    // comparisons can run after it is released.
    std::lock_guard lock(mu_);
    // The latest attestation of a preflight run is the one a grant rests on.
    for (auto it = preflights_.rbegin(); it != preflights_.rend(); ++it) {
      // The session is part of the match, so an attestation made before a new registration session
      // does not support a grant.
      if (it->session == session && it->preflight_run_id == g.preflight_run_id()) {
        preflight = *it;
        found_preflight = true;
        break;
      }
    }
    // Any state attestation of this session will do, not just the latest, so attesting the state
    // again does not by itself invalidate a grant that names an earlier one.
    found_state = std::any_of(states_.begin(), states_.end(), [&](const StateRecord& s) {
      return s.session == session && s.runtime_evidence_digest == g.state_attestation_digest();
    });
  }
  if (!found_preflight) return Stale("preflight run was not attested by this worker");
  if (g.preflight_plan_digest() != preflight.plan_digest) {
    return Stale("preflight plan mismatch");
  }
  if (g.runtime_evidence_digest() != preflight.runtime_evidence_digest) {
    return Stale("runtime evidence mismatch");
  }
  // worker_policy_snapshot_digest names a document the platform keeps; the
  // worker has nothing to compare it with, so only its presence is checked
  // (with the rest of the evidence, before this).
  if (!found_state) return Stale("state attestation mismatch");
  return {};
}

// Returns the hook manifest digest recomputed from the dispatch, or an empty string when there is
// no grant and none is required. The checks stop at the first difference, so their order decides
// which message is reported, and later checks rely on earlier ones.
Result<std::string> Reliability::ValidateRuntimePreflightGrant(const v1::TaskDispatch* dispatch) {
  if (dispatch == nullptr) return Fail("preflight_grant_missing: task dispatch is nil");
  if (!dispatch->has_preflight_grant()) {
    // preflight_required matters just for an absent grant; a grant that is present goes through
    // every check below.
    if (!dispatch->preflight_required()) return std::string();
    return Fail("preflight_grant_missing: runtime task requires a verified preflight grant");
  }
  const v1::PreflightGrant& g = dispatch->preflight_grant();
  const v1::RunContext& run = dispatch->run();

  if (g.schema_version() != kGrantSchema || g.grant_id().empty()) {
    return Stale("unsupported or incomplete grant schema");
  }
  if (!WithinWindow(g, NowMs())) {
    return Fail("preflight_grant_expired: execution grant is outside its validity window");
  }
  if (g.worker_id() != WorkerID()) return Stale("worker mismatch");
  // Read once and used again for the evidence lookup, so both steps judge the same session.
  const std::string session = CurrentCapabilityRegistrationSession();
  if (!PresentAndEqual(g.capability_registration_session_id(), session)) {
    return Stale("worker registration session changed");
  }
  // A key that cannot be read counts as a changed key.
  auto fingerprint = CurrentAttestationKeyFingerprint();
  // The short circuit keeps a failed read from being dereferenced.
  if (!fingerprint || !PresentAndEqual(g.attestation_key_fingerprint(), *fingerprint)) {
    return Stale("worker attestation key changed");
  }
  if (!PresentAndEqual(g.application_run_id(), run.application_run_id())) {
    return Stale("application run mismatch");
  }
  // Plain equality, unlike the run id above: a version that is empty on both sides passes.
  if (g.application_version_id() != run.application_version_id()) {
    return Stale("application version mismatch");
  }
  if (g.pipeline_version_id() != run.pipeline_version_id() ||
      g.pipeline_definition_digest() != run.pipeline_definition_digest()) {
    return Stale("pipeline version or definition mismatch");
  }
  if (!PresentAndEqual(g.execution_plan_digest(), dispatch->execution_plan_digest())) {
    return Stale("execution plan mismatch");
  }
  const std::string& plan_text = dispatch->execution_plan_json();
  // A blank plan text skips both plan checks; the digests have been compared by then.
  if (!TrimSpace(plan_text).empty()) {
    // Hashes the text as received, untrimmed. The dispatch's digest already equals the grant's
    // here, so a match ties the plan text to the grant as well.
    if (PrefixedBytesDigest(plan_text) != dispatch->execution_plan_digest()) {
      return Stale("execution plan payload digest mismatch");
    }
    if (!SecuritySubjectMatches(plan_text, g.security_subject_digest())) {
      return Stale("security subject mismatch");
    }
  }
  // These too are plain comparisons, so a run without, say, a resource binding passes if the grant
  // names none.
  if (g.project_id() != run.project_id() ||
      g.execution_target_digest() != run.execution_target_digest() ||
      g.environment_snapshot_digest() != run.environment_snapshot_digest() ||
      g.resource_binding_digest() != run.resource_binding_digest() ||
      g.resource_deployment_digest() != run.resource_deployment_digest()) {
    return Stale("execution context mismatch");
  }
  if (g.fixture_set_digest() != dispatch->fixture_set_digest()) {
    return Stale("fixture binding mismatch");
  }
  // Recomputed from the hooks in this dispatch, with the definition digest that was matched above.
  // Without a pipeline it is the digest of a manifest with null entries, which is still not empty.
  std::string manifest_digest = HookManifestDigest(
      dispatch->has_pipeline() ? &dispatch->pipeline() : nullptr, run.pipeline_definition_digest());
  if (!PresentAndEqual(g.hook_manifest_digest(), manifest_digest)) {
    return Fail(
        "hook_manifest_mismatch: dispatch hooks do not match the approved preflight manifest");
  }
  const BundleDigests bundles = CurrentBundleDigests();
  if (g.deterministic_bundle_digest() != bundles.deterministic_bundle_digest ||
      g.llm_bundle_digest() != bundles.llm_bundle_digest ||
      g.worker_capability_digest() != bundles.worker_capability_digest) {
    return Stale("worker reviewer or capability bundle changed");
  }
  // Must precede CheckGrantEvidence, so that an empty grant field is refused here instead of being
  // compared with a record's empty value.
  if (g.preflight_run_id().empty() || g.preflight_plan_digest().empty() ||
      g.runtime_evidence_digest().empty() || g.worker_policy_snapshot_digest().empty() ||
      g.state_attestation_digest().empty() || g.security_subject_digest().empty()) {
    return Stale("grant evidence is incomplete");
  }
  KV_RETURN_IF_ERROR(CheckGrantEvidence(g, session));
  return manifest_digest;
}

}  // namespace korvanth::worker::reliability
