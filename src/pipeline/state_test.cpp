/*
 * Drives the state manager and the run loader against real files in a temporary directory, then
 * reads back the bytes, the file modes and the decoded record. Most tests build a run with a
 * shared filler, save it through the manager and compare runs by their compact JSON text. Failures
 * are injected from outside: a replaced file writer, a file system that lacks rooted writes, and a
 * child process killed in mid-write. The last test shares one run between saving and changing
 * threads, so both must be able to work on it at once.
 */
#include "pipeline/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/uuid.h"

namespace korvanth::pipeline {
namespace {

using korvanth::testing::TempDir;

// Two runs count as equal when their encodings match, so a field that the encoding leaves out is
// not compared.
std::string CompactJSON(const pipeline::Run& run) { return EncodeJSON(run.ToJSON()); }

// Success gives an empty string, so comparing against an expected message also fails when the call
// wrongly succeeds.
std::string StatusText(const Status& status) { return status ? "" : status.error().message(); }

// The mask drops the file type bits. A path that cannot be read gives 0, which no expected mode
// here equals, so a missing file fails the check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A run carrying `jobs` batch-job records, so that its file takes a while to write.
void Fill(pipeline::Run& run, int jobs) {
  run.id = "r1";
  run.pipeline_name = "p";
  run.status = std::string(kRunRunning);
  run.parameters = {{"threads", 8}, {"name", "x"}};
  run.started_at = Time::Now();
  run.stage_outputs = {{"a", "done"}};
  for (int i = 0; i < jobs; ++i) {
    HPCJobState job;
    // Ids count up from 1000, so three jobs are stored under "1000", "1001" and "1002" and no
    // record overwrites another.
    job.job_id = std::to_string(1000 + i);
    job.stage_name = "align";
    job.submit_args = {"--array", "1-100", "script.sh"};
    job.last_query_stdout = std::string(200, 'x');
    job.last_query_at = Time::Now();
    run.hpc_jobs[job.job_id] = job;
  }
  HPCSubmissionState submission;
  submission.token = "t";
  submission.state = "submitting";
  run.hpc_submissions["t"] = submission;
}

TEST(StateManager, LoadOfNothingAndOfAnEmptyObject) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  auto none = manager.Load();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // A missing file is a success holding a null pointer, so callers must test the pointer as well
  // as the result.
  EXPECT_EQ(*none, nullptr);

  // The directory has to exist before creat below, which makes the file but not its parents.
  ASSERT_TRUE(manager.EnsureStateDir().has_value());
  ASSERT_TRUE(WriteAll(UniqueFd(::creat(manager.StateFile().c_str(), 0644)).get(), "{}", "x"));
  auto empty = manager.Load();
  ASSERT_TRUE(empty.has_value());
  ASSERT_NE(*empty, nullptr);
  // An object without members decodes to a default run, which is distinct from having no run at
  // all.
  EXPECT_EQ(CompactJSON(**empty), CompactJSON(pipeline::Run()));

  ASSERT_TRUE(WriteAll(UniqueFd(::creat(manager.StateFile().c_str(), 0644)).get(), "{", "x"));
  auto bad = manager.Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parse state file: ")) << bad.error().message();
}

TEST(StateManager, SaveThenLoadGivesTheSameRecord) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  pipeline::Run run;
  Fill(run, 3);
  run.paused_at = Time::FromUnix(5);
  ASSERT_TRUE(manager.Save(&run).has_value());

  auto bytes = ReadFile(manager.StateFile());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->starts_with("{\n  \"id\": \"r1\",\n"));
  EXPECT_EQ(bytes->back(), '}');  // no final newline
  EXPECT_EQ(ModeOf(manager.StateFile()), 0644u);

  auto loaded = manager.Load();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ(CompactJSON(**loaded), CompactJSON(run));
  EXPECT_EQ(StatusText(manager.Save(nullptr)), "save run: run is nil");
}

