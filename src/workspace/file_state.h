// The file-backed key-value state: one JSON file for the application scope
// and one per user, in the state directory (<data dir>/states).
//
//   auto state = workspace::NewFileState(cfg.StatePath());
//   state->Set(ctx, core::state::kScopeApp, "theme", "dark");   // app_state.json
//   auto alice = state->WithUser("alice");
//   alice->Set(ctx, core::state::kScopeUser, "lang", "en");     // user_state_alice.json
//
// Nothing is kept in memory: every operation reads its file, every change
// rewrites it whole (published atomically). One read-write lock per store,
// shared by its user views; separate stores over one directory and other
// processes do not coordinate, and the last writer wins.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/state/state.h"

namespace korvanth::workspace {

// The file of a scope for a user: user_state_<user>.json for the scope
// "user", app_state.json for any other. The bytes "/", "%" and NUL of a user
// identifier are written %2F, %25 and %00, so no identifier reaches outside
// the directory and distinct identifiers never share a file.
std::string StateFileName(std::string_view scope, std::string_view user);

// A store over `dir`; nothing is created until the first Set.
std::shared_ptr<core::state::State> NewFileState(std::string dir);

}  // namespace korvanth::workspace
