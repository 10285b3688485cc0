// The sessions commands of the built executable, over a store written into
// the temporary home.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kA[] = "aaaa1111-0000-4000-8000-000000000001";
constexpr char kB[] = "aaaa2222-0000-4000-8000-000000000002";
constexpr char kC[] = "cccc3333-0000-4000-8000-000000000003";

const std::string kSessions = ".korvanth/sessions/";
const std::string kPointer = ".korvanth/current_e2e";

class SessionsE2E : public TempHome {
 protected:
  // A stored session: its record (extra JSON members after the id) and its
  // history lines.
  void Store(const std::string& id, const std::string& record_members,
             const std::vector<std::string>& history) {
    Put(kSessions + id + "/session.json", "{\"id\":\"" + id + "\"," + record_members + "}\n");
    std::string lines;
    for (const std::string& line : history) lines += line + "\n";
    Put(kSessions + id + "/history.jsonl", lines);
  }

  // Three sessions: kA aliased "work" in +02:00, kB of project "rna" whose
  // history holds only an agent note, kC archived without alias.
  void StoreThree() {
    Store(kA,
          R"("alias":"work","archived":false,"created_at":"2026-03-05T14:07:09+02:00",)"
          R"("updated_at":"2026-03-05T14:07:09+02:00","message_count":5)",
          {R"({"role":"user","content":"hello\nthere","time":"2026-03-05T14:07:10+02:00"})",
           R"({"role":"agent","content":"memory note","time":"2026-03-05T14:07:10+02:00"})",
           R"({"role":"assistant","content":"not shown","tool_calls":[{"id":"c1","name":"bash",)"
           R"("arguments":"{\"cmd\":\"ls\"}"},{"id":"c2","name":"fs_read","arguments":"{}"}],)"
           R"("time":"2026-03-05T12:07:11Z"})",
           R"({"role":"tool","tool_result":{"call_id":"c1","content":"a.txt","success":true},)"
           R"("time":"2026-03-05T12:07:12Z"})",
           R"({"role":"assistant","content":"done"})"});
    Store(kB,
          R"("project":"rna","archived":false,"created_at":"2026-03-06T09:00:00Z",)"
          R"("updated_at":"2026-03-06T09:00:00Z","message_count":1)",
          {R"({"role":"agent","content":"stage instructions","time":"2026-03-06T09:00:01Z"})"});
    Store(kC,
          R"("archived":true,"created_at":"2026-01-02T03:04:05-05:00",)"
          R"("updated_at":"2026-01-02T03:04:05-05:00","message_count":0)",
          {});
  }

  // The pointer file's content; "" when it does not exist.
  std::string Pointer() const { return Slurp(home_ + "/" + kPointer); }
};

TEST_F(SessionsE2E, ListMarksOnlyTheDefaultCurrentSession) {
  StoreThree();
  const std::string a_line = std::string(kA) + " 2026-03-05 14:07 work (messages: 5)\n";
  const std::string b_line = std::string(kB) + " 2026-03-06 09:00 - [project: rna] (messages: 1)\n";
  struct Case {
    const char* name;
    std::string pointer;  // "" leaves no pointer file
    std::string want;
  };
  const Case cases[] = {
      // Newest activity first: kB was written to after kA.
      {"pointer at a session", std::string(kA) + "\n",
       "Sessions:\n     " + b_line + "  *  " + a_line},
      {"pointer at a project session", std::string(kB) + "\n",
       "Sessions:\n     " + b_line + "     " + a_line},
      {"pointer at a deleted session", "dddd4444-0000-4000-8000-000000000004\n",
       "Sessions:\n     " + b_line + "     " + a_line},
      {"no pointer", "", "Sessions:\n     " + b_line + "     " + a_line},
  };
  for (const Case& c : cases) {
    fs::remove(home_ + "/" + kPointer);
    if (!c.pointer.empty()) Put(kPointer, c.pointer);
    Outcome o = RunProgram({"sessions", "list"});
    EXPECT_EQ(o.status, 0) << c.name << o.err;
    EXPECT_EQ(o.out, c.want) << c.name;
  }
  Outcome archived = RunProgram({"sessions", "archived"});
  EXPECT_EQ(archived.out,
            "Archived sessions:\n  " + std::string(kC) + "  2026-01-02 (archived, messages: 0)\n");
}

TEST_F(SessionsE2E, EmptyStore) {
  for (auto [command, want] :
       {std::pair{"list", "No sessions found\n"}, std::pair{"archived", "No archived sessions\n"},
        std::pair{"current", "No current session\n"}}) {
    Outcome o = RunProgram({"sessions", command});
    EXPECT_EQ(o.status, 0) << command << o.err;
    EXPECT_EQ(o.out, want) << command;
  }
}

