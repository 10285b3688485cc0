// Signatures over worker.v1 messages.
//
// Three messages carry a statement the platform must be able to attribute to
// this worker: WorkerRegistration (capability_signature, field 18),
// PreflightAttestation (signature, field 10) and StateAttestationResponse
// (signature, field 9). Each is signed over the SHA-256 of the deterministic
// encoding of a copy of itself with its signature field cleared, so a
// receiver re-encodes what it decoded and checks against that, never against
// the bytes that arrived.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::worker::platform {

// The deterministic binary encoding: fields in ascending number, fields at
// their zero value left out, repeated fields in order, map entries sorted
// by key.
Result<std::string> DeterministicEncoding(const google::protobuf::Message& message);

// The bytes a signature of `message` covers: its deterministic encoding with
// the signature field cleared. The message itself is left unchanged. Fails
// with "unsupported attestation message <full name>" for any other type.
Result<std::string> SigningPayload(const google::protobuf::Message& message);

// Signs SigningPayload(message) with the private key in `key_pem`. The key
// is the first PEM block whatever its label, read as PKCS #8, else as a SEC 1
// elliptic-curve key, else as a PKCS #1 RSA key. An ECDSA key gives the DER
// sequence of r and s, an RSA key a PKCS #1 v1.5 signature. Fails with
// "worker private key is invalid" when there is no PEM block and
// "unsupported worker private key" when the block is no such key. The
// caller stores the result in the message's signature field.
Result<std::string> SignMessage(const google::protobuf::Message& message, std::string_view key_pem);

// Checks the signature field of `message` against SigningPayload(message)
// with the public key of `pem`: a certificate or a public key. Fails with
// "signature does not verify" when it does not.
Status VerifyMessageSignature(const google::protobuf::Message& message, std::string_view pem);

// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of the
// DER SubjectPublicKeyInfo of the private key in `key_pem` (read as for
// SignMessage).
Result<std::string> KeyFingerprint(std::string_view key_pem);

}  // namespace korvanth::worker::platform
