#include "util/filepath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/text.h"

namespace korvanth::util::filepath {
namespace {

constexpr char kSeparator = '/';
// Glob recurses once per directory level holding a pattern character; this
// bounds the recursion for absurd patterns.
constexpr int kGlobDepthLimit = 10000;

// ---- Pattern matching ----------------------------------------------------

struct Chunk {
  bool star = false;      // the chunk was preceded by one or more '*'
  std::string_view text;  // the pattern up to the next '*' outside a class
};

// Splits off the next chunk of `pattern`, leaving the rest in `pattern`.
Chunk ScanChunk(std::string_view& pattern) {
  Chunk chunk;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    chunk.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // A lone trailing backslash is left for MatchChunk to report.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk.text = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

// Reads one possibly escaped character of a class (a range end).
Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return Fail(kErrBadPattern);
  }
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(kErrBadPattern);
  }
  auto [rune, width] = DecodeRune(chunk);  // invalid bytes: U+FFFD, width 1
  chunk.remove_prefix(width);
  // A class must be closed, and its characters must be valid UTF-8.
  if ((rune == kRuneError && width == 1) || chunk.empty()) return Fail(kErrBadPattern);
  return rune;
}

// Parses the class at the front of `chunk` (just after its '[') and reports
// whether `rune` is in it. The whole class is parsed even when the result is
// already known, so that a malformed class is always reported.
Result<bool> MatchClass(std::string_view& chunk, char32_t rune) {
  bool negated = false;
  if (!chunk.empty() && chunk.front() == '^') {
    negated = true;
    chunk.remove_prefix(1);
  }
  bool matched = false;
  for (int ranges = 0;; ++ranges) {
    if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
      chunk.remove_prefix(1);
      break;
    }
    KV_ASSIGN_OR_RETURN(char32_t lo, ClassChar(chunk));
    char32_t hi = lo;
    if (chunk.front() == '-') {
      chunk.remove_prefix(1);
      KV_ASSIGN_OR_RETURN(hi, ClassChar(chunk));
    }
    if (lo <= rune && rune <= hi) matched = true;
  }
  return matched != negated;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;  // what is left of the name after the chunk
};

// Matches the chunk (a pattern without '*' outside classes) against the start
// of `s`. Once the match has failed the chunk is still parsed to the end, so
// that a malformed chunk is an error whatever the name.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    const char c = chunk.front();
    if (c == '[') {
      char32_t rune = 0;
      if (!failed) {
        auto [r, width] = DecodeRune(s);
        rune = r;
        s.remove_prefix(width);
      }
      chunk.remove_prefix(1);
      KV_ASSIGN_OR_RETURN(bool in_class, MatchClass(chunk, rune));
      if (!in_class) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s.front() == kSeparator) failed = true;
        s.remove_prefix(DecodeRune(s).width);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return Fail(kErrBadPattern);
    }
    if (!failed) {
      if (chunk.front() != s.front()) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

// Tries the starred chunk at every later position of `name` up to the next
// separator. On success `name` is advanced past the match.
Result<bool> MatchAfterStar(std::string_view chunk, bool last, std::string_view& name) {
  for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
    KV_ASSIGN_OR_RETURN(ChunkMatch m, MatchChunk(chunk, name.substr(i + 1)));
    if (!m.ok) continue;
    // The last chunk must use up the name; a later start may still do so.
    if (last && !m.rest.empty()) continue;
    name = m.rest;
    return true;
  }
  return false;
}

// ---- Glob ------------------------------------------------------------------

bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != path.npos; }

// The directory part of a Split, as Glob reads it.
std::string CleanGlobPath(std::string_view dir) {
  if (dir.empty()) return ".";
  if (dir == "/") return std::string(dir);
  return std::string(dir.substr(0, dir.size() - 1));
}

// Appends to `matches` the entries of `dir` that match `pattern`, sorted.
// Unreadable or missing directories add nothing.
Status GlobDir(const std::string& dir, std::string_view pattern,
               std::vector<std::string>& matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  if (!handle) return {};
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    KV_ASSIGN_OR_RETURN(bool matched, Match(pattern, name));
    if (matched) matches.push_back(Join({dir, name}));
  }
  return {};
}

