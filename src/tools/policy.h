// The path and network policy of the agent tools: whether a tool may read or
// write a file-system path, and whether it may fetch a URL.
//
// The checks are pure decisions over the sandbox configuration and the task's
// ExecutionContext, made on the cleaned text of a path (no file is touched).
// The tool resolutions (ResolveReadableFsPath, ResolveWritableFsPath) add one
// file-system step on top: the existing part of the path is followed through
// its symbolic links and the target is checked as well, so a link in the work
// directory to a secret outside it is refused like the secret itself.
//
// Every refusal is a plain error whose text is one of the fixed texts below;
// callers add their own prefix ("invalid path: ..."). All functions are
// reentrant; the context's resolver functions may be called from several
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"
#include "sandbox/config.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "util/error.h"

namespace korvanth::tools {

// A path that must be relative, under `root`: "path is required" for a blank
// path, "absolute paths are not allowed" for one beginning with "/", else
// ResolveFsPath(root, path).
korvanth::Result<std::string> ResolveRelativePath(std::string_view root, std::string_view path);

// The write and read checks over an already resolved path. The context is
// normalised; its resolver functions are not called.
korvanth::Status ValidateWritablePath(const sandbox::Config& config, std::string_view path,
                                      const sandbox::ExecutionContext& ctx);
korvanth::Status ValidateReadablePath(const sandbox::Config& config, std::string_view path,
                                      const sandbox::ExecutionContext& ctx);

// An absolute path cleaned; a relative one joined to `workdir` and cleaned,
// refused with "path escapes working directory" when it climbs out of it
// ("failed to resolve relative path: <cause>" when no relative form exists).
// With an empty work directory a relative path stays relative.
korvanth::Result<std::string> ResolveFsPath(std::string_view workdir, std::string_view path);

// The resolution of the file and download tools: the context resolved (its
// resolver functions applied), the path resolved against its work directory
// (absolute paths only cleaned), then checked; then the existing part of the
// path is followed through its links and that target is checked too. Returns
// the lexical path (not the link target) or the first refusal. `exec` may be
// null (the default configuration applies).
korvanth::Result<std::string> ResolveWritableFsPath(const sandbox::Executor* exec,
                                                    std::string_view path,
                                                    const sandbox::ExecutionContext& ctx);
korvanth::Result<std::string> ResolveReadableFsPath(const sandbox::Executor* exec,
                                                    std::string_view path,
                                                    const sandbox::ExecutionContext& ctx);

// A path a tool may act on: as given (cleaned, for messages) and with its
// links resolved, the object the checks judged. Acting on `target` without
// following any link (the localfs operations) touches exactly that object.
struct CheckedPath {
  std::string path;
  std::string target;
};

// The resolutions above with the checked target. With `link_itself` the last
// element is judged as it is (deleting a link removes the link, not what it
// points to); only the links of its parent are followed. Without it, a path
// that holds a control character (C0, DEL, C1) is refused with "path holds a
// control character": no tool creates such a name.
korvanth::Result<CheckedPath> CheckWritableFsPath(const sandbox::Executor* exec,
                                                  std::string_view path,
                                                  const sandbox::ExecutionContext& ctx,
                                                  bool link_itself = false);
korvanth::Result<CheckedPath> CheckReadableFsPath(const sandbox::Executor* exec,
                                                  std::string_view path,
                                                  const sandbox::ExecutionContext& ctx);

// The work directory of a `bash` or `poll_wait` call (sandbox::ResolveToolWorkdir),
// which the sandbox binds writable: a directory other than the context's own
// must pass the write check of the file tools and be neither a system
// directory nor a parent of one. Refusals read "invalid workdir: <reason>".
korvanth::Result<std::string> ResolveCheckedToolWorkdir(const sandbox::Executor* exec,
                                                        const nlohmann::json& arguments,
                                                        const sandbox::ExecutionContext& ctx);

// The path with every symbolic link in its existing part replaced by its
// target, absolute and cleaned (a relative path is taken against the current
// directory). The missing rest is appended as written; a dangling link is
// followed to where it points. More than 40 links fail with "too many levels
// of symbolic links".
korvanth::Result<std::string> FollowExistingLinks(std::string_view path);

// The writable roots: the cleaned work directory, the expanded entries of
// filesystem.write (those that expand to "." skipped), the context's writable
// paths; duplicates removed keeping the first.
std::vector<std::string> WritableRoots(const sandbox::Config& config,
                                       const sandbox::ExecutionContext& ctx);

// Lexical containment: true when `path` is `root` or lies beneath it. A child
// whose name begins with ".." counts as outside.
bool IsPathWithinRoot(std::string_view path, std::string_view root);
bool PathWithinAnyRoot(std::string_view path, const std::vector<std::string>& roots);

// A deny, readonly or protected rule: a rule without "*?[" covers the
// expanded path and everything beneath it; a pattern matches the path's last
// element (as written) or the whole path (expanded). A malformed pattern
// matches nothing.
bool PathMatchesRule(std::string_view path, std::string_view rule,
                     const sandbox::ExecutionContext& ctx);
bool PathMatchesAnyRule(std::string_view path, const std::vector<std::string>& rules,
                        const sandbox::ExecutionContext& ctx);

// The executor's configuration, or the built-in default without one.
std::shared_ptr<const sandbox::Config> ExecConfigOrDefault(const sandbox::Executor* exec);

// Parses and checks a URL for fetching: "invalid URL: <cause>", "url must be
// a valid HTTP or HTTPS URL" (always), and under network isolation "url host
// is required", "network access is disabled by sandbox policy" and "host
// \"h\" is not allowed by sandbox policy".
korvanth::Result<http::URL> ValidateNetworkURLAccess(const sandbox::Executor* exec,
                                                     std::string_view raw_url);

// A network.allow rule: equal (case-insensitively, trimmed), or "*.domain"
// for the domain itself and every host below it.
bool HostMatchesRule(std::string_view host, std::string_view rule);
bool HostMatchesAnyRule(std::string_view host, const std::vector<std::string>& rules);

}  // namespace korvanth::tools
