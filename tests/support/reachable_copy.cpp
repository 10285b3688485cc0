#include "tests/support/reachable_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace korvanth::testing {

namespace reachable_internal {

// The directories made by this process, removed when it ends.
struct Copies {
  std::mutex mu;
  std::map<std::string, std::string> by_source;
  std::vector<std::string> dirs;
  ~Copies() {
    std::error_code ec;
    for (const std::string& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

Copies& TheCopies() {
  static Copies copies;
  return copies;
}

}  // namespace reachable_internal

// Returns the path of `path` as every user can execute it: a link to it (or a
// copy, across file systems) of mode 0755 in a directory of its own under
// /tmp (0755), made once per process and removed when the process ends.
// Fails the running test and returns `path` when neither can be made.
std::string ReachableCopy(const std::string& path) {
  reachable_internal::Copies& copies = reachable_internal::TheCopies();
  std::lock_guard lock(copies.mu);
  if (auto it = copies.by_source.find(path); it != copies.by_source.end()) return it->second;
  char tmpl[] = "/tmp/kv-reachable-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return path;
  }
  copies.dirs.push_back(tmpl);
  ::chmod(tmpl, 0755);
  const std::string target =
      std::string(tmpl) + "/" + std::filesystem::path(path).filename().string();
  if (::link(path.c_str(), target.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::copy_file(path, target, ec);
    if (ec) {
      ADD_FAILURE() << "copy " << path << " to " << target << ": " << ec.message();
      return path;
    }
  }
  ::chmod(target.c_str(), 0755);
  copies.by_source.emplace(path, target);
  return target;
}

}  // namespace korvanth::testing
