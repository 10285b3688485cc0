/*
 * Gets a skill archive, unpacks and checks it away from the skills directory, then swaps the
 * result in by rename. InstallSkillFromURL downloads into a temporary directory and
 * InstallSkillFromFile uses the path it was given; both continue in InstallValidatedSkill. That
 * runs ExtractAndValidateSkill (Extract, Unpack, Settle, then a trial load) and then
 * ReplaceSkillDir, the first step that changes the skills directory. The archive's file name
 * travels along with its path, because its suffix selects the format and its stem may become the
 * skill's name. Cleanup hangs on scope objects, so early returns need no cleanup code of their
 * own.
 */
#include "cmd/skills_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "http/client.h"
#include "http/url.h"
#include "skills/loader.h"
#include "util/archive_api.h"
#include "util/context.h"
#include "util/filepath.h"
#include "util/scope.h"
#include "util/signal/signal.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

namespace fs = std::filesystem;

// Lives inside the extraction directory next to the finished skill, which is why Settle refuses it
// as a skill name.
constexpr std::string_view kStaging = ".tmp-staging";
// Compared with the number of requests made: hop runs from 0 to 9, and a redirect in answer to the
// tenth request is an error.
constexpr int kMaxRedirects = 10;

// A temporary directory "skill-install-<random>" under $TMPDIR, removed when
// this goes out of scope.
class TempDir {
 public:
  static Result<TempDir> Make() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    std::string tmpl = filepath::Join({base, "skill-install-XXXXXX"});
    // mkdtemp writes the random letters over the X's in place, so afterwards tmpl is the real
    // path.
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdirtemp", tmpl, errno));
    return TempDir(std::move(tmpl));
  }
  // Emptying the source's path turns its destructor into a no-op. Otherwise the directory would
  // vanish as soon as the moved-from object died, for instance when Make's result is handed over.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A failed removal ends up in ec and is dropped, since a destructor should not throw.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An existing directory is no error, so WriteEntry can call this for each file. The chmod sets the
// last directory to 0755 whatever the umask is; parents created on the way keep their umask-given
// mode.
Status MkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(PathError("mkdir", path, ec.value()));
  ::chmod(path.c_str(), 0755);
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // errno is saved before the formatting calls, which could change it. ReplaceSkillDir later
    // looks for EXDEV in this error.
    int err = errno;
    return Fail(Errorf("rename {} {}: {}", from, to, ErrnoError(err)));
  }
  return {};
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL query component ("+" is a blank).
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must be present: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
      // passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty pieces are kept and the result has at least one element: "a//b" gives "a", "", "b", and an
// empty string gives one empty piece. FirstPiece relies on this when it calls front().
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// --- archive extraction --------------------------------------------------

struct ArchiveCloser {
  // The deleter carries the API table because read_free is reached through it.
  const ArchiveApi* api;
  void operator()(archive* a) const { api->read_free(a); }
};

// The first piece of an entry name, as the common top-level name is found.
std::string FirstPiece(std::string name) {
  // For "my-skill/SKILL.md" the result is "my-skill"; a file at the top level yields its own name.
  if (name.ends_with("/")) name.pop_back();
  return SplitOn(name, '/').front();
}

