// Pieces of the state attestation that stand on their own (the attestation
// itself is Reliability::BuildStateAttestation).
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::reliability {

// Blocks available to unprivileged users times the block size of the
// filesystem holding `path`; the system's error unchanged.
Result<uint64_t> FilesystemFreeBytes(const std::string& path);

// The validity of a state attestation: the request's when it lies in
// 1..300 seconds, else 60.
int64_t StateAttestationTTLSeconds(int64_t requested);

// CanonicalDigest of the results as records {check_id, status,
// evidence_digest, sampled_at_ms, reason}, each member left out when empty
// or zero; no results digests "null".
std::string StateChecksDigest(
    const google::protobuf::RepeatedPtrField<::worker::v1::StateCheckResult>& checks);

}  // namespace korvanth::worker::reliability
