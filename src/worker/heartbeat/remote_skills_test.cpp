/*
 * Runs the provider against a scripted fake platform and checks both what it returns and which
 * calls reached the platform. Most tests script the answers first, build a provider on a stub of
 * that platform, then compare results with the recorded call log, which is how a cache hit is told
 * from a fresh call. The last test does without the platform and passes a null client.
 */
#include "worker/heartbeat/remote_skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_platform.h"

namespace korvanth::worker::heartbeat {
namespace {

namespace v1 = ::worker::v1;
using korvanth::testing::FakePlatform;
using korvanth::testing::SkillsScript;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// `name` is used twice, so it is copied rather than moved: Info("b") gets the description "b
// helps".
v1::SkillInfo Info(std::string name, std::string instructions = "do it") {
  v1::SkillInfo info;
  info.set_name(name);
  info.set_description(name + " helps");
  info.set_instructions(std::move(instructions));
  info.set_allowed_tools("bash fs_read");
  return info;
}

// The body differs from the "do it" default of `Info`, so a test can tell a loaded skill from a
// listed one.
v1::LoadSkillResponse Loaded(std::string name) {
  v1::LoadSkillResponse response;
  *response.mutable_skill() = Info(std::move(name), "loaded body");
  return response;
}

std::vector<std::string> Names(const std::vector<skills::SkillPtr>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->name);
  return out;
}

// googletest builds a new fixture for each test, so scripts and recorded calls do not carry over
// from one to the next.
class RemoteSkillsTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteSkillProvider> Provider(std::vector<std::string> ids,
                                                Duration timeout = kRemoteSkillCallTimeout) {
    return NewRemoteSkillProvider(platform_.NewStub(), std::move(ids), timeout);
  }
  FakePlatform platform_;
};

TEST_F(RemoteSkillsTest, NoSkillIdsMeansNoListCallButGetStillAsks) {
  // The script does offer "a" for listing, so an empty result comes from the missing ids and not
  // from an empty platform.
  platform_.ScriptSkills({.list = {Info("a")}, .loads = {{"x", Loaded("x")}}});
  auto provider = Provider({});
  EXPECT_THAT(provider->List(), IsEmpty());
  EXPECT_THAT(platform_.SkillCalls(), IsEmpty());
  auto got = provider->Get("x");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(platform_.SkillCalls(), ElementsAre("LoadSkill x"));
}

TEST_F(RemoteSkillsTest, ListBuildsTrustedSkillsInPlatformOrderAndGetUsesTheCache) {
  // "b" comes before "a" on purpose: the cache is a sorted map and would give "a", "b", so the
  // order checked below can only be the platform's.
  platform_.ScriptSkills({.list = {Info("b"), Info("a")}});
  auto provider = Provider({"id-1", "id-2"});
  auto list = provider->List();
  EXPECT_THAT(Names(list), ElementsAre("b", "a"));
  ASSERT_EQ(list.size(), 2u);
  const skills::Skill& b = *list[0];
  EXPECT_TRUE(b.trusted);
  EXPECT_EQ(b.base_path, "remote://b");
  EXPECT_EQ(b.description, "b helps");
  EXPECT_EQ(b.instructions, "do it");
  EXPECT_EQ(b.category, "");
  ASSERT_NE(b.frontmatter, nullptr);
  EXPECT_EQ(b.frontmatter->name, "b");
  EXPECT_EQ(b.frontmatter->allowed_tools, "bash fs_read");
  EXPECT_THAT(b.frontmatter->runtime_scope, IsEmpty());

  auto a = provider->Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE((*a)->trusted);
  // The single ListSkills entry shows that `Get` was answered from the cache, which is also why
  // the skill above is still trusted.
  EXPECT_THAT(platform_.SkillCalls(), ElementsAre("ListSkills id-1,id-2"));
}

TEST_F(RemoteSkillsTest, FailedListGivesTheCacheWithoutError) {
  platform_.ScriptSkills({.list_status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                          .loads = {{"x", Loaded("x")}}});
  auto provider = Provider({"id"});
  // Nothing has been cached yet, so the failed call leaves an empty list.
  EXPECT_THAT(provider->List(), IsEmpty());
  ASSERT_TRUE(provider->Get("x").has_value());
  // The same failing call now gives "x", which the load in between put in the cache although the
  // provider's only id is "id".
  EXPECT_THAT(Names(provider->List()), ElementsAre("x"));
}