Result<std::vector<std::string>> GlobWithLimit(std::string_view pattern, int depth) {
  KV_RETURN_IF_ERROR(Match(pattern, ""));
  if (depth == kGlobDepthLimit) return Fail(kErrBadPattern);
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }
  auto [split_dir, file] = Split(pattern);
  const std::string dir = CleanGlobPath(split_dir);
  if (!HasMeta(dir)) {
    KV_RETURN_IF_ERROR(GlobDir(dir, file, matches));
    return matches;
  }
  // A pattern whose directory part is itself (such as "\\/") would recurse
  // forever.
  if (dir == pattern) return Fail(kErrBadPattern);
  KV_ASSIGN_OR_RETURN(std::vector<std::string> dirs, GlobWithLimit(dir, depth + 1));
  for (const std::string& d : dirs) KV_RETURN_IF_ERROR(GlobDir(d, file, matches));
  return matches;
}

Error RelError(std::string_view base, std::string_view target) {
  return Error(fmt::format("Rel: can't make {} relative to {}", target, base));
}

template <class Range>
std::string JoinRange(const Range& elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    if (!started && e.empty()) continue;
    if (started) joined.push_back(kSeparator);
    joined.append(e);
    started = true;
  }
  return started ? Clean(joined) : std::string();
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kSeparator;
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // `dotdot` is the length of the output that ".." must not back up over:
  // the root, or leading ".." elements of a relative path.
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back(kSeparator);
    r = dotdot = 1;
  }
  const auto is_sep = [&](size_t i) { return i == n || path[i] == kSeparator; };
  while (r < n) {
    if (path[r] == kSeparator) {
      ++r;
    } else if (path[r] == '.' && is_sep(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && is_sep(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != kSeparator) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && path[r] != kSeparator; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) { return JoinRange(elements); }

std::string Join(const std::vector<std::string>& elements) { return JoinRange(elements); }

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  const std::string target = Clean(target_path);
  if (target == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base.front() == kSeparator;
  const bool target_rooted = !target.empty() && target.front() == kSeparator;
  if (base_rooted != target_rooted) return Fail(RelError(base_path, target_path));

  // Advance [b0, bi) and [t0, ti) to the first elements that differ.
  const std::string_view b = base;
  const std::string_view t = target;
  const size_t bl = b.size();
  const size_t tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != kSeparator) ++bi;
    while (ti < tl && t[ti] != kSeparator) ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a ".." of the base would need to know its parent's name.
  if (b.substr(b0, bi - b0) == "..") return Fail(RelError(base_path, target_path));
  if (b0 == bl) return std::string(t.substr(t0));
  // Go up once for each element of the base that is left, then down.
  std::string rel = "..";
  const size_t seps = static_cast<size_t>(std::count(b.begin() + b0, b.end(), kSeparator));
  for (size_t i = 0; i < seps; ++i) rel.append("/..");
  if (t0 != tl) {
    rel.push_back(kSeparator);
    rel.append(t.substr(t0));
  }
  return rel;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == kSeparator) path.remove_suffix(1);
  const size_t slash = path.rfind(kSeparator);
  if (slash != path.npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind(kSeparator);
  return Clean(slash == path.npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != kSeparator; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == kSeparator; }

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t cut = path.rfind(kSeparator) + 1;  // 0 when there is no slash
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsAbs(path)) return false;
  const std::string cleaned = Clean(path);
  return cleaned != ".." && !cleaned.starts_with("../");
}

bool HasPathPrefix(std::string_view path, std::string_view root) {
  const std::string p = Clean(path);
  const std::string r = Clean(root);
  if (IsAbs(p) != IsAbs(r)) return false;
  if (p == r) return true;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == kSeparator;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk chunk = ScanChunk(pattern);
    // A trailing star matches the rest of the name unless it holds a "/".
    if (chunk.star && chunk.text.empty()) return name.find(kSeparator) == name.npos;
    const bool last = pattern.empty();
    KV_ASSIGN_OR_RETURN(ChunkMatch here, MatchChunk(chunk.text, name));
    // The last chunk must use up the name; otherwise a star may still help.
    if (here.ok && (here.rest.empty() || !last)) {
      name = here.rest;
      continue;
    }
    if (chunk.star) {
      KV_ASSIGN_OR_RETURN(bool advanced, MatchAfterStar(chunk.text, last, name));
      if (advanced) continue;
    }
    // No match; a malformed remainder of the pattern is still an error.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      KV_RETURN_IF_ERROR(MatchChunk(rest.text, ""));
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return GlobWithLimit(pattern, 0);
}

}  // namespace korvanth::util::filepath
