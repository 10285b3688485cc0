/*
 * Grants path keys out of one set guarded by a mutex, and parks a caller whose key conflicts until
 * a release changes that set. Acquire tests and inserts in one critical section; on a conflict it
 * takes the current signal before unlocking, waits on it and on the context, then starts over.
 * ReleaseKey erases the key, puts a fresh signal in place and fires the old one, so a release that
 * falls between a failed test and the wait is still noticed.
 */
#include "worker/workdir/mutation.h"

#include <atomic>

#include "util/filepath.h"
#include "util/wait.h"

namespace korvanth::worker::workdir {

// A one-shot change signal: fired at a release and replaced by a fresh one,
// so firing wakes every waiter that took it.
class MutationCoordinator::Signal final : public Waitable {
 public:
  bool Ready() const override { return fired_.load(); }
  WatchToken Watch(std::shared_ptr<Waker> waker) const override {
    WatchToken token = wakers_.Add(waker);
    // Fire may have notified the list just before Add, which would leave this waker asleep, so the
    // flag is tested again once the waker is registered.
    if (Ready()) waker->Notify();
    return token;
  }
  void Fire() {
    fired_.store(true);
    wakers_.NotifyAll();
  }

 private:
  std::atomic<bool> fired_{false};
  mutable WakerList wakers_;
};

MutationLock& MutationLock::operator=(MutationLock&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void MutationLock::Release() {
  if (MutationCoordinator* owner = std::exchange(owner_, nullptr)) owner->ReleaseKey(key_);
}

MutationCoordinator::MutationCoordinator() : changed_(std::make_shared<Signal>()) {}
MutationCoordinator::~MutationCoordinator() = default;

bool MutationCoordinator::Conflicts(std::string_view held, std::string_view wanted) {
  if (held == wanted || held == "." || wanted == ".") return true;
  auto below = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return below(held, wanted) || below(wanted, held);
}

bool MutationCoordinator::ConflictsLocked(const std::string& workdir,
                                          const std::string& path) const {
  // The empty path sorts before any other, so the scan begins at this work directory's first key
  // and stops at the next directory's.
  for (auto it = active_.lower_bound({workdir, ""}); it != active_.end() && it->first == workdir;
       ++it) {
    if (Conflicts(it->second, path)) return true;
  }
  return false;
}

Result<MutationLock> MutationCoordinator::Acquire(const Context& ctx, std::string_view workdir,
                                                  std::string_view path) {
  std::pair<std::string, std::string> key{std::string(workdir), filepath::Clean(path)};
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mu_);
      if (!ConflictsLocked(key.first, key.second)) {
        active_.insert(key);
        return MutationLock(this, std::move(key));
      }
      signal = changed_;
    }
    WaitAny({signal.get(), &ctx.Done()});
  }
}

void MutationCoordinator::ReleaseKey(const std::pair<std::string, std::string>& key) {
  std::shared_ptr<Signal> fired;
  {
    std::lock_guard lock(mu_);
    active_.erase(key);
    fired = std::exchange(changed_, std::make_shared<Signal>());
  }
  // Fired after mu_ is let go, so a woken waiter does not run into a mutex still held here.
  fired->Fire();
}

}  // namespace korvanth::worker::workdir
