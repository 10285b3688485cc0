// Parsing of absolute and relative URLs with the acceptance rules of Go's
// net/url. The HTTP layer needs it for two decisions that must agree with
// what users of Go tools expect: whether a configured proxy address is a URL
// at all, and which host and port a request goes to (for NO_PROXY matching).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::http {

// The parts of a parsed URL. Host and path are unescaped; `host` keeps the
// brackets of an IPv6 literal off ("::1"), `port` is empty when not given.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "localhost:8080" parsed alone gives scheme "localhost", opaque "8080"
  std::string userinfo;
  std::string host;
  std::string port;
  std::string path;
  std::string raw_query;
  std::string fragment;

  // "host:port" with the scheme's default port filled in (80 for http, 443
  // for https, 1080 for socks5), brackets around an IPv6 host, the host in
  // lower case.
  std::string CanonicalAddr() const;
};

// Parses `raw` as Go's url.Parse does. Errors read like Go's:
//   parse "http://x:y": invalid port ":y" after host
//   parse "://x": missing protocol scheme
//   parse "http://[::1": missing ']' in host
//   parse "a\x7f": net/url: invalid control character in URL
Result<URL> ParseURL(std::string_view raw);

}  // namespace korvanth::http
