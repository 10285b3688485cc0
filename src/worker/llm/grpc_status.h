// gRPC call outcomes as errors.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "util/error.h"

namespace korvanth::worker::llm {

// The name of a status code as the platform's tooling prints it
// ("Canceled", "Unavailable", "PermissionDenied"; "Code(17)" for one it does
// not know).
std::string StatusCodeName(grpc::StatusCode code);

// The detail an error made from a call's status carries.
struct RPCStatus {
  grpc::StatusCode code;
};

// "rpc error: code = <name> desc = <message>", carrying RPCStatus. `cause`
// (a context's error when the caller's context ended) stays reachable.
Error StatusError(const grpc::Status& status, const Error* cause = nullptr);

}  // namespace korvanth::worker::llm
