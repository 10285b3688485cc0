/*
 * Runs HTTP exchanges with retries. For each try Do copies the request, passes the copy through
 * the middlewares and the capture hook and hands it to Send, which picks the proxy, starts a
 * Transfer and waits for its headers. The Transfer then moves into the response's Body, so reading
 * goes on over the same connection after Do has returned. A connection failure or a retriable
 * response leads to a wait and another try while retries are left; other outcomes leave the loop.
 * Options and proxy selector are set in the constructor and just read afterwards.
 */
#include "http/client.h"

#include <fmt/format.h>

#include "http/curl_api.h"
#include "http/transfer.h"
#include "util/text.h"

namespace korvanth::http {
namespace {

// Go names the operation of a failed exchange by its method: "Post", "Get".
std::string OpName(std::string_view method) {
  // Handled first because method[0] below needs at least one character.
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + ToLower(method.substr(1));
}

Status WaitBetweenTries(const RetryPolicy& policy, const Context& ctx, Duration delay) {
  // A wait given in the policy replaces the sleep altogether; an error it returns ends Do.
  if (policy.wait) return policy.wait(ctx, delay);
  if (ctx.Sleep(delay)) return {};
  // The fallback keeps this an error even if the context reports none, so Do can't take a
  // cut-short wait for a finished one.
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

}  // namespace

// These are defined here because the header just declares Transfer, and unique_ptr needs the
// complete type to destroy one.
Body::Body() = default;
Body::~Body() = default;
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::Body(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}

Result<std::string> Body::Read() {
  // A default-made, closed or moved-from body has no transfer and reads as ended.
  if (!transfer_) return std::string();
  return transfer_->Read();
}

Result<std::string> Body::ReadAll(std::size_t max_bytes) {
  std::string all;
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::string chunk, Read());
    if (chunk.empty()) return all;
    // Written as a subtraction because a sum could wrap near SIZE_MAX; all never grows past
    // max_bytes, so the difference can't. With a limit of 100 and 60 bytes held, a chunk of 40
    // fits and one of 41 fails.
    if (chunk.size() > max_bytes - all.size()) {
      Close();
      return Fail("http: response body too large");
    }
    all += chunk;
  }
}

void Body::Close() { transfer_.reset(); }

// The body reads options_, since the parameter has been moved from by then.
Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.proxy.empty()) {
    proxy_ = ProxySelector::Fixed(options_.proxy);
  } else {
    proxy_ = ProxySelector::FromEnvironment(
        options_.proxy_environment.value_or(ProxyEnvironment::FromProcess()));
  }
}

Result<Response> Client::Send(const Context& ctx, Request req) const {
  // The proxy is looked up before req is moved into Start, and for the URL as the middlewares left
  // it.
  detail::TransferSettings settings{.proxy = proxy_.ProxyFor(req.url),
                                    .ca_file = options_.ca_file,
                                    .insecure_skip_verify = options_.insecure_skip_verify,
                                    .timeout = options_.timeout};
  KV_ASSIGN_OR_RETURN(std::unique_ptr<detail::Transfer> transfer,
                      detail::Transfer::Start(ctx, std::move(req), settings));
  KV_RETURN_IF_ERROR(transfer->AwaitHeaders());
  Response res;
  // Status and headers must be taken before the move into Body, which leaves transfer null.
  res.status = transfer->status();
  res.headers = transfer->TakeHeaders();
  res.body = Body(std::move(transfer));
  return res;
}

Result<Response> Client::Do(const Context& ctx, Request req) const {
  const RetryPolicy& policy = options_.retry;
  // Counts the retries already made, so max_retries of 2 allows three tries.
  for (int retry = 0;; ++retry) {
    // Without the copy, a middleware that adds a header would add it a second time on the second
    // try.
    Request attempt = req;
    for (const Middleware& middleware : options_.middlewares) middleware(ctx, attempt);
    if (options_.capture_body && !attempt.body.empty()) options_.capture_body(ctx, attempt.body);
    // Built after the middlewares, to name the URL really used, and before attempt is moved away.
    const std::string where = fmt::format("{} {}", OpName(attempt.method), Quote(attempt.url));
    if (std::optional<Error> err = ctx.Err()) return Fail(Error::Wrap(where, *err));

    Result<Response> res = Send(ctx, std::move(attempt));
    const bool tries_left = retry < policy.max_retries;
    Duration delay{0};
    std::string said;
    if (!res) {
      // An ended context also leaves here, so its error gets the operation and URL in front, which
      // an error from the wait does not.
      const bool retriable = res.error().As<detail::ConnectionFailure>() != nullptr;
      if (!tries_left || !retriable || ctx.IsDone()) return Fail(Error::Wrap(where, res.error()));
      delay = RetryDelay(policy, retry, nullptr, std::chrono::system_clock::now());
      if (policy.on_wait) said = res.error().message();
    } else {
      if (!tries_left || !ShouldRetryResponse(res->status, res->headers)) return res;
      delay = RetryDelay(policy, retry, &res->headers, std::chrono::system_clock::now());
      if (policy.on_wait) {
        said = fmt::format("{} {}", res->status, StatusText(res->status));
        // A code without a phrase, such as 529, formats as "529 "; the blank is dropped.
        if (said.back() == ' ') said.pop_back();
      }
      // Closed before the wait, so the connection isn't held open through the delay.
      res->body.Close();
    }
    // Reports the coming try and the total, counted from one: with two retries the first failure
    // gives 2 of 3.
    if (policy.on_wait) policy.on_wait(ctx, said, retry + 2, policy.max_retries + 1, delay);
    KV_RETURN_IF_ERROR(WaitBetweenTries(policy, ctx, delay));
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The method is printed as given, "POST", where Do's errors say "Post".
Error StatusError(const Request& req, int status, std::string_view body) {
  Error err(
      fmt::format("{} {}: {} {} {}", req.method, Quote(req.url), status, StatusText(status), body));
  return err.WithDetail(StatusErrorDetail{.status = status, .body = std::string(body)});
}

void LoadTransport() { (void)Curl(); }

}  // namespace korvanth::http
