/*
 * Drives the six file tools through their handlers and compares the exact result texts, then looks
 * at the files themselves. The fixture owns a temporary directory with a work directory and a
 * home. SetUp calls Build, which makes an executor and fills a map of tools by name, and Call
 * looks a tool up there and runs it. A test that needs other sandbox rules calls Build again
 * before its calls, which replaces the tools made by SetUp. One test hands Build an in-memory
 * dispatcher, so its reads and writes go to a map in place of the disk.
 */
#include "tools/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/output.h"
#include "tools/results.h"
#include "tools/test_support.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

using core::tools::Request;
using core::tools::Tool;
using testing::ReadFile;
using testing::TempDir;
using testing::TestExecutor;
using testing::WriteFile;

// A result without content reads as the empty string, so a comparison with expected text fails
// cleanly instead of indexing an empty list.
std::string FsResultText(const ToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// Both ends are included and each line ends in a newline, so Lines(703, 1000) holds 298 lines.
std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// The tools over a work directory and home in a temporary directory; only
// the work directory is writable, ~/.ssh is denied.
class FsToolsTest : public ::testing::Test {
 protected:
  // The empty change leaves the test configuration with no extra write roots.
  void SetUp() override {
    Build([](sandbox::Config&) {});
  }
  template <class F>
  void Build(F change, std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher = nullptr) {
    // The directory must exist before the tools are used, since tests put links and a fifo
    // straight into it.
    std::filesystem::create_directories(wd_);
    exec_ = TestExecutor([&](sandbox::Config& c) {
      // The list is cleared before the test's own change runs, so whatever the change adds is the
      // full set of extra write roots.
      c.sandbox.filesystem.write.clear();
      change(c);
    });
    // Replacing entries, where a plain insert would keep the old ones, is what lets a test call
    // Build a second time and have its new rules take effect.
    for (Tool& t : NewFsTools(exec_, std::move(dispatcher), ctx_))
      tools_.insert_or_assign(t.name, std::move(t));
  }
  // A handler answers a refusal as a result, so an error in the outer value fails the test here.
  // The empty result returned after that lets the caller's own checks go on without reading a
  // missing value.
  ToolResult Call(const std::string& tool, nlohmann::json args) {
    auto r = tools_.at(tool).handler(Context::Background(), Request{std::move(args), ""});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  // Only the permission bits are kept and printed in octal without a leading zero, so mode 0600
  // reads as "600".
  std::string Mode(const std::string& path) {
    struct stat st;
    ::stat(path.c_str(), &st);
    return fmt::format("{:o}", st.st_mode & 07777);
  }

  // Members are initialised in the order they are declared: the two paths are built from the
  // temporary directory, and the context from both paths. Moving one above what it uses would read
  // an object not yet constructed.
  TempDir dir_;
  std::string wd_ = dir_ / "wd";
  std::string home_ = dir_ / "home";
  sandbox::ExecutionContext ctx_ = [this] {
    sandbox::ExecutionContext c = testing::ContextIn(wd_);
    c.home_dir = home_;
    return c;
  }();
  std::shared_ptr<sandbox::Executor> exec_;
  std::map<std::string, Tool> tools_;
};

// The order matters as well as the names, because the header promises this sequence to callers
// that go by position.
TEST_F(FsToolsTest, ToolsInOrderWithWorkdirInDescriptions) {
  std::vector<std::string> names;
  for (const Tool& t : NewFsTools(exec_, nullptr, ctx_)) {
    names.push_back(t.name);
    // The work directory is part of the text the model reads, followed by a blank line that sets
    // it off from the rest.
    EXPECT_NE(t.description.find("Current working directory: " + wd_ + "\n\n"), std::string::npos);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"fs_read", "fs_write", "fs_list", "fs_delete",
                                             "fs_mkdir", "fs_edit"}));
  const Tool& edit = tools_.at("fs_edit");
  EXPECT_EQ(edit.input_schema.required,
            (std::vector<std::string>{"path", "search_string", "replace_string"}));
  EXPECT_EQ(edit.input_schema.properties["occurrences"]["enum"], nlohmann::json({"first", "all"}));
}

