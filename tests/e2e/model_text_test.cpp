// What a model's text may do once it is in: grow the process, land in the
// session, name files, or act on the terminal that later shows it. Through
// `chat` and `sessions show` of the built executable against a scripted
// loopback model.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"

namespace korvanth::e2e::model_text {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;
using testing::FakeModelServer;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ModelTextE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto started = FakeModelServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    WriteModelConfig(server_->BaseURL(), "anthropic");
    work_ = home_ + "/work";
    fs::create_directories(work_);
  }

  // `chat` in the work directory.
  Outcome Chat(const std::string& message) {
    return RunWithEnv("env", {"-C", work_, KV_EXECUTABLE, "chat", message},
                      Env({{"KORVANTH_TTY", "e2e"}}), home_);
  }
  // The bytes of every stored session file.
  uintmax_t StoredBytes() const {
    uintmax_t total = 0;
    const fs::path sessions = home_ + "/.korvanth/sessions";
    if (!fs::exists(sessions)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(sessions)) {
      if (e.is_regular_file()) total += e.file_size();
    }
    return total;
  }
  void ToolCall(const std::string& id, const std::string& name, const nlohmann::json& input) {
    server_->Push(anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, id, name),
                                anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                                anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
  }

  std::unique_ptr<FakeModelServer> server_;
  std::string work_;
};

// Token counts a server sends far out of range (1E20, a double) are no
// counts, in both dialects: the estimates stand in for them, and the counts
// of the call and the session's total after it are plausible figures, never
// a wrapped or negative one, nor one whose sums overflow.
TEST_F(ModelTextE2E, UsageCountsOutOfRangeAreRefusedForEstimates) {
  auto plausible = [](const nlohmann::json& n) {
    return n.is_number_integer() && n.get<int64_t>() >= 0 && n.get<int64_t>() < 1000000;
  };
  auto finish_records = [this] {
    std::string logs;
    for (const auto& e : fs::directory_iterator(home_ + "/.korvanth/logs")) {
      logs += Slurp(e.path().string());
    }
    // The agent's records name their message "msg".
    std::vector<nlohmann::json> out;
    std::istringstream in(logs);
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("msg", "") == "message finish") out.push_back(record);
    }
    return out;
  };
  const nlohmann::json write = {{"path", "note.txt"}, {"content", "x"}};
  for (const std::string dialect : {"anthropic", "openai"}) {
    SCOPED_TRACE(dialect);
    fs::remove_all(home_ + "/.korvanth/logs");
    if (dialect == "anthropic") {
      server_->Push(anth::Stream(
          {{"message_start",
            R"({"type":"message_start","message":{"id":"msg_01","type":"message",)"
            R"("role":"assistant","model":"claude-test","content":[],"stop_reason":null,)"
            R"("usage":{"input_tokens":1E20,"cache_read_input_tokens":1e20,"output_tokens":1}}})"},
           anth::ToolUseBlockStart(0, "toolu_1", "fs_write"),
           anth::InputJSONDelta(0, write.dump()),
           anth::BlockStop(0),
           {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                             R"("usage":{"output_tokens":1e20}})"},
           anth::MessageStop()}));
      server_->Push(anth::Stream(anth::TextAnswer({"Written."})));
    } else {
      WriteModelConfig(server_->BaseURL(), "openai");
      namespace oai = testing::openai;
      nlohmann::ordered_json usage = oai::UsageChunk({});
      usage["usage"]["prompt_tokens"] = 1e20;
      usage["usage"]["completion_tokens"] = 1e20;
      usage["usage"]["total_tokens"] = -1e20;
      server_->Push(oai::Stream(
          {oai::RoleChunk(),
           oai::ToolCallChunk(
               {{.index = 0, .id = "call_1", .name = "fs_write", .arguments = write.dump()}}),
           oai::FinishChunk("tool_calls"), usage}));
      server_->Push(oai::Stream(oai::TextAnswer({"Written."})));
    }
    Outcome o = Chat("write a note");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "Written.")) << o.out;
    const std::vector<nlohmann::json> finishes = finish_records();
    ASSERT_EQ(finishes.size(), 2u);
    EXPECT_TRUE(plausible(finishes[0]["promptTokens"])) << finishes[0];
    EXPECT_GT(finishes[0]["promptTokens"].get<int64_t>(), 0) << finishes[0];
    EXPECT_TRUE(plausible(finishes[0]["completionTokens"])) << finishes[0];
    // The next call's session total starts from the first call's count.
    EXPECT_TRUE(plausible(finishes[1]["fuzzyTokens"])) << finishes[1];
  }
}