TEST_F(SessionsE2E, ShowSkipsAgentMessages) {
  StoreThree();
  struct Case {
    std::string reference, want;
  };
  const Case cases[] = {
      {"work", "Session: " + std::string(kA) +
                   "\nCreated: 2026-03-05 14:07:09\nMessages: 4\n\n"
                   "[1] 14:07:10 user: hello\nthere\n"
                   "[2] 12:07:11 assistant: [tool_calls] bash({\"cmd\":\"ls\"}), fs_read({})\n"
                   "[3] 12:07:12 tool: a.txt\n"
                   "[4]  assistant: done\n"},
      {"aaaa2", "Session: " + std::string(kB) +
                    "\nCreated: 2026-03-06 09:00:00\nProject: rna\nMessages: 0\n\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram({"sessions", "show", c.reference});
    EXPECT_EQ(o.status, 0) << c.reference << o.err;
    EXPECT_EQ(o.out, c.want) << c.reference;
  }
}

TEST_F(SessionsE2E, UnresolvedReferencesFailOnStdout) {
  StoreThree();
  const std::string ambiguity = "Ambiguous prefix 'aaaa', matches 2 sessions:\n  " +
                                std::string(kB) + "  -\n  " + std::string(kA) +
                                "  work\nPlease use a longer prefix.\n";
  const std::vector<std::vector<std::string>> commands = {
      {"use"}, {"show"}, {"alias"}, {"archive"}, {"unarchive"}, {"delete"}, {"compact"}};
  for (const auto& [reference, want_err] :
       {std::pair<std::string, std::string>{"zzz", ""}, {"wor", ""}, {"aaaa", ambiguity}}) {
    for (const auto& command : commands) {
      std::vector<std::string> args = {"sessions", command[0], reference};
      if (command[0] == "alias") args.push_back("name");
      Outcome o = RunProgram(args);
      EXPECT_EQ(o.status, 1) << command[0] << " " << reference;
      EXPECT_EQ(o.out, "Session not found: " + reference + "\n") << command[0];
      EXPECT_EQ(o.err, want_err) << command[0] << " " << reference;
    }
  }
  EXPECT_TRUE(fs::exists(home_ + "/" + kSessions + kA + "/history.jsonl"));
}

// Every chat of a terminal bears its alias: a name shared by many sessions
// lists the newest few and counts the rest.
TEST_F(SessionsE2E, AmbiguousNameListsTheNewestFew) {
  auto id = [](int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "eeee%04d-0000-4000-8000-000000000000", i);
    return std::string(buf);
  };
  for (int i = 0; i < 14; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-03-05T10:%02d:00Z", i);
    Store(id(i),
          std::string(R"("alias":"sess_e2e","created_at":")") + when + R"(","updated_at":")" +
              when + R"(","message_count":1)",
          {});
  }
  Outcome o = RunProgram({"sessions", "show", "sess_e2e"});
  EXPECT_EQ(o.status, 1);
  std::string want = "Ambiguous prefix 'sess_e2e', matches 14 sessions:\n";
  for (int i = 13; i >= 4; --i) want += "  " + id(i) + "  sess_e2e\n";
  want += "  ... and 4 more\nPlease use a longer prefix.\n";
  EXPECT_EQ(o.err, want);
}

