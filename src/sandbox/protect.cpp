/*
 * Works out which paths git would run programs from or read settings from, so that they can be
 * guarded, and strips a git directory down to a short list of kept settings without active hooks.
 * RepositoryProtections looks for repositories above the work directory and below the given roots;
 * each ".git" is resolved to its directory, whose configuration goes through GitConfigPaths.
 * UserGitConfigPaths sends the per-user files through that same parser. Results gather in one list
 * through Push, which keeps absolute paths and one entry per path. MakeGitDirInert changes the
 * disk, with InertGitConfig as its pure text step. Files that are missing or cannot be read add
 * nothing, and no error reaches the caller.
 */
#include "sandbox/protect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::sandbox {
namespace {

namespace filepath = korvanth::filepath;

// lstat does not follow a link in the last component, so a link to a directory is not a directory
// here; IsRegular treats links to files alike.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A small file's text; empty when it is missing, a link or large.
std::string SmallFile(const std::string& path) {
  if (!IsRegular(path)) return {};
  struct stat st;
  // A file of exactly 1 MiB (1 << 20 bytes) is still read; one byte more gives the empty text,
  // which callers treat like a missing file.
  if (::lstat(path.c_str(), &st) != 0 || st.st_size > (1 << 20)) return {};
  Result<std::string> text = ReadFile(path);
  return text ? std::move(*text) : std::string();
}

// The first word of a configuration value, quotes and a leading "!" (an
// alias that runs a shell command) taken off.
std::string FirstWord(std::string_view value) {
  std::string v = TrimSpace(value);
  // The outer quotes must go before the "!" test, since the mark may stand inside them:
  // "!/opt/t/run.sh -v" in quotes becomes /opt/t/run.sh -v, and the cut at the first space leaves
  // /opt/t/run.sh.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  v = TrimSpace(v);
  if (v.starts_with('!')) v = TrimSpace(v.substr(1));
  const size_t end = v.find_first_of(" \t;|&");
  std::string word = v.substr(0, end);
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') &&
      word.back() == word.front()) {
    word = word.substr(1, word.size() - 2);
  }
  return word;
}

// Whether `section.key` (lower-cased; the subsection left out) names a
// program git runs, a hooks directory or an included file.
enum class Named { kNone, kCommand, kHooksDir, kInclude };
// Section and key must arrive lower-cased, as the tables hold lower-case names and compare
// exactly. The value matters for aliases alone.
Named KeyNames(const std::string& section, bool has_subsection, const std::string& key,
               std::string_view value) {
  static constexpr std::array<std::string_view, 7> kCoreCommands = {
      "fsmonitor", "sshcommand", "editor", "pager", "askpass", "gitproxy", "alternaterefscommand"};
  if (section == "core") {
    if (key == "hookspath") return Named::kHooksDir;
    if (std::find(kCoreCommands.begin(), kCoreCommands.end(), key) != kCoreCommands.end()) {
      return Named::kCommand;
    }
    return Named::kNone;
  }
  if ((section == "include" || section == "includeif") && key == "path") return Named::kInclude;
  // An alias without "!" expands to another git command and names no program of its own.
  if (section == "alias") return TrimSpace(value).starts_with('!') ? Named::kCommand : Named::kNone;
  // Each key of this section is a git command's name and its value the pager for it, so no key
  // list can be given.
  if (section == "pager") return Named::kCommand;
  struct Pair {
    std::string_view section, key;
  };
  // The subsection plays no part in the match: filter.lfs.clean and filter.other.clean both arrive
  // as "filter" and "clean".
  static constexpr std::array<Pair, 17> kCommands = {{{"sequence", "editor"},
                                                      {"diff", "external"},
                                                      {"diff", "textconv"},
                                                      {"diff", "command"},
                                                      {"filter", "clean"},
                                                      {"filter", "smudge"},
                                                      {"filter", "process"},
                                                      {"merge", "driver"},
                                                      {"credential", "helper"},
                                                      {"gpg", "program"},
                                                      {"web", "browser"},
                                                      {"interactive", "difffilter"},
                                                      {"difftool", "cmd"},
                                                      {"mergetool", "cmd"},
                                                      {"remote", "uploadpack"},
                                                      {"remote", "receivepack"},
                                                      {"man", "cmd"}}};
  (void)has_subsection;
  for (const Pair& p : kCommands) {
    if (section == p.section && key == p.key) return Named::kCommand;
  }
  return Named::kNone;
}

