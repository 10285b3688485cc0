/*
 * Checks a join request, hands the enrolment to Enroll and prints a summary with the command to
 * run next. The checks come first and in a fixed order, so a missing argument or an already
 * enrolled directory ends the call before anything is sent to the platform.
 */
#include "worker/enroll/join.h"

#include <iostream>

#include "worker/enroll/certs.h"
#include "worker/enroll/exchange.h"

namespace korvanth::worker::enroll {

Status Join(std::string_view platform_addr, std::string_view token, const std::string& certs_dir) {
  return Join(platform_addr, token, certs_dir, ExchangeOptions{});
}

Status Join(std::string_view platform_addr, std::string_view token, const std::string& certs_dir,
            const ExchangeOptions& options) {
  if (platform_addr.empty()) return Fail("--platform-addr is required");
  if (token.empty()) return Fail("--token is required");
  if (CertsExist(certs_dir)) {
    return Fail(fmt::format(
        "worker already enrolled (certificates exist at {}); remove existing certificates or use "
        "--certs-dir to enroll a different worker",
        certs_dir));
  }
  KV_ASSIGN_OR_RETURN(std::string grpc_target, Enroll(platform_addr, token, certs_dir, options));
  // The ID is read back from the directory just filled. If that fails, its line is left out,
  // because the enrolment has already succeeded.
  std::string worker_id;
  if (Result<std::optional<WorkerMetadata>> md = LoadMetadata(certs_dir); md && *md) {
    worker_id = (*md)->worker_id;
  }
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  out << "Worker enrolled successfully!\n";
  if (!worker_id.empty()) out << "  Worker ID:    " << worker_id << "\n";
  out << "  gRPC target:  " << grpc_target << "\n"
      << "  Certs stored: " << certs_dir << "\n"
      << "\n"
      << "Start the worker with:\n"
      << "  ruvazadozod worker start\n";
  out.flush();
  return {};
}

}  // namespace korvanth::worker::enroll