// A reply of 20 MiB of text ends the turn at its bound with a clear error:
// no more than the bound is printed and the session keeps nothing of it.
TEST_F(ModelTextE2E, AHugeTextReplyEndsTheTurn) {
  const std::vector<std::string> pieces(20, std::string(1 << 20, 'x'));
  server_->Push(anth::Stream(anth::TextAnswer(pieces)));
  Outcome o = Chat("say a lot");
  EXPECT_EQ(o.status, 1) << o.err.substr(0, 500);
  EXPECT_TRUE(Has(o.err, "model reply too large: its text passed 8388608 bytes")) << o.err;
  EXPECT_LE(o.out.size(), (9u << 20)) << "printed past the bound";
  EXPECT_LT(StoredBytes(), 64u << 10);
}

// A tool call id or name past its bound ends the turn before anything runs
// or is stored.
TEST_F(ModelTextE2E, OversizedToolCallIdsAndNamesEndTheTurn) {
  struct Case {
    std::string id, name, want;
  } cases[] = {
      {std::string(300, 'i'), "fs_write", "a tool call id of 300 bytes passes the bound of 256"},
      {"toolu_01", std::string(5000, 'n'), "a tool name of 5000 bytes passes the bound of 256"},
  };
  for (const Case& c : cases) {
    ToolCall(c.id, c.name, {{"path", "made.txt"}, {"content", "x"}});
    Outcome o = Chat("go");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(Has(o.err, c.want)) << o.err;
    EXPECT_FALSE(fs::exists(work_ + "/made.txt"));
    EXPECT_LT(StoredBytes(), 64u << 10);
  }
}

// File names with control characters are refused to fs_write and the
// download tool; an ordinary name is written.
TEST_F(ModelTextE2E, ControlCharactersInFileNamesAreRefused) {
  const std::vector<std::string> names = {"a\x1b]0;owned\x07.txt", "b\nc.txt",
                                          "d\xc2\x9b"
                                          "e.txt"};
  int n = 0;
  for (const std::string& name : names) {
    ToolCall("toolu_" + std::to_string(++n), "fs_write", {{"path", name}, {"content", "x"}});
  }
  ToolCall("toolu_d", "download", {{"url", server_->BaseURL() + "/f"}, {"path", "f\rg.txt"}});
  ToolCall("toolu_ok", "fs_write", {{"path", "plain.txt"}, {"content", "fine"}});
  server_->Push(anth::Stream(anth::TextAnswer({"done"})));
  Outcome o = Chat("write");
  ASSERT_EQ(o.status, 0) << o.err;
  int refused = 0;
  for (const auto& r : server_->Requests()) {
    if (Has(r.body, "path holds a control character")) ++refused;
  }
  EXPECT_GE(refused, 4) << "every bad name is refused";
  for (const auto& e : fs::directory_iterator(work_)) {
    EXPECT_EQ(e.path().filename(), "plain.txt") << e.path();
  }
  EXPECT_EQ(Slurp(work_ + "/plain.txt"), "fine\n");
}

// `sessions show` spells out the escapes of stored model text (OSC title
// and clipboard sequences, C1 controls, bidirectional overrides) whether it
// prints to a terminal or a pipe.
TEST_F(ModelTextE2E, SessionsShowSpellsOutStoredEscapes) {
  const std::string answer =
      "\x1b]0;owned\x07Hi\x1b]52;c;aGk=\x07 \xc2\x9b"
      "2J \xe2\x80\xae"
      "txt.exe \xe2\x81\xa6"
      "x";
  server_->Push(anth::Stream(anth::TextAnswer({answer})));
  Outcome chat = Chat("hello");
  ASSERT_EQ(chat.status, 0) << chat.err;
  Outcome current = RunProgram({"sessions", "current"});
  const std::string id = current.out.substr(current.out.find(": ") + 2, 36);
  Outcome piped = RunProgram({"sessions", "show", id});
  const std::string line =
      "env KORVANTH_TTY=e2e " + std::string(KV_EXECUTABLE) + " sessions show " + id;
  Outcome tty = RunWithEnv("script", {"-qec", line, "/dev/null"}, Env(), home_);
  for (const Outcome* o : {&piped, &tty}) {
    ASSERT_EQ(o->status, 0) << o->err;
    EXPECT_TRUE(Has(o->out,
                    "assistant: \\x1b]0;owned\\x07Hi\\x1b]52;c;aGk=\\x07 \\u009b2J "
                    "\\u202etxt.exe \\u2066x"))
        << o->out;
    EXPECT_FALSE(Has(o->out, "\x1b")) << o->out;
    EXPECT_FALSE(Has(o->out, "\xc2\x9b"));
    EXPECT_FALSE(Has(o->out, "\xe2\x80\xae"));
    EXPECT_FALSE(Has(o->out, "\xe2\x81\xa6"));
  }
}

