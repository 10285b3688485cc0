/*
 * Runs Manager against a real file store in a temporary directory. The fixture builds one store
 * and one pointer path per test, and Make gives managers that share them. Results are checked
 * through the returned values, through the store's records, and by reading the pointer file and
 * session.json straight from disk, so that what was written counts and not only what was reported.
 * Warnings are captured by a recording logger. The terminal name tests use no fixture, as they
 * touch no files.
 */
#include "sessions/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sessions/file/file_store.h"
#include "sessions/test_util.h"
#include "tests/support/recording_logger.h"
#include "util/json.h"

namespace korvanth::sessions {
namespace {

namespace fs = std::filesystem;
using korvanth::testing::RecordingLogger;
using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : log_(RecordingLogger::New()),
        base_(dir_.Sub("data/sessions")),
        pointer_(dir_.Sub("data/current_pts_3")),
        store_(file::NewFileSessionStore(base_, log_->Named("s"))) {}

  // The pointer path is the same whatever `tty` is, so Make("") still uses current_pts_3; here the
  // terminal name affects only the alias.
  std::unique_ptr<Manager> Make(std::string tty) {
    return std::make_unique<Manager>(store_, pointer_, std::move(tty), log_->Named("session"));
  }
  // Looks at the raw record because SessionMeta holds an empty string both for a key that was left
  // out and for one stored empty. Text that does not parse also gives false.
  bool HasKey(const std::string& id, const std::string& key) {
    auto v = ParseJSON(ReadFile(base_ + "/" + id + "/session.json"));
    return v && v->contains(key);
  }

  // Members are initialised in this order: base_ and pointer_ need dir_, and store_ needs base_
  // and log_. Destruction runs in reverse, so the directory outlives the store.
  TempDir dir_;
  std::shared_ptr<RecordingLogger> log_;
  std::string base_;
  std::string pointer_;
  std::shared_ptr<file::FileSessionStore> store_;
};

TEST_F(ManagerTest, CurrentSessionIsMadeOnceWithTheTerminalAlias) {
  auto m = Make("pts_3");
  EXPECT_EQ(*m->GetCurrentID(), "");
  EXPECT_EQ(*m->GetCurrentDefaultID(), "");

  auto first = m->GetOrCreateCurrent({});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(ReadFile(pointer_), first->id + "\n");
  EXPECT_EQ(Mode(pointer_), 0600);
  EXPECT_EQ(store_->GetMeta(first->id)->alias, "sess_pts_3");

  auto again = m->GetOrCreateCurrent({});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);
  // The pointer is replaced through a temporary file; listing the directory shows that none is
  // left behind.
  for (const auto& e : fs::directory_iterator(dir_.Sub("data"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "sessions" || name == "current_pts_3") << name;
  }
}

TEST_F(ManagerTest, PointerContentIsTrimmedAndAProjectOrMissingSessionIsNoDefault) {
  auto m = Make("");
  ASSERT_TRUE(m->CreateIsolated({}));
  auto plain = m->CreateIsolated({});
  auto project = m->GetOrCreateForProject("rna", "", {});
  ASSERT_TRUE(plain && project);
  struct Case {
    std::string content;
    std::string current;
    std::string default_id;
  };
  // GetCurrentID only trims, so it returns the project session and the deleted one as they stand.
  // GetCurrentDefaultID asks the store and turns both into empty. The last case trims to nothing
  // and returns before the store is asked.
  const Case cases[] = {
      {" \n\t" + plain->id + "\r\n \n", plain->id, plain->id},
      {project->id + "\n", project->id, ""},
      {"deleted-session\n", "deleted-session", ""},
      {"\n \n", "", ""},
  };
  for (const Case& c : cases) {
    WriteFile(pointer_, c.content);
    EXPECT_EQ(*m->GetCurrentID(), c.current) << c.content;
    EXPECT_EQ(*m->GetCurrentDefaultID(), c.default_id) << c.content;
  }
  // A pointer to a project session: the current session is a new one.
  WriteFile(pointer_, project->id + "\n");
  auto current = m->GetOrCreateCurrent({});
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->created);
  EXPECT_NE(current->id, project->id);
  // GetOrCreateCurrent passes false for set_empty_alias, so without a terminal UpdateAlias is not
  // called at all.
  EXPECT_FALSE(HasKey(current->id, "alias"));
  // A pointer naming something outside the store is refused, not followed.
  WriteFile(pointer_, "../x\n");
  // The store's invalid-name error is not one IsNotExist accepts, so it is returned instead of
  // becoming an empty identifier.
  auto bad = m->GetCurrentDefaultID();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrInvalidName));
  EXPECT_FALSE(m->SetCurrentID("a/b"));
}

