/*
 * Runs the file session store against a temporary directory and checks both what its calls return
 * and the bytes, modes and names they leave on disk. The tests get a store and a recording logger
 * from one fixture, usually create a session, then edit or remove its files directly to set up
 * damage the API would not produce. Results are read back through the store, from the files or
 * from both, so a count in the record can be compared with the lines really present. Two tests
 * fork a child to make a write fail or to kill a writer in mid-work; the parent then judges what
 * was left.
 */
#include "sessions/file/file_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sessions/test_util.h"
#include "tests/support/recording_logger.h"
#include "util/json.h"

namespace korvanth::sessions::file {
namespace {

namespace fs = std::filesystem;
using core::session::SessionMemoryRecord;
using core::types::Message;
using korvanth::testing::RecordingLogger;
using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The time is fixed, with a fraction of 100000000 ns, so that an encoded line can be compared byte
// for byte (it prints as 20:37:05.1Z) and a reloaded message equals the one sent only if the
// fraction survived.
Message Text(std::string role, std::string text) {
  return Message{.role = std::move(role),
                 .content = std::move(text),
                 .time = Time::FromUnix(1788381425, 100000000)};
}

// Splits at line feeds and keeps a last piece that has none: "a\nb" gives two entries, "a\n" gives
// one, and empty text gives none. Carriage returns stay in the entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Returns the names, not the paths, of the histories kept by replacements. They are sorted because
// a directory iterator promises no order.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("history_origin_")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The order of the members matters: the store is declared last, so it is destroyed first, and its
// final sync still finds the temporary directory in place.
class FileStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ exists before base_ is derived from it,
  // and base_ and log_ before the store takes them. The base directory itself is not made here,
  // which the listing test relies on.
  FileStoreTest()
      : log_(RecordingLogger::New()),
        base_(dir_.Sub("store")),
        store_(NewFileSessionStore(base_, log_->Named("session"))) {}

  std::string Path(const std::string& rel) const { return base_ + "/" + rel; }

  TempDir dir_;
  std::shared_ptr<RecordingLogger> log_;
  std::string base_;
  std::shared_ptr<FileSessionStore> store_;
};

TEST_F(FileStoreTest, CreateAppendReloadWritesTheExactFiles) {
  auto created = store_->Create("s1", nullptr, {});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(ReadFile(Path("s1/history.jsonl")), "");

  const std::string record = ReadFile(Path("s1/session.json"));
  auto parsed = ParseJSON(record);
  ASSERT_TRUE(parsed);
  // The creation time comes from the clock, so it is taken from the record and put into the
  // expected text. Using it twice also checks that a fresh record has equal created_at and
  // updated_at.
  const std::string t = (*parsed)["created_at"];
  EXPECT_EQ(record, "{\n  \"id\": \"s1\",\n  \"archived\": false,\n  \"created_at\": \"" + t +
                        "\",\n  \"updated_at\": \"" + t + "\",\n  \"message_count\": 0\n}");
  // The empty suffix stands for the base directory, which Create had to make as well.
  for (const char* p : {"", "/s1"}) EXPECT_EQ(Mode(base_ + p), 0700) << p;
  for (const char* p : {"s1/session.json", "s1/history.jsonl"}) EXPECT_EQ(Mode(Path(p)), 0600);

  // One message with characters the encoder escapes, one with a line feed in its content and one
  // with UTF-8 bytes beyond ASCII. The second would break the one-line-per-message format if its
  // line feed were written raw, which the count of three lines below would show.
  std::vector<Message> sent = {Text("user", "a <b> & c"), Text("assistant", "line\nbreak"),
                               Text("user", "\xc3\xa9t\xc3\xa9")};
  (*created)->AppendMessage(std::span(sent));
  const std::string history = ReadFile(Path("s1/history.jsonl"));
  const std::vector<std::string> lines = Lines(history);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(history.back(), '\n');
  EXPECT_EQ(
      lines[0],
      R"({"role":"user","content":"a \u003cb\u003e \u0026 c","time":"2026-09-02T20:37:05.1Z"})");
  // Each line is one JSON document of its own.
  EXPECT_EQ(
      std::system(("python3 -m json.tool --json-lines " + Path("s1/history.jsonl") + " >/dev/null")
                      .c_str()),
      0);
  // The append went through the session, not the store, so a count of 3 shows that the session
  // uses the store as its writer.
  auto meta = store_->GetMeta("s1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->message_count, 3);

  // Load builds a second session from disk; equality with what was sent covers role, content and
  // time.
  auto loaded = store_->Load("s1", nullptr, {});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->GetHistory(), sent);
}

TEST_F(FileStoreTest, LoadMessagesSkipsBlankAndDamagedLinesWithAWarning) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  const std::string a = core::types::EncodeMessage(Text("user", "a"));
  const std::string b = core::types::EncodeMessage(Text("user", "b"));
  WriteFile(Path("s/history.jsonl"), a + "\r\n\r\n  \n{\"role\":\"us\n" + b + "\r\n");
  auto messages = store_->LoadMessages("s");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].content, "b");
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, util::logging::Level::kWarn);
  EXPECT_EQ(records[0].pairs.at("line"), "4");

  // A session whose history file is gone loads as an empty list, not as an error.
  fs::remove(Path("s/history.jsonl"));
  messages = store_->LoadMessages("s");
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
}

