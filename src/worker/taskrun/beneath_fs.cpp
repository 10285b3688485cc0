/*
 * Does the run directory's file operations relative to its root. Each operation first turns its
 * path into one relative to the root by text alone, then opens or creates it from the root
 * downwards, where links are refused. Both steps are needed: the first stops paths that name a
 * place outside, the second stops links that lead there.
 */
#include "worker/taskrun/beneath_fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "internal/securefile/securefile.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::worker::taskrun {

namespace fp = util::filepath;
namespace sf = internal::securefile;

BeneathRunFS::BeneathRunFS(std::string root) : root_(fp::Clean(root)) {}

// Works on the cleaned text and does not touch the disk. With root /r, the path /r/logs/../a gives
// "a", /r itself gives ".", and /r2/x gives "../r2/x" and is refused. A name such as "..a" passes,
// since only ".." as a whole component leads upwards.
Result<std::string> BeneathRunFS::Relative(std::string_view path) const {
  auto rel = fp::Rel(root_, fp::Clean(path));
  if (!rel || fp::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return Fail(
        fmt::format("run file {} is not below the run directory {}", Quote(path), Quote(root_)));
  }
  return *rel;
}

// Walks down one component at a time, holding the parent open, so a directory renamed or replaced
// meanwhile cannot redirect the next step. Directories made before a failure stay.
Status BeneathRunFS::MkdirAll(const std::string& path, mode_t mode) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  KV_ASSIGN_OR_RETURN(UniqueFd dir, sf::OpenBeneath(root_, ".", O_RDONLY | O_DIRECTORY, 0));
  if (rel == ".") return {};
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    // An existing entry is accepted here whatever its kind; the open below then fails if it is a
    // link or not a directory.
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", fp::Join({root_, rel.substr(0, slash)}), errno));
    }
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(PathError("open", fp::Join({root_, rel.substr(0, slash)}), errno));
    // Closes the parent, which is safe to drop only now that the child has been opened through it.
    dir.Reset(next);
  }
  return {};
}

Result<std::string> BeneathRunFS::ReadFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  Result<sf::OpenedFile> opened = sf::OpenRegular(root_, rel);
  if (!opened) {
    // The state manager takes a missing file for "no run yet".
    if (opened.error().Is(kErrNotExist)) return Fail(PathError("open", path, ENOENT));
    return Fail(opened.error());
  }
  sf::OpenedFile file = std::move(*opened);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so the pieces are collected until a read gives
    // 0.
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status BeneathRunFS::WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  return sf::WriteAtomic(root_, rel, data, mode);
}

Status BeneathRunFS::WriteFileAtomicBeneath(const std::string& root, const std::string& relative,
                                            std::string_view data, mode_t mode) {
  KV_ASSIGN_OR_RETURN(std::string base, Relative(root));
  const std::string rel = base == "." ? fp::Clean(relative) : fp::Join({base, relative});
  if (rel == ".." || rel.starts_with("../") || fp::IsAbs(rel)) {
    return Fail(fmt::format("run file {} escapes {}", Quote(relative), Quote(root)));
  }
  // Starts from the run directory and not from the given root, so the root's own components are
  // checked for links too: /r/runtime with state.json is opened as runtime/state.json below /r.
  return sf::WriteAtomic(root_, rel, data, mode);
}

Status BeneathRunFS::AppendFile(const std::string& path, std::string_view data) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  KV_ASSIGN_OR_RETURN(UniqueFd fd,
                      sf::OpenBeneath(root_, rel, O_WRONLY | O_APPEND | O_CREAT, 0644));
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the very file written.
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathError("append", path, EINVAL));
  return WriteAll(fd.get(), data, path);
}

}  // namespace korvanth::worker::taskrun