// Turns a configured word into a path: "~" is replaced by home, an absolute word is cleaned,
// anything else is taken relative to base. With home /home/u, "~/bin/x" gives /home/u/bin/x. The
// empty result means that the needed home or base is unknown, and Push then drops the entry.
std::string Expand(const std::string& word, const std::string& base, const std::string& home) {
  if (word.empty()) return {};
  if (word == "~" || word.starts_with("~/")) {
    if (home.empty()) return {};
    return filepath::Join({home, word.substr(1)});
  }
  if (filepath::IsAbs(word)) return filepath::Clean(word);
  if (base.empty()) return {};
  return filepath::Join({base, word});
}

// Keeps the list free of duplicates, comparing paths as text, so callers should pass cleaned
// paths. The same repository may be reached both by the upward walk and by a scan.
void Push(std::vector<ProtectedPath>& out, ProtectedPath p) {
  if (p.path.empty() || !filepath::IsAbs(p.path)) return;
  auto same = std::find_if(out.begin(), out.end(),
                           [&](const ProtectedPath& o) { return o.path == p.path; });
  if (same == out.end()) {
    out.push_back(std::move(p));
  } else {
    // Flags are only ever added: a path first seen as a plain file and later as a git directory
    // ends up with both marks, whatever the order.
    same->directory = same->directory || p.directory;
    same->git_dir = same->git_dir || p.git_dir;
  }
}

// The git directory a ".git" file points at ("gitdir: <path>").
std::string PointedGitDir(const std::string& dot_git) {
  const std::string text = SmallFile(dot_git);
  if (!text.starts_with("gitdir:")) return {};
  std::string target = TrimSpace(text.substr(7));
  if (const size_t nl = target.find('\n'); nl != std::string::npos) target = target.substr(0, nl);
  target = TrimSpace(target);
  if (target.empty()) return {};
  // A relative target counts from the directory holding the ".git" file: /w/sub/.git with "gitdir:
  // ../.git/modules/sub" leads to /w/.git/modules/sub.
  if (!filepath::IsAbs(target)) target = filepath::Join({filepath::Dir(dot_git), target});
  return filepath::Clean(target);
}

// A git directory, read-only as a whole, and the paths its configuration
// names as code outside it. `top` is the worktree's top directory. A linked
// worktree or a submodule reads the configuration of the directory its
// commondir names as well.
void AddGitDir(std::vector<ProtectedPath>& out, const std::string& git_dir, const std::string& top,
               const std::string& home, int depth) {
  // Depths 0, 1 and 2 are handled, so a chain of commondir files that leads back to itself ends
  // after three directories.
  if (!IsDir(git_dir) || depth > 2) return;
  Push(out, {git_dir, true, true});
  for (const char* name : {"config", "config.worktree"}) {
    // Relative programs and hooks directories resolve against the worktree's top, but a relative
    // include against the git directory that holds the configuration file.
    for (ProtectedPath& p :
         GitConfigPaths(SmallFile(filepath::Join({git_dir, name})), top, home, git_dir)) {
      Push(out, std::move(p));
    }
  }
  std::string common = TrimSpace(SmallFile(filepath::Join({git_dir, "commondir"})));
  if (!common.empty()) {
    // For a linked worktree, /r/.git/worktrees/w with "../.." in commondir leads to /r/.git, whose
    // configuration is then read with the same top.
    if (!filepath::IsAbs(common)) common = filepath::Join({git_dir, common});
    AddGitDir(out, filepath::Clean(common), top, home, depth + 1);
  }
}