// The history is read whole, or, past the size limit, in blocks of a
// quarter megabyte: lines that straddle a block's end, a line longer than
// two blocks, blank and CRLF lines, and a last line without its line feed
// all come back whole and in order either way.
TEST_F(FileStoreTest, LoadMessagesReadsLinesAcrossBlocks) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  std::vector<Message> sent;
  std::string file;
  // Builds at least 1 MiB, several blocks' worth. Message 7 has 600000 characters, more than two
  // blocks of 262144 bytes; the others have between 1000 and 30999, for example 1000 + 7919 = 8919
  // for i = 1.
  for (int i = 0; file.size() < (1u << 20); ++i) {
    // Sizes that do not divide the block, so line ends fall all over it.
    const size_t size = i == 7 ? 600000 : 1000 + static_cast<size_t>(i * 7919) % 30000;
    sent.push_back(Text(i % 2 ? "assistant" : "user", std::string(size, 'a' + i % 26)));
    file += core::types::EncodeMessage(sent.back());
    // Mixes the line endings: CRLF when i % 5 is 0, a line feed followed by a blank line when it
    // is 1, a plain line feed otherwise.
    file += i % 5 == 0 ? "\r\n" : i % 5 == 1 ? "\n\n" : "\n";
  }
  sent.push_back(Text("user", "last, without a line feed"));
  file += core::types::EncodeMessage(sent.back());
  WriteFile(Path("s/history.jsonl"), file);

  // The limits sit on both sides of the switch: 64 MiB and exactly the file's size read it whole,
  // one byte less and zero read it by blocks. The same store and file serve all four rounds.
  for (const size_t limit : {size_t{64} << 20, file.size(), file.size() - 1, size_t{0}}) {
    SCOPED_TRACE(limit);
    store_->SetWholeReadLimitForTesting(limit);
    auto messages = store_->LoadMessages("s");
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_EQ(messages->size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ((*messages)[i], sent[i]) << "message " << i;
    }
  }
  // A line cut wrongly at a block's end would fail to decode and leave a warning, so an empty log
  // rules that out too.
  EXPECT_TRUE(log_->Records().empty());
}

// The list is reserved from the line count, but never for more messages
// than the file's bytes could hold: a megabyte of line feeds reserves room
// for tens of thousands of messages, not a million.
TEST_F(FileStoreTest, BlankLinesReserveNoMoreThanTheBytesCouldHold) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  WriteFile(Path("s/history.jsonl"), std::string(1 << 20, '\n'));
  auto messages = store_->LoadMessages("s");
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  // The bound is 1048576 / 40 = 26214 messages, while the file has 1048576 lines. Capacity is
  // checked because the size is zero however much was reserved.
  EXPECT_LE(messages->capacity(), (1u << 20) / 40);
}

