/*
 * Lists directories, reads size-limited files and removes trees on disk. Both listing functions
 * end in ListOpenDir, which works on an open descriptor and closes it; ReadDirBeneath first walks
 * down from the root one element at a time so that it can refuse links. ReadFileBeneath leaves the
 * link checks to the secure open and then enforces the size limit itself. Failures come back as
 * errors that carry the path as the caller knows it.
 */
#include "skills/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "internal/securefile/securefile.h"
#include "util/fileio.h"
#include "util/filepath.h"

namespace korvanth::skills::fsutil {
namespace {

namespace sf = internal::securefile;

// Lists an open directory; takes ownership of `fd`.
Result<std::vector<DirEntry>> ListOpenDir(int fd, const std::string& shown) {
  // On success the stream owns the descriptor and closedir releases it. On failure it is still
  // open here, and errno must be saved before close can change it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("open", shown, err));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // has to be zero beforehand.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{.name = name};
    struct stat st;
    // Looks the name up in the open directory, so renaming the directory meanwhile does no harm.
    // When this fails, for instance because the entry has just been removed, the entry is still
    // listed, with the type readdir gave and no size set.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = static_cast<int64_t>(st.st_size);
    } else {
      entry.is_dir = d->d_type == DT_DIR;
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(PathError("readdirent", shown, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string AbsoluteRoot(const std::string& root) {
  if (filepath::IsAbs(root)) return filepath::Clean(root);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return filepath::Join({cwd, root});
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return ListOpenDir(fd, path);
}

Result<std::vector<DirEntry>> ReadDirBeneath(const std::string& root, std::string_view relative) {
  // Cleaning comes first, so "a/../b" is walked as "b", and a ".." that is left over would climb
  // above the root and is refused below. "/" loses its slash, becomes empty and then stands for
  // the root itself.
  std::string rel = filepath::Clean(relative);
  while (rel.starts_with("/")) rel.erase(0, 1);
  if (rel.empty()) rel = ".";
  if (!filepath::IsLocal(rel) && rel != ".") {
    return Fail(PathError("open", filepath::Join({root, rel}), EINVAL));
  }
  // Opened without O_NOFOLLOW: the root may itself be a link, only what lies beneath it may not.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", root, errno));
  std::string walked = root;
  if (rel != ".") {
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      std::string elem = rel.substr(start, slash == std::string::npos ? slash : slash - start);
      walked = filepath::Join({walked, elem});
      // O_NOFOLLOW guards just the last element of a path, hence one open per element. Each is
      // relative to the descriptor of its parent, so swapping a directory already passed cannot
      // redirect the rest of the walk.
      int next = ::openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Kept now because the fstatat and close calls below may overwrite errno.
      int err = errno;
      // With O_DIRECTORY a link reports ENOTDIR rather than ELOOP.
      struct stat st;
      bool is_link = next < 0 && ::fstatat(fd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(st.st_mode);
      ::close(fd);
      if (next < 0) {
        if (is_link) return Fail(Errorf("open {}: symbolic link not followed", walked));
        return Fail(PathError("open", walked, err));
      }
      // The parent is closed by now, so one descriptor is open at a time; the last one is handed
      // to ListOpenDir.
      fd = next;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return ListOpenDir(fd, walked);
}

Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative,
                                    int64_t max_bytes) {
  std::string shown = filepath::Join({root, std::string(relative)});
  auto opened = sf::OpenRegular(AbsoluteRoot(root), relative);
  if (!opened) {
    // A missing file reads as the file system says it; every other refusal
    // (a link, a hard link, a device) keeps the secure open's own words.
    if (ErrnoOf(opened.error()) == ENOENT) return Fail(PathError("open", shown, ENOENT));
    return Fail(opened.error());
  }
  // Refuses an oversized file before reading any of it; the check inside the loop covers growth
  // after this point.
  if (opened->info.st_size > max_bytes) {
    return Fail(Errorf("read {}: file exceeds the {}-byte limit", shown, max_bytes));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(opened->file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after it was examined.
    if (static_cast<int64_t>(out.size()) > max_bytes) {
      return Fail(Errorf("read {}: file exceeds the {}-byte limit", shown, max_bytes));
    }
  }
  return out;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code form reports a file-system failure instead of throwing it. Part of the tree may
  // already be gone by then.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(PathError("unlinkat", path, ec.value()));
  return {};
}

}  // namespace korvanth::skills::fsutil