TEST_F(FsToolsTest, EditMatches) {
  struct Case {
    nlohmann::json extra;
    std::string want_text;
    std::string want_content;
  };
  // The text has no final newline, and the expected contents have none either: an edit keeps the
  // end of the file as it was, while fs_write adds a newline.
  const std::string three = "x=1 x=2 x=3";
  // The rows cover the choice of matches and the refusals. The total is told only when matches are
  // left over: one of three gives "(of 3 total matches)", three of three does not. "ALL" is not
  // "all" and falls back to the first match. An empty replacement deletes the match, but a missing
  // one is an error, and an empty search string counts as missing. The 150 letters are cut to 100
  // in the error text.
  const std::vector<Case> cases = {
      {{{"search_string", "x"}, {"replace_string", "y"}},
       "Successfully replaced 1 occurrence(s) in f.txt (of 3 total matches)",
       "y=1 x=2 x=3"},
      {{{"search_string", "x"}, {"replace_string", "y"}, {"occurrences", "all"}},
       "Successfully replaced 3 occurrence(s) in f.txt",
       "y=1 y=2 y=3"},
      {{{"search_string", "x"}, {"replace_string", "y"}, {"occurrences", "ALL"}},
       "Successfully replaced 1 occurrence(s) in f.txt (of 3 total matches)",
       "y=1 x=2 x=3"},
      {{{"search_string", "x=2 "}, {"replace_string", ""}},
       "Successfully replaced 1 occurrence(s) in f.txt",
       "x=1 x=3"},
      {{{"search_string", std::string(150, 'q')}, {"replace_string", ""}},
       "search_string not found in file: \"" + std::string(100, 'q') + "...\"",
       three},
      {{{"search_string", ""}, {"replace_string", ""}},
       "search_string is required and must be a string",
       three},
      {{{"search_string", "x"}}, "replace_string must be a string", three},
  };
  // The file is written afresh for each row, so no row depends on the edit of the one before; the
  // refused rows must leave it unchanged.
  for (const Case& c : cases) {
    WriteFile(wd_ + "/f.txt", three);
    nlohmann::json args = c.extra;
    args["path"] = "f.txt";
    EXPECT_EQ(FsResultText(Call("fs_edit", args)), c.want_text) << c.extra.dump();
    EXPECT_EQ(ReadFile(wd_ + "/f.txt"), c.want_content) << c.extra.dump();
  }
  // The path is judged even though the other two arguments are good, and its absence has its own
  // message.
  EXPECT_EQ(FsResultText(Call("fs_edit", {{"search_string", "x"}, {"replace_string", "y"}})),
            "path is required and must be a string");
}

// The end of a long file is kept because the notice replaces the beginning. Of 1000 lines the last
// 298 remain, from 703 on; with the notice that makes 299 lines, the same number as the short file
// below, which comes back whole.
TEST_F(FsToolsTest, ReadKeepsTheTail) {
  WriteFile(wd_ + "/long.txt", Lines(1, 1000));
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", "long.txt"}})),
            "... (output truncated)\n" + Lines(703, 1000));
  WriteFile(wd_ + "/short.txt", Lines(1, 299));
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", "short.txt"}})), Lines(1, 299));

  // Larger than the cap: only the tail is read, and it is what the model
  // would have seen of the whole file.
  std::string big(11 * 1024 * 1024, 'a');
  // The file is now 11 MiB and a little more, above the 10 MiB of kMaxFileBytes. Its one huge line
  // cannot be cut by line count, so the size of the answer is decided by the output byte limit.
  big += "\nlast line\n";
  WriteFile(wd_ + "/big.txt", big);
  const std::string text = FsResultText(Call("fs_read", {{"path", "big.txt"}}));
  EXPECT_EQ(text.size(), sandbox::kMaxOutputBytes);
  EXPECT_TRUE(text.ends_with("a\nlast line\n"));
}

