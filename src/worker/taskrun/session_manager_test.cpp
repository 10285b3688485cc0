/*
 * Pins down which sessions can be found again by id and which cannot. The first test covers named
 * and isolated sessions, the second the three ways to get a temporary one.
 */
#include "worker/taskrun/session_manager.h"

#include <gtest/gtest.h>

#include "util/uuid.h"

namespace korvanth::worker::taskrun {
namespace {

TEST(WorkerSessionManager, RemembersByIDOnly) {
  WorkerSessionManager m;
  // A null client is enough here, since these tests only create sessions and compare them.
  m.SetLLM(nullptr);
  auto first = m.GetOrCreateByID("s-1", {core::session::WithProject("one")});
  auto second = m.GetOrCreateByID("s-1", {core::session::WithProject("two")});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(first->session, second->session);
  EXPECT_EQ(second->session->Project(), "one") << "the second call's options are not applied";

  auto isolated = m.CreateIsolated({});
  ASSERT_TRUE(isolated);
  EXPECT_TRUE(util::IsUUID(isolated->id));
  // Looking up the id that CreateIsolated chose must find the stored session, not make a second
  // one.
  auto again = m.GetOrCreateByID(isolated->id, {});
  EXPECT_FALSE(again->created) << "an isolated session is remembered";
  EXPECT_EQ(again->session, isolated->session);
}

TEST(WorkerSessionManager, TemporarySessionsAreNotRemembered) {
  WorkerSessionManager m;
  using Make = std::function<Result<setup::FoundSession>(WorkerSessionManager&)>;
  // All three calls end in CreateTemporaryLocked, so one loop holds them to the same rules.
  const std::vector<std::pair<std::string, Make>> makers = {
      {"CreateTemporary", [](WorkerSessionManager& w) { return w.CreateTemporary({}); }},
      {"GetOrCreateCurrent", [](WorkerSessionManager& w) { return w.GetOrCreateCurrent({}); }},
      {"GetOrCreateForProject",
       [](WorkerSessionManager& w) { return w.GetOrCreateForProject("p", "", {}); }},
  };
  for (const auto& [name, make] : makers) {
    auto a = make(m);
    auto b = make(m);
    ASSERT_TRUE(a && b) << name;
    EXPECT_TRUE(a->created && b->created) << name;
    EXPECT_TRUE(a->session->Temporary()) << name;
    EXPECT_EQ(a->session->ID(), a->id) << name;
    EXPECT_TRUE(util::IsUUID(a->id)) << name;
    EXPECT_NE(a->id, b->id) << name;
    // This lookup itself stores a new session under the temporary id, so created is true and the
    // pointer differs from the first.
    auto by_id = m.GetOrCreateByID(a->id, {});
    EXPECT_TRUE(by_id->created) << name << ": a temporary id is unknown to GetOrCreateByID";
    EXPECT_NE(by_id->session, a->session) << name;
  }
  // Two different project names with one session id must give one session.
  auto named = m.GetOrCreateForProject("ignored", "s-9", {});
  auto named_again = m.GetOrCreateForProject("other", "s-9", {});
  ASSERT_TRUE(named && named_again);
  EXPECT_EQ(named->id, "s-9");
  EXPECT_TRUE(named->created);
  EXPECT_FALSE(named_again->created);
  EXPECT_FALSE(named->session->Temporary());
}

}  // namespace
}  // namespace korvanth::worker::taskrun
