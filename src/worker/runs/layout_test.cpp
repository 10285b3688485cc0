/*
 * Exercises run directories on real temporary trees: creating the run and stage layout, refusing
 * paths and links that leave the run's namespace, checking a target before cleanup, and opening,
 * writing and hashing files below a root. MakeIsolated builds a run and a context whose names
 * agree; a test then bends one part and compares the error text, which ErrText turns into "ok" on
 * success. Order matters in the cleanup test: preparation writes the manifest and stores the
 * digest that the request must quote.
 */
#include "worker/runs/layout.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/runs/paths.h"
#include "worker/runs/sysdir.h"
#include "worker/runs/validate.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {
namespace {

using korvanth::testing::TempDir;

// The parent directory is whatever stands before the last slash, so the path needs one: without it
// rfind gives npos, substr returns the whole path, and a directory would take the file's name. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(util::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  std::ofstream(path) << text;
}

// lstat does not follow links, so a symlink to a directory counts as no directory. The layout
// checks below therefore ask for real directories.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Success maps to "ok", so one expected-text column can hold both passing and failing cases.
std::string ErrText(const Status& s) { return s ? std::string("ok") : s.error().message(); }

struct IsolatedRun {
  // Held by pointer, so the run keeps its address when the struct is returned or moved.
  std::unique_ptr<pipeline::Run> run = std::make_unique<pipeline::Run>();
  ::worker::v1::RunContext context;
};

// The absolute paths in the run and the relative names in the context must describe the same
// directories: with the defaults, root + "/runs/p1/r1" and "runs/p1/r1". The project id goes
// through SafeWorkdirComponent below runs/ but is used as it stands below projects/. No directory
// is made here, so tests create just what they need.
IsolatedRun MakeIsolated(const std::string& root, const std::string& project = "p1",
                         const std::string& id = "r1") {
  IsolatedRun r;
  r.run->id = id;
  r.run->workdir_mode = "isolated_v1";
  r.run->home_dir = root;
  r.run->run_work_dir = root + "/runs/" + SafeWorkdirComponent(project) + "/" + id;
  r.run->project_work_dir = root + "/projects/" + project;
  r.context.set_project_id(project);
  r.context.set_project_workdir_name("projects/" + project);
  r.context.set_run_workdir_name("runs/" + SafeWorkdirComponent(project) + "/" + id);
  return r;
}

