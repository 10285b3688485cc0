/*
 * Decides whether a tool may read, write or fetch something, by holding paths and hosts against
 * the configuration and the task's context. A tool path goes through CheckForTool: it is made
 * absolute, judged as text, followed through its links, and judged again if the links led
 * elsewhere, this time against a policy whose own roots were followed too. CheckWritable and
 * CheckReadable are the two interchangeable judges, both built on lexical containment and rule
 * matching. URLs take a separate way, through a search for secrets, the scheme and then the host
 * rules. The only lasting state is a default configuration, built once.
 */
#include "tools/policy.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sandbox/controls.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

using sandbox::Config;
using sandbox::ExecutionContext;

// Bounds the loop in FollowExistingLinks: two links that point at each other would otherwise keep
// it running forever.
constexpr int kMaxLinks = 40;

bool HasGlob(std::string_view rule) { return rule.find_first_of("*?[") != std::string_view::npos; }

// Keeps the first of equal entries, so order survives. The comparison is on the exact text: "/a"
// and "/a/" both stay.
std::vector<std::string> DedupePaths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  for (std::string& p : paths) {
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == p;
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

std::string FollowOrKeep(const std::string& path);

// The program's controls as bubblewrap binds them read-only, each root also
// with its links followed, so a path reached either way is judged alike.
bool IsControlPath(const Config& config, std::string_view path, const ExecutionContext& ctx) {
  sandbox::ControlRoots controls = sandbox::ProgramControls(config, ctx.home_dir);
  for (auto* roots : {&controls.read_only, &controls.writable_again}) {
    // The count is taken before the loop because followed roots are appended to the same list;
    // they are already followed and need no second visit. Access is by index, as push_back may
    // move the elements.
    const size_t n = roots->size();
    for (size_t i = 0; i < n; ++i) {
      std::string followed = FollowOrKeep((*roots)[i]);
      if (followed != (*roots)[i]) roots->push_back(std::move(followed));
    }
  }
  return sandbox::IsProgramControl(controls, filepath::Clean(path));
}

// The refusals come before the grant, so a path inside the work directory is still refused when a
// deny, read-only or protected rule covers it. The order also decides which message the caller
// sees when several apply.
korvanth::Status CheckWritable(const Config& config, std::string_view path,
                               const ExecutionContext& ctx) {
  const auto& fs = config.sandbox.filesystem;
  if (PathMatchesAnyRule(path, fs.deny, ctx)) return Fail("path is denied by sandbox policy");
  if (PathWithinAnyRoot(path, ctx.deny_paths)) return Fail("path is denied by task policy");
  if (IsControlPath(config, path, ctx))
    return Fail("path is a program control, read-only in the sandbox");
  if (PathMatchesAnyRule(path, fs.read_only, ctx)) {
    return Fail("path is read-only in sandbox policy");
  }
  // A writable path of the task lifts the task's own read-only mark, but not the configuration's,
  // which was tested above. With read-only /w/src and writable /w/src/gen, /w/src/gen/a passes
  // here and /w/src/a does not.
  if (PathWithinAnyRoot(path, ctx.read_only_paths) &&
      !PathWithinAnyRoot(path, ctx.writable_paths)) {
    return Fail("path is read-only in task policy");
  }
  if (PathMatchesAnyRule(path, fs.protected_paths, ctx)) {
    return Fail("path is protected by sandbox policy");
  }
  if (PathWithinAnyRoot(path, WritableRoots(config, ctx))) return {};
  return Fail("path is outside allowed write roots");
}

korvanth::Status CheckReadable(const Config& config, std::string_view path,
                               const ExecutionContext& ctx) {
  if (PathMatchesAnyRule(path, config.sandbox.filesystem.deny, ctx)) {
    return Fail("path is denied by sandbox policy");
  }
  if (PathWithinAnyRoot(path, ctx.deny_paths)) return Fail("path is denied by task policy");
  // Reading is open by default: without task lists, whatever is not denied may be read. Once
  // either list has an entry, only the work directory and the listed roots remain readable.
  if (ctx.read_only_paths.empty() && ctx.writable_paths.empty()) return {};
  if ((!ctx.workdir.empty() && IsPathWithinRoot(path, ctx.workdir)) ||
      PathWithinAnyRoot(path, ctx.read_only_paths) || PathWithinAnyRoot(path, ctx.writable_paths)) {
    return {};
  }
  return Fail("path is outside task-scoped read roots");
}

// On failure the path is kept as written, so a deny rule whose links cannot be resolved still
// applies to its own text instead of vanishing.
std::string FollowOrKeep(const std::string& path) {
  korvanth::Result<std::string> followed = FollowExistingLinks(path);
  return followed ? *std::move(followed) : path;
}

// The configuration and context with every root and prefix rule followed
// through its links, to judge a link target: a work directory or home that
// itself lies behind a link must still contain what lies below it.
std::pair<Config, ExecutionContext> FollowedPolicy(const Config& config,
                                                   const ExecutionContext& ctx) {
  ExecutionContext fctx = ctx;
  // Expansion uses the original context, not the copy, so the rules do not depend on when the
  // copy's work directory is replaced below. If /home links to /data/home, a rule on /home/u/k
  // becomes /data/home/u/k and fits the followed target.
  auto expand = [&ctx](const std::string& rule) {
    return filepath::Clean(sandbox::ExpandPath(TrimSpace(rule), ctx.workdir, ctx.home_dir));
  };
  Config fconfig = config;
  auto& fs = fconfig.sandbox.filesystem;
  for (auto* rules : {&fs.deny, &fs.read_only, &fs.protected_paths}) {
    for (std::string& rule : *rules) {
      // Blank rules stay blank, so PathMatchesRule goes on ignoring them. Patterns are left alone
      // because they name no single path that could be followed.
      if (!TrimSpace(rule).empty() && !HasGlob(rule)) rule = FollowOrKeep(expand(rule));
    }
  }
  for (std::string& entry : fs.write) {
    // An entry that expands to "." is left as it is, and WritableRoots skips it. Following it
    // would turn it into the current directory and make that writable.
    if (std::string root = expand(entry); root != ".") entry = FollowOrKeep(root);
  }
  // An empty work directory must stay empty for the same reason: FollowExistingLinks takes a
  // relative path against the current directory.
  if (!fctx.workdir.empty()) fctx.workdir = FollowOrKeep(fctx.workdir);
  for (auto* roots : {&fctx.read_only_paths, &fctx.writable_paths, &fctx.deny_paths}) {
    for (std::string& root : *roots) root = FollowOrKeep(root);
  }
  return {std::move(fconfig), std::move(fctx)};
}

// The text with every %XX escape decoded (and '+' as a blank), for finding
// a secret hidden by the encoding.
std::string PercentDecodedForSecrets(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has a non-hex
    // digit, such as "%4" at the end or "%zz", is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

using Check = korvanth::Status (*)(const Config&, std::string_view, const ExecutionContext&);

// The tool resolution shared by reads and writes: the lexical path is
// checked, then the target its links lead to (for `link_itself`, the links
// of the parent only: the last element is judged as it is, a link included).
// C0 controls, DEL, and the C1 controls in their UTF-8 form.
bool HoldsControlCharacter(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Only a relative path can fail for climbing out of the work directory; an absolute one is just
// cleaned and left to `check`. Both members of the result have passed `check` when this succeeds.
korvanth::Result<CheckedPath> CheckForTool(const sandbox::Executor* exec, std::string_view path,
                                           const ExecutionContext& ctx, Check check,
                                           bool link_itself) {
  // The context is resolved once, so both checks and the work directory see the same values.
  const ExecutionContext resolved = sandbox::ResolveExecutionContext(ctx);
  std::string full;
  if (path.starts_with('/')) {
    full = filepath::Clean(path);
  } else {
    KV_ASSIGN_OR_RETURN(full, ResolveFsPath(resolved.workdir, path));
  }
  const std::shared_ptr<const Config> config = ExecConfigOrDefault(exec);
  KV_RETURN_IF_ERROR(check(*config, full, resolved));
  // A link may lead anywhere; what it leads to must pass the same check.
  // The missing rest of a path cannot hide a link, so the existing part is
  // all that needs following.
  korvanth::Result<std::string> target = FollowExistingLinks(full);
  // If /w/out links to /data and /data/l links to /etc, the target of /w/out/l is /data/l, not
  // /etc. The result above is overwritten even if it failed, so a link that loops onto itself can
  // still be judged and deleted. "/" has no last element to keep apart.
  if (link_itself && full != "/") {
    target = FollowExistingLinks(filepath::Dir(full));
    if (target) *target = filepath::Join({*target, filepath::Base(full)});
  }
  if (!target) return Fail(Error::Wrap("failed to resolve symbolic links", target.error()));
  // An unchanged path was fully judged by the first check. A changed one needs the followed
  // policy, since roots written through a link would not contain the resolved target.
  if (*target != full) {
    const auto [fconfig, fctx] = FollowedPolicy(*config, resolved);
    KV_RETURN_IF_ERROR(check(fconfig, *target, fctx));
  }
  return CheckedPath{std::move(full), *std::move(target)};
}

}  // namespace

korvanth::Result<std::string> ResolveRelativePath(std::string_view root, std::string_view path) {
  if (TrimSpace(path).empty()) return Fail("path is required");
  if (path.starts_with('/')) return Fail("absolute paths are not allowed");
  return ResolveFsPath(root, path);
}

korvanth::Status ValidateWritablePath(const Config& config, std::string_view path,
                                      const ExecutionContext& ctx) {
  return CheckWritable(config, path, sandbox::NormalizeExecutionContext(ctx));
}

korvanth::Status ValidateReadablePath(const Config& config, std::string_view path,
                                      const ExecutionContext& ctx) {
  return CheckReadable(config, path, sandbox::NormalizeExecutionContext(ctx));
}

korvanth::Result<std::string> ResolveFsPath(std::string_view workdir, std::string_view path) {
  if (filepath::IsAbs(path)) return filepath::Clean(path);
  // With workdir /w, "a/../b" joins to /w/b and is accepted, while "../x" joins to /x, whose
  // relative form "../x" is refused below.
  const std::string joined = filepath::Clean(filepath::Join({workdir, path}));
  korvanth::Result<std::string> rel = filepath::Rel(workdir, joined);
  if (!rel) return Fail(Error::Wrap("failed to resolve relative path", rel.error()));
  // "..notes.txt" is a name inside; only a ".." component leaves.
  if (*rel == ".." || rel->starts_with("../") || filepath::IsAbs(*rel)) {
    return Fail("path escapes working directory");
  }
  return joined;
}

korvanth::Result<std::string> ResolveWritableFsPath(const sandbox::Executor* exec,
                                                    std::string_view path,
                                                    const ExecutionContext& ctx) {
  KV_ASSIGN_OR_RETURN(CheckedPath checked, CheckWritableFsPath(exec, path, ctx));
  // The checked target is dropped here; a caller that wants to act without following links needs
  // CheckWritableFsPath itself.
  return std::move(checked.path);
}

korvanth::Result<std::string> ResolveReadableFsPath(const sandbox::Executor* exec,
                                                    std::string_view path,
                                                    const ExecutionContext& ctx) {
  KV_ASSIGN_OR_RETURN(CheckedPath checked, CheckReadableFsPath(exec, path, ctx));
  return std::move(checked.path);
}

korvanth::Result<CheckedPath> CheckWritableFsPath(const sandbox::Executor* exec,
                                                  std::string_view path,
                                                  const ExecutionContext& ctx, bool link_itself) {
  // A name a tool creates is later shown by ls, shells and terminals, where
  // its control characters would act; removing such a file stays possible.
  if (!link_itself && HoldsControlCharacter(path)) {
    return Fail("path holds a control character");
  }
  return CheckForTool(exec, path, ctx, &CheckWritable, link_itself);
}

korvanth::Result<CheckedPath> CheckReadableFsPath(const sandbox::Executor* exec,
                                                  std::string_view path,
                                                  const ExecutionContext& ctx) {
  return CheckForTool(exec, path, ctx, &CheckReadable, /*link_itself=*/false);
}

korvanth::Result<std::string> ResolveCheckedToolWorkdir(const sandbox::Executor* exec,
                                                        const nlohmann::json& arguments,
                                                        const ExecutionContext& ctx) {
  KV_ASSIGN_OR_RETURN(std::string dir, sandbox::ResolveToolWorkdir(arguments, ctx));
  const ExecutionContext resolved = sandbox::ResolveExecutionContext(ctx);
  // The context's own work directory is where the task stands; only another
  // one, named by the call, has to earn its writable bind.
  if (!resolved.workdir.empty() && filepath::Clean(resolved.workdir) == dir) return dir;
  // The original context is passed, as CheckForTool resolves it itself.
  korvanth::Result<CheckedPath> checked = CheckWritableFsPath(exec, dir, ctx);
  if (!checked) return Fail(Error::Wrap("invalid workdir", checked.error()));
  // Both spellings are tested, because a link elsewhere may lead to a system directory. The
  // directory is still returned as it was resolved, not as its link target.
  for (const std::string& p : {checked->path, checked->target}) {
    if (sandbox::IsSystemDirOrParent(p)) {
      return Fail(Errorf("invalid workdir: {} is a system directory or holds one", p));
    }
  }
  return dir;
}

// Moves elements from `pending` to `done` one at a time, putting a link's text back into `pending`
// so its own elements are examined as well. For /a/l/x with l linking to ../b, `done` is /a when
// the link is met; ".." takes it to /, then "b" and "x" give /b/x.
korvanth::Result<std::string> FollowExistingLinks(std::string_view path) {
  std::string pending(path);
  if (!filepath::IsAbs(pending)) {
    KV_ASSIGN_OR_RETURN(std::string cwd, sandbox::CurrentDirectory());
    pending = filepath::Join({cwd, pending});
  }
  // Cleaning first settles any ".." of the input by its text: /w/l/../x becomes /w/x wherever l
  // points. Only a ".." that comes from a link's text reaches the loop.
  pending = filepath::Clean(pending);
  std::string done = "/";  // a prefix with no links left in it
  int links = 0;
  while (true) {
    // Take the next element of what is pending.
    size_t start = pending.find_first_not_of('/');
    if (start == std::string::npos) return filepath::Clean(done);
    size_t end = pending.find('/', start);
    std::string elem = pending.substr(start, end == std::string::npos ? end : end - start);
    std::string rest = end == std::string::npos ? "" : pending.substr(end);
    if (elem == ".") {
      pending = rest;
      continue;
    }
    if (elem == "..") {
      // `done` holds no links, so its textual parent is also its real parent.
      done = filepath::Dir(done);
      pending = rest;
      continue;
    }
    const std::string next = filepath::Join({done, elem});
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing exists from here on: the rest cannot hold a link.
      return filepath::Clean(next + rest);
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      pending = rest;
      continue;
    }
    // The count runs over the whole path, not per element, and the 41st link fails.
    if (++links > kMaxLinks) return Fail(PathError("lstat", path, ELOOP));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(PathError("readlink", next, errno));
    // readlink writes no terminating null, so the length must come from n.
    const std::string target(buf, static_cast<size_t>(n));
    // An absolute target starts again from the root. A relative one goes on from `done`, which is
    // the directory that holds the link; the doubled slash this may leave is skipped by the search
    // above.
    if (filepath::IsAbs(target)) {
      done = "/";
      pending = target + rest;
    } else {
      pending = target + "/" + rest;
    }
  }
}

std::vector<std::string> WritableRoots(const Config& config, const ExecutionContext& ctx) {
  std::vector<std::string> roots;
  if (!ctx.workdir.empty()) roots.push_back(filepath::Clean(ctx.workdir));
  for (const std::string& entry : config.sandbox.filesystem.write) {
    std::string root = filepath::Clean(sandbox::ExpandPath(entry, ctx.workdir, ctx.home_dir));
    if (root != ".") roots.push_back(std::move(root));
  }
  // These paths are added as written; IsPathWithinRoot cleans each root when it compares.
  for (const std::string& p : ctx.writable_paths) roots.push_back(p);
  return DedupePaths(std::move(roots));
}

// For root /w, /w/a/b gives "a/b" and is inside, while /work gives "../work" and is outside, where
// a plain prefix test would accept it. A name such as /w/..notes gives "..notes" and is inside. If
// no relative form exists, the answer is false.
bool IsPathWithinRoot(std::string_view path, std::string_view root) {
  korvanth::Result<std::string> rel = filepath::Rel(filepath::Clean(root), filepath::Clean(path));
  if (!rel) return false;
  if (*rel == ".") return true;
  return *rel != ".." && !rel->starts_with("../") && !filepath::IsAbs(*rel);
}

// An empty list contains nothing, so an empty deny list refuses no path and an empty list of roots
// grants none.
bool PathWithinAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (IsPathWithinRoot(path, root)) return true;
  }
  return false;
}

