// The digests the worker and the platform compare to agree on what was
// reviewed: of a hook script, of a pipeline's set of hooks (the hook
// manifest), of preflight check results and of the preflight evidence as a
// whole.
//
// Every digest here hashes the canonical JSON of util::EncodeJSON (records in
// field order, maps sorted by key, no blanks, `<` `>` `&` U+2028 U+2029
// escaped, invalid UTF-8 as \ufffd), so each is reproducible byte for byte
// from the same inputs. The tests pin the bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "review/rules.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::reliability {

namespace v1 = ::worker::v1;

inline constexpr std::string_view kHookManifestSchema = "hook-manifest/v1";
inline constexpr std::string_view kPreflightEvidenceSchema = "preflight-evidence/v1";
inline constexpr std::string_view kHookPreExec = "pre_exec";
inline constexpr std::string_view kHookPostExec = "post_exec";

// The 64 lower-case hex digits of the SHA-256 of the value's canonical JSON.
std::string CanonicalDigest(const nlohmann::ordered_json& value);
std::string CanonicalDigest(const nlohmann::json& value);
// "sha256:" and CanonicalDigest.
std::string PrefixedCanonicalDigest(const nlohmann::ordered_json& value);
std::string PrefixedCanonicalDigest(const nlohmann::json& value);
// "sha256:" and the lower-case hex SHA-256 of the bytes.
std::string PrefixedBytesDigest(std::string_view bytes);

// The key of a stage: its trimmed id, else its trimmed name.
std::string StageKeyFromDefinition(const v1::StageDefinition& stage);

// "sha256:" and the SHA-256 of "korvanth-hook/v1" NUL stage-key NUL
// hook-type NUL script, the script exactly as received (untrimmed).
std::string HookContentDigest(std::string_view stage_key, std::string_view hook_type,
                              std::string_view script);

// The hook manifest: schema_version, pipeline_definition_digest and one
// entry {stage_id, hook_type, interpreter "bash", content_digest} per
// script that is not blank, sorted by stage id then hook type (byte order).
// `entries` is null when there is no such script or no definition. The
// order of the stages in the message and their sort_order do not matter.
nlohmann::ordered_json BuildHookManifest(const v1::PipelineDefinition* pipeline,
                                         std::string_view pipeline_definition_digest);
// PrefixedCanonicalDigest(BuildHookManifest(...)): what a grant's
// hook_manifest_digest must equal and what every materialised hook carries.
std::string HookManifestDigest(const v1::PipelineDefinition* pipeline,
                               std::string_view pipeline_definition_digest);

// PrefixedCanonicalDigest of the checks as six-member records (stage_id,
// check_type, status, rule_id, reason, evidence_json), sorted stably by the
// six members joined with NUL bytes. An empty list digests "[]".
std::string PreflightChecksDigest(
    const google::protobuf::RepeatedPtrField<v1::PreflightCheckResult>& checks);

// The registration digests that every evidence envelope names.
struct BundleDigests {
  std::string deterministic_bundle_digest;
  std::string llm_bundle_digest;
  std::string worker_capability_digest;
};

// The preflight evidence envelope of `result` (absent: its members empty,
// checks digest of []). `result_error` is left out when empty.
nlohmann::ordered_json BuildPreflightEvidenceEnvelope(const v1::PreflightResult* result,
                                                      std::string_view worker_id,
                                                      std::string_view pipeline_definition_digest,
                                                      std::string_view hook_manifest_digest,
                                                      const BundleDigests& bundles);

inline constexpr std::string_view kCheckPassed = "passed";
inline constexpr std::string_view kCheckFailed = "failed";
inline constexpr std::string_view kCheckInfraFailed = "infra_failed";

// "failed" without a verdict, "passed" for allow, "infra_failed" for the
// "no-reviewer" rule or an agent verdict whose reason tells of a time-out or
// an agent error, "failed" otherwise.
std::string PreflightCheckStatus(const std::optional<review::Verdict>& verdict);

// "stage=%s check=%s rule=%s reason=%s" of the first check whose status is
// none of passed, warning, optional_failed; empty when there is none.
std::string PreflightFailureSummary(
    const google::protobuf::RepeatedPtrField<v1::PreflightCheckResult>& checks);

}  // namespace korvanth::worker::reliability