TEST(PrepareRunWorkdir, IsolatedWritesStableManifestAndSnapshot) {
  TempDir tmp;
  IsolatedRun r = MakeIsolated(tmp.path());
  WriteText(r.run->project_work_dir + "/data/a.fq", "ACGT");
  WriteText(r.run->project_work_dir + "/ref/g.fa", ">g");
  ASSERT_TRUE(util::MkdirAll(r.run->project_work_dir + "/dir", 0755));
  // Only the first entry names a regular file inside the project directory. The others are an
  // absolute path, a path that climbs out, a directory and a file that does not exist; none of
  // them makes the preparation fail.
  r.run->parameters["reads"] = {"data/a.fq", "/abs/b.fq", "../c.fq", "dir", "missing.txt"};
  // The path sits inside an object and is not in clean form. It must still be found and be listed
  // as ref/g.fa.
  r.run->parameters["ref"] = {{"path", "./ref//g.fa"}, {"n", 5}};

  ASSERT_TRUE(PrepareRunWorkdirWithDispatcher(r.run.get(), &r.context, nullptr));
  EXPECT_TRUE(IsDir(r.run->run_work_dir));
  for (std::string_view sub : kRunDirectories) {
    EXPECT_TRUE(IsDir(r.run->run_work_dir + "/" + std::string(sub))) << sub;
  }
  Result<std::string> manifest = util::ReadFile(r.run->run_work_dir + "/runtime/run-manifest.json");
  ASSERT_TRUE(manifest);
  // The digest covers the file's exact bytes, the final newline included.
  EXPECT_EQ(Sha256Hex(*manifest), r.run->run_manifest_digest);
  EXPECT_EQ(r.run->run_manifest_schema_version, 1);
  // Only the start and the end are compared, because created_at, the last member, changes with
  // each run of the test. The quote before the closing brace belongs to that value.
  EXPECT_TRUE(manifest->starts_with("{\n  \"schema_version\": 1,\n  \"run_id\": \"r1\",\n"));
  EXPECT_TRUE(manifest->ends_with("\"\n}\n"));

  Result<std::string> snapshot =
      util::ReadFile(r.run->run_work_dir + "/inputs/input-snapshot.json");
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->find("\"path\": \"data/a.fq\""), std::string::npos);
  EXPECT_NE(snapshot->find("\"path\": \"ref/g.fa\""), std::string::npos);
  EXPECT_EQ(snapshot->find("b.fq"), std::string::npos);
  EXPECT_EQ(snapshot->find("\"dir\""), std::string::npos);
  EXPECT_LT(snapshot->find("data/a.fq"), snapshot->find("ref/g.fa"));

  // A second preparation keeps the manifest, its digest and the snapshot.
  const std::string digest = r.run->run_manifest_digest;
  // The file grows from 4 bytes to 7, so a snapshot taken again would show another size and
  // SHA-256.
  WriteText(r.run->project_work_dir + "/data/a.fq", "changed");
  // Cleared so that the next comparison proves the second call fills the digest in again, not that
  // the old value was left alone.
  r.run->run_manifest_digest.clear();
  ASSERT_TRUE(PrepareRunWorkdirWithDispatcher(r.run.get(), &r.context, nullptr));
  EXPECT_EQ(r.run->run_manifest_digest, digest);
  EXPECT_EQ(*util::ReadFile(r.run->run_work_dir + "/runtime/run-manifest.json"), *manifest);
  EXPECT_EQ(*util::ReadFile(r.run->run_work_dir + "/inputs/input-snapshot.json"), *snapshot);
}

// Numbers and booleans name no files, yet the snapshot is still written, with [] as its list. Its
// whole text can be compared because it holds no time.
TEST(PrepareRunWorkdir, NoQualifyingParametersGiveAnEmptyInputList) {
  TempDir tmp;
  IsolatedRun r = MakeIsolated(tmp.path());
  r.run->parameters["n"] = 5;
  r.run->parameters["flag"] = true;
  ASSERT_TRUE(PrepareRunWorkdirWithDispatcher(r.run.get(), &r.context, nullptr));
  EXPECT_EQ(*util::ReadFile(r.run->run_work_dir + "/inputs/input-snapshot.json"),
            "{\n  \"schema_version\": 1,\n  \"run_id\": \"r1\",\n  \"project_id\": \"p1\",\n"
            "  \"inputs\": []\n}\n");
  EXPECT_EQ(ErrText(PrepareRunWorkdirWithDispatcher(nullptr, &r.context, nullptr)),
            "prepare run workdir: missing run context");
}

TEST(PrepareRunWorkdir, SharedLayoutMakesDirectoriesOnly) {
  // An empty mode and "legacy_shared" must behave alike.
  for (std::string mode : {"", "legacy_shared"}) {
    TempDir tmp;
    IsolatedRun r = MakeIsolated(tmp.path());
    r.run->workdir_mode = mode;
    // This path does not have the runs/<project>/<run> form. The isolated layout would refuse it;
    // the shared layout takes it as given.
    r.run->run_work_dir = tmp.Sub("anywhere");
    ASSERT_TRUE(PrepareRunWorkdirWithDispatcher(r.run.get(), &r.context, nullptr));
    for (std::string_view sub : kRunDirectories) {
      EXPECT_TRUE(IsDir(r.run->run_work_dir + "/" + std::string(sub)));
    }
    EXPECT_TRUE(r.run->run_manifest_digest.empty());
    EXPECT_FALSE(IsDir(r.run->run_work_dir + "/runtime/run-manifest.json"));
    // IsDir is also false for a regular file, so this second check is the one that shows no
    // manifest was written.
    EXPECT_NE(::access((r.run->run_work_dir + "/runtime/run-manifest.json").c_str(), F_OK), 0);
  }
}

