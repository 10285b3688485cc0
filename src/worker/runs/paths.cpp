/*
 * Turns paths into forms that can be compared and tests them for leaving a root or passing through
 * links. PathWithinRoot and EscapesBase do no lookup here and work on the path text, while
 * Canonicalize, EvalExistingPath and RejectExistingSymlinkComponents ask the file system. A system
 * failure comes back as a Result or Status that carries errno.
 */
#include "worker/runs/paths.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "pipeline/inputs.h"
#include "util/filepath.h"
#include "util/hash.h"
#include "util/text.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

bool PathWithinRoot(std::string_view path, std::string_view root) {
  Result<std::string> rel = fp::Rel(fp::Clean(root), fp::Clean(path));
  if (!rel) return false;
  // The slash in the prefix matters: from root "/a", "/ab" gives "../ab" and is refused, while a
  // child named "..x" is accepted.
  return *rel != ".." && !rel->starts_with("../");
}

bool EscapesBase(std::string_view cleaned) {
  return cleaned.empty() || cleaned == "." || cleaned == ".." || fp::IsAbs(cleaned) ||
         cleaned.starts_with("../");
}

Result<std::string> Canonicalize(std::string_view path) {
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(PathError("lstat", p, errno));
  return std::string(buf);
}

Result<std::string> EvalExistingPath(std::string_view path) {
  std::string current = fp::Clean(path);
  for (;;) {
    Result<std::string> resolved = Canonicalize(current);
    if (resolved) return resolved;
    if (!resolved.error().Is(kErrNotExist)) {
      return Fail(Errorf("canonicalize path {}: {}", current, resolved.error()));
    }
    // Only not-found climbs to the parent. A parent equal to its child means the top is reached,
    // which ends the loop.
    std::string parent = fp::Dir(current);
    if (parent == current) return Fail(fmt::format("no existing canonical ancestor for {}", path));
    current = std::move(parent);
  }
}

Status RejectExistingSymlinkComponents(std::string_view root, std::string_view relative) {
  std::string current = fp::Clean(root);
  std::string rel(relative);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // One past the end stops the loop: "a/b" starts at 0, 2, then 4, which exceeds its size of 3.
    start = slash == std::string::npos ? rel.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    current = fp::Join({current, part});
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so no link can follow.
      if (errno == ENOENT) return {};
      return Fail(
          Errorf("inspect run workdir path {}: {}", current, PathError("lstat", current, errno)));
    }
    if (S_ISLNK(st.st_mode))
      return Fail(fmt::format("run workdir path contains symlink: {}", current));
  }
  return {};
}

Result<FileDigest> Sha256HexOfFd(int fd) {
  KV_ASSIGN_OR_RETURN(pipeline::HashResult hashed,
                      pipeline::HashStageInput(Context::Background(), fd));
  return FileDigest{HexLower(hashed.digest), hashed.bytes};
}

}  // namespace korvanth::worker::runs
