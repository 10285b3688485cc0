/*
 * Fetches a URL by GET and handles redirects in a loop of its own, working on URLs as plain text.
 * SplitURL cuts a URL into raw parts, ResolveURLReference combines the parts of base and
 * reference, and RawURL::String joins the outcome again. FetchFollowingRedirects feeds each
 * Location through that path, has the policy judge the new address and only then asks the client
 * for it. The piece readers are independent of the loop: they wrap a response body, or another
 * reader, in a function that signals its end with an empty string.
 */
#include "tools/fetch.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "tools/policy.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

// A URL split into its raw parts, escapes untouched.
struct RawURL {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  // Kept apart from the text because "a?" and "a" differ: both have an empty query, but only the
  // first gets its "?" back in String() and replaces the base's query when resolved.
  bool has_query = false;
  std::string query;

  std::string String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (has_authority) out += "//" + authority;
    out += path;
    if (has_query) out += "?" + query;
    return out;
  }
};

RawURL SplitURL(std::string_view s) {
  RawURL u;
  // The fragment goes first, so a "?", "/" or ":" behind the "#" can't be taken for part of the
  // URL proper.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t i = 1;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    // Only a run of scheme characters ending in ":" is a scheme. In "g/h" the scan stops at "/",
    // so nothing is removed and the text stays a path.
    if (i < s.size() && s[i] == ':') {
      u.scheme = std::string(s.substr(0, i));
      s.remove_prefix(i + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    // The authority may be followed directly by a query: "//a?x" gives authority "a", an empty
    // path and query "x". With neither "/" nor "?" the whole rest is the authority.
    const size_t end = s.find_first_of("/?");
    u.has_authority = true;
    u.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  u.path = std::string(s);
  return u;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  bool trailing_slash = false;
  size_t pos = absolute ? 1 : 0;
  // The bound is inclusive so that the empty segment behind a final slash is visited too. It sets
  // trailing_slash, which is how "/b/" keeps its slash.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    trailing_slash = false;
    if (seg == "..") {
      // With nothing left to pop, ".." is simply dropped, so a path can't climb above its root:
      // "/../g" becomes "/g".
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else if (!last || !seg.empty()) {
      out.push_back(seg);
    } else {
      trailing_slash = true;
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // "/b/c/.." leaves [b] and ends as "/b/". When no segment is left, an absolute path is already
  // "/" and a second slash would be wrong.
  if (trailing_slash && !out.empty()) result += '/';
  return result;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error URLError(std::string_view url, const Error& cause) {
  return Error::Wrap(fmt::format("Get {}", Quote(url)), cause);
}

}  // namespace

std::string ResolveURLReference(std::string_view base_text, std::string_view reference) {
  const RawURL base = SplitURL(base_text);
  const RawURL ref = SplitURL(reference);
  RawURL target;
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
    return target.String();
  }
  target.scheme = base.scheme;
  if (ref.has_authority) {
    target.has_authority = true;
    target.authority = ref.authority;
    target.path = RemoveDotSegments(ref.path);
    target.has_query = ref.has_query;
    target.query = ref.query;
    return target.String();
  }
  target.has_authority = base.has_authority;
  target.authority = base.authority;
  // An empty reference path keeps the base path as it stands. The base query survives only if the
  // reference has none: against "/d;p?q", "?y" gives "/d;p?y" and "#s" gives "/d;p?q".
  if (ref.path.empty()) {
    target.path = base.path;
    target.has_query = ref.has_query || base.has_query;
    target.query = ref.has_query ? ref.query : base.query;
    return target.String();
  }
  if (ref.path.starts_with('/')) {
    target.path = RemoveDotSegments(ref.path);
  } else if (base.has_authority && base.path.empty()) {
    target.path = RemoveDotSegments("/" + ref.path);
  } else {
    // The reference replaces what follows the last slash. From base path "/b/c/d;p" the directory
    // is "/b/c/", so "../g" is joined to "/b/c/../g" and reduced to "/b/g".
    const size_t slash = base.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
    target.path = RemoveDotSegments(dir + ref.path);
  }
  target.has_query = ref.has_query;
  target.query = ref.query;
  return target.String();
}

korvanth::Result<http::Response> FetchFollowingRedirects(const Context& ctx,
                                                         const http::Client& client,
                                                         const sandbox::Executor* exec,
                                                         std::string_view url,
                                                         const http::Headers& headers) {
  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    // The request gets its own copy of the address, because current is still needed after the move
    // to resolve a relative Location.
    http::Request req{.method = "GET", .url = current, .headers = headers, .body = {}};
    KV_ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, std::move(req)));
    const std::string location = res.headers.Get("Location");
    if (!IsFollowedRedirect(res.status) || location.empty()) return res;
    // A followed answer is finished with here; the one returned above keeps its body open for the
    // caller.
    res.body.Close();
    const std::string next = ResolveURLReference(current, location);
    // The counter holds the redirects already followed, so the eleventh request may still be
    // answered, but a redirect in that answer ends the fetch. The error names the target that was
    // not requested.
    if (redirects >= kMaxRedirects) {
      return Fail(URLError(next, Error(fmt::format("stopped after {} redirects", kMaxRedirects))));
    }
    // The policy decides before any connection to the new address is made.
    if (korvanth::Result<http::URL> checked = ValidateNetworkURLAccess(exec, next); !checked) {
      return Fail(URLError(next, checked.error()));
    }
    current = next;
  }
}

// The reader holds a reference, so the body must outlive it and any copy of it.
PieceReader BodyPieces(http::Body& body) {
  return [&body]() { return body.Read(); };
}

PieceReader LimitPieces(PieceReader source, int64_t limit) {
  // Copies of a std::function copy its captures; the shared counter makes them all draw on one
  // budget.
  auto left = std::make_shared<int64_t>(limit);
  return [source = std::move(source), left]() -> korvanth::Result<std::string> {
    // Once the budget is used up the source isn't called, so a spent limit costs no further read.
    if (*left <= 0) return std::string();
    KV_ASSIGN_OR_RETURN(std::string piece, source());
    if (static_cast<int64_t>(piece.size()) > *left) piece.resize(static_cast<size_t>(*left));
    *left -= static_cast<int64_t>(piece.size());
    return piece;
  };
}

std::string StatusLine(int status) {
  const std::string_view reason = http::StatusText(status);
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace korvanth::tools
