/*
 * Drives the process log from set-up to Close and checks the bytes, modes and destinations that
 * result. Most tests call Init or InitWithFile, log through ProcessLogger and slog, then read the
 * file or a captured stream; varying parts of a record are scrubbed before comparison. The log's
 * state is global to the process, so the fixture closes it after each of its tests. Other tests
 * cover the directory walk, the log path and redaction, which need no open log.
 */
#include "util/logging/process_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/json.h"
#include "util/logging/sink.h"
#include "util/logging/slog.h"
#include "util/logging/test_capture.h"
#include "util/time.h"

namespace korvanth::util::logging {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::Lines;
using testing::ReadFile;
using testing::ScrubRecord;

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// examined gives 0, which fails the comparisons with 0700 and 0600 below. The mask removes the
// file type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temporary directory removed at the end. `under_tmp` chooses between a
// place below /tmp (where the shared-place checks apply) and /var/tmp (where
// they do not).
class TempDir : public korvanth::testing::TempDir {
 public:
  explicit TempDir(bool under_tmp = true)
      : korvanth::testing::TempDir("kv_logger_test_", under_tmp ? "/tmp" : "/var/tmp") {}
};

class ProcessLogTest : public ::testing::Test {
 protected:
  // Leaves no sink or cached logger for the next test. A test that has already called Close is
  // unaffected, since closing again finds no sink and only resets the state.
  void TearDown() override { Close(); }
};

TEST_F(ProcessLogTest, NamedRecordBytes) {
  // A row may expect several lines, because one call can write an extra record about its own bad
  // arguments before the real one. The "T" and "C" in the expected text stand where the timestamp
  // and caller were scrubbed.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the root adapter writes no logger key",
       [] { ProcessLogger()->Infow("ready", "k", "v"); },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"ready","k":"v"})"}},
      {"names join with dots",
       [] { ProcessLogger()->Named("a")->Named("b")->Warnw("m"); },
       {R"({"level":"warn","timestamp":"T","logger":"a.b","caller":"C","msg":"m"})"}},
      {"named loggers of the process log",
       [] { ProcessLogger()->Named("sandbox")->Named("exec")->Errorw("x", "n", 1); },
       {R"({"level":"error","timestamp":"T","logger":"sandbox.exec","caller":"C","msg":"x","n":1})"}},
      {"pairs from With come first, oldest first",
       [] { ProcessLogger()->With("session", "s1")->With("turn", 2)->Infow("m", "k", "v"); },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"m","session":"s1","turn":2,"k":"v"})"}},
      {"value kinds",
       [] {
         // Chosen for values whose JSON form is easy to get wrong: 1500ms becomes the number 1.5,
         // in seconds; Unix time 0 at an offset of 3600 seconds reads 01:00:00+01:00; the largest
         // uint64_t keeps all its digits; object keys come out sorted; and <, & and > stay
         // unescaped.
         const Error err("boom");
         ProcessLogger()->Infow("v", "err", err, "d", 1500ms, "f", 0.5, "b", true, "nil", nullptr,
                                "t", Time::FromUnix(0).In(3600), "j",
                                nlohmann::json{{"z", 1}, {"a", 2}}, "u",
                                std::numeric_limits<uint64_t>::max(), "html", "<a&b>");
       },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"v","err":"boom","d":1.5,"f":0.5,)"
        R"("b":true,"nil":null,"t":"1970-01-01T01:00:00+01:00","j":{"a":2,"z":1},)"
        R"("u":18446744073709551615,"html":"<a&b>"})"}},
      {"keys repeat as given",
       [] { ProcessLogger()->With("k", 1)->Infow("m", "k", 2); },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"m","k":1,"k":2})"}},
      {"plain operands",
       [] { ProcessLogger()->Info("a", 1, 2, Error("e")); },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"a1 2 e"})"}},
      {"formatted, and a message alone as it is",
       [] {
         // The first call has an argument and is formatted; the second has none, so it takes the
         // Message overload and its braces are left alone.
         ProcessLogger()->Warnf("x {}", 3);
         ProcessLogger()->Errorf(std::string("{raw}"));
       },
       {R"({"level":"warn","timestamp":"T","caller":"C","msg":"x 3"})",
        R"({"level":"error","timestamp":"T","caller":"C","msg":"{raw}"})"}},
      {"a line feed in the message stays inside the record",
       [] { ProcessLogger()->Infow("a\nb"); },
       {R"({"level":"info","timestamp":"T","caller":"C","msg":"a\nb"})"}},
      {"a lone last key",
       [] { ProcessLogger()->Named("n")->Infow("m", "a", 1, "lone"); },
       {R"({"level":"error","timestamp":"T","logger":"n","caller":"C","msg":"Ignored key without a value.","ignored":"lone"})",
        R"({"level":"info","timestamp":"T","logger":"n","caller":"C","msg":"m","a":1})"}},
      {"keys that are not texts",
       [] { ProcessLogger()->With("w", 0)->Infow("m", 1, "x", "k", "v"); },
       {R"({"level":"error","timestamp":"T","caller":"C","msg":"Ignored key-value pairs with non-string keys.","w":0,"invalid":[{"position":0,"key":1,"value":"x"}]})",
        R"({"level":"info","timestamp":"T","caller":"C","msg":"m","w":0,"k":"v"})"}},
  };
  // One Init serves all rows. With and Named return other loggers and leave the cached one as it
  // was, so pairs added in one row do not appear in the next.
  Init();
  for (const Case& c : cases) {
    // A new capture for each row keeps its lines apart from those of the other rows.
    FdCapture capture;
    c.call();
    std::vector<std::string> got;
    for (const std::string& line : Lines(capture.Finish())) got.push_back(ScrubRecord(line));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ProcessLogTest, CallerAndTimestamp) {
  // A zone two hours east of UTC, so that local time shows in the offset.
  ::setenv("TZ", "KVT-2", 1);
  ::tzset();
  Init();
  FdCapture capture;
  // The logging call must stay on the very next line, since the record is expected to name that
  // line.
  const int line = __LINE__ + 1;
  ProcessLogger()->Infow("m");
  // Parsing the whole capture as one document also proves that exactly one record was written: a
  // second object would make it throw.
  const nlohmann::json record = nlohmann::json::parse(capture.Finish());
  // The caller is shortened to the last directory and the file name.
  EXPECT_EQ(record["caller"], "logging/process_log_test.cpp:" + std::to_string(line));

  const std::string stamp = record["timestamp"];
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  Result<Time> parsed = Time::ParseRFC3339(stamp);
  ASSERT_TRUE(parsed) << stamp;
  // POSIX counts TZ offsets as positive to the west, so "KVT-2" is two hours ahead of UTC: 2 *
  // 3600 = 7200.
  EXPECT_EQ(parsed->OffsetSeconds(), 7200) << stamp;
  // The stamp has no fraction of a second, so it can differ from the clock even when right; the
  // margin covers that and a slow run.
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(*parsed)), 5s);
}