bool PathMatchesRule(std::string_view path, std::string_view rule_in, const ExecutionContext& ctx) {
  const std::string rule = TrimSpace(rule_in);
  if (rule.empty()) return false;
  if (!HasGlob(rule)) {
    return IsPathWithinRoot(path,
                            filepath::Clean(sandbox::ExpandPath(rule, ctx.workdir, ctx.home_dir)));
  }
  // The unexpanded pattern is tried on the last element first, so "*.pem" matches /w/keys/a.pem in
  // whatever directory it lies.
  korvanth::Result<bool> base = filepath::Match(rule, filepath::Base(path));
  if (!base) return false;  // malformed: matches nothing
  if (*base) return true;
  const std::string expanded =
      filepath::Clean(sandbox::ExpandPath(rule, ctx.workdir, ctx.home_dir));
  // A pattern that turns out malformed after expansion matches nothing either.
  korvanth::Result<bool> whole = filepath::Match(expanded, path);
  return whole && *whole;
}

bool PathMatchesAnyRule(std::string_view path, const std::vector<std::string>& rules,
                        const ExecutionContext& ctx) {
  for (const std::string& rule : rules) {
    if (PathMatchesRule(path, rule, ctx)) return true;
  }
  return false;
}

std::shared_ptr<const Config> ExecConfigOrDefault(const sandbox::Executor* exec) {
  if (exec != nullptr && exec->config() != nullptr) return exec->config();
  // A function-local static is initialised once even if several threads arrive together, and its
  // callers share the same constant object.
  static const std::shared_ptr<const Config> kDefault =
      std::make_shared<const Config>(sandbox::DefaultConfig());
  return kDefault;
}