TEST_F(FileStoreTest, AppendNothingCreatesTheHistoryAndLeavesTheRecord) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  // Create already made an empty history; it is removed so that its return can only come from the
  // append.
  fs::remove(Path("s/history.jsonl"));
  const std::string before = ReadFile(Path("s/session.json"));
  ASSERT_TRUE(store_->AppendMessages("s", {}));
  EXPECT_TRUE(Exists(Path("s/history.jsonl")));
  // Comparing the whole record shows that updated_at stays put as well as the count when no
  // message is given.
  EXPECT_EQ(ReadFile(Path("s/session.json")), before);
  // A session without its directory reports the open error unchanged.
  auto missing = store_->AppendMessages("nope", std::vector<Message>{Text("user", "x")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + Path("nope/history.jsonl") + ": no such file or directory");
}

// A write cut short by the file size limit is undone, so the next append
// starts a line of its own and both acknowledged messages reload.
TEST_F(FileStoreTest, FailedAppendIsCutBackAndTheNextAppendSurvives) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  ASSERT_TRUE(store_->AppendMessages("s", std::vector<Message>{Text("user", "a")}));
  const std::string before = ReadFile(Path("s/history.jsonl"));

  // The size limit applies to a whole process, so a child takes it on and the test's own process
  // keeps writing freely. Parent and child share the files on disk, not the memory of the store.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit counts from the start of the file: 64 bytes past the present history let a part of
    // the new line through before the write fails. SIGXFSZ is ignored above because by default it
    // would end the child instead of letting the write return an error.
    const rlimit limit{.rlim_cur = static_cast<rlim_t>(before.size() + 64),
                       .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    // At 4096 characters the line cannot fit in the 64 bytes left. The child exits with 0 when the
    // append fails as wanted, 3 when it succeeds and 2 when the limit could not be set; _exit
    // leaves without running the destructors of the copied store and fixture.
    const std::vector<Message> big = {Text("user", std::string(4096, 'x'))};
    ::_exit(store_->AppendMessages("s", big) ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the append under the limit did not fail as expected";
  // The bytes written before the failure are gone again, so the file ends at its old line feed.
  EXPECT_EQ(ReadFile(Path("s/history.jsonl")), before);

  ASSERT_TRUE(store_->AppendMessages("s", std::vector<Message>{Text("assistant", "c")}));
  auto messages = store_->LoadMessages("s");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].content, "a");
  EXPECT_EQ((*messages)[1].content, "c");
  // A remnant of the failed line would have been skipped with a warning, so the log must be empty;
  // the count of 2 below shows that the failed message was not counted either.
  EXPECT_TRUE(log_->Records().empty());
  auto meta = store_->GetMeta("s");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->message_count, 2);
}

// A history whose last line lost its line feed keeps that line readable and
// the new message on a line of its own.
TEST_F(FileStoreTest, AppendAfterALineWithoutLineFeedStartsANewLine) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  const std::string a = core::types::EncodeMessage(Text("user", "a"));
  WriteFile(Path("s/history.jsonl"), a);
  ASSERT_TRUE(store_->AppendMessages("s", std::vector<Message>{Text("assistant", "b")}));
  // The missing line feed is put before the new line. Without it the two objects would share one
  // line, and neither could be read as a message of its own.
  EXPECT_EQ(ReadFile(Path("s/history.jsonl")),
            a + "\n" + core::types::EncodeMessage(Text("assistant", "b")) + "\n");
  auto messages = store_->LoadMessages("s");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].content, "b");
}