TEST_F(ProcessLogTest, ProcessLoggerIsCached) {
  Init();
  // Compares the pointers: both calls must return the same object, not two equal loggers.
  EXPECT_EQ(ProcessLogger(), ProcessLogger());
}

TEST_F(ProcessLogTest, FileIsPrivateAndHoldsBothShapes) {
  // Runs once through OpenOwnedDirBelow and once through OpenPlainDir, which must give the same
  // result here.
  for (bool under_tmp : {true, false}) {
    TempDir tmp(under_tmp);
    // An existing directory of ours that is too open gets narrowed.
    ASSERT_EQ(::mkdir((tmp / "home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "home/.korvanth").c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask, so the chmod that follows makes sure the
    // directory really starts at 0755.
    ASSERT_EQ(::mkdir((tmp / "home/.korvanth/logs").c_str(), 0755), 0);
    ::chmod((tmp / "home/.korvanth/logs").c_str(), 0755);
    // InitWithFile uses the path as given, so a fixed date in the name works on whatever day the
    // test runs.
    const std::string file = tmp / "home/.korvanth/logs/korvanth-2026-01-02.log";

    // Begun before the set-up, so a fallback to the standard output would show up as text where
    // none is expected.
    FdCapture out;
    InitWithFile(file);
    ProcessLogger()->Infow("named");
    slog::Info("structured", "component", "cli");
    Close();
    EXPECT_EQ(out.Finish(), "") << under_tmp;

    EXPECT_EQ(ModeOf(tmp / "home/.korvanth/logs"), 0700u) << under_tmp;
    EXPECT_EQ(ModeOf(file), 0600u) << under_tmp;
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 2u) << under_tmp;
    // Named and structured records differ in key order and key names, which tells the two shapes
    // apart within one file.
    EXPECT_EQ(ScrubRecord(lines[0]),
              R"({"level":"info","timestamp":"T","caller":"C","msg":"named"})");
    EXPECT_EQ(ScrubRecord(lines[1]),
              R"({"timestamp":"T","level":"INFO","message":"structured","component":"cli"})");
  }
}

TEST_F(ProcessLogTest, MissingDirectoriesAreMadePrivateAndAppendedTo) {
  TempDir tmp(false);
  const std::string file = tmp / "a/b/w.log";
  // The second round finds the directories and the file already there. Opening with truncation
  // would leave one line instead of two.
  for (int run = 0; run < 2; ++run) {
    InitWithFile(file);
    ProcessLogger()->Infow("run");
    Close();
  }
  // Only the last directory is narrowed after opening, so the private mode of "a" has to come from
  // its creation.
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0700u);
  EXPECT_EQ(Lines(ReadFile(file)).size(), 2u);
}

TEST_F(ProcessLogTest, OneShapeForNamedAndStructuredRecordsWhenAsked) {
  TempDir tmp(false);
  const std::string file = tmp / "w/worker.log";
  // Changes only the named loggers: they take the upper-case level and the "message" key, but
  // still write their caller, which the slog record lacks.
  InitWithFile(file, NamedShape::kStructured);
  ProcessLogger()->Infow("api_metric", "component", "worker", "is_error", false);
  ProcessLogger()->Named("workdir")->Warnw("slow", "n", 2);
  slog::Info("structured", "component", "worker");
  Close();
  const std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ScrubRecord(lines[0]),
            R"({"timestamp":"T","level":"INFO","message":"api_metric","caller":"C",)"
            R"("component":"worker","is_error":false})");
  EXPECT_EQ(ScrubRecord(lines[1]),
            R"({"timestamp":"T","level":"WARN","message":"slow","logger":"workdir",)"
            R"("caller":"C","n":2})");
  EXPECT_EQ(ScrubRecord(lines[2]),
            R"({"timestamp":"T","level":"INFO","message":"structured","component":"worker"})");
}

