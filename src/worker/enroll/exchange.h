// The two exchanges with the platform's enrolment endpoint: the one-time
// enrolment that turns a token into a key, a certificate and the platform's
// CA, and the renewal of the certificate over mutual TLS.
//
// Neither the token nor a renewal travels in clear: a platform address
// without a scheme means https, and an explicit http:// address is accepted
// for enrolment only on a loopback host (a platform on the same machine);
// renewal always needs https, since its answer is trusted only because the
// server proved itself against ca.crt.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "worker/enroll/options.h"

namespace korvanth::worker::enroll {

inline constexpr std::string_view kEnrollPath = "/api/v1/workers/enroll";
inline constexpr std::string_view kRenewPath = "/api/v1/workers/renew";

// The URL of `path` at the platform address: "https://" is put before an
// address without a scheme; an empty address stays empty (the request then
// fails for lack of a scheme). Fails for http:// on a host that is not
// loopback ("localhost", 127.0.0.0/8, ::1) unless `allow_loopback_http` is
// false, when every http:// address fails:
//   "refusing to send <what> in clear to <address>; use an https:// platform address"
Result<std::string> PlatformURL(std::string_view platform_addr, std::string_view path,
                                bool allow_loopback_http, std::string_view what);

// Enrols with the platform and fills the certificate directory (made with
// mode 0700 and its parents): worker.key (0600, also when it existed),
// worker.crt and ca.crt as the platform sent them, and metadata.json. On
// success prints "Worker enrolled successfully (ID: <id>)\n" and returns the
// gRPC target the platform gave. Error texts: "create certs dir: ",
// "generate key: ", "create CSR: ", "marshal request: ", "create request: ",
// "enroll request: " (with `Post "<url>": <cause>`), "read response: ",
// "enrollment failed (HTTP <code>): <body>", "parse response: ",
// "enrollment failed (code <code>)", "marshal key: ", "write key: ",
// "write cert: ", "write CA cert: ", then SaveMetadata's. Nothing is written
// unless the platform answered 200 with code 0.
Result<std::string> Enroll(std::string_view platform_addr, std::string_view token,
                           const std::string& certs_dir, const ExchangeOptions& options = {});

// Renews worker.crt and ca.crt with a request signed by the existing key,
// over mutual TLS that trusts only ca.crt. The answer replaces the files only
// when its certificate carries the worker's key and chains to the CA it came
// with; the key and metadata.json are never touched. Prints "Worker
// certificate renewed successfully\n". Error texts: "load certs: ",
// "decode key PEM", "parse key: ", "read metadata: ",
// "metadata.json not found in <dir>", "create CSR: ", "marshal request: ",
// "create request: ", "build renew client: ", "renew request: ",
// "read response: ", "renewal failed (HTTP <code>): <body>",
// "parse response: ", "renewal failed (code <code>)",
// "renewal failed: <why the certificate was refused>", "write cert: ",
// "write CA cert: ".
Status Renew(std::string_view platform_addr, const std::string& certs_dir,
             const ExchangeOptions& options = {});

}  // namespace korvanth::worker::enroll
