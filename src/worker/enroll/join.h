#ifndef KORVANTH_WORKER_ENROLL_JOIN_H_
#define KORVANTH_WORKER_ENROLL_JOIN_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::worker::enroll {

// Enrols this machine with the platform at `platform_addr` using the one-time
// `token`, storing key, certificates and metadata in `certs_dir`, and prints
// the outcome on standard output.
Status Join(std::string_view platform_addr, std::string_view token, const std::string& certs_dir);

// True when worker.crt, worker.key and ca.crt all exist in `certs_dir`.
bool CertsExist(const std::string& certs_dir);

// Checks that the saved metadata of `certs_dir` names the platform's gRPC
// target; a missing platform address is filled from `platform_addr`.
Status EnsureStartMetadata(const std::string& certs_dir, std::string_view platform_addr);

}  // namespace korvanth::worker::enroll

#endif  // KORVANTH_WORKER_ENROLL_JOIN_H_