TEST_F(ManagerTest, UnloadableCurrentSessionIsLoggedAndLeftAlone) {
  auto m = Make("pts_3");
  auto old = m->GetOrCreateCurrent({});
  ASSERT_TRUE(old);
  const std::string history = base_ + "/" + old->id + "/history.jsonl";
  fs::remove(history);
  // The record stays readable, so GetCurrentDefaultID still returns the old identifier and the
  // failure comes from Load, which leads to the warning and a new session.
  fs::create_directory(history);  // a history that cannot be read
  const std::string record = ReadFile(base_ + "/" + old->id + "/session.json");

  auto fresh = m->GetOrCreateCurrent({});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->created);
  EXPECT_NE(fresh->id, old->id);
  EXPECT_EQ(ReadFile(pointer_), fresh->id + "\n");
  EXPECT_EQ(ReadFile(base_ + "/" + old->id + "/session.json"), record);
  EXPECT_TRUE(fs::is_directory(history));
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "session");
  EXPECT_EQ(records[0].message, "current session load failed, creating new session");
  EXPECT_EQ(records[0].pairs.at("session_id"), old->id);
  EXPECT_EQ(records[0].pairs.count("error"), 1u);
}

TEST_F(ManagerTest, GetOrCreateByIDCreatesOnlyWhatDoesNotExist) {
  auto m = Make("pts_3");
  auto made = m->GetOrCreateByID("given", {});
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->session->ID(), "given");
  EXPECT_EQ(ReadFile(pointer_), "given\n");
  EXPECT_EQ(store_->GetMeta("given")->alias, "sess_pts_3");

  // SetCurrentID checks only the form of the name, so no session "elsewhere" is needed. The
  // differing value would reveal a load that moved the pointer.
  ASSERT_TRUE(m->SetCurrentID("elsewhere"));
  auto found = m->GetOrCreateByID("given", {});
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->created);
  EXPECT_EQ(ReadFile(pointer_), "elsewhere\n");

  // A record that does not decode is not replaced by a new session.
  WriteFile(base_ + "/given/session.json", "{broken");
  auto broken = m->GetOrCreateByID("given", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(ReadFile(base_ + "/given/session.json"), "{broken");
  // ValidateID refuses this before the store is touched.
  auto refused = m->GetOrCreateByID("..", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrInvalidName));
}

TEST_F(ManagerTest, IsolatedTemporaryAndProjectSessionsLeaveThePointer) {
  auto m = Make("");
  ASSERT_TRUE(m->SetCurrentID("mine"));
  auto isolated = m->CreateIsolated({});
  ASSERT_TRUE(isolated);
  // Unlike the current session, an isolated one does get UpdateAlias with an empty alias, which
  // must leave no key in the record.
  EXPECT_FALSE(HasKey(isolated->id, "alias"));

  auto temporary = m->CreateTemporary({});
  EXPECT_TRUE(temporary.session->Temporary());
  EXPECT_FALSE(Exists(base_ + "/" + temporary.id));

  auto project = m->GetOrCreateForProject("rna", "", {});
  ASSERT_TRUE(project);
  EXPECT_TRUE(project->created);
  EXPECT_EQ(store_->GetMeta(project->id)->project, "rna");
  EXPECT_EQ(project->session->Project(), "rna");

  // A saved session of another project is taken over by this one.
  auto moved = m->GetOrCreateForProject("dna", project->id, {});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->created);
  EXPECT_EQ(moved->session->Project(), "dna");
  EXPECT_EQ(store_->GetMeta(project->id)->project, "dna");

  // No session "gone" exists, so the failed load is logged and a session under a new identifier is
  // made.
  auto replaced = m->GetOrCreateForProject("dna", "gone", {});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->created);
  EXPECT_EQ(ReadFile(pointer_), "mine\n");
}

TEST(TerminalNameTest, ReducesToASafeFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"pts_3", "pts_3"}, {"pts/3", "pts_3"}, {"..", "__"},       {".", "_"},
      {"a b\n", "a_b_"},  {"tty.1", "tty.1"}, {"\xc3\xa9", "__"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeTerminalName(in), want) << in;
  EXPECT_EQ(CurrentFileFor("/d", "pts/3"), "/d/current_pts_3");
  EXPECT_EQ(CurrentFileFor("/d", ""), "/d/current");
  // A null store is enough here because Alias reads only tty_. The leading dots are kept, since
  // the name also holds other characters.
  Manager m(nullptr, "/p", "../pts/3");
  EXPECT_EQ(m.Alias(), "sess_.._pts_3");
}

}  // namespace
}  // namespace korvanth::sessions
