// The lock that keeps two requests from changing overlapping paths of one
// work directory at the same time. Keys are (work directory, cleaned
// relative path); two keys conflict when the work-directory strings are equal
// and the paths are equal, either is "." (the whole directory), or one lies
// below the other ("a" and "a/b" conflict, "a" and "ab" do not). Paths are
// compared as cleaned text only: no link resolution, no case folding.
//
// One coordinator serves the whole worker process; any number of threads may
// acquire at once. The internal lock is held only to test and insert or to
// release, never while waiting; a release wakes every waiter and the first to
// test again wins (no queue order).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::worker::workdir {

class MutationCoordinator;

// A held key. Releasing it (or destroying it) frees the key once, however
// often it is called. Move-only.
class MutationLock {
 public:
  MutationLock() = default;
  MutationLock(MutationLock&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
  MutationLock& operator=(MutationLock&& other) noexcept;
  MutationLock(const MutationLock&) = delete;
  MutationLock& operator=(const MutationLock&) = delete;
  ~MutationLock() { Release(); }

  void Release();

 private:
  friend class MutationCoordinator;
  MutationLock(MutationCoordinator* owner, std::pair<std::string, std::string> key)
      : owner_(owner), key_(std::move(key)) {}

  MutationCoordinator* owner_ = nullptr;
  std::pair<std::string, std::string> key_;
};

class MutationCoordinator {
 public:
  MutationCoordinator();
  ~MutationCoordinator();
  MutationCoordinator(const MutationCoordinator&) = delete;
  MutationCoordinator& operator=(const MutationCoordinator&) = delete;

  // Waits until no held key conflicts with (workdir, Clean(path)) and holds
  // it. Fails with the context's error when it ends first (also when it has
  // already ended: no key is taken then). The coordinator must outlive the
  // lock.
  Result<MutationLock> Acquire(const Context& ctx, std::string_view workdir, std::string_view path);

  // The conflict rule over cleaned paths.
  static bool Conflicts(std::string_view held, std::string_view wanted);

 private:
  friend class MutationLock;
  class Signal;
  void ReleaseKey(const std::pair<std::string, std::string>& key);
  bool ConflictsLocked(const std::string& workdir, const std::string& path) const;

  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> active_;
  std::shared_ptr<Signal> changed_;
};

}  // namespace korvanth::worker::workdir