// The entry's name with the pieces that name no place of their own ("."
// and empty ones, as `tar -C dir .` writes "./SKILL.md") left out; nothing
// when the name is absolute, holds "..", or names no file at all: such an
// entry could leave the skill's folder, and is refused before anything is
// written.
std::optional<std::string> CleanEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  // "./a//b" becomes "a/b". "a/../b" is refused although it would stay inside, because ".." is not
  // resolved at all.
  for (const std::string& p : SplitOn(name, '/')) {
    if (p == "..") return std::nullopt;
    if (p.empty() || p == ".") continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Writes one entry's data to `target`, keeping the running total within the
// allowance.
Status WriteEntry(const ArchiveApi* api, archive* a, const std::string& target, mode_t mode,
                  int64_t& total) {
  // The parent is created here because Unpack skips directory entries. The entry's permissions are
  // applied after the data, masked with 0755, so 0777 becomes 0755, 0666 becomes 0644, and set-id
  // bits are lost.
  KV_RETURN_IF_ERROR(MkdirAll(filepath::Dir(target)));
  // O_NOFOLLOW makes the open fail if the last path element is a symlink. With O_TRUNC a repeated
  // entry name replaces the earlier data, yet both copies count towards the total.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", target, errno));
  auto close_fd = ScopeExit([&] { ::close(fd); });
  char buf[65536];
  while (true) {
    la_ssize_t n = api->read_data(a, buf, sizeof buf);
    if (n < 0) return Fail(Errorf("read archive entry: {}", api->error_string(a)));
    if (n == 0) break;
    // Counts bytes as they come out of decompression, not a size the archive declares, and does so
    // before writing, so the block that crosses the limit never reaches the disk. The caller
    // passes the same total for all entries.
    total += n;
    if (total > kMaxSkillExtractedBytes) {
      return Fail(
          Errorf("archive exceeds maximum extracted size ({} bytes)", kMaxSkillExtractedBytes));
    }
    // write may take fewer bytes than offered, so the loop goes on from off; an interrupted call
    // is simply repeated.
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", target, errno));
      }
      off += w;
    }
  }
  ::fchmod(fd, mode & 0755);
  return {};
}

enum class Kind { kZip, kTarGz, kTar };

// Unpacks every file entry below `staging`; returns the common top-level
// name ("" when there is none).
Result<std::string> Unpack(Kind kind, const std::string& archive_path, const std::string& staging) {
  KV_ASSIGN_OR_RETURN(const ArchiveApi* api, LibArchive());
  std::unique_ptr<archive, ArchiveCloser> a(api->read_new(), ArchiveCloser{api});
  // libarchive recognises just the formats and filters enabled here, so content that does not
  // match the suffix is an error. A gzip-compressed tar named ".tar", for example, is not
  // decompressed.
  if (kind == Kind::kZip) {
    api->read_support_format_zip(a.get());
  } else {
    api->read_support_format_tar(a.get());
    api->read_support_format_gnutar(a.get());
    if (kind == Kind::kTarGz) api->read_support_filter_gzip(a.get());
  }
  if (api->read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    std::string why = api->error_string(a.get()) ? api->error_string(a.get()) : "unreadable";
    if (kind == Kind::kZip) return Fail(Errorf("open zip: {}", why));
    if (kind == Kind::kTarGz) return Fail(Errorf("open gzip: {}", why));
    return Fail(Errorf("read tar: {}", why));
  }
  std::optional<std::string> common;
  bool differ = false;
  int64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = api->read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry; other codes besides end-of-archive stop the
    // unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      std::string why = api->error_string(a.get()) ? api->error_string(a.get()) : "bad entry";
      if (kind == Kind::kZip) return Fail(Errorf("open zip: {}", why));
      return Fail(Errorf("read tar: {}", why));
    }
    const char* raw = api->entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    mode_t type = api->entry_filetype(entry);
    // Directories come into being when a file needs them, so an empty one in the archive is not
    // recreated.
    if (type == AE_IFDIR) continue;
    if (type == AE_IFLNK) return Fail(Errorf("symlinks not allowed in skill archives: {}", name));
    // libarchive has no file type for hard links, so the type test above cannot catch them.
    if (api->entry_hardlink(entry) != nullptr) {
      return Fail(Errorf("links not allowed in skill archives: {}", name));
    }
    const std::optional<std::string> clean = CleanEntryName(name);
    // The joined path is checked again after the name was cleaned. The added "/" matters: without
    // it a sibling such as ".tmp-staging-x" would also match the prefix.
    const std::string target = clean ? filepath::Join({staging, *clean}) : std::string();
    if (!clean || !target.starts_with(filepath::Clean(staging) + "/")) {
      return Fail(Errorf("invalid file path (potential zip slip): {}", name));
    }
    // The first file sets the common name and a differing one sets `differ` for good. "s/SKILL.md"
    // with "s/a.txt" leaves "s"; adding a top-level "README" leaves no common name.
    std::string first = FirstPiece(*clean);
    if (!first.empty()) {
      if (!common)
        common = first;
      else if (*common != first)
        differ = true;
    }
    KV_RETURN_IF_ERROR(WriteEntry(api, a.get(), target, api->entry_perm(entry), total));
  }
  // An archive holding just SKILL.md has that file's name as its common piece. It is not a
  // wrapping folder, so the files are treated as loose.
  if (differ || !common || *common == "SKILL.md" || *common == "_meta.json") return std::string();
  return *common;
}