TEST_F(ProcessLogTest, UnusableDirectoryFallsBackToStandardOutput) {
  for (bool under_tmp : {true, false}) {
    TempDir tmp(under_tmp);
    // A regular file where a directory is due: no one, not even root, can
    // make the directory.
    ASSERT_EQ(::close(::open((tmp / "file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);

    FdCapture out;
    // Below /tmp, making "file" reports that it exists and opening it as a directory then fails,
    // but it is no symbolic link, so the error is not kErrUnsafeLogDir. In /var/tmp MkdirAll
    // fails. Both therefore choose the standard output and not the standard error.
    InitWithFile(tmp / "file/logs/korvanth.log");
    ProcessLogger()->Warnw("named");
    slog::Warn("structured");
    const std::vector<std::string> lines = Lines(out.Finish());
    ASSERT_EQ(lines.size(), 2u) << under_tmp;
    EXPECT_EQ(ScrubRecord(lines[0]),
              R"({"level":"warn","timestamp":"T","caller":"C","msg":"named"})");
    EXPECT_EQ(ScrubRecord(lines[1]), R"({"timestamp":"T","level":"WARN","message":"structured"})");
  }
}

TEST_F(ProcessLogTest, SymlinkedSharedDirectoryLogsToStandardError) {
  TempDir tmp;
  TempDir elsewhere;
  // The link is on the way to the log directory, not the directory itself, so the walk has to
  // check every step to notice it.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (tmp / ".korvanth").c_str()), 0);

  FdCapture out;
  // Both streams are captured, so the test can show that the records went to one and not to the
  // other.
  FdCapture err(STDERR_FILENO);
  InitWithFile(tmp / ".korvanth/logs/korvanth.log");
  ProcessLogger()->Infow("named");
  slog::Info("structured");
  const std::string err_text = err.Finish();
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(Lines(err_text).size(), 2u) << err_text;
  // Following the link would have made "logs" in the target before failing.
  EXPECT_FALSE(fs::exists(elsewhere / "logs"));
}

TEST(OpenOwnedDirBelowTest, Cases) {
  TempDir root;
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "open").c_str(), 0777), 0);
  ::chmod((root / "open").c_str(), 0777);
  // Only root may give a directory away, so the case of a foreign owner exists only when the test
  // runs as root.
  const bool can_chown = ::geteuid() == 0;
  if (can_chown) {
    ASSERT_EQ(::mkdir((root / "foreign").c_str(), 0700), 0);
    ASSERT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string rel;
    bool ok;
    // Tells a refusal for a link or a foreign owner from an ordinary errno failure.
    bool unsafe;
    mode_t parent_mode = 0;  // of the directory above the log directory, when opened
  };
  // What the walk makes is private; a directory of ours it passes through
  // keeps its mode (a shared project stays shared).
  std::vector<Case> cases = {
      {"fresh/logs", true, false, 0700},
      {"open/logs", true, false, 0777},
      {"link/logs", false, true},
      {"link", false, true},
  };
  if (can_chown) cases.push_back({"foreign/logs", false, true});

  for (const Case& c : cases) {
    // The path is split below the root: "open/logs" opens "open", then "logs" inside it, and only
    // the second counts as the last step and is narrowed.
    Result<int> fd = OpenOwnedDirBelow(root.path(), root / c.rel);
    EXPECT_EQ(fd.has_value(), c.ok) << c.rel;
    if (fd) {
      ::close(*fd);
      EXPECT_EQ(ModeOf(root / c.rel), 0700u) << c.rel;
      // For "open/logs" this must still be 0777, while "fresh" was made by the walk and is 0700.
      EXPECT_EQ(ModeOf(fs::path(root / c.rel).parent_path()), c.parent_mode) << c.rel;
    } else {
      EXPECT_EQ(fd.error().Is(kErrUnsafeLogDir), c.unsafe) << c.rel << ": " << fd.error().message();
    }
  }
  EXPECT_FALSE(fs::exists(elsewhere / "logs")) << "never followed";
  // The relative path here is "..", which is refused before anything is opened, so "a" need not
  // exist.
  EXPECT_FALSE(OpenOwnedDirBelow(root / "a", root.path()));
}

TEST_F(ProcessLogTest, CloseSendsStructuredRecordsToStandardOutputAgain) {
  TempDir tmp;
  const std::string file = tmp / "logs/w.log";
  InitWithFile(file);
  // Bound to the file's sink before Close, so that its later record shows what happens to loggers
  // already handed out.
  const auto before = ProcessLogger()->Named("component");
  slog::Info("in the file");
  Close();

  FdCapture out;
  slog::Info("after close");
  // Its sink is closed, so the record must vanish; it must not move to the standard output as the
  // slog record does.
  before->Infow("dropped");
  const std::vector<std::string> lines = Lines(out.Finish());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ScrubRecord(lines[0]), R"({"timestamp":"T","level":"INFO","message":"after close"})");

  const std::vector<std::string> in_file = Lines(ReadFile(file));
  // Neither of the records written after Close may reach the file.
  ASSERT_EQ(in_file.size(), 1u);
  EXPECT_EQ(ScrubRecord(in_file[0]), R"({"timestamp":"T","level":"INFO","message":"in the file"})");
}

