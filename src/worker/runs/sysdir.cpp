/*
 * Walks from a root to a nested directory on open descriptors, writes files into it through a
 * temporary name, and turns files into digest references for manifests. OpenWorkerSystemDirectory
 * yields the DirHandle that WriteAtomicRootFile and ReferenceForRootFile work through, so neither
 * resolves the directory's path again. Declared outputs take another route: OpenOwnedOutputFile
 * compares the path with its owner as text and opens it, and ReferenceForOutputFile digests that
 * same descriptor. ReferenceForFile stands apart, since it works by plain path and turns failures
 * into default values.
 */
#include "worker/runs/sysdir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/securefile/securefile.h"
#include "util/filepath.h"
#include "util/hash.h"
#include "util/text.h"
#include "worker/runs/paths.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Inode numbers repeat across file systems, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Expects a cleaned relative path, since a doubled or trailing slash would yield an empty element.
// For "a/b" it cuts "a" at slash 1, then "b" at the end (3), and start becomes 4, which ends the
// loop.
std::vector<std::string> SplitSlash(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Loops because getrandom may be interrupted or return fewer bytes than asked. The result has two
// characters per byte, so 8 bytes give 16.
Result<std::string> RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SyscallError("getrandom", errno));
    got += static_cast<size_t>(n);
  }
  return HexLower(buf);
}

}  // namespace

Result<DirHandle> OpenWorkerSystemDirectory(std::string_view root_in,
                                            std::string_view relative_in) {
  const std::string root = fp::Clean(root_in);
  const std::string relative = fp::Clean(relative_in);
  // These tests look at the front of the path alone, so they rely on Clean having resolved inner
  // dot-dot elements: a/../../b has to arrive here as ../b.
  if (relative == "." || relative == ".." || fp::IsAbs(relative) || relative.starts_with("../")) {
    return Fail("invalid system directory path");
  }
  struct stat root_info {};
  if (::lstat(root.c_str(), &root_info) != 0) return Fail(PathError("lstat", root, errno));
  if (!S_ISDIR(root_info.st_mode)) return Fail("invalid system directory root");
  UniqueFd root_fd(::open(root.c_str(), kDirOpenFlags));
  if (!root_fd.valid()) return Fail(PathError("open", root, errno));
  struct stat opened {};
  // The name could have been pointed at another directory between lstat and open; equal identities
  // show that the descriptor is the directory that was inspected.
  if (::fstat(root_fd.get(), &opened) != 0 || !SameFile(opened, root_info)) {
    return Fail("system directory root changed during validation");
  }
  UniqueFd current = std::move(root_fd);
  struct stat current_info = opened;
  std::string partial;
  for (const std::string& part : SplitSlash(relative)) {
    // Serves the error messages; the system calls get the single component, resolved against the
    // directory already held open.
    partial = partial.empty() ? part : partial + "/" + part;
    struct stat st {};
    if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(PathError("lstat", partial, errno));
      // EEXIST means another task created the component after the first look. The second fstatat
      // then inspects whatever is there now, so a link or file that appeared meanwhile is still
      // refused below.
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", partial, errno));
      }
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(PathError("lstat", partial, errno));
      }
    }
    // The lookups did not follow links, so a link to a directory shows up as a link and fails
    // here.
    if (!S_ISDIR(st.st_mode)) {
      return Fail(
          fmt::format("system directory component {} is not an owned directory", Quote(partial)));
    }
    UniqueFd next(::openat(current.get(), part.c_str(), kDirOpenFlags));
    if (!next.valid()) return Fail(PathError("open", partial, errno));
    // Each round overwrites current_info, so after the last component it holds the identity that
    // goes into the returned handle.
    if (::fstat(next.get(), &current_info) != 0 || !SameFile(current_info, st)) {
      return Fail("system directory changed during validation");
    }
    current = std::move(next);
  }
  return DirHandle(std::move(current), current_info);
}