TEST(StateManager, MutateAndSaveRollsBackOnlyAFailedWrite) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  pipeline::Run run;
  Fill(run, 0);
  ASSERT_TRUE(manager.Save(&run).has_value());
  std::string before = *ReadFile(manager.StateFile());

  int rollbacks = 0;
  auto rollback = [&] { ++rollbacks; };
  // The mutation itself fails here: its message comes back without a prefix and the rollback is
  // not called. A mutation that returns an error must therefore leave the run as it found it.
  Status failed = manager.MutateAndSave(
      &run, [&]() -> Status { return Fail("not allowed"); }, rollback);
  EXPECT_EQ(StatusText(failed), "not allowed");
  EXPECT_EQ(rollbacks, 0);

  // This writer fails without touching the path, so the mutation has already changed the run in
  // memory when the write fails. That is the case in which the rollback must run, once, with the
  // old file bytes still in place.
  manager.SetStateFileWriter(
      [](const std::string&, std::string_view, mode_t) -> Status { return Fail("disk full"); });
  Status write_failed = manager.MutateAndSave(
      &run,
      [&]() -> Status {
        run.SetCurrentStage("b");
        return {};
      },
      rollback);
  EXPECT_EQ(StatusText(write_failed), "write state file: disk full");
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(*ReadFile(manager.StateFile()), before);

  // A null writer brings back real writing, as the changed file further down shows.
  manager.SetStateFileWriter(nullptr);
  ASSERT_TRUE(manager
                  .MutateAndSave(
                      &run, [] { return Status(); }, nullptr)
                  .has_value());
  // The rollback above merely counts and does not undo the stage, so "b" is still in the run. This
  // save writes it out even though its own mutation does nothing.
  EXPECT_NE(*ReadFile(manager.StateFile()), before);
  EXPECT_EQ(StatusText(manager.MutateAndSave(&run, nullptr, nullptr)),
            "mutate and save run: mutation is required");
}

TEST(StateManager, WriteRunFileStaysBeneathTheWorkdir) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_TRUE(MkdirAll(work, 0755).has_value());
  StateManager manager(dir / "state", work);
  // The workdir itself is refused, with or without a trailing slash. The path under "work2" begins
  // with the same characters as the workdir, so a bare string prefix test would let it in. The
  // accepted path has two parent directories that do not exist yet, so the write must also create
  // them.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {work, false},
      {work + "/", false},
      {dir / "work2/f.json", false},
      {work + "/../f.json", false},
      {dir.path(), false},
      {work + "/inputs/stages/qc.json", true},
  };
  for (const auto& c : cases) {
    Status written = manager.WriteRunFile(c.path, "{}", 0644);
    if (c.ok) {
      EXPECT_TRUE(written.has_value()) << c.path << ": " << StatusText(written);
      EXPECT_EQ(ReadFile(c.path).value_or(""), "{}");
      EXPECT_EQ(ModeOf(c.path), 0644u);
    } else {
      EXPECT_TRUE(StatusText(written).find("escapes workdir \"" + work + "\"") != std::string::npos)
          << c.path << ": " << StatusText(written);
    }
  }
  // A link planted on the way is not followed.
  ASSERT_EQ(::symlink(dir.path().c_str(), (work + "/link").c_str()), 0);
  // The link points at an existing directory outside the workdir, so following it would create
  // x.json there, which the last check looks for.
  Status through_link = manager.WriteRunFile(work + "/link/x.json", "{}", 0644);
  EXPECT_TRUE(StatusText(through_link).starts_with("write run file: securefile."))
      << StatusText(through_link);
  EXPECT_FALSE(ReadFile(dir / "x.json").has_value());
}

// A file system over the real one that cannot write beneath a root, and
// whose missing files may be wrapped more deeply than a path error.
class PlainFilesystem : public RunFilesystem {
 public:
  bool wrap_deeper = false;
  Status AppendFile(const std::string&, std::string_view) override { return {}; }
  Status MkdirAll(const std::string& path, mode_t mode) override {
    // The util qualifier is needed: inside the class the plain name finds this member, and the
    // call would recurse without end.
    return util::MkdirAll(path, mode);
  }
  Result<std::string> ReadFile(const std::string& path) override {
    auto data = util::ReadFile(path);
    // Adds one more layer around the error, leaving the cause the same but deeper in the chain.
    if (!data && wrap_deeper) return Fail(Error::Wrap("remote", data.error()));
    return data;
  }
  Status WriteFileAtomic(const std::string&, std::string_view, mode_t) override { return {}; }
};

TEST(StateManager, FilesystemWithoutRootedWrites) {
  TempDir dir;
  PlainFilesystem fs;
  auto manager = NewStateManagerWithFilesystem(dir / "state", dir.path(), &fs);
  EXPECT_EQ(StatusText(manager->WriteRunFile(dir / "a/b.json", "{}", 0644)),
            "write run file: runfilesystem: secure rooted atomic write not implemented");

  // The plain open error of a missing file is read as no stored run. With the extra layer the same
  // missing file is reported as an error instead.
  auto none = manager->Load();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  fs.wrap_deeper = true;
  auto deeper = manager->Load();
  ASSERT_FALSE(deeper.has_value());
  EXPECT_TRUE(deeper.error().message().starts_with("read state file: remote: open "));
}