TEST_F(FsToolsTest, WriteThenReadRoundTrips) {
  // Characters of two, three and four bytes, a tab and a CRLF must all survive unchanged. The
  // string has 17 characters but 23 bytes, and the message must give the 23.
  const std::string content = "h\xC3\xA9llo\tw\xE2\x82\xACrld\r\nzw\xF0\x9F\x98\x80\n";
  // The parent directories do not exist yet, so this also shows that a write creates them.
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "sub/dir/r.txt"}, {"content", content}})),
            fmt::format("Successfully wrote {} bytes to sub/dir/r.txt", content.size()));
  EXPECT_EQ(ReadFile(wd_ + "/sub/dir/r.txt"), content);
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", wd_ + "/sub/dir/r.txt"}})), content);

  // The count is that of the content as given, while the file gains a final newline when it lacks
  // one: "abc" is reported as 3 bytes and stored as 4. Content that is empty is reported as 0
  // bytes and stored as a single newline.
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "a"}, {"content", "abc"}})),
            "Successfully wrote 3 bytes to a");
  EXPECT_EQ(ReadFile(wd_ + "/a"), "abc\n");
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "a"}, {"content", "abc\n"}})),
            "Successfully wrote 4 bytes to a");
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "e"}, {"content", ""}})),
            "Successfully wrote 0 bytes to e");
  EXPECT_EQ(ReadFile(wd_ + "/e"), "\n");
  // Leaving the content out is an error, unlike passing an empty string, which is a valid write.
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "e"}})), "content is required");
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", ""}, {"content", "x"}})), "path is required");
}

TEST_F(FsToolsTest, WritesReplaceWholeFilesKeepingTheirMode) {
  WriteFile(wd_ + "/m.txt", "old\n");
  ::chmod((wd_ + "/m.txt").c_str(), 0600);
  // The rename puts a new file in place of the old one, so the old permission bits have to be
  // carried over on purpose; without that, a private file would come out with the mode of a fresh
  // one.
  Call("fs_write", {{"path", "m.txt"}, {"content", "new"}});
  EXPECT_EQ(Mode(wd_ + "/m.txt"), "600");
  Call("fs_edit", {{"path", "m.txt"}, {"search_string", "new"}, {"replace_string", "edited"}});
  EXPECT_EQ(ReadFile(wd_ + "/m.txt"), "edited\n");
  EXPECT_EQ(Mode(wd_ + "/m.txt"), "600");
  Call("fs_write", {{"path", "fresh.txt"}, {"content", "x"}});
  EXPECT_EQ(Mode(wd_ + "/fresh.txt"), "644");
  // The listing shows that no temporary file is left beside the results. It is sorted because
  // directory iteration has no fixed order.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(wd_)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh.txt", "m.txt"}));
  // A failed write leaves the old file whole: a directory in the way.
  std::filesystem::create_directories(wd_ + "/d");
  EXPECT_TRUE(Call("fs_write", {{"path", "d"}, {"content", "x"}}).is_error);
  EXPECT_TRUE(std::filesystem::is_directory(wd_ + "/d"));
}