// Records large enough to need more than one page, from many threads and of
// both shapes, must each arrive whole on a line of their own.
void LogFromManyThreads() {
  const std::string big(9000, 'x');
  // Declared after the text it shares: the threads are destroyed first, and a jthread joins when
  // destroyed, so no thread outlives the string and all records are written when the function
  // returns.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The number t is copied because the loop changes it while threads run; the text is shared by
    // reference and only read.
    threads.emplace_back([t, &big] {
      const auto log = ProcessLogger()->Named("t" + std::to_string(t));
      for (int i = 0; i < 50; ++i) {
        log->Infow(big, "i", i);
        slog::Info(big, "i", i);
      }
    });
  }
}

void ExpectWholeRecords(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  // 8 threads times 50 rounds times 2 shapes makes 800 lines. A lost record or a stray line feed
  // changes the count.
  EXPECT_EQ(lines.size(), 8u * 50u * 2u);
  for (const std::string& line : lines) {
    // Two records mixed within a line would no longer parse. Only the start is printed, as each
    // line holds over 9000 characters.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
  }
}

TEST_F(ProcessLogTest, ThreadsNeverMixInsideALine) {
  TempDir tmp;
  const std::string file = tmp / "logs/w.log";
  InitWithFile(file);
  LogFromManyThreads();
  // Ends the file log before its contents are read back.
  Close();
  ExpectWholeRecords(ReadFile(file));

  // Repeats the check on the standard output, where the writes go through a different sink.
  Init();
  FdCapture out;
  LogFromManyThreads();
  ExpectWholeRecords(out.Finish());
}