TEST(StateManager, AppendLogWritesTimedLinesInOrder) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  ASSERT_TRUE(manager.AppendLog("[Pipeline: p] started").has_value());
  ASSERT_TRUE(manager.AppendLog("two\nlines").has_value());
  auto text = ReadFile(manager.LogFile());
  ASSERT_TRUE(text.has_value());
  // A stamp takes 22 bytes: two brackets, a ten-character date, a space, an eight-character time
  // and a trailing space. The first message with its newline is also 22 bytes, so the second stamp
  // starts at 44 and its text at 66. A message holding a newline still gets one stamp.
  ASSERT_EQ(text->size(), 2 * 22 + std::string("[Pipeline: p] started\ntwo\nlines\n").size());
  for (size_t at : {size_t{0}, size_t{44}}) {
    std::string stamp = text->substr(at, 22);
    std::string shape = stamp;
    // Digits are flattened to 9 so that the comparison does not depend on the clock. The cast
    // matters because isdigit is undefined for negative char values.
    for (char& c : shape) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
    EXPECT_EQ(shape, "[9999-99-99 99:99:99] ") << stamp;
  }
  EXPECT_EQ(text->substr(22, 22), "[Pipeline: p] started\n");
  EXPECT_EQ(text->substr(66), "two\nlines\n");
  EXPECT_EQ(ModeOf(manager.LogFile()), 0600u);
}

TEST(StateManager, StageLogRoundTrip) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  auto missing = manager.LoadStageLog("qc");
  ASSERT_TRUE(missing.has_value());
  // The outer result says the lookup worked, the inner optional that there is no log.
  EXPECT_FALSE(missing->has_value());

  StageLog log{.stage_name = "qc",
               .started_at = Time::FromUnix(10),
               .completed_at = std::nullopt,
               .status = "running",
               .output = "",
               .error = "e"};
  ASSERT_TRUE(manager.SaveStageLog(log).has_value());
  // The unset completion time and the empty output are left out of the file altogether, not
  // written as null or "".
  EXPECT_EQ(*ReadFile(dir / "state/stages/qc.json"),
            "{\n  \"stage_name\": \"qc\",\n  \"started_at\": \"1970-01-01T00:00:10Z\",\n"
            "  \"status\": \"running\",\n  \"error\": \"e\"\n}");
  auto loaded = manager.LoadStageLog("qc");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->started_at, log.started_at);
  EXPECT_EQ((*loaded)->error, "e");

  // A stage name is one file name inside the stages directory, never a path.
  for (const std::string& bad :
       std::vector<std::string>{"../escape", "a/b", "..", ".", "", std::string("q\0c", 3)}) {
    log.stage_name = bad;
    EXPECT_FALSE(manager.SaveStageLog(log).has_value()) << bad;
    EXPECT_FALSE(manager.LoadStageLog(bad).has_value()) << bad;
  }
  // Joined to the stages directory, "../escape" would land here, one level up.
  EXPECT_FALSE(std::filesystem::exists(dir / "state/escape.json"));
}

