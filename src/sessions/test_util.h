// Helpers shared by the session store's and the manager's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::sessions::testing {

using korvanth::testing::TempDir;

// The file's content; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  return korvanth::ReadFile(path).value_or("");
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, data.data(), data.size()) < 0) {
  }
  ::close(fd);
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits, or -1 when the path does not exist.
inline int Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace korvanth::sessions::testing