// The tar suffixes are cut from the inside out, so "a.tar.gz" and "a.tgz" both give "a", and
// "a.tar.tgz" loses ".tgz" and then ".tar".
std::string NameFromArchive(const std::string& archive_name, Kind kind) {
  std::string base = filepath::Base(archive_name);
  if (kind == Kind::kZip) return TrimSuffix(base, ".zip");
  return TrimSuffix(TrimSuffix(TrimSuffix(base, ".tar.gz"), ".tgz"), ".tar");
}

// Moves what was unpacked out of the staging directory into `dest`.
Result<std::string> Settle(const std::string& dest, const std::string& staging,
                           const std::string& common, const std::string& archive_name, Kind kind) {
  if (!common.empty()) {
    // The archive brought its own folder, so one rename moves the whole tree and the archive's
    // file name plays no part in naming it.
    if (auto st = Rename(filepath::Join({staging, common}), filepath::Join({dest, common})); !st) {
      return Fail(Error::Wrap("move skill directory", st.error()));
    }
    return common;
  }
  // The files lie loose, so "notes.zip" makes a skill directory "notes". A file called just ".zip"
  // leaves an empty name and fails below.
  std::string name = NameFromArchive(archive_name, kind);
  // The install target must be one element strictly inside the skills directory.
  if (name.empty() || name == "." || name == ".." || name == kStaging) {
    return Fail("could not determine skill name from archive");
  }
  std::string dir = filepath::Join({dest, name});
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return Fail(Error::Wrap("create skill directory", PathError("mkdir", dir, errno)));
  }
  std::error_code ec;
  // If the directory cannot be opened, the iterator starts at its end, the body is skipped, and
  // the check after the loop reports ec.
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    std::string leaf = e.path().filename().string();
    if (auto st = Rename(e.path().string(), filepath::Join({dir, leaf})); !st) {
      return Fail(Error::Wrap("move file to skill directory", st.error()));
    }
  }
  if (ec) {
    return Fail(Error::Wrap("read staging directory", PathError("open", staging, ec.value())));
  }
  return name;
}

Result<std::string> Extract(const std::string& dest, const std::string& archive_path,
                            const std::string& archive_name, Kind kind) {
  // Staging inside `dest` keeps both on one file system, so Settle can move things by plain
  // rename.
  std::string staging = filepath::Join({dest, kStaging});
  // mkdir fails on an existing directory, so leftovers cannot mix with this archive. The cleanup
  // is set up only afterwards and thus removes just what was created here.
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return Fail(Error::Wrap("create staging directory", PathError("mkdir", staging, errno)));
  }
  auto cleanup = ScopeExit([&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  });
  KV_ASSIGN_OR_RETURN(std::string common, Unpack(kind, archive_path, staging));
  return Settle(dest, staging, common, archive_name, kind);
}

// --- download -------------------------------------------------------------

std::string ResolveLocation(const std::string& current, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto base = http::ParseURL(current);
  if (!base) return location;
  std::string origin =
      base->scheme + "://" + base->host + (base->port.empty() ? "" : ":" + base->port);
  // A colon in the host means an IPv6 address, which needs its brackets back before a port can
  // follow.
  if (base->host.find(':') != std::string::npos) {
    origin =
        base->scheme + "://[" + base->host + "]" + (base->port.empty() ? "" : ":" + base->port);
  }
  if (location.starts_with("/")) return origin + location;
  return origin + filepath::Dir(base->path.empty() ? "/" : base->path) + "/" + location;
}

// GET with redirects followed (at most ten, as HTTP clients commonly do).
Result<http::Response> Get(const Context& ctx, const http::Client& client, std::string url) {
  for (int hop = 0;; ++hop) {
    http::Request req{.method = "GET", .url = url};
    // The same context serves all hops, so the deadline covers the whole chain and not each
    // request.
    auto res = client.Do(ctx, req);
    if (!res) return res;
    int s = res->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = res->headers.Get("Location");
    // A redirect status without a Location is returned as it is; the caller's test for 200 then
    // rejects it.
    if (!redirect || location.empty()) return res;
    if (hop + 1 >= kMaxRedirects)
      return Fail(Errorf("Get \"{}\": stopped after 10 redirects", url));
    res->body.Close();
    url = ResolveLocation(url, location);
  }
}