// The repository whose top is `top`, when it has a ".git": the directory,
// or the file and the directory it names.
void AddRepository(std::vector<ProtectedPath>& out, const std::string& top,
                   const std::string& home) {
  std::string dot_git = filepath::Join({top, ".git"});
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    // git follows a ".git" link: what it leads to is the repository's.
    char* real = ::realpath(dot_git.c_str(), nullptr);
    if (real == nullptr) return;
    // The string takes a copy, so the buffer that realpath allocated can be freed at once; the
    // second lstat then describes the resolved path.
    dot_git = real;
    std::free(real);
    if (::lstat(dot_git.c_str(), &st) != 0) return;
  }
  if (S_ISDIR(st.st_mode)) {
    AddGitDir(out, dot_git, top, home, 0);
  } else if (S_ISREG(st.st_mode)) {
    // The file itself is listed even when its target cannot be found, since rewriting it would
    // point git at another directory.
    Push(out, {dot_git, false});
    if (const std::string pointed = PointedGitDir(dot_git); !pointed.empty()) {
      AddGitDir(out, pointed, top, home, 0);
    }
  }
}

// Every repository at or below `root`, breadth first, links not followed,
// within the shared budget of directory entries and kMaxGitScanDepth.
void ScanForRepositories(std::vector<ProtectedPath>& out, size_t& budget, const std::string& root,
                         const std::string& home) {
  // One list per depth: all directories of a level are visited before any of their children, so a
  // limited budget goes to shallow repositories first.
  std::vector<std::string> level = {root};
  for (size_t depth = 0; depth <= kMaxGitScanDepth && !level.empty() && budget > 0; ++depth) {
    std::vector<std::string> next;
    for (const std::string& dir : level) {
      AddRepository(out, dir, home);
      // Directories at the last depth are still checked for a ".git", but no longer listed.
      if (depth == kMaxGitScanDepth) continue;
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        // Each entry read costs one, files and "." included, so a huge flat directory uses up the
        // budget as well. Breaking out, not returning, lets closedir run.
        if (budget == 0) break;
        --budget;
        const std::string_view name = e->d_name;
        // A ".git" has been dealt with by AddRepository, so its contents are not scanned as
        // ordinary directories.
        if (name == "." || name == ".." || name == ".git") continue;
        // Some filesystems report no entry type; those entries cost an lstat below. Links have a
        // type of their own and drop out here.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        const std::string sub = filepath::Join({dir, name});
        if (e->d_type == DT_UNKNOWN && !IsDir(sub)) continue;
        next.push_back(sub);
      }
      ::closedir(d);
    }
    level = std::move(next);
  }
}

}  // namespace

// Reads the text line by line, carrying the current section along, and returns the outside paths
// that its settings name. It opens no files: an included file is returned as a path, and reading
// it is up to the caller. An empty include_base makes includes resolve against base.
std::vector<ProtectedPath> GitConfigPaths(std::string_view text, const std::string& base,
                                          const std::string& home,
                                          const std::string& include_base) {
  std::vector<ProtectedPath> out;
  std::string section;
  bool has_subsection = false;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = TrimSpace(text.substr(from, nl - from));
    // The position moves on before any of the "continue" statements below, so a skipped line
    // cannot stall the loop.
    from = nl + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // The count leaves out both brackets: in "[core]" the closing one is at 5, so 4 characters
      // are taken.
      std::string head = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // [section "subsection"] or the old [section.subsection]
      const size_t cut = head.find_first_of(" \t.\"");
      has_subsection = cut != std::string::npos;
      section = LowerASCII(TrimSpace(head.substr(0, cut)));
      // A setting may follow its header on the same line, as in "[core] pager = /x/y"; what
      // remains is handled below like a line of its own.
      line = close == std::string::npos ? std::string() : TrimSpace(line.substr(close + 1));
      if (line.empty()) continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = LowerASCII(TrimSpace(line.substr(0, eq)));
    const std::string value = line.substr(eq + 1);
    const Named named = KeyNames(section, has_subsection, key, value);
    if (named == Named::kNone) continue;
    const std::string word = FirstWord(value);
    // A bare program name is found on the search path, outside the
    // writable places this guards.
    if (named == Named::kCommand && word.find('/') == std::string::npos) continue;
    // This name hides the scan position until the end of the loop body; here it is the directory
    // that a relative word counts from.
    const std::string& from =
        named == Named::kInclude && !include_base.empty() ? include_base : base;
    // Hooks directories and includes get here even without a slash: hooksPath = hooks with base /w
    // gives /w/hooks, marked as a directory.
    Push(out, {Expand(word, from, home), named == Named::kHooksDir});
  }
  return out;
}