TEST_F(FileStoreTest, ReplaceKeepsEveryPreviousHistory) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  const std::vector<Message> first = {Text("user", "1"), Text("user", "2")};
  ASSERT_TRUE(store_->AppendMessages("s", first));
  const std::string old_bytes = ReadFile(Path("s/history.jsonl"));

  ASSERT_TRUE(store_->ReplaceMessages("s", std::vector<Message>{Text("agent", "summary")}));
  const std::string second_bytes = ReadFile(Path("s/history.jsonl"));
  // An empty replacement is valid and leaves an empty history. Falling in the same second as the
  // one before, it would produce the same timestamped name, so this also exercises the choice of a
  // free name.
  ASSERT_TRUE(store_->ReplaceMessages("s", {}));  // same second, most likely

  const std::vector<std::string> backups = Backups(Path("s"));
  ASSERT_EQ(backups.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& b : backups) contents.push_back(ReadFile(Path("s/" + b)));
  // Backups are looked up by content, since the test does not depend on which name holds which
  // history.
  EXPECT_NE(std::find(contents.begin(), contents.end(), old_bytes), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), second_bytes), contents.end());
  EXPECT_EQ(ReadFile(Path("s/history.jsonl")), "");
  EXPECT_FALSE(Exists(Path("s/history.jsonl.tmp")));
  EXPECT_EQ(store_->GetMeta("s")->message_count, 0);

  // Without a history there is nothing to keep.
  ASSERT_TRUE(store_->Create("t", nullptr, {}));
  fs::remove(Path("t/history.jsonl"));
  ASSERT_TRUE(store_->ReplaceMessages("t", first));
  EXPECT_TRUE(Backups(Path("t")).empty());
  EXPECT_EQ(store_->GetMeta("t")->message_count, 2);
  EXPECT_EQ(Mode(Path("t/history.jsonl")), 0600);
}

TEST_F(FileStoreTest, NamesThatLeaveTheStoreAreRefusedAndTouchNothing) {
  // The base is the "store" directory inside the temporary one, so ".." leads to the directory of
  // this file and "../x" to a real record. An operation that followed such a name would find
  // something to read, change or delete.
  WriteFile(dir_.Sub("canary"), "keep");
  WriteFile(dir_.Sub("x/session.json"), R"({"id":"x"})");
  ASSERT_TRUE(store_->Create("ok", nullptr, {}));
  const std::vector<Message> one = {Text("user", "m")};
  struct Case {
    const char* name;
    std::function<Status()> op;
  };
  // Drops the value of a Result and keeps its error, so that calls with different result types fit
  // one table.
  auto status = [](auto r) -> Status {
    if (r) return {};
    return Fail(r.error());
  };
  // The NUL case passes its length of 4 explicitly; cut at the NUL, the name would be "ok", an
  // existing session. The two alias cases use the valid identifier "ok", so only the alias can be
  // the cause of their refusal.
  const std::vector<Case> cases = {
      {"Load ../x", [&] { return status(store_->Load("../x", nullptr, {})); }},
      {"Create a/b", [&] { return status(store_->Create("a/b", nullptr, {})); }},
      {"Create ..", [&] { return status(store_->Create("..", nullptr, {})); }},
      {"Delete ..", [&] { return store_->Delete(".."); }},
      {"Delete .", [&] { return store_->Delete("."); }},
      {"Delete empty", [&] { return store_->Delete(""); }},
      {"GetMeta NUL", [&] { return status(store_->GetMeta(std::string("ok\0x", 4))); }},
      {"LoadMessages ../x", [&] { return status(store_->LoadMessages("../x")); }},
      {"Append ..", [&] { return store_->AppendMessages("..", one); }},
      {"Replace ..", [&] { return store_->ReplaceMessages("..", one); }},
      {"Archive ../x", [&] { return store_->Archive("../x"); }},
      {"UpdateProject ..", [&] { return store_->UpdateProject("..", "p"); }},
      {"UpdateAlias alias ..", [&] { return store_->UpdateAlias("ok", ".."); }},
      {"UpdateAlias alias a/b", [&] { return store_->UpdateAlias("ok", "a/b"); }},
      {"WriteSessionMemory ..", [&] { return store_->WriteSessionMemory("..", {}); }},
      {"ReadSessionMemory ../x", [&] { return status(store_->ReadSessionMemory("../x")); }},
  };
  for (const Case& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kErrInvalidName)) << c.name << ": " << st.error().message();
  }
  EXPECT_EQ(store_->Fork("ok", ".."), nullptr);
  EXPECT_EQ(ReadFile(dir_.Sub("canary")), "keep");
  EXPECT_EQ(ReadFile(dir_.Sub("x/session.json")), R"({"id":"x"})");
  EXPECT_FALSE(Exists(Path("a")));
  // An append or a replacement under ".." would have left its history here, beside the base
  // directory.
  EXPECT_FALSE(Exists(dir_.Sub("history.jsonl")));
  EXPECT_FALSE(Exists(dir_.Sub("session.json")));
  // Deleting "." or the empty name would resolve to the base itself and take this session with it.
  EXPECT_TRUE(Exists(Path("ok/session.json")));
}