Status CopyBody(http::Body& body, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap("create temp file", PathError("open", path, errno)));
  auto close_fd = ScopeExit([&] { ::close(fd); });
  int64_t written = 0;
  // No size error is raised here. A body of exactly the limit goes round once more, reads an empty
  // chunk and ends at the limit; a longer one stops at limit + 1, which InstallSkillFromURL
  // detects from the file's size.
  while (written <= kMaxSkillDownloadBytes) {
    auto chunk = body.Read();
    if (!chunk) return Fail(Error::Wrap("download failed", chunk.error()));
    if (chunk->empty()) break;
    std::string_view data = *chunk;
    // Nothing past one byte over the limit is kept: that byte is enough to
    // tell an oversized download.
    int64_t room = kMaxSkillDownloadBytes + 1 - written;
    if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    for (size_t off = 0; off < data.size();) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Wrap("download failed", PathError("write", path, errno)));
      }
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(data.size());
  }
  return {};
}

}  // namespace

bool IsValidArchiveFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "/") return false;
  std::string lower = ToLower(name);
  return lower.ends_with(".zip") || lower.ends_with(".tar.gz") || lower.ends_with(".tgz") ||
         lower.ends_with(".tar");
}

std::string SanitizeFilename(std::string_view name) {
  std::string base = filepath::Base(name);
  if (name.empty()) base.clear();
  // NUL bytes go before the trim and the final test, so ".", NUL, "." becomes ".." and is refused.
  // An empty result tells the caller there is no usable name.
  std::erase(base, '\0');
  base = TrimSpace(base);
  if (base.empty() || base == "." || base == ".." || base == "/") return {};
  return base;
}

std::string ParseContentDispositionFilename(std::string_view value) {
  std::vector<std::string> parts;
  for (const std::string& p : SplitOn(value, ';')) parts.push_back(TrimSpace(p));
  // The extended form is searched for in a pass of its own, so it wins wherever it stands: with
  // filename="a.zip" and filename*=UTF-8''b%20c.zip the result is "b c.zip".
  for (const std::string& part : parts) {
    std::string lower = ToLower(part);
    if (!lower.starts_with("filename*=")) continue;
    // Looks for two adjacent quotes, that is, an empty language tag. The charset label before them
    // is not used, and a part that has no such pair or cannot be decoded is passed over.
    size_t quotes = part.find("''");
    if (quotes == std::string::npos) continue;
    auto decoded = QueryUnescape(std::string_view(part).substr(quotes + 2));
    if (!decoded) continue;
    return *decoded;
  }
  for (const std::string& part : parts) {
    std::string lower = ToLower(part);
    if (!lower.starts_with("filename=")) continue;
    std::string v = part.substr(std::string_view("filename=").size());
    while (!v.empty() && v.front() == '"') v.erase(0, 1);
    while (!v.empty() && v.back() == '"') v.pop_back();
    // Trimmed after the quotes are gone, so blanks inside them go too; a value with nothing left
    // lets the search continue.
    v = TrimSpace(v);
    if (!v.empty()) return v;
  }
  return {};
}

std::string FilenameFromResponse(const http::Headers& headers, std::string_view url) {
  if (headers.Has("Content-Disposition")) {
    // The header comes from the server and the name becomes part of a local path, so it is cut
    // down to its last element: "../../x.zip" gives "x.zip".
    std::string name =
        SanitizeFilename(ParseContentDispositionFilename(headers.Get("Content-Disposition")));
    if (!name.empty()) return name;
  }
  if (auto parsed = http::ParseURL(url)) {
    std::string last = filepath::Base(parsed->path);
    if (!parsed->path.empty() && IsValidArchiveFilename(last)) return last;
    for (const std::string& pair : SplitOn(parsed->raw_query, '&')) {
      // Without "=", eq is npos and the whole pair is the key, with an empty value.
      // "slug=my%2Dskill" gives "my-skill.zip".
      size_t eq = pair.find('=');
      auto key = QueryUnescape(pair.substr(0, eq));
      if (!key || *key != "slug") continue;
      auto val = QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (!val) continue;
      return SanitizeFilename(*val) + ".zip";
    }
  }
  return "skill.zip";
}

