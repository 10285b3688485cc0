#ifndef KORVANTH_WORKER_ENROLL_JOIN_H_
#define KORVANTH_WORKER_ENROLL_JOIN_H_

#include <ostream>
#include <string>
#include <string_view>

#include "util/error.h"
#include "worker/enroll/options.h"

namespace korvanth::worker::enroll {

// Enrols this machine with the platform at `platform_addr` using the one-time
// `token`, storing key, certificates and metadata in `certs_dir`, and prints
// the outcome on standard output. Refuses, in this order, an empty address
// ("--platform-addr is required"), an empty token ("--token is required")
// and a directory that already holds certificates ("worker already enrolled
// (certificates exist at <dir>); remove existing certificates or use
// --certs-dir to enroll a different worker"); Enroll's errors come back
// unchanged.
Status Join(std::string_view platform_addr, std::string_view token, const std::string& certs_dir);
// The same, printing where `options.out` says (and with its other settings).
Status Join(std::string_view platform_addr, std::string_view token, const std::string& certs_dir,
            const ExchangeOptions& options);

// True when worker.crt, worker.key and ca.crt all exist in `certs_dir`
// (links followed); metadata.json is not looked at.
bool CertsExist(const std::string& certs_dir);

// Checks that the saved metadata of `certs_dir` names the platform's gRPC
// target; a missing platform address is filled from `platform_addr`, a
// stored one is never replaced. Fails with LoadMetadata's and SaveMetadata's
// errors, or "worker metadata not found in <dir>; re-enroll with
// 'ruvazadozod worker join'", "worker metadata at <dir> is missing gRPC
// target; ..." and "worker metadata at <dir> is missing platform address;
// start once with --platform-addr or re-enroll with 'ruvazadozod worker join'".
Status EnsureStartMetadata(const std::string& certs_dir, std::string_view platform_addr);

}  // namespace korvanth::worker::enroll

#endif  // KORVANTH_WORKER_ENROLL_JOIN_H_
