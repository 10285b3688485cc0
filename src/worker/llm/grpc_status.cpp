/*
 * Turns the outcome of a gRPC call into an Error whose text names the status code in words and
 * whose detail keeps the code itself for callers that need to test it.
 */
#include "worker/llm/grpc_status.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace korvanth::worker::llm {

std::string StatusCodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code is the index into kNames, so the names must stay in gRPC's numbering: 14 gives
  // "Unavailable". A number outside 0 to 16 falls through to the "Code(n)" form.
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

Error StatusError(const grpc::Status& status, const Error* cause) {
  std::vector<Error> causes;
  if (cause != nullptr) causes.push_back(*cause);
  return Error::WithCauses(fmt::format("rpc error: code = {} desc = {}",
                                       StatusCodeName(status.error_code()), status.error_message()),
                           std::move(causes))
      .WithDetail(RPCStatus{status.error_code()});
}

}  // namespace korvanth::worker::llm
