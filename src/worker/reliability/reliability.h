// The worker's reliability statements and the checks that rest on them: the
// capability registration (session, document, digests), the signatures of
// its attributable messages, the state attestation, the preflight
// attestation and the runtime execution grant check.
//
//   Reliability rel(options);                       // once per worker
//   rel.PrepareCapabilityRegistrationSession();     // each connection attempt
//   auto reg = rel.Registration();                  // the registration values
//   rel.SignRegistration(registration);             // signed with the key now on disk
//   rel.NoteRegistrationAccepted(fingerprint);      // after the platform's ack
//   auto digest = rel.ValidateRuntimePreflightGrant(&dispatch);  // at task start
//
// Key changes: the registration is always signed with the key now in
// worker.key, and its acceptance records that key's fingerprint. Preflight
// and state attestations are refused (and the connection handed to the
// failure hook) while the key on disk differs from the recorded one, so the
// next connection attempt registers again with the new key and recovers.
//
// Grant evidence: every value a grant carries is compared with what it
// names. The preflight run, its plan digest and its runtime evidence digest
// must be those of a preflight attestation this worker signed during the
// current registration session; the state attestation digest must be the
// runtime evidence digest of a state attestation signed during that
// session. The worker policy snapshot digest must be present; it names a
// document of the platform's and is not compared.
//
// Host probes: the capability document rests on what the host's programs
// answered, kept in this object's HostProbes. Each new registration session
// begins a new round of them, so within a session every build of the
// document (the registration's two, every preflight, every grant check)
// sees the same answers unless a program or the configuration changed.
//
// Thread-safe: every method may run on any thread at once. Only the session,
// the recorded key fingerprint and the attestation records are shared, under
// one lock; digests and documents are recomputed by the caller's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "worker/conn/link.h"
#include "worker/hpcjobs/runtime.h"
#include "worker/reliability/capability.h"
#include "worker/reliability/digests.h"

namespace worker::v1 {
class ControlWorkerMessage;
class PreflightGrant;
class PreflightResult;
class StateAttestationRequest;
class StateAttestationResponse;
class StateCheckResult;
class TaskDispatch;
class WorkerRegistration;
}  // namespace worker::v1

namespace korvanth::worker::reliability {

inline constexpr std::string_view kGrantSchema = "execution-grant/v2";
inline constexpr std::string_view kKeyChanged =
    "attestation signing key changed; worker re-registration required";
// How many signed attestations of each kind a session remembers.
inline constexpr size_t kAttestationMemory = 256;

class Reliability {
 public:
  struct Options {
    // The worker's identifier (it may change when a connection renames it).
    std::function<std::string()> worker_id;
    // Holds worker.key, worker.crt and ca.crt; read at every signature.
    std::string certs_dir;
    // Null behaves like the defaults with nothing configured.
    std::shared_ptr<const config::Config> config;
    // The trusted scheduler runtime, built once per process; null: none.
    std::shared_ptr<const Result<hpcjobs::TrustedSchedulerRuntime>> scheduler_runtime;
    // The capability names the worker registers with; absent: none.
    std::function<std::vector<std::string>()> capabilities;
    // The root the work-directory state checks examine.
    std::string workdir_root;
    // Called with kKeyChanged when a signature is refused because the key
    // on disk is not the one registered: the platform link closes the
    // connection and registers again. May be absent.
    std::function<void(const Error&)> note_connection_failure;
    // The wall clock in milliseconds since the Unix epoch; absent: the
    // system's.
    std::function<int64_t()> now_ms;
    // Where the probes' answers are kept; null: one of this object's own.
    std::shared_ptr<HostProbes> probes;
  };

  explicit Reliability(Options options);
  Reliability(const Reliability&) = delete;
  Reliability& operator=(const Reliability&) = delete;

  // Draws a new registration session identifier (a random UUID), forgets
  // the attestations of the previous session and begins a new round of the
  // host probes. Called at the start of every connection attempt.
  std::string PrepareCapabilityRegistrationSession();
  // The current identifier, drawing one first when none was prepared.
  std::string CurrentCapabilityRegistrationSession();