TEST_F(FileStoreTest, CreateAndForkNeverOverwriteASession) {
  auto created = store_->Create("s", nullptr, {});
  ASSERT_TRUE(created);
  ASSERT_TRUE(store_->AppendMessages("s", std::vector<Message>{Text("user", "precious")}));
  const std::string record = ReadFile(Path("s/session.json"));
  const std::string history = ReadFile(Path("s/history.jsonl"));

  auto again = store_->Create("s", nullptr, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrSessionExists));
  EXPECT_EQ(again.error().message(), "session already exists: s");
  // Fork reports a refusal by null, with no error to inspect. The parent "p" does not exist; what
  // is tested is the existing child "s", whose history is compared below.
  EXPECT_EQ(store_->Fork("p", "s"), nullptr);
  // A history without a record (a session half made) is kept as well.
  fs::remove(Path("s/session.json"));
  EXPECT_FALSE(store_->Create("s", nullptr, {}));
  EXPECT_EQ(ReadFile(Path("s/history.jsonl")), history);
  // Puts the record back so that "s" is whole again before it serves as a parent.
  WriteFile(Path("s/session.json"), record);

  auto child = store_->Fork("s", "c");
  // The fork hands back the same store as the child's writer, not a new object. The child starts
  // empty: the parent's message is not copied.
  ASSERT_EQ(child.get(), store_.get());
  EXPECT_EQ(ReadFile(Path("c/history.jsonl")), "");
  auto meta = store_->GetMeta("c");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id, "c");
  EXPECT_EQ(meta->message_count, 0);
  EXPECT_EQ(Mode(Path("c")), 0700);
}