TEST_F(RemoteSkillsTest, GetAnsweredUnderAnotherNameIsCachedUnderTheAskedOneAsUntrusted) {
  // Asking for "x" is answered with a skill named "y", which separates the cache key from the
  // skill's own name.
  platform_.ScriptSkills({.loads = {{"x", Loaded("y")}}});
  auto provider = Provider({});
  auto got = provider->Get("x");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->name, "y");
  EXPECT_EQ((*got)->base_path, "remote://y");
  EXPECT_EQ((*got)->instructions, "loaded body");
  EXPECT_FALSE((*got)->trusted);
  auto again = provider->Get("x");
  ASSERT_TRUE(again.has_value());
  // Compares pointers: the second `Get` returns the very object the first one cached.
  EXPECT_EQ(*again, *got);
  // "y" was never asked for, so it is not in the cache.
  EXPECT_FALSE(provider->Get("y").has_value());
  EXPECT_THAT(platform_.SkillCalls(), ElementsAre("LoadSkill x", "LoadSkill y"));
}

// With no load scripted, each `Get` fails. Two rounds lead to two recorded calls because a failure
// leaves nothing in the cache.
TEST_F(RemoteSkillsTest, FailedGetIsNotFoundAndAsksAgainNextTime) {
  auto provider = Provider({});
  for (int i = 0; i < 2; ++i) {
    auto got = provider->Get("x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "skill not found: x");
    EXPECT_TRUE(got.error().Is(skills::kErrSkillNotFound));
  }
  EXPECT_THAT(platform_.SkillCalls(), ElementsAre("LoadSkill x", "LoadSkill x"));
}

TEST_F(RemoteSkillsTest, FileOperations) {
  platform_.ScriptSkills({.resources = {{"s/references/a.md", "A"}}});
  auto provider = Provider({});
  auto content = provider->LoadResource("s", "references/a.md");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, "A");
  auto read = provider->ReadFile("s", "references/a.md");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "A");

  auto missing = provider->LoadResource("s", "nope");
  ASSERT_FALSE(missing.has_value());
  // The platform's own status shows through here, where a failed `Get` would only say that the
  // skill was not found.
  EXPECT_EQ(missing.error().message(), "rpc error: code = NotFound desc = resource not found");

  // The name is not checked: an unknown skill gives an empty list, not an error.
  auto resources = provider->ListResources("unknown");
  ASSERT_TRUE(resources.has_value());
  EXPECT_THAT(*resources, IsEmpty());
  auto files = provider->ListFiles("s", "");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "list_skill_files not supported for remote skills");
}

TEST_F(RemoteSkillsTest, HungListReturnsTheCacheAtItsDeadline) {
  platform_.ScriptSkills({.hold_list = true, .loads = {{"x", Loaded("x")}}});
  // Short enough to keep the test quick, yet it also bounds the `Get` below, which has to succeed
  // within it to fill the cache.
  auto provider = Provider({"id"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(provider->Get("x").has_value());
  const auto start = std::chrono::steady_clock::now();
  auto list = provider->List();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(Names(list), UnorderedElementsAre("x"));
  // The lower bound shows that `List` really waited for its deadline; 250 against a timeout of 300
  // leaves 50 ms of slack, since the deadline is set on the system clock and measured here on the
  // steady one.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // The held call never answers: the caller's own deadline ended it, well
  // before the default one would have, and the platform saw it give up.
  EXPECT_LT(took, kRemoteSkillCallTimeout);
  EXPECT_TRUE(platform_.AwaitAbandonedSkillCalls(1));
}

TEST(RemoteSkillsNoClientTest, WithoutAClientEveryCallFailsAsAFailedCallWould) {
  // The id matters: without one `List` would return early and never reach its check for a null
  // client.
  RemoteSkillProvider provider(nullptr, {"id"});
  EXPECT_THAT(provider.List(), IsEmpty());
  EXPECT_EQ(provider.Get("x").error().message(), "skill not found: x");
  EXPECT_FALSE(provider.LoadResource("x", "p").has_value());
}

}  // namespace
}  // namespace korvanth::worker::heartbeat