Result<std::string> ExtractAndValidateSkill(const std::string& dest,
                                            const std::string& archive_path,
                                            const std::string& archive_name) {
  Kind kind;
  if (archive_name.ends_with(".zip")) {
    kind = Kind::kZip;
  } else if (archive_name.ends_with(".tar.gz") || archive_name.ends_with(".tgz")) {
    kind = Kind::kTarGz;
  } else if (archive_name.ends_with(".tar")) {
    kind = Kind::kTar;
  } else {
    return Fail(Errorf("unsupported archive format: {} (supported: .zip, .tar.gz, .tgz, .tar)",
                       archive_name));
  }
  // On failure the unpacked files may stay in `dest`; the caller removes that directory.
  KV_ASSIGN_OR_RETURN(std::string name, Extract(dest, archive_path, archive_name, kind));
  struct stat st;
  if (::stat(filepath::Join({dest, name, "SKILL.md"}).c_str(), &st) != 0) {
    return Fail("invalid skill: SKILL.md not found in archive");
  }
  auto loader =
      skills::NewLoaderWithOptions({dest}, {.runtime_scope = std::string(skills::kScopeLocalCLI)});
  // Just an error counts as invalid. A successful result that holds no skill means another
  // runtime's scope, which InstallValidatedSkill reports later.
  if (auto skill = loader->LoadSkillFromDir(name); !skill) {
    return Fail(Error::Wrap("invalid skill", skill.error()));
  }
  return name;
}

Status ReplaceSkillDir(const std::string& skills_dir, const std::string& name,
                       const std::string& source) {
  std::string target = filepath::Join({skills_dir, name});
  std::string aside;
  struct stat st;
  // lstat sees a symlink itself, even a dangling one, so the link is moved aside and not what it
  // points to.
  if (::lstat(target.c_str(), &st) == 0) {
    aside = filepath::Join({skills_dir, "." + name + ".old-XXXXXX"});
    // mkdtemp finds an unused name and rmdir frees it again, because a file or symlink cannot be
    // renamed onto a directory.
    if (::mkdtemp(aside.data()) == nullptr || ::rmdir(aside.c_str()) != 0) {
      return Fail(Error::Wrap("remove existing skill", PathError("mkdirtemp", aside, errno)));
    }
    if (auto moved = Rename(target, aside); !moved) {
      return Fail(Error::Wrap("remove existing skill", moved.error()));
    }
  }
  // An existing entry has been moved aside by now, so the target name is free for the rename.
  Status moved = Rename(source, target);
  if (!moved && ErrnoOf(moved.error()) == EXDEV) {
    // The temporary directory lies on another file system: copy the tree
    // next to the target first, so that the final step is still a rename.
    std::string copy = filepath::Join({skills_dir, "." + name + ".new-XXXXXX"});
    std::error_code ec;
    // If this fails, `moved` still holds the EXDEV error and the restore below runs.
    if (::mkdtemp(copy.data()) != nullptr) {
      fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
               ec);
      // The outcome is stored in `moved` before remove_all reuses ec, so cleaning up a partial
      // copy does not hide the cause.
      moved = ec ? Status(Fail(PathError("copy", copy, ec.value()))) : Rename(copy, target);
      if (!moved) fs::remove_all(copy, ec);
    }
  }
  if (!moved) {
    // The result of putting the old skill back is ignored, so the caller gets the reason the move
    // failed.
    if (!aside.empty()) (void)Rename(aside, target);
    return Fail(Error::Wrap("move skill to skills directory", moved.error()));
  }
  if (!aside.empty()) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