TEST_F(FsToolsTest, ReadRefusesWhatIsNotARegularFile) {
  // Opening a fifo for reading normally waits for a writer, and none ever comes here, so the
  // refusal has to arrive without such a wait.
  ASSERT_EQ(::mkfifo((wd_ + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(wd_ + "/dir");
  // The literal is split because a hex escape takes every hex digit that follows: "\xFEb" and
  // "\x00c" would each be read as one escape. The length 6 is given since the string holds a zero
  // byte, where a plain C string would end.
  WriteFile(wd_ + "/bin", std::string("a\xFF\xFE"
                                      "b\x00"
                                      "c",
                                      6));
  struct Case {
    std::string path;
    std::string text;
  };
  // /dev/zero never ends, so reading it up to a limit would still return rubbish; it is refused by
  // its kind. A directory has its own message, and a missing file is named as the caller wrote it.
  const std::vector<Case> cases = {
      {"/dev/zero", "failed to read file: path is not a regular file"},
      {"fifo", "failed to read file: path is not a regular file"},
      {"dir", "path is a directory, not a file"},
      {"nope", "file not found: nope"},
      {"", "path is required"},
      {"../x", "invalid path: path escapes working directory"},
  };
  for (const Case& c : cases) {
    ToolResult r = Call("fs_read", {{"path", c.path}});
    EXPECT_TRUE(r.is_error) << c.path;
    EXPECT_EQ(FsResultText(r), c.text) << c.path;
  }
  // The two invalid bytes become one replacement character of three bytes, so the 6 bytes of the
  // file give 7 in the answer, and the zero byte is kept.
  const std::string text = FsResultText(Call("fs_read", {{"path", "bin"}}));
  EXPECT_TRUE(ValidUTF8(text));
  EXPECT_EQ(text, std::string("a\xEF\xBF\xBD"
                              "b\x00"
                              "c",
                              7));
}

TEST_F(FsToolsTest, LinksToSecretsAreRefused) {
  // The tools are built again with the deny rule before any call, since those from SetUp were made
  // from a configuration without this change.
  Build([](sandbox::Config& c) { c.sandbox.filesystem.deny = {"~/.ssh"}; });
  WriteFile(home_ + "/.ssh/id_rsa", "secret");
  WriteFile(dir_ / "outside/shadow", "hash");
  // Both links lie in the writable work directory, so the answers below can only come from looking
  // at where they lead. The first leads to a denied place, the second to one that is merely
  // outside the write roots, which gives a different message.
  std::filesystem::create_symlink(home_ + "/.ssh/id_rsa", wd_ + "/key");
  std::filesystem::create_symlink(dir_ / "outside", wd_ + "/out");
  const std::string denied = "invalid path: path is denied by sandbox policy";
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", "key"}})), denied);
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "key"}, {"content", "x"}})), denied);
  EXPECT_EQ(
      FsResultText(
          Call("fs_edit", {{"path", "key"}, {"search_string", "secret"}, {"replace_string", "x"}})),
      denied);
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "out/shadow"}, {"content", "x"}})),
            "invalid path: path is outside allowed write roots");
  // The refusal texts alone would not show that nothing was written, so the targets are read back.
  EXPECT_EQ(ReadFile(home_ + "/.ssh/id_rsa"), "secret");
  EXPECT_EQ(ReadFile(dir_ / "outside/shadow"), "hash");
  // Reads outside the work directory are open without task roots.
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", "out/shadow"}})), "hash");
}

