/*
 * Turns proxy settings into a selector and decides for each request URL whether it goes through a
 * proxy. FromEnvironment does the parsing once and fills the matchers; ProxyFor then picks a proxy
 * by scheme and lets UseProxy test the canonical host and port against them. Addresses on both
 * sides go through ParseIP, so they compare as the same 16 bytes however they were spelled.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "http/url.h"
#include "util/text.h"

namespace korvanth::http {
namespace {

using IP = std::array<unsigned char, 16>;

// An IPv4 address is kept in its IPv6-mapped form, so that v4 and mapped
// addresses compare equal as they do in Go.
std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string s(text);
  IP ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

bool PrefixMatch(const IP& a, const IP& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain. With 108 bits, 13 bytes must be
    // equal, and the mask for the 14th is 0xff << 4, cut to 0xf0.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::optional<std::pair<IP, int>> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  // Three digits at most, so bits cannot overflow before its range is checked below.
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  std::optional<IP> ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  // The spelling decides, not the parsed bytes: a mapped address written with colons already
  // counts its prefix over all 128 bits.
  bool v4_text = addr.find(':') == std::string_view::npos;
  if (bits > (v4_text ? 32 : 128)) return std::nullopt;
  return std::pair<IP, int>(*ip, v4_text ? bits + 96 : bits);
}

// Go's net.SplitHostPort: "host:port" or "[host]:port", the port required.
bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  // The last colon is the one before the port. The host may be written even when the result is
  // false, so callers use it only on success.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Where the searches for stray brackets start: j skips the opening bracket and k the closing
  // one, when the host has them.
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // A bare IPv6 address such as 2001:db8::1 is refused here, which lets FromEnvironment take the
    // whole entry as a host without a port.
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = hostport.substr(colon + 1);
  return true;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string FirstSet(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  // An upper-case variable that is set but empty counts as unset.
  return v.empty() ? Getenv(lower) : v;
}

std::optional<std::string> ParseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  Result<URL> url = ParseURL(value);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
    std::string with_scheme = "http://" + value;
    if (ParseURL(with_scheme)) return with_scheme;
  }
  // Reached with an accepted scheme, or when the prefix did not help. In the latter case a value
  // that parsed by itself is kept as written.
  if (!url) return std::nullopt;
  return value;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{.http_proxy = FirstSet("HTTP_PROXY", "http_proxy"),
                          .https_proxy = FirstSet("HTTPS_PROXY", "https_proxy"),
                          .no_proxy = FirstSet("NO_PROXY", "no_proxy")};
}

ProxySelector ProxySelector::Fixed(std::string_view proxy_url) {
  ProxySelector s;
  s.mode_ = Mode::kFixed;
  // On failure fixed_ stays empty while the mode stays kFixed, so ProxyFor returns nullopt without
  // consulting the environment.
  if (ParseURL(proxy_url)) s.fixed_ = std::string(proxy_url);
  return s;
}

ProxySelector ProxySelector::FromEnvironment(const ProxyEnvironment& env) {
  ProxySelector s;
  s.mode_ = Mode::kEnvironment;
  s.http_proxy_ = ParseProxyValue(env.http_proxy);
  s.https_proxy_ = ParseProxyValue(env.https_proxy);
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Entries are lower-cased once here and the host in UseProxy, so the matching itself can
    // compare bytes.
    std::string entry = ToLower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      // A star makes every other entry pointless, so it replaces the matchers gathered so far and
      // ends the loop.
      s.matchers_ = {Matcher{.kind = Matcher::kAll, .text = {}}};
      break;
    }
    if (auto cidr = ParseCIDR(entry)) {
      s.matchers_.push_back(Matcher{.kind = Matcher::kCIDR,
                                    .text = std::string(cidr->first.begin(), cidr->first.end()),
                                    .prefix_bits = cidr->second});
      continue;
    }
    std::string_view host = entry, port;
    if (std::string_view h, p; SplitHostPort(entry, h, p)) {
      // An entry such as ":80" names no host and is skipped.
      if (h.empty()) continue;
      host = h;
      port = p;
    }
    if (auto ip = ParseIP(host)) {
      s.matchers_.push_back(Matcher{.kind = Matcher::kIP,
                                    .text = std::string(ip->begin(), ip->end()),
                                    .port = std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com", so both spellings match subdomains only.
    if (host.starts_with("*.")) host.remove_prefix(1);
    Matcher m{.kind = Matcher::kDomain, .text = std::string(host), .port = std::string(port)};
    // The stored dot keeps "example.com" from matching notexample.com; match_host lets the bare
    // name match as well.
    if (host[0] != '.') {
      m.match_host = true;
      m.text = "." + m.text;
    }
    s.matchers_.push_back(std::move(m));
  }
  return s;
}

bool ProxySelector::UseProxy(std::string_view canonical_addr) const {
  std::string_view host_view, port;
  if (!SplitHostPort(canonical_addr, host_view, port)) return false;
  if (host_view == "localhost") return false;
  std::optional<IP> ip = ParseIP(host_view);
  if (ip && IsLoopback(*ip)) return false;
  std::string host = ToLower(TrimSpace(host_view));
  for (const Matcher& m : matchers_) {
    switch (m.kind) {
      case Matcher::kAll:
        return false;
      case Matcher::kIP:
        // ip is empty for host names, so address and CIDR entries match only literal addresses;
        // nothing is resolved.
        if (ip && std::string_view(reinterpret_cast<const char*>(ip->data()), 16) == m.text &&
            (m.port.empty() || m.port == port)) {
          return false;
        }
        break;
      case Matcher::kCIDR: {
        IP net;
        std::memcpy(net.data(), m.text.data(), 16);
        if (ip && PrefixMatch(*ip, net, m.prefix_bits)) return false;
        break;
      }
      case Matcher::kDomain:
        // substr(1) drops the leading dot, so ".example.com" is compared as "example.com".
        if ((host.ends_with(m.text) || (m.match_host && host == m.text.substr(1))) &&
            (m.port.empty() || m.port == port)) {
          return false;
        }
        break;
    }
  }
  return true;
}

std::optional<std::string> ProxySelector::ProxyFor(std::string_view request_url) const {
  switch (mode_) {
    case Mode::kDirect:
      return std::nullopt;
    case Mode::kFixed:
      return fixed_;
    case Mode::kEnvironment:
      break;
  }
  Result<URL> url = ParseURL(request_url);
  if (!url) return std::nullopt;
  // Stays null for schemes other than http and https, which then connect directly.
  const std::optional<std::string>* proxy = nullptr;
  if (url->scheme == "https") proxy = &https_proxy_;
  if (url->scheme == "http") proxy = &http_proxy_;
  if (proxy == nullptr || !proxy->has_value()) return std::nullopt;
  if (!UseProxy(url->CanonicalAddr())) return std::nullopt;
  return *proxy;
}

}  // namespace korvanth::http
