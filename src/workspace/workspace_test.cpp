/*
 * Exercises loading, initialization, rendering and path operations, mostly on real files. The
 * fixture keeps the base in "ws" and the memory directory in "mem" below a temporary directory,
 * and neither is there until a test creates it. Workspaces are built afresh from those paths, so
 * what passes from one step to the next is the files on disk. The test of daily notes hands LoadAt
 * a fixed time, which keeps its result independent of the day it runs; tests that call Load write
 * no notes.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/files.h"
#include "tests/support/temp_dir.h"

namespace korvanth::workspace {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  // Takes a path relative to the temporary directory, not to the workspace, so tests write
  // "ws/..." or "mem/...". Parent directories are made as needed and an existing file is replaced.
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << text;
  }
  // Creates nothing on disk, which lets tests start from a workspace whose directories are absent.
  Workspace Ws() const { return NewWorkspace(dir_ + "/ws", dir_ + "/mem"); }
  testing::TempDir temp_{"kv-ws-"};
  std::string dir_;
};

// Neither directory exists here: absent prompt files, MEMORY.md and notes must all count as
// normal.
TEST_F(WorkspaceTest, EmptyWorkspaceGivesNothing) {
  auto c = Ws().Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->system_prompts.empty());
  EXPECT_TRUE(c->memory_history.empty());
  EXPECT_EQ(ComposeSystemPrompt(&*c), "");
  EXPECT_EQ(ComposeSystemPrompt(nullptr), "");
}

TEST_F(WorkspaceTest, PromptFilesInOrderBlankOnesLeaveNoTrace) {
  // Written in a different order from the prompt order, so the expected result can come only from
  // the DefaultFiles table.
  Put("ws/IDENTITY.md", "identity\n");
  Put("ws/SOUL.md", "\n  \n");
  Put("ws/AGENTS.md", "  agents  \n");
  Put("ws/TOOLS.md", "never in a prompt");
  Put("ws/HEARTBEAT.md", "nor this");
  auto c = Ws().Load();
  ASSERT_TRUE(c);
  // The loaded texts are untrimmed and still include the blank one; trimming and dropping happen
  // in ComposeSystemPrompt.
  EXPECT_EQ(c->system_prompts, (std::vector<std::string>{"  agents  \n", "\n  \n", "identity\n"}));
  EXPECT_EQ(ComposeSystemPrompt(&*c), "agents\n\nidentity");
}

TEST_F(WorkspaceTest, LongTermMemory) {
  struct Case {
    const char* text;
    const char* want;  // empty: no message
  } cases[] = {
      {"# MEMORY.md\n\n\n", ""},
      {"  \n", ""},
      {"# MEMORY.md\n- likes tea\n", "[Long-Term Memory]\n\n# MEMORY.md\n- likes tea"},
  };
  for (const auto& c : cases) {
    // Every round overwrites the same file and loads again, which would show stale text if
    // anything were cached.
    Put("ws/MEMORY.md", c.text);
    auto loaded = Ws().Load();
    ASSERT_TRUE(loaded);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(loaded->memory_history.empty()) << c.text;
    } else {
      ASSERT_EQ(loaded->memory_history.size(), 1u);
      EXPECT_EQ(loaded->memory_history[0].role, "agent");
      EXPECT_EQ(loaded->memory_history[0].content, c.want);
      // Memory messages carry no time stamp, since FormatMemoryMessage sets just role and content.
      EXPECT_TRUE(loaded->memory_history[0].time.IsZero());
    }
  }
}

// Reading a directory fails with something other than "does not exist", so LoadFile passes the
// error on and LoadAt must stop.
TEST_F(WorkspaceTest, UnreadableMemoryFileFailsTheLoad) {
  std::filesystem::create_directories(dir_ + "/ws/MEMORY.md");  // a directory cannot be read
  auto c = Ws().Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("failed to load memory file MEMORY.md: "))
      << c.error().message();
}

TEST_F(WorkspaceTest, RecentNotesByUTCDateOldestFirst) {
  // 01:30 UTC: yesterday's midnight is 25.5 hours back, the day before's 49.5.
  Time now = Time::FromCivilUTC(2026, 3, 1, 1, 30);
  Put("mem/2026-02-27.md", "two days ago");
  Put("mem/2026-02-28.md", "yesterday");
  Put("mem/2026-03-01.md", "today\n");
  // Tomorrow's midnight is 22.5 hours ahead, which truncates to age 0 and is kept. The note in two
  // days is 46.5 hours ahead, gives -1 and is left out.
  Put("mem/2026-03-02.md", "tomorrow");
  Put("mem/2026-03-03.md", "in two days");
  Put("mem/notes.md", "not a date");
  // Has the right shape and digits, so it gets as far as the month length check, where 30 exceeds
  // February's 28.
  Put("mem/2026-02-30.md", "no such day");
  Put("mem/2026-03-01.txt", "not a note");
  auto c = Ws().LoadAt(now);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->memory_history.size(), 1u);
  EXPECT_EQ(
      c->memory_history[0].content,
      "[Recent Memory Context]\n\nyesterday\n\n---\n\ntoday\n\n\n---\n\ntomorrow");  // as stored

  // Late in the day the day before yesterday is still out.
  c = Ws().LoadAt(Time::FromCivilUTC(2026, 3, 1, 23, 59));
  // At 23:59 the 27th is almost 72 hours back, which truncates to 2 and is out; the 28th is almost
  // 48 hours back, which truncates to 1 and stays.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->memory_history[0].content.find("two days ago"), std::string::npos);
  EXPECT_NE(c->memory_history[0].content.find("yesterday"), std::string::npos);
}

TEST_F(WorkspaceTest, InitWritesTemplatesOncePrivately) {
  TemplateParams params{.paths = std::nullopt,
                        .system = SystemInfo{.os = "linux", .arch = "amd64", .hostname = "h1"}};
  Workspace ws = Ws();
  auto created = ws.InitWithParams(&params);
  ASSERT_TRUE(created) << created.error().message();
  std::vector<std::string> names = *created;
  // InitWithParams returns names in template order; sorting keeps this check independent of it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ENVIRONMENT.md", "HEARTBEAT.md", "IDENTITY.md",
                                             "MEMORY.md", "TOOLS.md"}));
  // These two belong to the system prompt but have no built-in template, so initialization must
  // not create them.
  EXPECT_FALSE(config::files::Exists(dir_ + "/ws/AGENTS.md"));
  EXPECT_FALSE(config::files::Exists(dir_ + "/ws/SOUL.md"));
  struct stat st {};
  for (const char* p : {"/ws", "/mem"}) {
    ASSERT_EQ(stat((dir_ + p).c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ASSERT_EQ(stat((dir_ + "/ws/TOOLS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto env = ws.LoadFile("ENVIRONMENT.md");
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("linux"), std::string::npos);
  EXPECT_NE(env->find("amd64"), std::string::npos);
  EXPECT_NE(env->find("h1"), std::string::npos);
  // No opening braces left means that the conditionals were consumed along with the fields.
  EXPECT_EQ(env->find("{{"), std::string::npos);
  EXPECT_EQ(ws.LoadFile("MEMORY.md").value(), "# MEMORY.md\n");
  auto hb = ws.LoadFile("HEARTBEAT.md").value();
  EXPECT_TRUE(hb.starts_with("HEARTBEAT.md\n\n"));
  EXPECT_NE(hb.find("HEARTBEAT_OK"), std::string::npos);
  EXPECT_TRUE(hb.ends_with("\n"));

  // Stands for a user's edit: the second run must report nothing created and leave the text alone.
  Put("ws/IDENTITY.md", "mine");
  auto again = ws.InitWithParams(&params);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(ws.LoadFile("IDENTITY.md").value(), "mine");

  std::filesystem::remove(dir_ + "/ws/TOOLS.md");
  // Null params suffice because the missing file has no placeholders. Just that one is restored,
  // which shows that each file is decided on its own.
  again = ws.InitWithParams(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"TOOLS.md"});
}

TEST(RenderTemplate, FieldsConditionalsAndErrors) {
  TemplateParams full{.paths = PathsInfo{.data_dir = "/d",
                                         .workspace = "/w",
                                         .sessions = "/s",
                                         .memory = "/m",
                                         .state = "/st"},
                      .system = SystemInfo{.os = "linux", .arch = "amd64", .hostname = "h"}};
  struct Case {
    const char* text;
    const TemplateParams* params;
    const char* want;
    bool ok = true;
  } cases[] = {
      {"plain", nullptr, "plain"},
      {"{{.System.OS}}/{{.System.Arch}}@{{.System.Hostname}}", &full, "linux/amd64@h"},
      {"{{.Paths.DataDir}} {{.Paths.State}}", &full, "/d /st"},
      {"{{if .System}}{{.System.OS}}{{else}}未知{{end}}", nullptr, "未知"},
      {"{{if .System}}{{.System.OS}}{{else}}未知{{end}}", &full, "linux"},
      {"a  {{- .System.OS -}}  b", &full, "alinuxb"},
      {"{{/* note */}}x", nullptr, "x"},
      {"{{.System.OS}}", nullptr,
       "template: workspace:1: executing \"workspace\" at <.System.OS>: nil pointer evaluating "
       "*workspace.SystemInfo.OS",
       false},
      {"line\n{{.Nope}}", &full,
       "template: workspace:2: executing \"workspace\" at <.Nope>: can't evaluate field Nope in "
       "type *workspace.TemplateParams",
       false},
      {"{{if .System}}x", &full, "template: workspace:1: unexpected EOF", false},
      {"{{end}}", &full, "template: workspace:1: unexpected {{end}}", false},
      {"{{.System", &full, "template: workspace:1: unclosed action", false},
  };
  for (const auto& c : cases) {
    auto r = RenderTemplate(c.text, c.params);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      // For failing cases the wanted text is the entire error message, not a part of it.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(RenderTemplate, EnvironmentWithoutFactsSaysUnknownThrice) {
  std::string text;
  for (const auto& [name, t] : BuiltinTemplates()) {
    if (name == "ENVIRONMENT.md") text = t;
  }
  auto r = RenderTemplate(text, nullptr);
  ASSERT_TRUE(r);
  size_t n = 0;
  // Positions are byte offsets, so p + 1 lands inside a multibyte character; UTF-8 cannot match
  // from there, and no occurrence is counted twice.
  for (size_t p = r->find("未知"); p != std::string::npos; p = r->find("未知", p + 1)) ++n;
  EXPECT_EQ(n, 3u);
  // The other templates render to themselves.
  for (const auto& [name, t] : BuiltinTemplates()) {
    // Guards against placeholder syntax slipping into a template meant to be written out
    // unchanged.
    if (name != "ENVIRONMENT.md") {
      EXPECT_EQ(RenderTemplate(t, nullptr).value(), t) << name;
    }
  }
}