// The first three manifests differ from the run in one field each: schema version, run id, project
// id. They also lack the other members, which is no error in itself. For the last case only the
// start of the message is fixed, as the parser's own text follows it.
TEST(PrepareRunWorkdir, ExistingManifestOfAnotherIdentityFails) {
  struct Case {
    std::string manifest;
    std::string want;
  } cases[] = {
      {R"({"schema_version":2,"run_id":"r1","project_id":"p1"})",
       "run manifest identity mismatch: expected run_id=r1 project_id=p1"},
      {R"({"schema_version":1,"run_id":"r2","project_id":"p1"})",
       "run manifest identity mismatch: expected run_id=r1 project_id=p1"},
      {R"({"schema_version":1,"run_id":"r1","project_id":"p9"})",
       "run manifest identity mismatch: expected run_id=r1 project_id=p1"},
      {"{not json", "parse existing run manifest: "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    IsolatedRun r = MakeIsolated(tmp.path());
    // Planted before the first preparation, so the call finds a manifest it did not write.
    // WriteText makes the runtime directory on the way.
    WriteText(r.run->run_work_dir + "/runtime/run-manifest.json", c.manifest);
    Status s = PrepareRunWorkdirWithDispatcher(r.run.get(), &r.context, nullptr);
    EXPECT_TRUE(ErrText(s).starts_with(c.want)) << ErrText(s);
  }
}

// The passing rows show how names are normalised. Backslashes count as separators; "lab/p.1."
// becomes lab_p.1, with the slash replaced and the final dot dropped; "..." leaves nothing and
// falls back to "run". The trash row also lies outside runs/p1 but gets the trash message, so that
// check comes before the project root check.
TEST(ValidateRunWorkdir, RefusesPlacesOutsideTheRunNamespace) {
  struct Case {
    std::string project, run_workdir_name, project_workdir_name, want;
  } cases[] = {
      {"p1", "runs\\p1\\r1", "projects/p1", "ok"},
      {"lab/p.1.", "runs/lab_p.1/r1", "projects/p1", "ok"},
      {"...", "runs/run/r1", "projects/p1", "ok"},
      {"p1", "runs/.trash/r1", "projects/p1", "active run workdir cannot use trash namespace"},
      {"p1", "runs/p2/r1", "projects/p1", "run workdir is outside the allowed project run root"},
      {"p1", "runs/p1/r2", "projects/p1",
       "run workdir identity mismatch: path basename \"r2\" does not match run_id \"r1\""},
      {"p1", "", "projects/p1", "isolated run missing run_workdir_name"},
      {"p1", "../x/r1", "projects/p1", "invalid isolated run_workdir_name \"../x/r1\""},
      {"p1", "runs/p1/r1", "", "invalid project_workdir_name \"\""},
      {"p1", "runs/p1/r1", "../elsewhere", "invalid project_workdir_name \"../elsewhere\""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    pipeline::Run run;
    run.id = "r1";
    run.workdir_mode = "isolated_v1";
    run.home_dir = tmp.path();
    std::string name = c.run_workdir_name;
    // Only the path on disk gets forward slashes. The context keeps the name as written, so the
    // validator itself has to see that runs\p1\r1 and runs/p1/r1 are the same.
    std::replace(name.begin(), name.end(), '\\', '/');
    // Nothing is created at this path, so the "ok" rows also show that a run directory may be
    // checked before it exists.
    run.run_work_dir = tmp.path() + "/" + name;
    ::worker::v1::RunContext ctx;
    ctx.set_project_id(c.project);
    ctx.set_run_workdir_name(c.run_workdir_name);
    ctx.set_project_workdir_name(c.project_workdir_name);
    EXPECT_EQ(ErrText(ValidateRunWorkdir(run, ctx)), c.want) << c.run_workdir_name;
  }
  // This run has no id and no directories, so the mode has to be judged before anything that needs
  // them.
  pipeline::Run other;
  other.workdir_mode = "v2";
  EXPECT_EQ(ErrText(ValidateRunWorkdir(other, {})), "unsupported workdir mode \"v2\"");
}

TEST(ValidateRunWorkdir, LinksBelowTheDataRootAreRefused) {
  TempDir tmp;
  TempDir elsewhere;
  // A link above the data root is fine.
  ASSERT_EQ(::symlink(tmp.path().c_str(), elsewhere.Sub("root").c_str()), 0);
  // home_dir is itself the link here, so the search for links covers only the components below it.
  IsolatedRun above = MakeIsolated(elsewhere.Sub("root"));
  EXPECT_EQ(ErrText(ValidateRunWorkdir(*above.run, above.context)), "ok");

  IsolatedRun r = MakeIsolated(tmp.path());
  ASSERT_TRUE(util::MkdirAll(elsewhere.Sub("p1"), 0755));
  ASSERT_TRUE(util::MkdirAll(tmp.Sub("runs"), 0755));
  // The linked component is a parent of the run directory, and r1 does not exist below it. The
  // error names the link, not the full run path.
  ASSERT_EQ(::symlink(elsewhere.Sub("p1").c_str(), tmp.Sub("runs/p1").c_str()), 0);
  EXPECT_EQ(ErrText(ValidateRunWorkdir(*r.run, r.context)),
            "run workdir path contains symlink: " + tmp.Sub("runs/p1"));
  ::unlink(tmp.Sub("runs/p1").c_str());

  // The link at runs/p1 has just been removed. With it still there, the run path would fail first
  // and the project path would not be reached.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), tmp.Sub("projects").c_str()), 0);
  EXPECT_EQ(
      ErrText(ValidateRunWorkdir(*r.run, r.context)),
      "project workdir validation: run workdir path contains symlink: " + tmp.Sub("projects"));
}

TEST(PrepareStageWorkdirs, IsolatedStagesGetAttemptDirectories) {
  TempDir tmp;
  IsolatedRun r = MakeIsolated(tmp.path());
  pipeline::Pipeline p;
  auto qc = std::make_shared<pipeline::Stage>();
  qc->id = "qc";
  // Only qc has a name. Its directory is entered in stage_workdirs under both the id and the name,
  // so either finds it.
  qc->name = "Quality";
  qc->sort_order = 1;
  auto align = std::make_shared<pipeline::Stage>();
  align->id = "align";
  align->sort_order = 2;
  p.stages = {qc, align};
  // Attempt ids must be set before the call, because the isolated layout does not make them up.
  r.run->stage_attempt_ids = {{"qc", "a1"}, {"align", "a2"}};
  ASSERT_TRUE(PrepareStageWorkdirsWithDispatcher(r.run.get(), &p, nullptr));
  // The directory name is sort_order padded to four digits, a dash and the stage id, not the stage
  // name: 1 and "qc" give 0001-qc.
  const std::string qc_root = r.run->run_work_dir + "/stages/0001-qc";
  EXPECT_EQ(r.run->stage_workdirs["qc"], qc_root);
  EXPECT_EQ(r.run->stage_workdirs["Quality"], qc_root);
  for (std::string sub : {"logs", "system", "diagnostics", "outputs"}) {
    EXPECT_TRUE(IsDir(qc_root + "/attempts/a1/" + sub)) << sub;
    EXPECT_TRUE(IsDir(r.run->run_work_dir + "/stages/0002-align/attempts/a2/" + sub)) << sub;
  }

  // A stage without an attempt fails and makes none of its directories.
  auto third = std::make_shared<pipeline::Stage>();
  third->id = "call";
  third->sort_order = 3;
  // The two earlier stages still have their attempts, so the error can only come from the new one.
  p.stages.push_back(third);
  EXPECT_EQ(ErrText(PrepareStageWorkdirsWithDispatcher(r.run.get(), &p, nullptr)),
            "stage call missing attempt identity");
  EXPECT_FALSE(IsDir(r.run->run_work_dir + "/stages/0003-call"));

  // Joined as it is, attempts/.. would be the stage directory itself. An attempt id that is set
  // can therefore still be refused, and again before the stage directory is made.
  r.run->stage_attempt_ids["call"] = "..";
  EXPECT_FALSE(PrepareStageWorkdirsWithDispatcher(r.run.get(), &p, nullptr));
  EXPECT_FALSE(IsDir(r.run->run_work_dir + "/stages/0003-call"));
}

// No attempt ids are set here: the shared layout builds them from the run id and the stage id, as
// in r1:s1. The first stage works in the run directory itself, and the second gets its own
// directory under stages/.
TEST(PrepareStageWorkdirs, SharedLayoutFirstStageIsTheRunDirectory) {
  TempDir tmp;
  pipeline::Run run;
  run.id = "r1";
  run.run_work_dir = tmp.Sub("run");
  pipeline::Pipeline p;
  for (int i = 1; i <= 2; ++i) {
    auto s = std::make_shared<pipeline::Stage>();
    s->id = "s" + std::to_string(i);
    s->sort_order = i;
    p.stages.push_back(s);
  }
  ASSERT_TRUE(PrepareStageWorkdirsWithDispatcher(&run, &p, nullptr));
  EXPECT_EQ(run.stage_workdirs["s1"], tmp.Sub("run"));
  EXPECT_EQ(run.stage_workdirs["s2"], tmp.Sub("run/stages/0002-s2"));
  EXPECT_TRUE(IsDir(tmp.Sub("run/attempts/r1:s1/logs")));
  EXPECT_TRUE(IsDir(tmp.Sub("run/stages/0002-s2/attempts/r1:s2/system")));
}

TEST(CleanupTarget, ChecksPathManifestAndDigest) {
  TempDir tmp;
  IsolatedRun r = MakeIsolated(tmp.path());
  // Writes the manifest and sets run_manifest_digest. The requests below quote that digest, so
  // this has to come first.
  ASSERT_TRUE(PrepareRunWorkdirWithDispatcher(r.run.get(), &r.context, nullptr));
  // Each case starts from a valid request and changes only what it is about, so the error can be
  // put down to that change.
  auto request = [&] {
    ::worker::v1::WorkdirDeleteFile q;
    q.set_relative_path("runs/p1/r1");
    q.set_expected_run_id("r1");
    q.set_expected_project_id("p1");
    q.set_expected_run_workdir_name("runs/p1/r1");
    q.set_expected_run_manifest_digest(r.run->run_manifest_digest);
    return q;
  };
  ::worker::v1::WorkdirDeleteFile ok = request();
  EXPECT_EQ(ErrText(ValidateRunWorkdirCleanupTarget(tmp.path(), &ok)), "ok");

  ::worker::v1::WorkdirDeleteFile upper = request();
  std::string digest = r.run->run_manifest_digest;
  // The digest comparison is case-sensitive: the same hex digits in upper case do not match.
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  upper.set_expected_run_manifest_digest(digest);
  Status s = ValidateRunWorkdirCleanupTarget(tmp.path(), &upper);
  EXPECT_EQ(ErrText(s), "run cleanup manifest digest mismatch");
  // The error also carries a kind, so a caller can recognise a manifest mismatch without reading
  // the message.
  EXPECT_TRUE(!s && s.error().Is(kErrManifestMismatch));

  ::worker::v1::WorkdirDeleteFile other = request();
  // The expected name still says r1, so the two names in the request disagree. The message quotes
  // both.
  other.set_relative_path("runs/p1/r2");
  EXPECT_EQ(ErrText(ValidateRunWorkdirCleanupTarget(tmp.path(), &other)),
            "run cleanup path mismatch: relative_path=\"runs/p1/r2\" expected=\"runs/p1/r1\"");
  EXPECT_EQ(ErrText(ValidateRunWorkdirCleanupTarget(tmp.path(), nullptr)),
            "run workdir cleanup request is required");

  ::worker::v1::WorkdirDeleteFile missing = request();
  // All three fields move to r9 together; otherwise the path or identity check would fail first.
  // The digest is still that of r1, which does no harm because r9 has no manifest to compare.
  // allow_missing alone then decides between success and failure.
  missing.set_relative_path("runs/p1/r9");
  missing.set_expected_run_workdir_name("runs/p1/r9");
  missing.set_expected_run_id("r9");
  missing.set_allow_missing(true);
  EXPECT_EQ(ErrText(ValidateRunWorkdirCleanupTarget(tmp.path(), &missing)), "ok");
  missing.set_allow_missing(false);
  EXPECT_TRUE(ErrText(ValidateRunWorkdirCleanupTarget(tmp.path(), &missing))
                  .starts_with("canonicalize active cleanup target: "));

  // Moved to the trash, the same manifest passes the trash check.
  std::string trash = RunCleanupTrashPath(tmp.path(), ok);
  // The trash directory sits beside the run, inside the same project folder.
  EXPECT_EQ(trash, tmp.Sub("runs/p1/.trash/r1"));
  // rename does not create parent directories, so .trash must exist first.
  ASSERT_TRUE(util::MkdirAll(tmp.Sub("runs/p1/.trash"), 0755));
  ASSERT_EQ(::rename(r.run->run_work_dir.c_str(), trash.c_str()), 0);
  // The request still names the original place, runs/p1/r1; the directory's present path is passed
  // separately and compared with the expected trash path.
  EXPECT_EQ(ErrText(ValidateRunWorkdirTrashTarget(tmp.path(), trash, &ok)), "ok");
  EXPECT_EQ(ErrText(ValidateRunWorkdirTrashTarget(tmp.path(), tmp.Sub("runs/p1/r1"), &ok)),
            "run trash path mismatch");
}

TEST(SystemDirectory, CreatesOwnedDirectoriesAndRefusesLinks) {
  TempDir tmp;
  Result<DirHandle> h = OpenWorkerSystemDirectory(tmp.path(), "attempts/a1/system");
  ASSERT_TRUE(h) << h.error().message();
  // The parents are created too, not just the last component.
  for (std::string p : {"attempts", "attempts/a1", "attempts/a1/system"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(tmp.Sub(p).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(
        st.st_mode & 0777, 0755 & ~[] {
          // The umask can only be read by setting it, so it is set to 0 and put back at once. With
          // 022 the expected mode stays 0755, with 077 it is 0700. The value belongs to the whole
          // process, so no other thread should create files in between.
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
  }

  TempDir linked;
  ASSERT_TRUE(util::MkdirAll(linked.Sub("attempts/a1"), 0755));
  ASSERT_TRUE(util::MkdirAll(linked.Sub("real"), 0755));
  // The link points to a real directory below the same root and is still refused: staying inside
  // the root is not enough.
  ASSERT_EQ(::symlink(linked.Sub("real").c_str(), linked.Sub("attempts/a1/system").c_str()), 0);
  Result<DirHandle> refused = OpenWorkerSystemDirectory(linked.path(), "attempts/a1/system");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "system directory component \"attempts/a1/system\" is not an owned directory");

  // Unlike ValidateRunWorkdir, which accepts a link as the data root, this function refuses one.
  ASSERT_EQ(::symlink(linked.Sub("real").c_str(), linked.Sub("root-link").c_str()), 0);
  refused = OpenWorkerSystemDirectory(linked.Sub("root-link"), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid system directory root");

  for (std::string bad : {".", "..", "/abs", "../up", ""}) {
    refused = OpenWorkerSystemDirectory(tmp.path(), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid system directory path");
  }
}

TEST(SystemDirectory, AtomicWriteLeavesNoTemporaryFile) {
  TempDir tmp;
  Result<DirHandle> h = OpenWorkerSystemDirectory(tmp.path(), "sys");
  ASSERT_TRUE(h);
  ASSERT_TRUE(WriteAtomicRootFile(&*h, "x.json", "one", 0644));
  // The second write must replace the first one's content, not fail because the name is taken.
  ASSERT_TRUE(WriteAtomicRootFile(&*h, "x.json", "two", 0644));
  EXPECT_EQ(*util::ReadFile(tmp.Sub("sys/x.json")), "two");
  DIR* d = ::opendir(tmp.Sub("sys").c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    EXPECT_FALSE(name.starts_with(".x.json.tmp-")) << name;
  }
  ::closedir(d);
  // The count catches a leftover under any name, while the prefix check in the loop names the
  // likely culprit.
  EXPECT_EQ(entries, 1);
  // The target must be a single file name inside the open directory, so a path with a slash is
  // refused even when it points further down.
  for (std::string bad : {"sub/x.json", ".", "..", ""}) {
    Status s = WriteAtomicRootFile(&*h, bad, "x", 0644);
    EXPECT_EQ(ErrText(s), "invalid atomic target") << bad;
  }
  EXPECT_EQ(ErrText(WriteAtomicRootFile(nullptr, "x", "x", 0644)), "invalid atomic target");
}

// The path is cleaned before its first component is compared: "_quorvel/a/../b" becomes _quorvel/b
// and is reserved. The component must match in full and in case, and only at the top, so
// _quorvel_x, _Quorvel and a/_quorvel stay free.
TEST(SystemDirectory, ReservedOutputPaths) {
  struct Case {
    std::string path;
    bool reserved;
  } cases[] = {{"_quorvel", true},        {"_quorvel/", true},   {"./_quorvel/a", true},
               {"_quorvel/a/../b", true}, {"_quorvel_x", false}, {"a/_quorvel", false},
               {"_Quorvel", false}};
  for (const Case& c : cases) EXPECT_EQ(IsReservedOutputPath(c.path), c.reserved) << c.path;
}

TEST(SystemDirectory, OwnedOutputFileRefusesWhatIsNotAPlainFile) {
  TempDir tmp;
  WriteText(tmp.Sub("out/ok.txt"), "data");
  WriteText(tmp.Sub("out/linked.txt"), "data");
  // The second name raises the link count to 2, so linked.txt is refused although it is a regular
  // file.
  ASSERT_EQ(::link(tmp.Sub("out/linked.txt").c_str(), tmp.Sub("out/second").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("out/ok.txt").c_str(), tmp.Sub("out/sym").c_str()), 0);
  // An ordinary blocking open for reading would wait here for a writer, so this case also shows
  // that the refusal comes without hanging.
  ASSERT_EQ(::mkfifo(tmp.Sub("out/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(util::MkdirAll(tmp.Sub("out/dir"), 0755));
  struct Case {
    std::string name, want_prefix;
  } cases[] = {
      {"ok.txt", "ok"},
      {"linked.txt", "pipeline.output: securefile.hardlink_forbidden"},
      {"sym", "pipeline.output: securefile.symlink_forbidden"},
      {"fifo", "pipeline.output: securefile.not_regular"},
      {"dir", "pipeline.output: securefile.not_regular"},
      {"../escape", "pipeline.output.attempt_ownership_mismatch: path escapes current output root"},
      {".", "pipeline.output.attempt_ownership_mismatch: invalid output path"},
  };
  // The path "../escape" names nothing on disk, yet the error is about ownership: the place is
  // judged before the file is looked at. The path "." is the output root itself and is no output
  // file.
  for (const Case& c : cases) {
    Result<StageOutputReference> ref =
        ReferenceForOutputFile("stage", tmp.Sub("out/" + c.name), tmp.path(), tmp.Sub("out"), "");
    std::string got = ref ? "ok" : ref.error().message();
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << ": " << got;
  }
  Result<StageOutputReference> ok =
      ReferenceForOutputFile("stage", tmp.Sub("out/ok.txt"), tmp.path(), tmp.Sub("out"), "text/x");
  ASSERT_TRUE(ok);
  // The stored path is relative to the third argument, the temporary root, and not to the output
  // root, hence the leading out/.
  EXPECT_EQ(ok->path, "out/ok.txt");
  EXPECT_EQ(ok->size, 4);
  EXPECT_EQ(ok->sha256, Sha256Hex("data"));
}

}  // namespace
}  // namespace korvanth::worker::runs
