// Which proxy, if any, a request goes through.
//
// The rules are those of Go's net/http ProxyFromEnvironment, because users
// set these variables for all their tools alike: HTTP_PROXY (or http_proxy)
// for http:// requests, HTTPS_PROXY (or https_proxy) for https:// requests,
// the upper-case form winning when both are set and non-empty; NO_PROXY (or
// no_proxy) lists exceptions. Requests to localhost and loopback addresses
// never use a proxy from the environment. curl's own reading of the
// environment differs (it ignores upper-case HTTP_PROXY, for one), so the
// HTTP client always hands curl the decision made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::http {

// The three settings, as read from a process environment.
struct ProxyEnvironment {
  std::string http_proxy = {};
  std::string https_proxy = {};
  std::string no_proxy = {};

  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy.
  static ProxyEnvironment FromProcess();
};

// A decision rule for proxies; cheap to copy, safe to share between threads.
class ProxySelector {
 public:
  // No proxy for any request.
  ProxySelector() = default;

  // The environment's settings. A proxy value that is not a URL with scheme
  // http, https or socks5 is read as "http://" + value; one that still does
  // not parse is ignored. NO_PROXY entries are "*", host names (matching the
  // host and its subdomains; a leading "." or "*." matches only subdomains),
  // IP addresses and CIDR ranges, each optionally with ":port".
  static ProxySelector FromEnvironment(const ProxyEnvironment& env);

  // A configured proxy address for every request, whatever the environment
  // says. An address that does not parse as a URL means no proxy at all.
  static ProxySelector Fixed(std::string_view proxy_url);

  // The proxy URL to use for `request_url`, or nullopt to connect directly.
  // A request URL that does not parse, or whose scheme is neither http nor
  // https, connects directly (for an environment selector).
  std::optional<std::string> ProxyFor(std::string_view request_url) const;

 private:
  struct Matcher {
    enum Kind { kAll, kIP, kCIDR, kDomain } kind = kAll;
    std::string text = {};  // kIP: the address bytes; kDomain: ".example.com"; kCIDR: network bytes
    int prefix_bits = 0;
    std::string port = {};
    bool match_host = false;  // kDomain: the bare host matches too
  };

  bool UseProxy(std::string_view canonical_addr) const;

  enum class Mode { kDirect, kFixed, kEnvironment } mode_ = Mode::kDirect;
  std::optional<std::string> fixed_;
  std::optional<std::string> http_proxy_;
  std::optional<std::string> https_proxy_;
  std::vector<Matcher> matchers_;
};

}  // namespace korvanth::http