TEST_F(FsToolsTest, DeleteAndMkdir) {
  // Adding /tmp gives a second writable root besides the work directory, so the rows can show that
  // each root itself is protected from deletion.
  Build([](sandbox::Config& c) { c.sandbox.filesystem.write = {"/tmp"}; });
  WriteFile(wd_ + "/t/f", "x");
  WriteFile(dir_ / "target/keep", "x");
  std::filesystem::create_symlink(dir_ / "target", wd_ + "/link");
  struct Case {
    std::string tool;
    std::string path;
    std::string text;
  };
  // The rows run in order on one tree. Deleting a directory that contains a root is refused and
  // names that root, not the given path. Deleting something missing succeeds, and so does making
  // "a/b", which already exists from the row before, so both tools can be repeated without error.
  const std::vector<Case> cases = {
      {"fs_delete", ".", "invalid path: refusing to delete writable root " + wd_},
      {"fs_delete", wd_, "invalid path: refusing to delete writable root " + wd_},
      {"fs_delete", "/tmp", "invalid path: refusing to delete writable root /tmp"},
      {"fs_delete", dir_.path(), "invalid path: refusing to delete writable root " + wd_},
      {"fs_delete", "missing", "Successfully deleted missing"},
      {"fs_delete", "t", "Successfully deleted t"},
      {"fs_mkdir", "a/b/c", "Successfully created directory a/b/c"},
      {"fs_mkdir", "a/b", "Successfully created directory a/b"},
      {"fs_mkdir", "/var/kv-x", "invalid path: path is outside allowed write roots"},
      {"fs_delete", "", "path is required"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FsResultText(Call(c.tool, {{"path", c.path}})), c.text) << c.path;
  EXPECT_FALSE(std::filesystem::exists(wd_ + "/t"));
  EXPECT_TRUE(std::filesystem::is_directory(wd_ + "/a/b/c"));
  EXPECT_EQ(Mode(wd_ + "/a/b/c"), "755");
  EXPECT_TRUE(std::filesystem::exists(wd_));
}

TEST_F(FsToolsTest, DeleteOfLinkRemovesTheLinkOnly) {
  // The target is made writable so that a delete following the link would be permitted. Only the
  // way the tool treats links then keeps the file in the target alive.
  Build([&](sandbox::Config& c) { c.sandbox.filesystem.write = {dir_ / "target"}; });
  WriteFile(dir_ / "target/sub/keep", "x");
  std::filesystem::create_symlink(dir_ / "target/sub", wd_ + "/link");
  EXPECT_EQ(FsResultText(Call("fs_delete", {{"path", "link"}})), "Successfully deleted link");
  EXPECT_FALSE(std::filesystem::is_symlink(wd_ + "/link"));
  EXPECT_EQ(ReadFile(dir_ / "target/sub/keep"), "x");
}

TEST_F(FsToolsTest, DeleteJudgesTheLinkNotItsTarget) {
  WriteFile(dir_ / "outside/keep", "x");
  // All three links lie in the work directory but lead to places where a delete would be refused:
  // a file and a directory outside the write roots, and the work directory itself as a root. Each
  // delete must still succeed, because the link is the object being removed.
  std::filesystem::create_symlink(dir_ / "outside/keep", wd_ + "/to-file");
  std::filesystem::create_symlink(dir_ / "outside", wd_ + "/to-dir");
  std::filesystem::create_symlink(wd_, wd_ + "/to-root");
  for (const char* name : {"to-file", "to-dir", "to-root"}) {
    EXPECT_EQ(FsResultText(Call("fs_delete", {{"path", name}})),
              std::string("Successfully deleted ") + name);
    EXPECT_FALSE(std::filesystem::is_symlink(wd_ + "/" + name)) << name;
  }
  EXPECT_EQ(ReadFile(dir_ / "outside/keep"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(wd_));
  // A link outside the write roots stays refused, as its own path.
  std::filesystem::create_symlink(wd_, dir_ / "outside/back");
  // This is the reverse case: the target is writable, but the link's own directory is not, and the
  // latter decides.
  EXPECT_EQ(FsResultText(Call("fs_delete", {{"path", dir_ / "outside/back"}})),
            "invalid path: path is outside allowed write roots");
}

// A link swapped in between the check and the act: the tools act on exactly
// the object they checked, so the file outside every write root is never
// touched, whatever the timing. Each row races its calls against a thread
// that flips the path (or its parent) between a real entry and a link out.
TEST_F(FsToolsTest, LinkSwappedInAfterTheCheckNeverRedirectsTheCall) {
  // The files outside hold known text, and each row tries to change, add or remove something
  // there. Their state after a row tells whether a call was led out of the work directory.
  WriteFile(dir_ / "outside/victim", "original");
  std::filesystem::create_directories(dir_ / "outside/dir");
  WriteFile(dir_ / "outside/dir/f", "original");
  struct Row {
    std::string name;
    std::string flipped;  // below the work directory
    std::string link_to;
    bool flip_dir;  // a directory (else a file) when not a link
    int calls;
    std::function<ToolResult(int)> call;
  };
  const std::vector<Row> rows = {
      {"fs_write", "x", dir_ / "outside/victim", false, 300,
       [&](int i) {
         return Call("fs_write", {{"path", "x"}, {"content", "attack " + std::to_string(i)}});
       }},
      {"fs_write below a parent", "d", dir_ / "outside/dir", true, 100,
       [&](int i) {
         return Call("fs_write", {{"path", "d/f"}, {"content", "attack " + std::to_string(i)}});
       }},
      {"fs_edit", "x", dir_ / "outside/victim", false, 100,
       [&](int) {
         return Call("fs_edit",
                     {{"path", "x"}, {"search_string", "original"}, {"replace_string", "attack"}});
       }},
      {"fs_mkdir", "d", dir_ / "outside/dir", true, 100,
       [&](int) {
         return Call("fs_mkdir", {{"path", "d/made"}});
       }},
      {"fs_delete", "d", dir_ / "outside/dir", true, 100,
       [&](int) {
         return Call("fs_delete", {{"path", "d/f"}});
       }},
  };
  // Each row races for at most two seconds, and always for some calls: the
  // race needs calls made while the flipper runs, whatever the load.
  constexpr int kLeastCalls = 5;
  for (const Row& row : rows) {
    const std::string path = wd_ + "/" + row.flipped;
    // The flag is declared before the thread that reads it, so it is destroyed only after the
    // thread has been joined.
    std::atomic<bool> stop{false};
    std::jthread flipper([&] {
      // New entries are made under side names and moved to the contested path by rename, so a call
      // never meets a half-written one there.
      const std::string link = path + ".link", real = path + ".real";
      while (!stop.load()) {
        ::symlink(row.link_to.c_str(), link.c_str());
        ::rename(link.c_str(), path.c_str());
        if (row.flip_dir) {
          std::filesystem::remove_all(real);
          std::filesystem::create_directories(real);
          std::ofstream(real + "/f") << "original";
        } else {
          std::ofstream(real) << "original";
        }
        // The form with an error code does not throw when a call changes the same path at that
        // moment; an exception leaving the thread would end the whole test program. Removing a
        // link this way removes the link itself, not what it leads to.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        ::rename(real.c_str(), path.c_str());
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int done = 0;
    // The first five calls are made whatever the clock says. After that the loop ends at the
    // deadline or at the row's own count, whichever comes first. Results are ignored, since both a
    // success and a refusal are right answers during the race.
    for (int i = 0;
         i < row.calls && (i < kLeastCalls || std::chrono::steady_clock::now() < deadline);
         ++i, ++done) {
      (void)row.call(i);
    }
    // No call hangs, whatever the flipper does.
    EXPECT_LE(std::chrono::steady_clock::now(), deadline + std::chrono::minutes(1)) << row.name;
    // The thread watches this flag and not a stop token, so the flag must be set before the join,
    // which would otherwise wait forever.
    stop = true;
    flipper.join();
    EXPECT_GE(done, kLeastCalls) << row.name;
    // The state is read only after the join, when neither the calls nor the flipper can change it
    // any more. The checks run for every row, so damage shows up under the name of the row that
    // did it.
    EXPECT_EQ(ReadFile(dir_ / "outside/victim"), "original") << row.name;
    EXPECT_EQ(ReadFile(dir_ / "outside/dir/f"), "original") << row.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/dir/made")) << row.name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "outside") == false) << row.name;
  }
}

TEST_F(FsToolsTest, ListRunsLsUnderTheExecutor) {
  std::filesystem::create_directories(wd_ + "/empty");
  // The quote in the name would break a shell command that did not escape it, so listing this
  // directory tests the quoting of the path.
  std::filesystem::create_directories(wd_ + "/it's");
  WriteFile(wd_ + "/it's/b", "");
  WriteFile(wd_ + "/it's/a", "");
  EXPECT_EQ(FsResultText(Call("fs_list", {{"path", "empty"}})), "Directory is empty");
  EXPECT_EQ(FsResultText(Call("fs_list", {{"path", "it's"}})), "a\nb");
  // Without a path the work directory is listed.
  EXPECT_EQ(FsResultText(Call("fs_list", nlohmann::json::object())), "empty\nit's");
  // The name appears in the message of ls as the caller wrote it, not as an absolute path. A
  // failing ls is an error result, so Call does not report a handler error.
  ToolResult missing = Call("fs_list", {{"path", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(
      FsResultText(missing).starts_with("failed to list directory: ls: cannot access 'nope'"))
      << FsResultText(missing);
  // A refusal by the executor comes back as the block message in a normal result. Any other
  // executor failure would be a handler error and fail inside Call.
  EXPECT_EQ(FsResultText(Call("fs_list", {{"path", "forbidden"}})),
            sandbox::FormatBlockMessage("r", {}));
}

// Files kept in memory, as a delegated executor would keep them elsewhere.
class MemoryDispatcher : public sandbox::WorkdirDispatcher {
 public:
  // Appending fails on purpose, so a tool that came to rely on it would be noticed.
  korvanth::Status AppendFile(const Context&, std::string_view, std::string_view) override {
    return Fail("unused");
  }
  // There are no links in the map, so a look at the entry itself and a look at its target give the
  // same answer.
  korvanth::Result<sandbox::WorkdirFileInfo> Lstat(const Context& c, std::string_view p) override {
    return Stat(c, p);
  }
  // Files are keyed by their full path and need no parent entries, so there is nothing to create.
  korvanth::Status MkdirAll(const Context&, std::string_view, uint32_t) override { return {}; }
  korvanth::Result<std::string> ReadFile(const Context&, std::string_view p) override {
    std::lock_guard lock(mu);
    auto it = files.find(std::string(p));
    // The not-exist code is what lets the tool say "file not found" for a missing key.
    if (it == files.end()) return Fail(Error(kErrNotExist));
    return it->second.first;
  }
  // The operation is recorded even when the key is absent, and absence is a success. Only the
  // exact key is erased, not entries below it.
  korvanth::Status RemoveAll(const Context&, std::string_view p) override {
    std::lock_guard lock(mu);
    ops.push_back("remove " + std::string(p));
    files.erase(std::string(p));
    return {};
  }
  korvanth::Status Rename(const Context&, std::string_view from, std::string_view to) override {
    std::lock_guard lock(mu);
    ops.push_back("rename");
    // The failure comes after the operation is recorded and before the map changes, so the
    // temporary entry stays and its removal is left to the tool.
    if (fail_rename) return Fail("rename failed");
    files[std::string(to)] = files[std::string(from)];
    files.erase(std::string(from));
    return {};
  }
  korvanth::Result<sandbox::WorkdirFileInfo> Stat(const Context&, std::string_view p) override {
    std::lock_guard lock(mu);
    auto it = files.find(std::string(p));
    if (it == files.end()) return Fail(Error(kErrNotExist, "stat: not exist"));
    // The type bits of a regular file are added to the stored permissions, as stat would report
    // them.
    return sandbox::WorkdirFileInfo{static_cast<int64_t>(it->second.first.size()), false,
                                    0100000 | it->second.second};
  }
  korvanth::Status WriteFile(const Context&, std::string_view p, std::string_view data,
                             uint32_t mode) override {
    std::lock_guard lock(mu);
    // The mode is recorded but the path is not, so the expected list does not depend on how the
    // temporary file is named.
    ops.push_back(fmt::format("write {:o}", mode));
    files[std::string(p)] = {std::string(data), mode};
    return {};
  }

  std::mutex mu;
  // Maps a full path to its content and permission bits. Tests read and set it without the lock,
  // which works because they do so only between calls.
  std::map<std::string, std::pair<std::string, uint32_t>> files;
  std::vector<std::string> ops;
  bool fail_rename = false;
};

TEST_F(FsToolsTest, DispatcherWritesThroughTemporaryFile) {
  auto dispatcher = std::make_shared<MemoryDispatcher>();
  Build([](sandbox::Config&) {}, dispatcher);
  dispatcher->files[wd_ + "/f"] = {"old\n", 0600};
  EXPECT_EQ(FsResultText(Call("fs_write", {{"path", "f"}, {"content", "new"}})),
            "Successfully wrote 3 bytes to f");
  // The old mode 600 is already given to the temporary write, so the new content is never stored
  // with wider permissions. The exact list also shows that a successful write needs no clean-up.
  EXPECT_EQ(dispatcher->ops, (std::vector<std::string>{"write 600", "rename"}));
  EXPECT_EQ(dispatcher->files.size(), 1u);
  EXPECT_EQ(dispatcher->files[wd_ + "/f"].first, "new\n");
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", "f"}})), "new\n");
  EXPECT_EQ(FsResultText(Call("fs_read", {{"path", "g"}})), "file not found: g");

  // From here on each rename fails, which leaves the edit with a finished temporary file that it
  // cannot put in place.
  dispatcher->fail_rename = true;
  EXPECT_EQ(FsResultText(Call("fs_edit",
                              {{"path", "f"}, {"search_string", "new"}, {"replace_string", "x"}})),
            "failed to write file: rename failed");
  EXPECT_EQ(dispatcher->files.size(), 1u);  // the temporary file was removed
  EXPECT_EQ(dispatcher->files[wd_ + "/f"].first, "new\n");
}

TEST(FsHelpers, Truncate) {
  EXPECT_EQ(TruncateForError(std::string(100, 'a')), std::string(100, 'a'));
  std::string euros;
  // Each euro sign takes three bytes, so 101 of them are 303 bytes. The cut must fall after 100
  // characters, at byte 300; counting bytes would cut at 100, in the middle of a character.
  for (int i = 0; i < 101; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(TruncateForError(euros), euros.substr(0, 300) + "...");
}

}  // namespace
}  // namespace korvanth::tools