TEST_F(WorkspaceTest, PathOperations) {
  Workspace ws = Ws();
  EXPECT_FALSE(ws.Exists());
  // The empty path stands for the base directory, which the first check showed to be absent.
  ASSERT_TRUE(ws.EnsureDir(""));
  EXPECT_TRUE(ws.Exists());
  ASSERT_TRUE(ws.Write("a/b.txt", "x"));
  // An absolute path is used as given; this one lies inside the base, so the listing below shows
  // it.
  ASSERT_TRUE(ws.Write(dir_ + "/ws/c.txt", "y"));
  EXPECT_EQ(ws.Read("a/b.txt").value(), "x");
  EXPECT_EQ(ws.Ls("").value(), (std::vector<std::string>{"a", "c.txt"}));
  ASSERT_TRUE(ws.Delete("a"));
  // Deleting again succeeds, since a path that is already gone is no failure.
  ASSERT_TRUE(ws.Delete("a"));
  EXPECT_EQ(ws.Ls(".").value(), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(ws.SkillsPath(), dir_ + "/ws/skills");
  EXPECT_EQ(ws.LoadFile("missing.md").value(), "");
  ws.SetRoot(dir_);
  EXPECT_EQ(ws.BasePath(), dir_);
}

TEST(Workspace, HomeExpansion) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  Workspace ws = NewWorkspace("~/ws", "~/mem");
  EXPECT_EQ(ws.BasePath(), std::string(home) + "/ws");
  EXPECT_EQ(ws.MemoryPath(), std::string(home) + "/mem");
  // Another user's home form, "~x/y", is not expanded, because the character after "~" is not a
  // slash.
  EXPECT_EQ(NewWorkspace("~", "~x/y").MemoryPath(), "~x/y");
}

}  // namespace
}  // namespace korvanth::workspace