TEST_F(SessionsE2E, PointerFollowsUseArchiveAndDelete) {
  StoreThree();
  Outcome created = RunProgram({"sessions", "new"});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_TRUE(created.out.starts_with("Created session: ")) << created.out;
  const std::string fresh = created.out.substr(17, 36);
  EXPECT_EQ(created.out, "Created session: " + fresh + "\n");
  EXPECT_EQ(Pointer(), fresh + "\n");
  EXPECT_NE(Slurp(home_ + "/" + kSessions + fresh + "/session.json").find(R"("sess_e2e")"),
            std::string::npos);

  const std::string a = kA, b = kB, c = kC;
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string pointer;  // the pointer file after the step; "" when gone
  };
  const Step steps[] = {
      {{"current"}, 0, "Current session: " + fresh + "\n", "", fresh + "\n"},
      {{"use", "aaaa2"},
       1,
       "",
       "cannot set project session as current default session; use '--project rna' to "
       "enter that project context\n",
       fresh + "\n"},
      // A pointer never names an archived session.
      {{"use", "cccc"},
       1,
       "",
       "cannot use archived session " + c +
           "; restore it first with 'ruvazadozod sessions "
           "unarchive " +
           c + "'\n",
       fresh + "\n"},
      {{"unarchive", "cccc"}, 0, "Unarchived session: " + c + "\n", "", fresh + "\n"},
      {{"use", "cccc"}, 0, "Switched to session: " + c + "\n", "", c + "\n"},
      {{"archive", "work"}, 0, "Archived session: " + a + "\n", "", c + "\n"},
      {{"alias", "aaaa1", "lab"}, 0, "Set alias 'lab' for session: " + a + "\n", "", c + "\n"},
      {{"archived"},
       0,
       "Archived sessions:\n  " + a + "  lab (archived, messages: 5)\n",
       "",
       c + "\n"},
      {{"archive", "cccc"}, 0, "Archived session: " + c + "\n", "", ""},
      {{"use", fresh}, 0, "Switched to session: " + fresh + "\n", "", fresh + "\n"},
      {{"delete", "aaaa2"}, 0, "Deleted session: " + b + "\n", "", fresh + "\n"},
      {{"delete", fresh}, 0, "Deleted session: " + fresh + "\n", "", ""},
      {{"current"}, 0, "No current session\n", "", ""},
  };
  for (const Step& s : steps) {
    std::vector<std::string> args = {"sessions"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    Outcome o = RunProgram(args);
    const std::string what = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
    EXPECT_EQ(o.status, s.status) << what;
    EXPECT_EQ(o.out, s.out) << what;
    EXPECT_EQ(o.err, s.err) << what;
    EXPECT_EQ(Pointer(), s.pointer) << what;
  }
  EXPECT_FALSE(fs::exists(home_ + "/" + kSessions + kB));
  EXPECT_FALSE(fs::exists(home_ + "/" + kSessions + fresh));
}

// Each history message holds 20 characters, 10 tokens by estimate; the
// summary message is the header (136 characters) and the 14 of the summary.
TEST_F(SessionsE2E, CompactSummarizesAndKeepsTheOriginalHistory) {
  struct Case {
    int messages;
    std::string want;
    size_t requests;
  };
  const Case cases[] = {
      {20,
       "  Before: 20 messages, 200 tokens\n  After: 7 messages, 135 tokens\n"
       "  Reduced: 32% (65 tokens)\n",
       1},
      {10,
       "  Before: 10 messages, 100 tokens\n  After: 7 messages, 135 tokens\n"
       "  Reduced: -35% (-35 tokens)\n",
       1},
      {0, "  Before: 0 messages, 0 tokens\n  After: 0 messages, 0 tokens\n", 0},
  };
  for (const Case& c : cases) {
    auto server = korvanth::testing::FakeModelServer::Start().value();
    server->Push(korvanth::testing::anthropic::Stream(
        korvanth::testing::anthropic::TextAnswer({"Counted ", "files."})));
    WriteModelConfig(server->BaseURL(), "anthropic");
    std::vector<std::string> history;
    for (int i = 1; i <= c.messages; ++i) {
      char content[32];
      std::snprintf(content, sizeof content, "message number %02d ok", i);
      history.push_back(std::string(R"({"role":")") + (i % 2 ? "user" : "assistant") +
                        R"(","content":")" + content + R"(","time":"2026-03-05T14:07:10Z"})");
    }
    fs::remove_all(home_ + "/" + kSessions);
    Store(kA,
          R"("archived":false,"created_at":"2026-03-05T14:07:09Z",)"
          R"("updated_at":"2026-03-05T14:07:09Z","message_count":)" +
              std::to_string(c.messages),
          history);
    const std::string dir = home_ + "/" + kSessions + kA;
    const std::string original = Slurp(dir + "/history.jsonl");

    Outcome o = RunProgram({"sessions", "compact", "aaaa"});
    EXPECT_EQ(o.status, 0) << c.messages << o.err;
    EXPECT_EQ(o.out, "Compacting session: " + std::string(kA) + "\n" + c.want) << c.messages;
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), c.requests) << c.messages;
    if (c.requests > 0) {
      EXPECT_NE(requests[0].body.find("[User 1] message number 01 ok"), std::string::npos);
    }

    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("history_origin_") && Slurp(entry.path().string()) == original) {
        kept = true;
      }
    }
    EXPECT_TRUE(kept) << c.messages << ": no backup holds the history compact started from";
    if (c.messages > 0) {
      const std::string now = Slurp(dir + "/history.jsonl");
      EXPECT_TRUE(now.starts_with(R"({"role":"agent","content":"Several lengthy dialogues)"))
          << now;
      EXPECT_NE(now.find("Counted files."), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvanth::e2e
