/*
 * Splits a URL by cutting pieces off a shrinking view: the fragment first, then scheme, query,
 * authority and finally the path. ParseURL is the entry; it adds the "parse ..." prefix to errors
 * from the helpers, which fill one URL object between them. Percent escapes are decoded only after
 * the splitting, so an escaped delimiter stays data: "/a%3Fb" has the path "/a?b" and no query.
 * Query, userinfo and opaque part are kept as written.
 */
#include "http/url.h"

#include <fmt/format.h>

#include "util/text.h"

namespace korvanth::http {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes from 0x80 up pass. Only the text before the fragment is checked with this.
bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Gives -1 for a character that is no hex digit, which Unescape tests before it computes with the
// result.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters a host may hold unescaped (RFC 3986 sub-delims, unreserved,
// the IPv6 brackets and the port colon, and the few Go lets through).
bool HostCharOK(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// kHost limits both the plain characters and the escapes that Unescape accepts; kPath only
// requires well-formed escapes.
enum class Mode { kHost, kPath };

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: in "%4" i + 2 equals the size and the text is
      // refused. The substr for the message stops at the end of the text by itself.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // A first digit below 8 means an ASCII byte, which a host must write plainly, except for the
      // percent sign. So "%41" fails in a host while "%C3" and "%25" pass.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      return Fail(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
    out.push_back(c);
  }
  return out;
}

// Accepts nothing at all, a lone ":" and ":" with digits. The size of the number is not checked,
// so ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port" and checks the port.
Status ParseHost(std::string_view hostport, URL& url) {
  std::string_view host = hostport;
  std::string_view colon_port;
  // For "[::1]:80" the bracket closes at 4, which leaves ":80" as the port part and the three
  // characters "::1" as the host. Text after the bracket that does not begin with a colon fails
  // the port check.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    colon_port = hostport.substr(close + 1);
    host = hostport.substr(1, close - 1);
  } else if (size_t i = hostport.rfind(':'); i != std::string_view::npos) {
    // The last colon separates the port, so "a:b:80" gives host "a:b" and port "80".
    colon_port = hostport.substr(i);
    host = hostport.substr(0, i);
  }
  if (!ValidOptionalPort(colon_port)) {
    return Fail(fmt::format("invalid port {} after host", Quote(colon_port)));
  }
  KV_ASSIGN_OR_RETURN(url.host, Unescape(host, Mode::kHost));
  url.port = colon_port.empty() ? "" : std::string(colon_port.substr(1));
  return {};
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' counts: in "a@b@c" the host is "c" and the userinfo "a@b".
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host goes first, so when both halves are bad the error names the host.
  KV_RETURN_IF_ERROR(ParseHost(hostport, url));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  url.userinfo = std::string(userinfo);
  return {};
}

// Splits off "scheme:"; a string without a valid scheme is all rest.
Status SplitScheme(std::string_view raw, URL& url, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. "1a:b" is no error here, but stays whole in rest with
      // an empty scheme.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    // Reached after the colon, or at a character no scheme can hold; in "a/b:c" the slash ends the
    // search before the colon is seen.
    return {};
  }
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (HasControlByte(raw)) return Fail("net/url: invalid control character in URL");
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  KV_RETURN_IF_ERROR(SplitScheme(raw, url, rest));
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // Without a scheme, "1a:b" is refused because its first segment has a colon, while "x/a:b"
    // passes.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    KV_RETURN_IF_ERROR(ParseAuthority(authority, url));
  }
  KV_ASSIGN_OR_RETURN(url.path, Unescape(rest, Mode::kPath));
  return url;
}

}  // namespace

std::string URL::CanonicalAddr() const {
  std::string p = port;
  if (p.empty()) {
    if (scheme == "http") p = "80";
    if (scheme == "https") p = "443";
    if (scheme == "socks5") p = "1080";
  }
  std::string h = ToLower(host);
  // Only an IPv6 literal is expected to have a colon in its host: "::1" with https becomes
  // "[::1]:443".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + p;
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view without_fragment = raw.substr(0, raw.find('#'));
  Result<URL> url = ParseWithoutFragment(without_fragment);
  if (!url) {
    return Fail(fmt::format("parse {}: {}", Quote(without_fragment), url.error().message()));
  }
  // Decoded apart from the rest; a bad escape here is reported with the whole input quoted,
  // fragment included.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    Result<std::string> fragment = Unescape(raw.substr(hash + 1), Mode::kPath);
    if (!fragment) return Fail(fmt::format("parse {}: {}", Quote(raw), fragment.error().message()));
    url->fragment = std::move(*fragment);
  }
  return url;
}

}  // namespace korvanth::http
