// The certificate directory: worker.key, worker.crt, ca.crt and
// metadata.json, and the functions that read and write them.
//
// Every function takes the directory's path and reads the files whole at
// each call; nothing is cached and no lock is taken. Files are published
// through a temporary file, a flush and a rename, so a reader (or a crash
// during renewal) sees the old or the new content, never a truncated file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::worker::enroll {

inline constexpr std::string_view kKeyFile = "worker.key";
inline constexpr std::string_view kCertFile = "worker.crt";
inline constexpr std::string_view kCAFile = "ca.crt";
inline constexpr std::string_view kMetadataFile = "metadata.json";

// What enrolment recorded about this worker.
struct WorkerMetadata {
  std::string worker_id;      // "worker_id"
  std::string grpc_addr;      // "grpc_addr": the gRPC target of the platform service
  std::string platform_addr;  // "platform_addr", left out when empty: the address as typed
  std::string enrolled_at;    // "enrolled_at", left out when empty: local RFC 3339, whole seconds
};

// The compact JSON of metadata.json, keys in the order above.
std::string EncodeMetadata(const WorkerMetadata& metadata);

// Writes metadata.json in `certs_dir` (0644 when created; an existing file
// keeps its mode). Does not create the directory. Fails with
// "write metadata: <cause>".
Status SaveMetadata(const std::string& certs_dir, const WorkerMetadata& metadata);

// Reads metadata.json. A missing file gives nullopt and no error; other
// failures read "read metadata: <cause>" or "parse metadata: <cause>".
// Unknown keys are ignored, keys match case-insensitively, a missing key
// leaves its field empty.
Result<std::optional<WorkerMetadata>> LoadMetadata(const std::string& certs_dir);

// The stored certificate material, unparsed.
struct CertFiles {
  std::string cert_pem;
  std::string key_pem;
  std::string ca_pem;
  std::string grpc_addr;  // from metadata.json; empty when it is missing or unreadable
};

// Reads worker.crt, worker.key and ca.crt in this order, then the metadata.
// Fails with "read cert: <cause>", "read key: <cause>" or
// "read CA cert: <cause>"; a metadata failure is not reported.
Result<CertFiles> LoadCerts(const std::string& certs_dir);

// The end of the validity period of the first certificate in worker.crt.
// The read error is returned unchanged; "decode cert PEM" when there is no
// PEM block; "x509: malformed certificate" when it does not parse.
Result<Time> CertExpiry(const std::string& certs_dir);

// Publishes a whole file in `certs_dir`. `mode` applies to a new file; an
// existing one keeps its permission bits unless `force_mode`.
Status PublishFile(const std::string& certs_dir, std::string_view name, std::string_view data,
                   mode_t mode, bool force_mode = false);

}  // namespace korvanth::worker::enroll