TEST(LoadOrCreateRun, ResumesPausesOrStartsAfresh) {
  // A stored "running" comes back as paused, while paused, failed and cancelled runs resume with
  // their status unchanged. Completed, pending and unknown statuses give a new pending run.
  struct Case {
    const char* stored;  // null: nothing stored
    bool resumed;
    const char* status;
  } cases[] = {
      {nullptr, false, "pending"},     {"paused", true, "paused"},
      {"failed", true, "failed"},      {"running", true, "paused"},
      {"completed", false, "pending"}, {"cancelled", true, "cancelled"},
      {"pending", false, "pending"},   {"mystery", false, "pending"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StateManager manager(dir / "state", dir.path());
    if (c.stored != nullptr) {
      pipeline::Run stored;
      stored.id = "old";
      stored.status = c.stored;
      // Wrapping the literal in a string compares the text; two char pointers would compare
      // addresses.
      stored.pause_reason = c.stored == std::string("paused") ? "kept" : "";
      ASSERT_TRUE(manager.Save(&stored).has_value());
    }
    auto loaded = LoadOrCreateRun(manager, "pipe", {{"n", 1}}, dir / "work", " /home/h ");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    pipeline::Run& run = *loaded->run;
    // Building a string from a null pointer is undefined, so the case with nothing stored is
    // mapped to empty text first.
    std::string stored = c.stored == nullptr ? "" : c.stored;
    EXPECT_EQ(loaded->resumed, c.resumed) << stored;
    EXPECT_EQ(run.status, c.status) << stored;
    EXPECT_EQ(run.home_dir, "/home/h") << stored;
    EXPECT_EQ(run.id == "old", c.resumed) << stored;
    if (!c.resumed) {
      EXPECT_TRUE(IsUUID(run.id));
      EXPECT_EQ(run.pipeline_name, "pipe");
      EXPECT_EQ(run.work_dir, dir / "work");
      EXPECT_EQ(run.parameters.at("n"), 1);
    }
    if (stored == "paused") {
      EXPECT_EQ(run.pause_reason, "kept");
    }
    if (stored == "running") {
      EXPECT_EQ(run.pause_kind, kPauseSystemError);
      EXPECT_EQ(run.pause_reason, kStaleRunningReason);
      // Reading the file again shows that the change to paused was stored during loading, not just
      // made in the returned run.
      auto reread = manager.Load();
      ASSERT_TRUE(reread.has_value() && *reread != nullptr);
      EXPECT_EQ((*reread)->status, "paused");  // already saved
    }
  }
}

// The writer tells the parent each time it starts writing the file; the
// parent kills it at a varying moment after that, so the kills land inside
// the write itself.
TEST(StateManager, KilledWriterNeverLeavesAPartialStateFile) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  pipeline::Run run;
  Fill(run, 1000);
  ASSERT_TRUE(manager.Save(&run).has_value());
  for (int round = 0; round < 12; ++round) {
    int writing[2];
    ASSERT_EQ(::pipe(writing), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(writing[0]);
      // Set after the fork, so the parent's manager keeps its own writer. The byte goes out just
      // before the real atomic write begins.
      manager.SetStateFileWriter([&](const std::string& path, std::string_view data, mode_t mode) {
        (void)!::write(writing[1], "w", 1);
        return internal::atomicfile::Write(path, data, mode);
      });
      // Bounded, so the writer ends even if nobody kills it.
      for (int i = 0; i < 200; ++i) {
        run.SetCurrentStage("stage-" + std::to_string(i));
        // _exit skips destructors and exit handlers, so the child does not run the cleanup of the
        // test objects it inherited.
        if (!manager.Save(&run)) _exit(1);
      }
      _exit(0);
    }
    ::close(writing[1]);
    // Blocks until the child is about to write. The parent has closed its own write end, so a
    // child that dies early gives end of file, and a failed check, instead of a hang.
    char c;
    ASSERT_EQ(::read(writing[0], &c, 1), 1);
    // The delay grows from 0 to 5500 microseconds over the twelve rounds.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
    ::kill(child, SIGKILL);
    ::close(writing[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean the kill came too late and the round proved nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    auto loaded = manager.Load();
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().message();
    ASSERT_NE(*loaded, nullptr);
    // Whichever save survived, old or new, must hold all the jobs from the filler.
    EXPECT_EQ((*loaded)->hpc_jobs.size(), 1000u);
  }
}

TEST(StateManager, ConcurrentSavesAndChanges) {
  TempDir dir;
  StateManager manager(dir / "state", dir.path());
  pipeline::Run run;
  Fill(run, 20);
  {
    // The jthreads join when this block ends, so the final save below runs with no other thread
    // left.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(manager.Save(&run).has_value());
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        HPCJobState job;
        job.job_id = "n" + std::to_string(i);
        run.UpsertHPCJob(job);
        run.SetCurrentStage("s" + std::to_string(i));
        (void)manager.AppendLog("step " + std::to_string(i));
      }
    });
  }
  // The last changes may come after the last save made by the threads, so one more is needed
  // before file and memory can be compared.
  ASSERT_TRUE(manager.Save(&run).has_value());
  auto loaded = manager.Load();
  ASSERT_TRUE(loaded.has_value() && *loaded != nullptr);
  EXPECT_EQ(CompactJSON(**loaded), CompactJSON(run));
  // The filler's 20 jobs use ids 1000 to 1019 and the thread adds n0 to n39, so none collide and
  // 20 + 40 = 60 remain.
  EXPECT_EQ((*loaded)->hpc_jobs.size(), 60u);
}

}  // namespace
}  // namespace korvanth::pipeline