Status InstallValidatedSkill(const std::string& skills_dir, const std::string& archive_path,
                             const std::string& archive_name, std::ostream& out) {
  // Owns the extraction until this function returns; by then the skill itself has been moved or
  // copied out.
  auto tmp = TempDir::Make();
  if (!tmp) return Fail(Error::Wrap("create temp directory", tmp.error()));
  std::string extracted = filepath::Join({tmp->path(), "extracted"});
  if (::mkdir(extracted.c_str(), 0755) != 0) {
    return Fail(Error::Wrap("create extraction directory", PathError("mkdir", extracted, errno)));
  }
  KV_ASSIGN_OR_RETURN(std::string name,
                      ExtractAndValidateSkill(extracted, archive_path, archive_name));
  // A skill named like a built-in would be skipped at every load; it is
  // refused here, before anything in the skills directory changes.
  auto staged = skills::NewLoaderWithOptions({extracted}, {})->LoadSkillFromDir(name);
  // Compares the name the loaded skill carries, not its directory name. A load error or an absent
  // skill skips this test.
  if (staged && *staged && skills::IsBuiltinSkillName((*staged)->name)) {
    return Fail(
        Errorf("skill name \"{}\" is the name of a built-in skill; give the skill "
               "another name",
               (*staged)->name));
  }
  KV_RETURN_IF_ERROR(ReplaceSkillDir(skills_dir, name, filepath::Join({extracted, name})));
  auto loader = skills::NewLoaderWithOptions(
      {skills_dir}, {.runtime_scope = std::string(skills::kScopeLocalCLI)});
  // Loads from the final place, so the printed details are those of the installed copy. An error
  // here does not undo the replacement.
  auto skill = loader->LoadSkillFromDir(name);
  if (!skill) return Fail(Error::Wrap("load installed skill", skill.error()));
  if (!*skill) {
    // Installed, but another runtime's: it is in place and this program
    // will not load it.
    out << "Installed skill directory: " << name << "\n"
        << "  (not available to this program: its runtime_scope excludes local-cli)\n";
    return {};
  }
  out << "Installed skill: " << (*skill)->name << "\n  " << (*skill)->description << "\n";
  return {};
}

Status InstallSkillFromFile(const std::string& skills_dir, const std::string& path,
                            std::ostream& out) {
  struct stat st;
  // Other stat failures pass through and come up when the archive is opened.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Errorf("file not found: {}", path));
  }
  return InstallValidatedSkill(skills_dir, path, filepath::Base(path), out);
}

Status InstallSkillFromURL(const std::string& skills_dir, const std::string& url,
                           std::ostream& out) {
  out << "Downloading from " << url << "...\n" << std::flush;
  // Ctrl-C (or SIGTERM) cancels the download like its deadline does, so the
  // temporary directory, which may hold up to 100 MiB by then, is removed on
  // the way out instead of being left behind by a killed process.
  auto [ctx, cancel] = WithTimeout(util::signal::HandleTerminalContext(), std::chrono::seconds(60));
  auto cancel_at_end = ScopeExit([&] { cancel(); });
  // Parsed up front so that a malformed URL fails before a request is sent.
  if (!http::ParseURL(url)) return Fail(Error::Wrap("create request", http::ParseURL(url).error()));
  http::Client client;
  auto res = Get(ctx, client, url);
  if (!res) return Fail(Error::Wrap("download failed", res.error()));
  if (res->status != 200) return Fail(Errorf("download failed: HTTP {}", res->status));
  auto tmp = TempDir::Make();
  if (!tmp) return Fail(Error::Wrap("create temp directory", tmp.error()));
  // Uses the URL the user gave, so redirects do not change the fallback name.
  std::string name = FilenameFromResponse(res->headers, url);
  std::string file = filepath::Join({tmp->path(), name});
  KV_RETURN_IF_ERROR(CopyBody(res->body, file));
  res->body.Close();
  struct stat st;
  if (::stat(file.c_str(), &st) != 0)
    return Fail(Error::Wrap("stat file", PathError("stat", file, errno)));
  // CopyBody stops one byte past the limit, so "greater than" separates a full download from an
  // oversized one.
  if (st.st_size > kMaxSkillDownloadBytes) {
    return Fail(Errorf("download exceeds maximum size ({} bytes)", kMaxSkillDownloadBytes));
  }
  // `tmp` must outlive this call, which reads the downloaded file from it.
  return InstallValidatedSkill(skills_dir, file, name, out);
}

}  // namespace korvanth::cmd
