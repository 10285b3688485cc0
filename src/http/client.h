// A small HTTP client for the model adapters, on libcurl.
//
// One Client is built per configured model and shared by all its calls; it
// holds settings only, so concurrent calls of Do are safe (the middlewares
// and the body capture it is given are then called concurrently too). A
// call goes:
//
//   http::Request req{.method = "POST", .url = base + "v1/messages", .body = json};
//   req.headers.Set("content-type", "application/json");
//   KV_ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, req));
//   if (res.status != 200) {
//     KV_ASSIGN_OR_RETURN(std::string body, res.body.ReadAll());
//     return Fail(http::StatusError(req, res.status, body));
//   }
//   http::SSEReader events(res.body);
//   while (true) {
//     KV_ASSIGN_OR_RETURN(std::optional<http::SSEEvent> ev, events.Next());
//     if (!ev) break;
//     ...
//   }
//
// Cancelling ctx (or its deadline) stops the exchange within milliseconds,
// whether it is connecting, waiting for headers or streaming the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/proxy.h"
#include "http/retry.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::http {

struct Request {
  std::string method = "GET";
  std::string url = {};
  Headers headers = {};
  std::string body = {};  // sent when not empty, or for POST, PUT and PATCH
};

namespace detail {
class Transfer;
}  // namespace detail

// The body of a response. It is read from one thread at a time, under the
// context of the request that produced it; it owns the connection, which is
// closed when the body is closed or destroyed.
class Body {
 public:
  Body();  // an empty body
  ~Body();
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;

  // The next bytes of the body as they arrive (waiting for at least one);
  // "" once the body has ended, and ever after. Errors (the connection is
  // then closed, and every later read gives the same error):
  //   the request's context ended: "context canceled" or
  //     "context deadline exceeded" (of the context's kind);
  //   the client's time-out: "context deadline exceeded (Client.Timeout or
  //     context cancellation while reading body)" (kind kDeadlineExceeded);
  //   the connection ended before the body did: "unexpected EOF";
  //   any other transport failure: its description.
  Result<std::string> Read();
  // Reads to the end. Fails as Read does, or with "http: response body too
  // large" after more than max_bytes.
  Result<std::string> ReadAll(std::size_t max_bytes = SIZE_MAX);
  // Ends the transfer now and closes the connection; later reads give "".
  void Close();

 private:
  friend class Client;
  explicit Body(std::unique_ptr<detail::Transfer> transfer);

  std::unique_ptr<detail::Transfer> transfer_;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, in arrival order
  Body body;
};

// Runs before every try of every request (retries included) and may change
// the request that is sent.
using Middleware = std::function<void(const Context& ctx, Request& req)>;
// Receives the body of every try that has one, just before it is sent.
using BodyCapture = std::function<void(const Context& ctx, std::string_view body)>;

struct ClientOptions {
  // Proxy for every request. Empty: the environment decides (see proxy.h).
  // An address that does not parse as a URL: no proxy at all.
  std::string proxy;
  // The environment to read when proxy is empty; unset: the process's, read
  // once when the client is built.
  std::optional<ProxyEnvironment> proxy_environment;
  // A PEM file of trusted certificate authorities instead of the system's.
  std::string ca_file;
  // Accepts any server certificate and host name (also of an https proxy).
  bool insecure_skip_verify = false;
  // Bound of one exchange from connecting to the end of the body; zero or
  // less: none.
  Duration timeout{0};
  RetryPolicy retry;
  // Run in order before each try, then capture_body.
  std::vector<Middleware> middlewares;
  BodyCapture capture_body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the response as soon as its status line
  // and headers have arrived, whatever the status; its body is then read
  // from the response, still under ctx. Each try runs the middlewares on a
  // fresh copy of `req`. A failed connection is tried again, and so is a
  // response that ShouldRetryResponse accepts (its body is dropped), up to
  // the policy's number of retries; after the last try its response is
  // returned as it is. Redirects are not followed: a 3xx is a response like
  // any other.
  //
  // Fails with Go's text of a failed exchange, `Post "<url>": <cause>`,
  // where the cause is the context's error (kind kCanceled or
  // kDeadlineExceeded), "context deadline exceeded (Client.Timeout exceeded
  // while awaiting headers)" for the client's time-out, or the transport's
  // description; a context that ends during a wait between tries gives the
  // context's error alone.
  Result<Response> Do(const Context& ctx, Request req) const;

 private:
  // One try. A failed connection's error carries detail::ConnectionFailure.
  Result<Response> Send(const Context& ctx, Request req) const;

  ClientOptions options_;
  ProxySelector proxy_;
};

// The reason phrase of a status code ("Overloaded" is not one: 529 gives "").
std::string_view StatusText(int status);

// The status code and body an error made by StatusError carries.
struct StatusErrorDetail {
  int status = 0;
  std::string body;
};

// The error of a response that the caller does not accept, as the vendors'
// client libraries print it: `POST "<url>": 529  {"type":"error",...}`,
// that is the method, the quoted URL, the status code, its reason phrase and
// the body. It carries StatusErrorDetail.
Error StatusError(const Request& req, int status, std::string_view body);

// Loads libcurl as the first exchange would, and returns once it is loaded
// (or cannot be; the exchange then reports it). For a caller that knows a
// request is coming and has other work to do first: the library and the two
// dozen it brings take longer to load than the rest of a chat's start-up.
void LoadTransport();

}  // namespace korvanth::http