TEST_F(FileStoreTest, ListsInNameOrderAndSkipsWhatIsNotASession) {
  auto listed = store_->List();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // no base directory yet

  // Created out of order, so that the sorted result cannot come from the order of creation.
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(store_->Create(id, nullptr, {}));
  ASSERT_TRUE(store_->Archive("b"));
  // Four entries a listing must pass over: a directory without a record, one whose record does not
  // parse, a plain file, and a link to a real session, which would otherwise show "a" twice.
  fs::create_directories(Path("no_record"));
  WriteFile(Path("broken/session.json"), "{");
  WriteFile(Path("file"), "{}");
  fs::create_directory_symlink(Path("a"), Path("link"));
  // A memory record alone makes a directory the listings do not show.
  ASSERT_TRUE(store_->WriteSessionMemory("memonly", {}));

  auto ids = [](const std::vector<SessionMeta>& metas) {
    std::vector<std::string> out;
    for (const auto& m : metas) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(*store_->List()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(*store_->ListActive()), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(store_->Unarchive("b"));
  EXPECT_EQ(ids(*store_->ListActive()), (std::vector<std::string>{"a", "b", "c"}));

  auto not_found = store_->Load("no_record", nullptr, {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "session not found: no_record");
  EXPECT_TRUE(IsNotExist(not_found.error()));
  auto missing_meta = store_->GetMeta("gone");
  ASSERT_FALSE(missing_meta);
  EXPECT_TRUE(missing_meta.error().Is(kErrNotExist));
  // A listing skips a damaged record, but loading that session by name reports an error.
  EXPECT_FALSE(store_->Load("broken", nullptr, {}));
}

TEST_F(FileStoreTest, UpdatesRewriteTheRecordAndKeepTheTimes) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  // A record written by hand to test the rewrite: an upper-case "ID" key, an unknown "extra" key,
  // and an update time with half a second and a +02:00 offset.
  WriteFile(Path("s/session.json"),
            R"({"ID":"s","alias":"x","created_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:05.5+02:00","message_count":7,)"
            R"("summary":"kept","extra":1})");
  ASSERT_TRUE(store_->UpdateAlias("s", ""));
  ASSERT_TRUE(store_->UpdateProject("s", "rna"));
  // The key comes back as "id", the emptied alias and the unknown key are gone, and the summary
  // and count are kept. Neither update touches updated_at, whose offset and fraction are written
  // as they were read.
  EXPECT_EQ(ReadFile(Path("s/session.json")),
            "{\n  \"id\": \"s\",\n  \"project\": \"rna\",\n  \"archived\": false,\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"updated_at\": \"2026-01-02T03:04:05.5+02:00\",\n  \"message_count\": 7,\n"
            "  \"summary\": \"kept\"\n}");
  EXPECT_EQ(Mode(Path("s/session.json")), 0600);
  // Looks for leftover temporary files, taken to be names that start with a dot.
  for (const auto& e : fs::directory_iterator(Path("s"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(FileStoreTest, LoadTakesTheProjectOfTheRecord) {
  struct Case {
    const char* record_project;
    const char* option_project;
    const char* want;
  };
  // The record's project wins when it names one; an empty one leaves the caller's option in force,
  // as in the second case.
  const Case cases[] = {{"rec", "opt", "rec"}, {"", "opt", "opt"}, {"rec", "", "rec"}};
  for (const Case& c : cases) {
    // Gives the cases separate sessions: p_rec_opt, p__opt and p_rec_.
    const std::string id = std::string("p_") + c.record_project + "_" + c.option_project;
    ASSERT_TRUE(store_->Create(id, nullptr, {}));
    ASSERT_TRUE(store_->UpdateProject(id, c.record_project));
    auto loaded = store_->Load(id, nullptr, {core::session::WithProject(c.option_project)});
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->Project(), c.want) << id;
  }
  // Create records the project an option gives.
  ASSERT_TRUE(store_->Create("q", nullptr, {core::session::WithProject("proj")}));
  EXPECT_EQ(store_->GetMeta("q")->project, "proj");
}

TEST_F(FileStoreTest, DeleteRemovesTheTreeAndAMissingSessionIsSuccess) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  // The replacement leaves a backup, so the delete has to remove more than the files Create made.
  ASSERT_TRUE(store_->ReplaceMessages("s", std::vector<Message>{Text("user", "x")}));
  ASSERT_TRUE(store_->Delete("s"));
  EXPECT_FALSE(Exists(Path("s")));
  EXPECT_TRUE(store_->Delete("s"));
  EXPECT_TRUE(store_->Delete("never"));
}

TEST_F(FileStoreTest, SessionMemoryRoundTripsThroughAPrivateFile) {
  // No session "s" was created: an absent memory record is a success without a value, unlike the
  // damaged one at the end, which is an error.
  auto none = store_->ReadSessionMemory("s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  SessionMemoryRecord record{.task_objective = "fit <model>",
                             .key_decisions = std::vector<std::string>{"use R"}};
  ASSERT_TRUE(store_->WriteSessionMemory("s", record));
  // The write made the session directory itself, with the same private mode Create gives.
  EXPECT_EQ(Mode(Path("s")), 0700);
  EXPECT_EQ(Mode(Path("s/session_memory.json")), 0600);
  const std::string bytes = ReadFile(Path("s/session_memory.json"));
  EXPECT_EQ(bytes, EncodeJSON(core::session::ToJSON(record), {.indent = 2}));
  EXPECT_NE(bytes.find("\\u003cmodel\\u003e"), std::string::npos);
  auto read = store_->ReadSessionMemory("s");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value(), record);

  WriteFile(Path("s/session_memory.json"), "[");
  EXPECT_FALSE(store_->ReadSessionMemory("s"));
}

// Appends to one session from several threads meet at the record: however
// their publications are shared out, every acknowledged message is counted
// once and stands on a line of its own.
TEST_F(FileStoreTest, ConcurrentAppendsAreEachCountedOnce) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  {
    // The inner block ends the threads' lifetime: the jthread destructors join, so all appends
    // have returned before the record is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          std::vector<Message> batch = {Text("user", std::to_string(t) + "/" + std::to_string(i))};
          EXPECT_TRUE(store_->AppendMessages("s", batch));
        }
      });
    }
  }
  auto meta = store_->GetMeta("s");
  ASSERT_TRUE(meta);
  // 6 threads times 25 appends make 150. A lost update would give less, a message counted by two
  // publications more.
  EXPECT_EQ(meta->message_count, kThreads * kEach);
  auto messages = store_->LoadMessages("s");
  ASSERT_TRUE(messages);
  std::vector<std::string> contents;
  for (const Message& m : *messages) contents.push_back(m.content);
  std::sort(contents.begin(), contents.end());
  // Contents such as "3/17" are unique to a thread and a step. After sorting, equal ones would be
  // neighbours and std::unique would return an earlier end; it does not shrink the vector, so the
  // size below still counts all loaded messages.
  EXPECT_EQ(std::unique(contents.begin(), contents.end()), contents.end());
  EXPECT_EQ(contents.size(), static_cast<size_t>(kThreads * kEach));
  // No temporary record is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(Path("s"))) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A writer killed at any point leaves a store that loads, holding every
