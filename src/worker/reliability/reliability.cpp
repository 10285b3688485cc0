/*
 * Ties what the worker signs to one registration session and to the key file as it stands at the
 * moment of signing. Registration values and preflight evidence both rest on bundle digests
 * recomputed at each call. Signing has one path, which loads the key, compares its fingerprint
 * with the recorded one where asked, and signs. A preflight starts in BeginPreflightResult, is
 * reviewed by the caller and ends in AttestPreflight, which remembers the evidence only while its
 * session is still current. A new session drops the remembered records but leaves the recorded key
 * fingerprint in place.
 */
#include "worker/reliability/reliability.h"

#include <chrono>

#include "util/json.h"
#include "util/uuid.h"
#include "worker/enroll/certs.h"
#include "worker/platform/signing.h"

namespace korvanth::worker::reliability {

namespace v1 = ::worker::v1;

namespace {

// The longest and the default validity of a preflight attestation.
constexpr int64_t kPreflightMaxTTLSeconds = 15 * 60;

}  // namespace

// probes_ is initialized from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before probes_ in the class.
Reliability::Reliability(Options options)
    : options_(std::move(options)),
      probes_(options_.probes != nullptr ? options_.probes : std::make_shared<HostProbes>()) {}

int64_t Reliability::NowMs() const {
  if (options_.now_ms) return options_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Reliability::WorkerID() const {
  return options_.worker_id ? options_.worker_id() : std::string();
}

std::string Reliability::PrepareCapabilityRegistrationSession() {
  // Before the new session shows: no build of its documents may see the
  // answers of the old round.
  probes_->NewRound();
  std::lock_guard lock(mu_);
  session_id_ = NewUUID();
  session_prepared_ = true;
  // Grants are bound to one session, so what was attested before can no
  // longer back one.
  preflights_.clear();
  states_.clear();
  return session_id_;
}

std::string Reliability::CurrentCapabilityRegistrationSession() {
  std::lock_guard lock(mu_);
  // The check and the drawing of an identifier happen under one lock, so threads that ask together
  // for the first session get the same identifier.
  if (session_id_.empty() || !session_prepared_) {
    // NewRound takes the probes' own lock while mu_ is held, so the lock order is mu_ first. A
    // probe runs under that other lock and must not call anything here that takes mu_, or the two
    // threads could deadlock.
    probes_->NewRound();
    session_id_ = NewUUID();
    session_prepared_ = true;
    preflights_.clear();
    states_.clear();
  }
  return session_id_;
}

CapabilityInputs Reliability::Inputs() const {
  CapabilityInputs in;
  in.worker_id = WorkerID();
  if (options_.capabilities) in.capabilities = options_.capabilities();
  // The config, runtime and probes are lent as raw pointers, so the inputs must not outlive this
  // object.
  in.config = options_.config.get();
  in.scheduler_runtime = options_.scheduler_runtime.get();
  in.probes = probes_.get();
  return in;
}

CapabilityDocument Reliability::WorkerCapabilityDocument() const {
  return BuildWorkerCapabilityDocument(Inputs());
}

BundleDigests Reliability::CurrentBundleDigests() const {
  const config::Config* cfg = options_.config.get();
  // The third digest takes a full build of the capability document, which may run host probes and
  // wait for them.
  return {CanonicalDigest(DeterministicBundle(cfg)), CanonicalDigest(LLMBundle(cfg)),
          WorkerCapabilityDocument().digest};
}

conn::ReliabilityRegistration Reliability::Registration() const {
  conn::ReliabilityRegistration reg;
  const BundleDigests bundles = CurrentBundleDigests();
  reg.deterministic_bundle_digest = bundles.deterministic_bundle_digest;
  reg.llm_bundle_digest = bundles.llm_bundle_digest;
  reg.worker_capability_digest = bundles.worker_capability_digest;
  reg.state_check_ids = StateCheckIDs(options_.config.get());
  // The document's text and its digest are taken from this one build, so these two fields match
  // each other.
  CapabilityDocument doc = WorkerCapabilityDocument();
  reg.capability_document_json = std::move(doc.json);
  reg.capability_document_digest = std::move(doc.digest);
  return reg;
}

Result<std::string> Reliability::CurrentAttestationKeyFingerprint() const {
  KV_ASSIGN_OR_RETURN(auto certs, enroll::LoadCerts(options_.certs_dir));
  return platform::KeyFingerprint(certs.key_pem);
}

Result<std::string> Reliability::SignWithKey(const google::protobuf::Message& message, bool compare,
                                             std::string* fingerprint_out) {
  // The type is checked before the key is read, as the payload needs it.
  KV_RETURN_IF_ERROR(platform::SigningPayload(message));
  // The key is loaded once, and the same bytes give both the fingerprint and the signature. A key
  // file replaced midway therefore cannot pass the comparison with one key and sign with another.
  KV_ASSIGN_OR_RETURN(auto certs, enroll::LoadCerts(options_.certs_dir));
  KV_ASSIGN_OR_RETURN(std::string fingerprint, platform::KeyFingerprint(certs.key_pem));
  if (compare) {
    std::string registered = RegisteredAttestationKeyHash();
    // An empty hash means no registration has been recorded as accepted yet, so there is nothing
    // to compare with and the key on disk is used.
    if (!registered.empty() && registered != fingerprint) {
      Error err{std::string(kKeyChanged)};
      // mu_ is not held here, so the hook may call back into this object.
      if (options_.note_connection_failure) options_.note_connection_failure(err);
      return Fail(err);
    }
  }
  KV_ASSIGN_OR_RETURN(std::string signature, platform::SignMessage(message, certs.key_pem));
  if (fingerprint_out != nullptr) *fingerprint_out = std::move(fingerprint);
  return signature;
}

Result<std::string> Reliability::SignMessage(const google::protobuf::Message& message) {
  return SignWithKey(message, /*compare=*/true, nullptr);
}

Result<std::string> Reliability::SignRegistration(v1::WorkerRegistration& registration) {
  std::string fingerprint;
  KV_ASSIGN_OR_RETURN(std::string signature,
                      SignWithKey(registration, /*compare=*/false, &fingerprint));
  registration.set_capability_signature(std::move(signature));
  // The fingerprint is returned but not recorded, so a registration that is turned down leaves the
  // comparison as it was.
  return fingerprint;
}

void Reliability::NoteRegistrationAccepted(std::string fingerprint) {
  std::lock_guard lock(mu_);
  registered_key_hash_ = std::move(fingerprint);
}

std::string Reliability::RegisteredAttestationKeyHash() const {
  std::lock_guard lock(mu_);
  return registered_key_hash_;
}

void Reliability::RememberPreflight(PreflightRecord record) {
  std::lock_guard lock(mu_);
  // A new session may begin while an attestation is being signed. If session A was read at the
  // start and B is current now, the record is dropped, since the list was cleared for B.
  if (record.session != session_id_) return;
  preflights_.push_back(std::move(record));
  while (preflights_.size() > kAttestationMemory) preflights_.pop_front();
}

void Reliability::RememberState(StateRecord record) {
  std::lock_guard lock(mu_);
  // The same rule as for preflights: a record from an ended session is not kept.
  if (record.session != session_id_) return;
  states_.push_back(std::move(record));
  while (states_.size() > kAttestationMemory) states_.pop_front();
}

v1::PreflightResult Reliability::BeginPreflightResult(const v1::TaskDispatch& dispatch) const {
  v1::PreflightResult result;
  result.set_task_id(dispatch.task_id());
  result.set_plan_digest(dispatch.execution_plan_digest());
  result.set_deterministic_status("passed");
  result.set_exploratory_status("not_run");
  if (dispatch.has_preflight()) {
    result.set_preflight_run_id(dispatch.preflight().preflight_run_id());
    result.set_fixture_set_digest(dispatch.preflight().fixture_set_digest());
  }
  // The first problem found sets the error, so a dispatch without a plan digest reports that even
  // when sandbox mode is not enabled either.
  if (!dispatch.has_pipeline() || dispatch.execution_plan_digest().empty()) {
    result.set_deterministic_status("failed");
    result.set_error("pipeline and execution_plan_digest are required");
  } else if (dispatch.execution_mode() == v1::TASK_EXECUTION_MODE_PREFLIGHT_SANDBOX &&
             !PreflightSandboxEnabled(options_.config.get())) {
    result.set_deterministic_status("failed");
    result.set_error("preflight sandbox mode is not enabled on this worker");
  }
  return result;
}

void Reliability::AttestPreflight(const v1::TaskDispatch& dispatch, v1::PreflightResult& result) {
  // The session the review ran in: a grant can only rest on this
  // attestation while the session lasts.
  const std::string session = CurrentCapabilityRegistrationSession();
  // One set of digests goes into both the evidence envelope and the attestation, so the two agree
  // even if the host changes meanwhile.
  const BundleDigests bundles = CurrentBundleDigests();
  const std::string& definition_digest = dispatch.run().pipeline_definition_digest();
  const std::string manifest_digest = HookManifestDigest(
      dispatch.has_pipeline() ? &dispatch.pipeline() : nullptr, definition_digest);
  // The summary is filled in before the envelope is built from the result. An error already set,
  // such as one from BeginPreflightResult, is kept.
  if (result.deterministic_status() == "failed" && result.error().empty()) {
    result.set_error(PreflightFailureSummary(result.checks()));
  }
  const std::string worker_id = WorkerID();
  const std::string evidence = PrefixedCanonicalDigest(BuildPreflightEvidenceEnvelope(
      &result, worker_id, definition_digest, manifest_digest, bundles));

  int64_t ttl = dispatch.preflight().requested_ttl_seconds();
  // A request for 300 seconds stays 300, while 0, a negative value or 3600 becomes 900, which puts
  // the expiry 900,000 ms after issue. A dispatch without a preflight part reads as 0 and gets 900
  // too.
  if (ttl <= 0 || ttl > kPreflightMaxTTLSeconds) ttl = kPreflightMaxTTLSeconds;
  const int64_t now = NowMs();

  v1::PreflightAttestation att;
  att.set_worker_id(worker_id);
  att.set_plan_digest(dispatch.execution_plan_digest());
  att.set_deterministic_bundle_digest(bundles.deterministic_bundle_digest);
  att.set_llm_bundle_digest(bundles.llm_bundle_digest);
  att.set_worker_capability_digest(bundles.worker_capability_digest);
  att.set_runtime_evidence_digest(evidence);
  att.set_issued_at_ms(now);
  att.set_expires_at_ms(now + ttl * 1000);
  att.set_nonce(dispatch.preflight().nonce());
  att.set_audience(dispatch.preflight().audience());
  att.set_fixture_set_digest(dispatch.preflight().fixture_set_digest());
  // The message is signed while its signature field is still unset; the field is filled in only
  // afterwards.
  auto signature = SignMessage(att);
  if (!signature) {
    result.set_deterministic_status("failed");
    result.set_error("sign preflight attestation: " + signature.error().message());
    result.clear_attestation();
    return;
  }
  att.set_signature(std::move(*signature));
  *result.mutable_attestation() = std::move(att);
  // Reached only after a successful signature, so a refused one leaves no record. The plan digest
  // here comes from the result and the signed one from the dispatch, so the result must have been
  // begun from this same dispatch.
  RememberPreflight({session, result.preflight_run_id(), result.plan_digest(), evidence});
}

}  // namespace korvanth::worker::reliability
