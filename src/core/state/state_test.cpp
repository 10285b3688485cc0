/*
 * Tests the in-memory store through the State interface alone: which scopes the application view
 * takes, the four basic operations, what user views share, how long a view keeps the data, and use
 * from several threads. Each test makes its own store, so no values pass from one to another.
 * Expected failures are compared as message text through ErrText.
 */
#include "core/state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvanth::core::state {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const Context kCtx = Context::Background();

// A success gives the empty text, so a call that wrongly succeeds shows up as a plain mismatch and
// no error is read from a result that has none.
std::string ErrText(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// Written out again instead of taken from kErrInvalidScope, so a change of the wording there fails
// these tests.
constexpr std::string_view kInvalidScope =
    "invalid scope: use WithUser to create user-scoped state";

TEST(InMemoryTest, ApplicationViewRejectsOtherScopes) {
  auto store = NewInMemory();
  ASSERT_TRUE(store->Set(kCtx, kScopeApp, "k", "app-value"));

  // "user" is a scope name in its own right, yet only a user view takes it. "" and "App" show that
  // there is no default scope and that case matters.
  for (StateScope scope : {StateScope("user"), StateScope(""), StateScope("App")}) {
    SCOPED_TRACE(std::string(scope));
    // An application key of the same name does not make another scope valid.
    EXPECT_EQ(ErrText(store->Get(kCtx, scope, "k")), kInvalidScope);
    EXPECT_EQ(ErrText(store->Set(kCtx, scope, "other", "v")), kInvalidScope);
    EXPECT_EQ(ErrText(store->Delete(kCtx, scope, "k")), kInvalidScope);
    EXPECT_EQ(ErrText(store->List(kCtx, scope)), kInvalidScope);
  }
  // Nothing was stored or removed by the refused calls.
  EXPECT_THAT(*store->List(kCtx, kScopeApp), UnorderedElementsAre("k"));
  EXPECT_EQ(*store->Get(kCtx, kScopeApp, "k"), "app-value");
}

TEST(InMemoryTest, ApplicationScopeGetSetDeleteList) {
  auto store = NewInMemory();
  EXPECT_THAT(*store->List(kCtx, kScopeApp), IsEmpty());
  EXPECT_EQ(ErrText(store->Get(kCtx, kScopeApp, "missing")), "key not found");
  EXPECT_TRUE(store->Get(kCtx, kScopeApp, "missing").error().Is(kErrKeyNotFound));
  EXPECT_TRUE(store->Delete(kCtx, kScopeApp, "never-set"));

  ASSERT_TRUE(store->Set(kCtx, kScopeApp, "a", "1"));
  ASSERT_TRUE(store->Set(kCtx, kScopeApp, "a", "2"));
  // An empty value still counts as set: Get returns it and List names the key.
  ASSERT_TRUE(store->Set(kCtx, kScopeApp, "b", ""));
  EXPECT_EQ(*store->Get(kCtx, kScopeApp, "a"), "2");
  EXPECT_EQ(*store->Get(kCtx, kScopeApp, "b"), "");
  EXPECT_THAT(*store->List(kCtx, kScopeApp), UnorderedElementsAre("a", "b"));

  // One Delete removes the key altogether; the replaced value "1" does not come back.
  ASSERT_TRUE(store->Delete(kCtx, kScopeApp, "a"));
  EXPECT_EQ(ErrText(store->Get(kCtx, kScopeApp, "a")), "key not found");
  EXPECT_THAT(*store->List(kCtx, kScopeApp), UnorderedElementsAre("b"));
}

TEST(InMemoryTest, UserViewsShareTheStoreAndIgnoreScope) {
  auto store = NewInMemory();
  auto alice = store->WithUser("alice");
  auto bob = store->WithUser("bob");
  // The empty user id names an ordinary user, apart from alice, bob and the application scope.
  auto nobody = store->WithUser("");

  // A view that never wrote lists nothing, without error, whatever the scope.
  for (StateScope scope : {kScopeUser, kScopeApp, StateScope("anything")}) {
    auto keys = alice->List(kCtx, scope);
    ASSERT_TRUE(keys);
    EXPECT_THAT(*keys, IsEmpty());
  }
  EXPECT_EQ(ErrText(alice->Get(kCtx, kScopeUser, "k")), "key not found");
  EXPECT_TRUE(alice->Delete(kCtx, kScopeUser, "k"));

  ASSERT_TRUE(alice->Set(kCtx, kScopeUser, "k", "alice-value"));
  // A second view of the same user, and a view made from a view, see it.
  EXPECT_EQ(*store->WithUser("alice")->Get(kCtx, "whatever", "k"), "alice-value");
  EXPECT_EQ(*bob->WithUser("alice")->Get(kCtx, kScopeUser, "k"), "alice-value");
  // Views do not nest: WithUser on alice's view is bob, not alice/bob.
  EXPECT_EQ(ErrText(alice->WithUser("bob")->Get(kCtx, kScopeUser, "k")), "key not found");
  EXPECT_EQ(ErrText(bob->Get(kCtx, kScopeUser, "k")), "key not found");
  EXPECT_EQ(ErrText(nobody->Get(kCtx, kScopeUser, "k")), "key not found");

  // Scopes do not leak into each other in either direction.
  ASSERT_TRUE(store->Set(kCtx, kScopeApp, "shared-name", "app"));
  // The view ignores kScopeApp and looks among alice's own values, where this key was never set.
  EXPECT_EQ(ErrText(alice->Get(kCtx, kScopeApp, "shared-name")), "key not found");
  ASSERT_TRUE(nobody->Set(kCtx, kScopeUser, "only-user", "x"));
  EXPECT_EQ(ErrText(store->Get(kCtx, kScopeApp, "only-user")), "key not found");
  EXPECT_THAT(*store->List(kCtx, kScopeApp), UnorderedElementsAre("shared-name"));
  EXPECT_THAT(*nobody->List(kCtx, kScopeUser), UnorderedElementsAre("only-user"));

  ASSERT_TRUE(alice->Delete(kCtx, kScopeUser, "k"));
  EXPECT_THAT(*alice->List(kCtx, kScopeUser), IsEmpty());
}

TEST(InMemoryTest, ViewKeepsStoreAlive) {
  // Declared outside the block so that it outlives the store handle and is the only owner left at
  // the final Get.
  std::shared_ptr<State> view;
  {
    auto store = NewInMemory();
    view = store->WithUser("u");
    ASSERT_TRUE(view->Set(kCtx, kScopeUser, "k", "v"));
  }
  EXPECT_EQ(*view->Get(kCtx, kScopeUser, "k"), "v");
}

TEST(InMemoryTest, ConcurrentWritersAndReaders) {
  auto store = NewInMemory();
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  {
    // A jthread joins when destroyed, so the end of this block waits for all writers before the
    // counts are read. The store is declared outside and outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop changes t, so each thread takes its own copy.
      threads.emplace_back([&, t] {
        // Even t share user0 and odd t share user1, four threads to each view's user.
        auto view = store->WithUser("user" + std::to_string(t % 2));
        for (int i = 0; i < kKeys; ++i) {
          // The thread number in the key keeps threads from touching each other's keys, which
          // makes the Get below certain to succeed and the final counts exact.
          const std::string key = std::to_string(t) + ":" + std::to_string(i);
          ASSERT_TRUE(store->Set(kCtx, kScopeApp, key, "v"));
          ASSERT_TRUE(view->Set(kCtx, kScopeUser, key, "v"));
          ASSERT_TRUE(store->List(kCtx, kScopeApp));
          ASSERT_TRUE(view->Get(kCtx, kScopeUser, key));
          if (i % 2 == 0) {
            ASSERT_TRUE(view->Delete(kCtx, kScopeUser, key));
          }
        }
      });
    }
  }
  // Application keys are never deleted: 8 threads * 200 keys = 1600.
  EXPECT_EQ(store->List(kCtx, kScopeApp)->size(), static_cast<size_t>(kThreads * kKeys));
  // Four threads wrote 200 keys each for user0 and deleted those with even i, so 4 * 100 = 400
  // remain.
  EXPECT_EQ(store->WithUser("user0")->List(kCtx, kScopeUser)->size(),
            static_cast<size_t>(kThreads / 2 * kKeys / 2));
}

}  // namespace
}  // namespace korvanth::core::state
