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

// Places `from` at `to` as a link, or a copy across file systems, of mode 0755.
bool PlaceReachable(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, ec);
    if (ec) {
      ADD_FAILURE() << "copy " << from << " to " << to << ": " << ec.message();
      return false;
    }
  }
  ::chmod(to.c_str(), 0755);
  return true;
}

}  // namespace reachable_internal

// Returns the path of `path` as every user can execute it: a link to it (or a
// copy, across file systems) of mode 0755 in a directory of its own under
// /tmp (0755), made once per process and removed when the process ends. The
// program's worker module, which it loads from beside itself, comes along.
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
  const std::filesystem::path source(path);
  const std::string target = std::string(tmpl) + "/" + source.filename().string();
  if (!reachable_internal::PlaceReachable(path, target)) return path;
  const std::filesystem::path module = source.parent_path() / KV_WORKER_MODULE_FILE;
  std::error_code ec;
  if (std::filesystem::is_regular_file(module, ec) &&
      !reachable_internal::PlaceReachable(module.string(),
                                          std::string(tmpl) + "/" + KV_WORKER_MODULE_FILE)) {
    return path;
  }
  copies.by_source.emplace(path, target);
  return target;
}

}  // namespace korvanth::testing
