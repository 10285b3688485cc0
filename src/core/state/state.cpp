/*
 * Keeps string values by key in memory, in one map for the application and one for each user.
 * NewInMemory returns the application view, which accepts kScopeApp and refuses other scopes, and
 * WithUser derives a view bound to one user. Views of the same store share one Data through a
 * shared_ptr, so they see each other's writes and the data lives as long as its last view. Reads
 * take the lock shared, writes take it exclusively.
 */
#include "core/state/state.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace korvanth::core::state {
namespace {

using Values = std::unordered_map<std::string, std::string>;

// The data of one store, shared by its application view and its user views.
// One lock guards both maps for every view.
struct Data {
  std::shared_mutex mu;
  Values app;
  // A user's map appears with the first Set and stays, possibly empty, after its keys are deleted.
  std::unordered_map<std::string, Values> users;
};

// The caller must hold the lock. Keys are copied, so the result stays valid after unlocking; their
// order is unspecified.
std::vector<std::string> Keys(const Values& values) {
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const auto& [key, value] : values) keys.push_back(key);
  return keys;
}

// A user's scope. Every scope argument is ignored: the view only ever sees
// the one user's values.
class UserState final : public State {
 public:
  UserState(std::shared_ptr<Data> data, std::string user)
      : data_(std::move(data)), user_(std::move(user)) {}

  // Deleting a missing key succeeds. The lookup uses find so that an unknown user gains no entry.
  Status Delete(const Context&, StateScope, std::string_view key) override {
    std::unique_lock lock(data_->mu);
    if (auto it = data_->users.find(user_); it != data_->users.end()) {
      it->second.erase(std::string(key));
    }
    return {};
  }

  // An unknown user and a missing key give the same error. The value is copied out while the lock
  // is held.
  Result<std::string> Get(const Context&, StateScope, std::string_view key) override {
    std::shared_lock lock(data_->mu);
    auto user = data_->users.find(user_);
    if (user == data_->users.end()) return Fail(kErrKeyNotFound);
    auto it = user->second.find(std::string(key));
    if (it == user->second.end()) return Fail(kErrKeyNotFound);
    return it->second;
  }

  Result<std::vector<std::string>> List(const Context&, StateScope) override {
    std::shared_lock lock(data_->mu);
    auto user = data_->users.find(user_);
    if (user == data_->users.end()) return std::vector<std::string>{};
    return Keys(user->second);
  }

  Status Set(const Context&, StateScope, std::string_view key, std::string_view value) override {
    std::unique_lock lock(data_->mu);
    // operator[] creates the user's map if needed, so this needs the exclusive lock.
    data_->users[user_].insert_or_assign(std::string(key), std::string(value));
    return {};
  }

  // Switches user instead of nesting: WithUser("b") on the view of "a" sees only the values of
  // "b".
  std::shared_ptr<State> WithUser(std::string_view user_id) override {
    return std::make_shared<UserState>(data_, std::string(user_id));
  }

 private:
  const std::shared_ptr<Data> data_;
  const std::string user_;
};

// The application view of a store.
class InMemory final : public State {
 public:
  InMemory() : data_(std::make_shared<Data>()) {}

  Status Delete(const Context&, StateScope scope, std::string_view key) override {
    // Checked before locking, since the scope does not depend on shared data.
    if (scope != kScopeApp) return Fail(kErrInvalidScope);
    std::unique_lock lock(data_->mu);
    data_->app.erase(std::string(key));
    return {};
  }

  Result<std::string> Get(const Context&, StateScope scope, std::string_view key) override {
    if (scope != kScopeApp) return Fail(kErrInvalidScope);
    std::shared_lock lock(data_->mu);
    auto it = data_->app.find(std::string(key));
    if (it == data_->app.end()) return Fail(kErrKeyNotFound);
    return it->second;
  }

  Result<std::vector<std::string>> List(const Context&, StateScope scope) override {
    if (scope != kScopeApp) return Fail(kErrInvalidScope);
    std::shared_lock lock(data_->mu);
    return Keys(data_->app);
  }

  Status Set(const Context&, StateScope scope, std::string_view key,
             std::string_view value) override {
    if (scope != kScopeApp) return Fail(kErrInvalidScope);
    std::unique_lock lock(data_->mu);
    data_->app.insert_or_assign(std::string(key), std::string(value));
    return {};
  }

  // Creates no entry for the user; until a Set, List on the view is empty.
  std::shared_ptr<State> WithUser(std::string_view user_id) override {
    return std::make_shared<UserState>(data_, std::string(user_id));
  }

 private:
  const std::shared_ptr<Data> data_;
};

}  // namespace

std::shared_ptr<State> NewInMemory() { return std::make_shared<InMemory>(); }

}  // namespace korvanth::core::state