  // The capability document of the worker as it is now.
  CapabilityDocument WorkerCapabilityDocument() const;
  // The probes the document is built from; the worker's capability names
  // ask them too.
  HostProbes& probes() const { return *probes_; }
  // The three registration digests, recomputed now.
  BundleDigests CurrentBundleDigests() const;
  // Everything the registration carries from here: the digests, the state
  // check identifiers and the document. The worker capability digest and
  // the document come from two separate builds, so a host that changed in
  // between shows as two different digests (the link then refuses).
  conn::ReliabilityRegistration Registration() const;

  // The fingerprint of the key now in worker.key ("sha256:" + hex of the
  // SHA-256 of its DER public key). Fails with LoadCerts' errors or the
  // key's parse error.
  Result<std::string> CurrentAttestationKeyFingerprint() const;
  // Signs a PreflightAttestation or StateAttestationResponse with the key
  // on disk. When a registration was accepted with another key, fails with
  // kKeyChanged and hands that error to note_connection_failure.
  Result<std::string> SignMessage(const google::protobuf::Message& message);
  // Signs the registration with the key on disk, whatever key was
  // registered before (this is how a changed key recovers), and stores the
  // signature in capability_signature. Returns the fingerprint of the key
  // used, to hand to NoteRegistrationAccepted once the platform accepts.
  Result<std::string> SignRegistration(::worker::v1::WorkerRegistration& registration);
  // Records the fingerprint the platform accepted at registration.
  void NoteRegistrationAccepted(std::string fingerprint);
  std::string RegisteredAttestationKeyHash() const;

  // The signed answer to a state attestation request.
  ::worker::v1::StateAttestationResponse BuildStateAttestation(
      const ::worker::v1::StateAttestationRequest& request);
  // Builds the answer and sends it as the state_attestation_response of a
  // control message; an absent request is ignored, the send's outcome is not
  // acted on.
  void HandleStateAttestationRequest(
      const ::worker::v1::StateAttestationRequest* request,
      const std::function<Status(const ::worker::v1::ControlWorkerMessage&)>& send);
  // One state check, sampled at `at_ms`.
  ::worker::v1::StateCheckResult RunStateCheck(std::string_view check_id, int64_t at_ms) const;

  // The start of a preflight result: task id, plan digest, "passed",
  // "not_run", the preflight's run id and fixture digest; "failed" with its error
  // when the pipeline or plan digest is missing or sandbox mode is asked of a
  // worker without preflight sandboxing.
  ::worker::v1::PreflightResult BeginPreflightResult(
      const ::worker::v1::TaskDispatch& dispatch) const;
  // Completes a reviewed result: the failure summary as its error when it
  // failed without one, the evidence envelope's digest, and the signed
  // attestation (valid for requested_ttl_seconds, 15 minutes when that is
  // 0 or less or longer). A signing failure leaves no attestation and fails
  // the result with "sign preflight attestation: <cause>".
  void AttestPreflight(const ::worker::v1::TaskDispatch& dispatch,
                       ::worker::v1::PreflightResult& result);

  // The grant check at task start: the approved hook-manifest digest, empty
  // for a dispatch that neither requires nor carries a grant, or the first
  // refusal ("preflight_grant_missing: ...", "preflight_grant_stale: ...",
  // "preflight_grant_expired: ...", "hook_manifest_mismatch: ...").
  Result<std::string> ValidateRuntimePreflightGrant(const ::worker::v1::TaskDispatch* dispatch);

 private:
  struct PreflightRecord {
    std::string session;
    std::string preflight_run_id;
    std::string plan_digest;
    std::string runtime_evidence_digest;
  };
  struct StateRecord {
    std::string session;
    std::string runtime_evidence_digest;
  };

  int64_t NowMs() const;
  std::string WorkerID() const;
  CapabilityInputs Inputs() const;
  Result<std::string> SignWithKey(const google::protobuf::Message& message, bool compare,
                                  std::string* fingerprint_out);
  void RememberPreflight(PreflightRecord record);
  void RememberState(StateRecord record);
  Status CheckGrantEvidence(const ::worker::v1::PreflightGrant& grant,
                            const std::string& session) const;

  Options options_;
  std::shared_ptr<HostProbes> probes_;

  mutable std::mutex mu_;
  std::string session_id_;                  // guarded by mu_
  bool session_prepared_ = false;           // guarded by mu_
  std::string registered_key_hash_;         // guarded by mu_
  std::deque<PreflightRecord> preflights_;  // guarded by mu_
  std::deque<StateRecord> states_;          // guarded by mu_
};

}  // namespace korvanth::worker::reliability
