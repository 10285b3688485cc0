// Scoped key-value state: text values under text keys, in one application-wide
// scope and one scope per user.
//
// Every session carries a State. The in-memory store below is the default;
// the workspace supplies a file-backed one with the same contract. A store
// and all user views made from it share one set of data, so a value written
// through one view is seen by every other view of the same user.
//
//   std::shared_ptr<State> app = NewInMemory();
//   app->Set(ctx, kScopeApp, "theme", "dark");
//   std::shared_ptr<State> alice = app->WithUser("alice");
//   alice->Set(ctx, kScopeUser, "lang", "en");
//
// Implementations are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::state {

// Names a scope. kScopeApp is the application scope; kScopeUser is the scope
// of the user a view is bound to.
using StateScope = std::string_view;
inline constexpr StateScope kScopeApp = "app";
inline constexpr StateScope kScopeUser = "user";

// Get of a key that is not set.
inline constexpr ErrorKind kErrKeyNotFound{"key not found"};
// A store's application view was asked for a scope other than kScopeApp.
inline constexpr ErrorKind kErrInvalidScope{
    "invalid scope: use WithUser to create user-scoped state"};

class State {
 public:
  virtual ~State() = default;

  // Every operation takes a cancellation context first; implementations that
  // do no blocking work may ignore it. Keys and values are copied in and out:
  // callers never share mutable data with the store.

  // Removes the key. Removing a key that is not set succeeds.
  virtual Status Delete(const Context& ctx, StateScope scope, std::string_view key) = 0;
  // The value under the key, or kErrKeyNotFound.
  virtual Result<std::string> Get(const Context& ctx, StateScope scope, std::string_view key) = 0;
  // Every key of the scope, in no fixed order; empty when there are none.
  virtual Result<std::vector<std::string>> List(const Context& ctx, StateScope scope) = 0;
  // Stores the value, replacing an earlier one.
  virtual Status Set(const Context& ctx, StateScope scope, std::string_view key,
                     std::string_view value) = 0;
  // A view of the same data bound to the user (any text, the empty one
  // included). Views do not nest: WithUser on a user view gives a view of the
  // other user. Never null; the view keeps the store's data alive.
  virtual std::shared_ptr<State> WithUser(std::string_view user_id) = 0;
};

// A new in-memory store with no values.
//
// Its application view accepts only kScopeApp and fails every other scope
// with kErrInvalidScope (nothing is stored). Its user views ignore the scope
// argument and act on the bound user's values; their List and Delete never
// fail.
std::shared_ptr<State> NewInMemory();

}  // namespace korvanth::core::state