korvanth::Result<http::URL> ValidateNetworkURLAccess(const sandbox::Executor* exec,
                                                     std::string_view raw_url) {
  korvanth::Result<http::URL> url = http::ParseURL(raw_url);
  if (!url) return Fail(Error::Wrap("invalid URL", url.error()));
  // A URL is sent to whoever serves it: one carrying a key this program
  // holds (plain or percent-encoded) would hand the key over.
  if (exec != nullptr) {
    // The text is searched both raw and decoded: decoding changes a secret that itself holds "+"
    // or "%", and the raw text misses one that was escaped. This comes before the isolation test,
    // so it also applies when the network is open.
    const std::string decoded = PercentDecodedForSecrets(raw_url);
    for (const std::string& secret : exec->Secrets()) {
      if (raw_url.find(secret) != std::string_view::npos ||
          decoded.find(secret) != std::string::npos) {
        return Fail("url carries a configured secret");
      }
    }
  }
  const std::string scheme = ToLower(url->scheme);
  if (scheme != "http" && scheme != "https") {
    return Fail("url must be a valid HTTP or HTTPS URL");
  }
  const std::shared_ptr<const Config> config = ExecConfigOrDefault(exec);
  // Without isolation the host is not looked at, so an empty one is returned to the caller as
  // parsed.
  if (!config->sandbox.network.isolation) return url;
  const std::string host = ToLower(TrimSpace(url->host));
  if (host.empty()) return Fail("url host is required");
  const std::vector<std::string>& allow = config->sandbox.network.allow;
  // An empty list gets its own message, to tell a closed network from a host that is merely not
  // listed.
  if (allow.empty()) return Fail("network access is disabled by sandbox policy");
  if (HostMatchesAnyRule(host, allow)) return url;
  return Fail(Errorf("host {} is not allowed by sandbox policy", Quote(host)));
}

bool HostMatchesRule(std::string_view host_in, std::string_view rule_in) {
  const std::string host = ToLower(TrimSpace(host_in));
  const std::string rule = ToLower(TrimSpace(rule_in));
  if (host.empty() || rule.empty()) return false;
  if (host == rule) return true;
  if (!rule.starts_with("*.")) return false;
  // "*.example.com" leaves "example.com". The dot put back in front makes a.example.com match and
  // badexample.com not. A bare "*" is no wildcard here, as it lacks the dot and was refused above.
  const std::string domain = rule.substr(2);
  return host == domain || host.ends_with("." + domain);
}

bool HostMatchesAnyRule(std::string_view host, const std::vector<std::string>& rules) {
  for (const std::string& rule : rules) {
    if (HostMatchesRule(host, rule)) return true;
  }
  return false;
}

}  // namespace korvanth::tools