Status WriteAtomicRootFile(const DirHandle* dir, std::string_view name_in, std::string_view data,
                           mode_t mode) {
  const std::string name(name_in);
  // Base equality refuses names with a slash, but "." and ".." equal their own base and need their
  // own tests.
  if (dir == nullptr || !dir->valid() || name.empty() || name != fp::Base(name) || name == "." ||
      name == "..") {
    return Fail("invalid atomic target");
  }
  KV_ASSIGN_OR_RETURN(std::string suffix, RandomHex(8));
  // The temporary file lives in the target's directory so that the rename stays within one file
  // system, which an atomic replacement requires.
  const std::string tmp = fmt::format(".{}.tmp-{}", name, suffix);
  UniqueFd file(
      ::openat(dir->fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return Fail(PathError("open", tmp, errno));
  // The error is built before the cleanup runs, so a failing unlink cannot replace the errno that
  // is reported.
  auto discard = [&](Error err) -> Status {
    file.Close();
    ::unlinkat(dir->fd(), tmp.c_str(), 0);
    return Fail(std::move(err));
  };
  if (auto ok = util::WriteAll(file.get(), data, tmp); !ok) return discard(ok.error());
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(file.get()) != 0) return discard(PathError("sync", tmp, errno));
  if (int err = file.Close(); err != 0) return discard(PathError("close", tmp, err));
  // Replaces an existing target in one step: a reader opening the name gets either the old content
  // or the complete new one.
  if (::renameat(dir->fd(), tmp.c_str(), dir->fd(), name.c_str()) != 0) {
    return discard(PathError("rename", tmp, errno));
  }
  // Flushing the directory makes the rename itself durable. From here on a failure no longer goes
  // through discard, because the temporary name is gone, so an error returned here does not mean
  // the target is unchanged.
  UniqueFd self(::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return Fail(PathError("open", ".", errno));
  if (::fsync(self.get()) != 0) return Fail(PathError("sync", ".", errno));
  return {};
}

Result<OwnedFile> OpenOwnedOutputFile(std::string_view path_in, std::string_view owner_in) {
  const std::string path = fp::Clean(path_in);
  const std::string owner = fp::Clean(owner_in);
  if (!PathWithinRoot(path, owner)) {
    return Fail("pipeline.output.attempt_ownership_mismatch: path escapes current output root");
  }
  Result<std::string> rel = fp::Rel(owner, path);
  // The owner directory itself passes the containment test above or not, but it has no place as an
  // output: its relative path is "." and is refused here.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
    return Fail("pipeline.output.attempt_ownership_mismatch: invalid output path");
  }
  // The checks so far compare text; links and file type on disk are judged by this open, which
  // starts from the owner and takes the relative path.
  Result<internal::securefile::OpenedFile> opened = internal::securefile::OpenRegular(owner, *rel);
  if (!opened) return Fail(Error::Wrap("pipeline.output", opened.error()));
  return OwnedFile{std::move(opened->file), opened->info};
}

bool IsReservedOutputPath(std::string_view path) {
  std::string cleaned = fp::Clean(path);
  // The slash is part of the prefix so that a sibling such as "_quorvel2" is not treated as
  // reserved.
  return cleaned == kReservedSystemDir ||
         cleaned.starts_with(std::string(kReservedSystemDir) + "/");
}

Result<StageOutputReference> ReferenceForOutputFile(std::string_view scope, std::string_view path,
                                                    std::string_view reference_base,
                                                    std::string_view owner_root,
                                                    std::string_view media_type) {
  KV_ASSIGN_OR_RETURN(OwnedFile file, OpenOwnedOutputFile(path, owner_root));
  // owner_root limits what may be opened, reference_base what the manifest may list. With owner /w
  // and base /w/s, /w/s/a.txt is recorded as a.txt, while /w/b.txt opens but gives ../b.txt and is
  // refused.
  Result<std::string> rel = fp::Rel(fp::Clean(reference_base), fp::Clean(path));
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
    return Fail(
        "pipeline.output.attempt_ownership_mismatch: output does not belong to its manifest scope");
  }
  // Digests the descriptor that was checked instead of opening the path again, so a file swapped
  // in under the same name cannot be digested in its place.
  Result<FileDigest> digest = Sha256HexOfFd(file.file.get());
  if (!digest) return Fail(Error::Wrap("read declared output", digest.error()));
  return StageOutputReference{.scope = std::string(scope),
                              .path = *rel,
                              .sha256 = digest->hex,
                              .media_type = std::string(media_type),
                              .size = file.info.st_size};
}

Result<StageOutputReference> ReferenceForRootFile(std::string_view scope,
                                                  std::string_view reference_path,
                                                  const DirHandle& dir, std::string_view name_in,
                                                  std::string_view media_type) {
  const std::string name(name_in);
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the type test
  // below then refuses. A link fails with ELOOP and gets the same message as other irregular
  // files.
  UniqueFd file(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return Fail("system output is not a regular file");
    return Fail(PathError("open", name, errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(PathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail("system output is not a regular file");
  KV_ASSIGN_OR_RETURN(FileDigest digest, Sha256HexOfFd(file.get()));
  return StageOutputReference{.scope = std::string(scope),
                              .path = std::string(reference_path),
                              .sha256 = digest.hex,
                              .media_type = std::string(media_type),
                              .size = st.st_size};
}

StageOutputReference ReferenceForFile(std::string_view scope, std::string_view reference_path,
                                      const std::string& file_path, std::string_view media_type) {
  Result<std::string> data = util::ReadFile(file_path);
  struct stat st {};
  // Size and digest are obtained independently: a file that can be inspected but not read keeps
  // its real size beside the digest of empty content.
  int64_t size = ::stat(file_path.c_str(), &st) == 0 ? st.st_size : 0;
  return StageOutputReference{.scope = std::string(scope),
                              .path = std::string(reference_path),
                              .sha256 = Sha256Hex(data ? *data : std::string()),
                              .media_type = std::string(media_type),
                              .size = size};
}

}  // namespace korvanth::worker::runs