TEST(LogFilePathTest, UnderHomeOrPasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied because the pointer from getenv may not survive the setenv calls below.
  const std::string saved_home = saved != nullptr ? saved : "";
  const std::string date = Time::Now().FormatDate();

  ::setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(LogFilePath("korvanth").value(), "/home/ana/.korvanth/logs/korvanth-" + date + ".log");
  EXPECT_EQ(LogFilePath("worker").value(), "/home/ana/.korvanth/logs/worker-" + date + ".log");

  ::unsetenv("HOME");
  // Works out the expected directory from the effective user's entry, the same source HomeDir
  // turns to without HOME, with /tmp when that gives nothing.
  const struct passwd* pw = ::getpwuid(::geteuid());
  const std::string home = pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0'
                               ? std::string(pw->pw_dir)
                               : std::string("/tmp");
  EXPECT_EQ(LogFilePath("korvanth").value(),
            (fs::path(home) / ".korvanth/logs").lexically_normal().string() + "/korvanth-" + date +
                ".log");

  // The last prefix needs its length of 3: built from the literal alone, the view would stop at
  // the NUL and hold the valid prefix "a".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(LogFilePath(bad)) << bad;
  }
  // Puts HOME back only if it was set; otherwise the unsetenv above already left it as found.
  if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

// A configured key is replaced in every record, as written and as JSON
// escapes it once (a value) or twice (JSON inside a value); short texts and
// an emptied list replace nothing.
TEST(SinkRedactionTest, KeysAreReplacedInEveryForm) {
  // The key contains a quote, so its forms differ: sk-a"b as written, sk-a\"b escaped once and
  // sk-a\\\"b escaped twice. The text "abc" is too short to count and stays in the output.
  Sink::SetRedactions({"sk-a\"b", "abc"});
  EXPECT_EQ(Sink::Redact("raw sk-a\"b, once sk-a\\\"b, twice sk-a\\\\\\\"b, abc"),
            "raw [redacted], once [redacted], twice [redacted], abc");
  // The list belongs to the process, so emptying it also keeps the keys out of later tests.
  Sink::SetRedactions({});
  EXPECT_EQ(Sink::Redact("sk-a\"b"), "sk-a\"b");
}

}  // namespace
}  // namespace korvanth::util::logging