std::vector<ProtectedPath> RepositoryProtections(const std::string& workdir,
                                                 const std::string& home,
                                                 const std::vector<std::string>& roots) {
  std::vector<ProtectedPath> out;
  // The repository holding the work directory, however deep.
  if (!workdir.empty() && filepath::IsAbs(workdir)) {
    // The walk starts at the parent, so a ".git" in workdir itself comes from the scan of a root
    // that holds it. It stops at the nearest repository, and "/" is tested before the loop ends
    // there, being its own parent.
    for (std::string dir = filepath::Dir(workdir);; dir = filepath::Dir(dir)) {
      if (::access(filepath::Join({dir, ".git"}).c_str(), F_OK) == 0) {
        AddRepository(out, dir, home);
        break;
      }
      if (dir == "/") break;
    }
  }
  // One budget serves all roots in their given order, so a large early root leaves less for later
  // ones.
  size_t budget = kMaxGitScanEntries;
  for (const std::string& root : roots) {
    if (!root.empty() && filepath::IsAbs(root)) ScanForRepositories(out, budget, root, home);
  }
  return out;
}

// Returns what the per-user configuration names; the starting files are not added on their own
// account. Relative programs resolve against workdir, includes against the directory of the file
// naming them.
std::vector<ProtectedPath> UserGitConfigPaths(const std::string& workdir, const std::string& home) {
  std::vector<ProtectedPath> out;
  std::vector<std::string> user_configs;
  if (!home.empty()) {
    user_configs.push_back(filepath::Join({home, ".gitconfig"}));
    user_configs.push_back(filepath::Join({home, ".config", "git", "config"}));
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && filepath::IsAbs(xdg)) {
    user_configs.push_back(filepath::Join({xdg, "git", "config"}));
  }
  // The list grows while it is walked, hence an index and not iterators. The limit of eight files
  // and the search for duplicates end include loops.
  for (size_t i = 0; i < user_configs.size() && i < 8; ++i) {
    const std::string& file = user_configs[i];
    // A push_back in the body can move the strings and leave `file` dangling. Its last use is in
    // this loop's initialiser, evaluated once beforehand; the body must not use it.
    for (ProtectedPath& p : GitConfigPaths(SmallFile(file), workdir, home, filepath::Dir(file))) {
      // An included file is configuration too; one level of it is read.
      if (!p.directory && IsRegular(p.path) && user_configs.size() < 8 &&
          std::find(user_configs.begin(), user_configs.end(), p.path) == user_configs.end()) {
        user_configs.push_back(p.path);
      }
      Push(out, std::move(p));
    }
  }
  return out;
}

namespace {

// A list of what stays, so an unknown key is dropped. Whether a subsection is present matters: url
// is kept under [remote "origin"] but not under a bare [remote].
bool KeptGitKey(const std::string& section, bool has_subsection, const std::string& key) {
  if (section == "core" && !has_subsection) {
    for (std::string_view k : {"repositoryformatversion", "bare", "filemode", "logallrefupdates",
                               "ignorecase", "precomposeunicode", "symlinks"}) {
      if (key == k) return true;
    }
    return false;
  }
  if (section == "extensions" && !has_subsection) return key == "objectformat";
  if (section == "remote" && has_subsection) return key == "url" || key == "fetch";
  if (section == "branch" && has_subsection) return key == "remote" || key == "merge";
  return false;
}

// The file's text when it is a regular file of at most 1 MiB, reached
// without a link; absent otherwise.
std::optional<std::string> ReadRegularAt(int dir, const char* name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. Type and size are
  // then checked on the open descriptor, so they describe the very file that is read.
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  util::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The file may shrink after fstat; the text is cut to the bytes that arrived.
  text.resize(got);
  return text;
}

// Replaces `name` in `dir` by a file holding `text`, through a fresh file
// renamed into place.
void ReplaceAt(int dir, const char* name, const std::string& text) {
  // The temporary file lies in the same directory because a rename cannot cross filesystems. A
  // leftover of that name is removed first, as O_EXCL would refuse it. Until the rename succeeds
  // the old file stays untouched, so a failure leaves it in place.
  const std::string tmp = std::string(name) + ".ruvazadozod-inert";
  ::unlinkat(dir, tmp.c_str(), 0);
  const int fd =
      ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  util::UniqueFd owned(fd);
  if (!util::WriteAll(fd, text, tmp) || ::renameat(dir, tmp.c_str(), dir, name) != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
  }
}

}  // namespace

