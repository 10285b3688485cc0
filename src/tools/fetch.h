// Fetching a URL for the download and image tools: one GET that follows
// redirects itself, so that every address it goes to passes the network
// policy before a connection to it is made, and reading a body piece by piece
// under a byte limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::tools {

// Redirects followed in a row before a fetch gives up.
inline constexpr int kMaxRedirects = 10;

// The reference resolved against an absolute base URL, by the rules of
// RFC 3986 (a Location header may be relative: "/b", "../c", "?q",
// "//host/p"). The fragment is dropped. Never fails; a base that is not
// absolute gives a result no fetch will accept.
std::string ResolveURLReference(std::string_view base, std::string_view reference);

// Sends GET `url` with `headers` through `client` and follows 301, 302, 303,
// 307 and 308 answers that carry a Location, at most kMaxRedirects in a row.
// Each target is checked with ValidateNetworkURLAccess(exec, target) before
// it is requested. Returns the first answer that is not followed (any status,
// the body still to be read under ctx). Errors read as Go's client writes
// them, with the method and the quoted URL in front:
//   Get "http://a/b": <transport failure>
//   Get "http://c/": host "c" is not allowed by sandbox policy
//   Get "http://a/11": stopped after 10 redirects
// The first URL is not checked here: the caller has done that already.
korvanth::Result<http::Response> FetchFollowingRedirects(const Context& ctx,
                                                         const http::Client& client,
                                                         const sandbox::Executor* exec,
                                                         std::string_view url,
                                                         const http::Headers& headers);

// A body read piece by piece: the next bytes, "" once it has ended.
using PieceReader = std::function<korvanth::Result<std::string>()>;

// The body's pieces.
PieceReader BodyPieces(http::Body& body);

// The first `limit` bytes of `source` and no more: a piece that reaches past
// the limit is cut there, and the reader ends after it without reading on.
PieceReader LimitPieces(PieceReader source, int64_t limit);

// "204 No Content": the status code and its reason phrase (the code alone
// when it has none).
std::string StatusLine(int status);

}  // namespace korvanth::tools
