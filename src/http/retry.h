// The retry rule of one HTTP exchange, as the model vendors' client libraries
// apply it beneath their callers: a failed connection or a response that asks
// for it is tried again a few times, waiting what the server asks or an
// exponential back-off with jitter.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "http/headers.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::http {

struct RetryPolicy {
  // Further tries after the first; 0 switches retrying off.
  int max_retries = 2;
  // The back-off before retry n (0-based) is initial_delay * 2^n, at most
  // max_delay, less a random part of up to a quarter.
  Duration initial_delay = std::chrono::milliseconds(500);
  Duration max_delay = std::chrono::seconds(8);
  // A wait asked for by the server (retry-after-ms, retry-after) is used
  // when it is positive and below this bound; otherwise the back-off is. An
  // empty bound takes any positive wait.
  std::optional<Duration> max_server_delay = std::chrono::seconds(60);
  // Waits between tries; returns the context's error when it ends first.
  // Empty means sleeping on the context. Tests inject a recorder here.
  std::function<Status(const Context&, Duration)> wait;
  // Told before each wait: what the failed try got (the status and its
  // reason, or the connection's error), the try that follows (2 for the
  // first retry) of how many in all, and the wait. Empty: nothing is told.
  std::function<void(const Context&, std::string_view said, int next_try, int tries,
                     Duration delay)>
      on_wait;
};

// Whether a response is worth another try: x-should-retry "true" says yes and
// "false" says no; otherwise the statuses 408, 409, 429 and 500 and above.
bool ShouldRetryResponse(int status, const Headers& headers);

// The wait before retry `retry` (0 for the first retry) after a response
// with `headers` (null after a connection failure): the server's
// retry-after-ms (milliseconds, fractions allowed) or retry-after (seconds,
// fractions allowed, or an HTTP date, measured from `now`) when the policy
// accepts it, else the jittered back-off.
Duration RetryDelay(const RetryPolicy& policy, int retry, const Headers* headers,
                    std::chrono::system_clock::time_point now);

// Parses an HTTP date in any of the three forms HTTP/1.1 allows:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994". Returns nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace korvanth::http