// Rebuilds the text from kept settings only: "[core]", "pager = less", "bare = false" becomes
// "[core]" and a tab-indented "bare = false". Comments and blank lines go too. Its own output
// passes through unchanged.
std::string InertGitConfig(std::string_view text) {
  std::string out;
  std::string section, header;
  bool has_subsection = false, header_written = false;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = TrimSpace(text.substr(from, nl - from));
    from = nl + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) {
        // Without a valid header the lines that follow belong to no known section, so they are
        // dropped until the next complete one.
        section.clear();
        continue;
      }
      const std::string head = line.substr(1, close - 1);
      const size_t cut = head.find_first_of(" \t.\"");
      has_subsection = cut != std::string::npos;
      section = LowerASCII(TrimSpace(head.substr(0, cut)));
      header = "[" + head + "]\n";
      header_written = false;
      line = TrimSpace(line.substr(close + 1));
      if (line.empty()) continue;
    }
    // A value continued on the next line is dropped with its continuation.
    if (line.back() == '\\') {
      // Kept alone, the first line's trailing backslash would join it to whatever is written next;
      // the continuation, read alone, could pass for a setting.
      while (from < text.size()) {
        size_t next = text.find('\n', from);
        if (next == std::string_view::npos) next = text.size();
        const std::string cont = TrimSpace(text.substr(from, next - from));
        from = next + 1;
        if (cont.empty() || cont.back() != '\\') break;
      }
      continue;
    }
    const size_t eq = line.find('=');
    // Without "=" the whole line is the key, so a bare "bare", which git reads as true, is kept.
    const std::string key = LowerASCII(TrimSpace(line.substr(0, eq)));
    if (section.empty() || !KeptGitKey(section, has_subsection, key)) continue;
    // The header waits for the first kept key, so a section that loses all its settings leaves no
    // empty header behind.
    if (!header_written) {
      out += header;
      header_written = true;
    }
    out += "\t" + line + "\n";
  }
  return out;
}

// Works relative to one open directory, so renaming the path meanwhile cannot redirect later
// steps. A link or a missing directory is left alone. Links inside go first, because ReadRegularAt
// refuses them and they would otherwise stay in place.
void MakeGitDirInert(const std::string& git_dir) {
  const int dir = ::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  util::UniqueFd owned(dir);
  // git follows links where it reads these: a link could lead it to text
  // anywhere, so a link there goes.
  for (const char* name : {"config", "config.worktree", "commondir", "hooks"}) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ::unlinkat(dir, name, 0);
    }
  }
  for (const char* name : {"config", "config.worktree"}) {
    if (std::optional<std::string> text = ReadRegularAt(dir, name)) {
      const std::string inert = InertGitConfig(*text);
      // A configuration that is already inert is not rewritten and keeps its inode, mode and
      // times.
      if (inert != *text) ReplaceAt(dir, name, inert);
    }
  }
  const int hooks = ::openat(dir, "hooks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (hooks < 0) return;
  util::UniqueFd hooks_owned(hooks);
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `hooks` stays
  // open for the removals.
  DIR* d = ::fdopendir(::dup(hooks));
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
    // git runs hooks by exact name, so a regular ".sample" file is never run. A link with that
    // ending is removed.
    if (name.ends_with(".sample") && e->d_type == DT_REG) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // Removal waits until the listing is done, since changing a directory while reading it leaves
  // open which entries are returned. A directory whose type was unknown survives, as unlinkat
  // without flags refuses it.
  for (const std::string& name : names) ::unlinkat(hooks, name.c_str(), 0);
}

}  // namespace korvanth::sandbox