// message whose append returned.
TEST_F(FileStoreTest, KilledWriterLeavesALoadableStoreWithEveryAcknowledgedMessage) {
  ASSERT_TRUE(store_->Create("s", nullptr, {}));
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    // Runs until it is killed or a call fails. One round rewrites the record, appends and writes
    // the memory record, so the kill may land in any of them; the exit codes 2 to 5 tell which
    // step failed.
    for (int i = 0;; ++i) {
      if (!store_->UpdateAlias("s", "alias_" + std::to_string(i))) ::_exit(2);
      std::vector<Message> batch = {Text("user", "m" + std::to_string(i))};
      if (!store_->AppendMessages("s", batch)) ::_exit(3);
      if (!store_->WriteSessionMemory("s", {.task_objective = std::to_string(i)})) ::_exit(4);
      // The number is sent only after the three writes returned, so reading i in the parent proves
      // that messages m0 to mi were acknowledged.
      if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
  }
  ::close(acks[1]);
  int last = -1;
  // Waits for up to 40 acknowledgements, which leaves last at 39. The parent has closed its own
  // write end, so if the child dies early the read returns 0 and the loop ends instead of
  // blocking.
  for (int got = 0; got < 40 && ::read(acks[0], &last, sizeof last) == sizeof last; ++got) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(acks[0]);
  // A child that exited by itself had a failing call, so only death by signal counts as the
  // intended end.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_GE(last, 0);

  auto meta = store_->GetMeta("s");
  ASSERT_TRUE(meta) << meta.error().message();
  // A lower bound, because the child may have appended more between the last number read and the
  // kill: with last at 39, at least 40 messages must be counted.
  EXPECT_GE(meta->message_count, last + 1);
  ASSERT_TRUE(store_->ReadSessionMemory("s"));
  auto loaded = store_->Load("s", nullptr, {});
  ASSERT_TRUE(loaded);
  const auto history = (*loaded)->GetHistory();
  ASSERT_GE(history.size(), static_cast<size_t>(last + 1));
  // The acknowledged messages must stand at the front in the order they were appended; later ones
  // are allowed but not checked.
  for (int i = 0; i <= last; ++i) EXPECT_EQ(history[i].content, "m" + std::to_string(i));
}

}  // namespace
}  // namespace korvanth::sessions::file