// Outside text at every kind of site that shows it on a terminal: a
// PIPELINE.md and a SKILL.md description (files), a session's alias in its
// record (a file the running session's commands can write), a stage's
// completion message (a tool call of the model) and the model service's
// error text. Each reaches the terminal with the clipboard (OSC 52), title
// (OSC 0) and link (OSC 8) sequences, the screen clear (CSI 2J), a C1
// control, a line separator, a bidirectional override and a zero-width
// space spelled out.
TEST_F(ModelTextE2E, EveryTerminalSiteSpellsOutOutsideText) {
  const std::string raw =
      "\x1b]52;c;aGk=\x07\x1b]0;owned\x07\x1b]8;;http://x\x07L\x1b]8;;\x07\x1b[2J\xc2\x9b"
      "2J\xe2\x80\xa8\xe2\x80\xae\xe2\x80\x8b"
      "end";
  const std::string yaml =
      R"("\e]52;c;aGk=\a\e]0;owned\a\e]8;;http://x\aL\e]8;;\a\e[2J\u009b2J\u2028\u202e\u200bend")";
  const std::string spelled =
      "\\x1b]52;c;aGk=\\x07\\x1b]0;owned\\x07\\x1b]8;;http://x\\x07L\\x1b]8;;\\x07\\x1b[2J"
      "\\u009b2J\\u2028\\u202e\\u200bend";
  Put(".korvanth/workspace/pipelines/esc/PIPELINE.md",
      "---\nname: esc\nversion: \"1.0.0\"\ndescription: " + yaml + "\n---\n# Pipeline\n");
  Put(".korvanth/workspace/pipelines/esc/stages/100-first/STAGE.md",
      "---\nname: first\n---\nDo the first step.\n");
  Put(".korvanth/workspace/skills/esc/SKILL.md",
      "---\nname: esc\ndescription: " + yaml + "\n---\n# Skill\n");
  Put(".korvanth/workspace/projects/p1/config.json",
      R"({"name":"p1","status":"initialized","pipeline_name":"esc"})");
  Put(".korvanth/workspace/projects/p1/PROJECT.md", "");

  server_->Push(anth::Stream(anth::TextAnswer({"hello"})));
  ASSERT_EQ(Chat("hi").status, 0);
  for (const auto& e : fs::directory_iterator(home_ + "/.korvanth/sessions")) {
    const std::string record = e.path().string() + "/session.json";
    auto meta = nlohmann::json::parse(Slurp(record));
    meta["alias"] = raw;
    std::ofstream(record) << meta.dump();
  }
  ToolCall("toolu_01", "pipeline_stage_complete",
           {{"action", "stage_complete"}, {"status", "success"}, {"message", raw}});
  server_->Push(anth::Stream(anth::TextAnswer({"Stage done."})));

  const struct {
    std::string site, command;
  } kSites[] = {
      {"pipelines list", "$KV pipelines list"},
      {"skills list", "$KV skills list"},
      {"sessions list", "KORVANTH_TTY=e2e $KV sessions list"},
      {"project run", "$KV project run -p p1"},
      {"chat error", "cd \"$HOME/work\" && KORVANTH_TTY=e2e $KV chat again"},
  };
  for (const auto& site : kSites) {
    if (site.site == "chat error") {
      // Not JSON: the service's own words, as a proxy in the way may answer.
      testing::Reply refused;
      refused.status = 400;
      refused.Header("Content-Type", "text/plain").Bytes(raw);
      server_->Push(std::move(refused));
    }
    Outcome o = RunInTerminal(site.command);
    // An error answer is shown as its status and a short excerpt with the
    // controls taken out, so only the status is sure to be there.
    const std::string shown = site.site == "chat error" ? "400" : spelled.substr(0, 40);
    EXPECT_TRUE(Has(o.out, shown)) << site.site << "\n" << o.out << o.err;
    for (const std::string bad :
         {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x80\x8b"}) {
      EXPECT_FALSE(Has(o.out, bad)) << site.site << ": raw " << nlohmann::json(bad).dump() << "\n"
                                    << o.out;
    }
  }
}

}  // namespace
}  // namespace korvanth::e2e::model_text
