/*
 * Checks CopyWorkdirFile on real files: which requests it admits, what it answers when the
 * destination is taken, and how it verifies a digest. The last two tests cover the helpers that
 * rewrite paths. Each copy test builds its own Workdir, makes requests through Control or Publish,
 * and reads the outcome as a failure kind plus the result. A Publish request has to agree with the
 * run manifest that Workdir writes.
 */
#include "worker/workdir/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "worker/workdir/failure.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;

void CopyTestWrite(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string CopyTestRead(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the digest from the system's sha256sum tool, so the copy's own hashing is compared with an
// independent one. The digest is the first 64 characters of the output line; without any output
// the result is empty.
std::string Sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  if (p != nullptr) ::pclose(p);
  return out.substr(0, 64);
}

// root is initialised from dir, so dir has to stay declared before it; the constructor body then
// fills the folder.
struct Workdir {
  korvanth::testing::TempDir dir;
  std::string root = dir.path();
  Workdir() {
    CopyTestWrite(root + "/data/in.csv", "a,b\n1,2\n");
    // These four names are the ones Publish expects by default, so a change here has to be made
    // there as well.
    CopyTestWrite(root + "/runs/p1/r1/runtime/run-manifest.json",
                  R"({"schema_version":1,"run_id":"r1","project_id":"p1",)"
                  R"("project_workdir_name":"proj","run_workdir_name":"runs/p1/r1"})");
    CopyTestWrite(root + "/runs/p1/r1/out/a.csv", "x,y\n");
  }
  CopyOutcome Copy(const pb::WorkdirCopyFile& req) {
    return CopyWorkdirFile(Context::Background(), {}, root, &req);
  }
};

pb::WorkdirCopyFile Control(std::string src, std::string dst, std::string strategy = "") {
  pb::WorkdirCopyFile r;
  r.set_source_relative_path(std::move(src));
  r.set_destination_relative_path(std::move(dst));
  r.set_conflict_strategy(std::move(strategy));
  return r;
}

pb::WorkdirCopyFile Publish(std::string dst, std::string strategy, std::string run = "r1") {
  pb::WorkdirCopyFile r = Control("runs/p1/r1/out/a.csv", std::move(dst), std::move(strategy));
  r.set_expected_run_id(std::move(run));
  r.set_expected_project_id("p1");
  r.set_expected_run_workdir_name("runs/p1/r1");
  r.set_expected_project_workdir_name("proj");
  return r;
}

// An error that carries no kind also gives an empty string, so the tests look at the result or
// status as well.
std::string KindOf(const CopyOutcome& out) {
  return out.status ? "" : FailureKind(out.status.error());
}

// The cases share one work directory and run in order, because later ones depend on files left by
// earlier ones: the second control copy finds in.csv taken, and a.csv published once leads to
// a-v2.csv and then a-v3.csv.
TEST(WorkdirCopyTest, AdmissionAndConflicts) {
  Workdir w;
  fs::create_symlink(w.root + "/data", w.root + "/linkdir");
  fs::create_symlink(w.root + "/data/in.csv", w.root + "/data/link.csv");
  // Opening a FIFO for reading normally waits for a writer. None exists here, so the case also
  // shows that the copy answers instead of hanging.
  ASSERT_EQ(::mkfifo((w.root + "/data/fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    pb::WorkdirCopyFile req;
    std::string kind;  // empty: success
    std::string committed;
  };
  const Case cases[] = {
      {"control copy", Control("data/in.csv", ".quorvel/in.csv"), "", ".quorvel/in.csv"},
      {"control copy taken", Control("data/in.csv", ".quorvel/in.csv"), "destination_exists", ""},
      {"control overwrite refused", Control("data/in.csv", ".quorvel/x.csv", "overwrite"),
       "invalid_path", ""},
      {"outside control folder", Control("data/in.csv", "other/in.csv"), "invalid_path", ""},
      {"control folder itself", Control("data/in.csv", ".quorvel"), "invalid_path", ""},
      {"traversal", Control("data/../data/in.csv", ".quorvel/t.csv"), "invalid_path", ""},
      {"missing source", Control("data/none.csv", ".quorvel/n.csv"), "not_found", ""},
      {"link source", Control("data/link.csv", ".quorvel/l.csv"), "source_not_regular", ""},
      {"source below a link", Control("linkdir/in.csv", ".quorvel/l2.csv"), "invalid_path", ""},
      {"fifo source", Control("data/fifo", ".quorvel/f"), "source_not_regular", ""},
      {"folder source", Control("data", ".quorvel/d"), "source_not_regular", ""},
      {"publish", Publish("proj/out/a.csv", ""), "", "proj/out/a.csv"},
      {"publish reject", Publish("proj/out/a.csv", "reject"), "destination_exists", ""},
      {"publish version 2", Publish("proj/out/a.csv", "version"), "", "proj/out/a-v2.csv"},
      {"publish version 3", Publish("proj/out/a.csv", " Version "), "", "proj/out/a-v3.csv"},
      {"publish overwrite", Publish("proj/out/a.csv", "overwrite"), "", "proj/out/a.csv"},
      {"publish unknown strategy", Publish("proj/out/b.csv", "merge"), "invalid_path", ""},
      {"publish other run", Publish("proj/out/c.csv", "", "r2"), "invalid_path", ""},
      {"publish to project folder", Publish("proj", ""), "invalid_path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyOutcome out = w.Copy(c.req);
    EXPECT_EQ(KindOf(out), c.kind) << (out.status ? "" : out.status.error().message());
    ASSERT_EQ(out.result.has_value(), c.kind.empty());
    if (out.result) {
      EXPECT_EQ(out.result->destination_relative_path(), c.committed);
      EXPECT_TRUE(out.result->committed());
    }
  }
  EXPECT_EQ(CopyTestRead(w.root + "/proj/out/a-v3.csv"), "x,y\n");
  // Nothing but the committed files is left in the destination folders.
  for (const auto& e : fs::recursive_directory_iterator(w.root + "/proj")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-copy-")) << e.path();
  }
}

TEST(WorkdirCopyTest, DigestMatchesSha256sumAndIsChecked) {
  Workdir w;
  std::string want = Sha256sum(w.root + "/data/in.csv");
  ASSERT_EQ(want.size(), 64u);
  std::string upper = want;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  pb::WorkdirCopyFile wrong = Control("data/in.csv", ".quorvel/sub/w.csv");
  wrong.set_expected_source_sha256(std::string(64, '0'));
  CopyOutcome bad = w.Copy(wrong);
  EXPECT_EQ(KindOf(bad), "checksum_mismatch");
  EXPECT_FALSE(fs::exists(w.root + "/.quorvel/sub/w.csv"));
  EXPECT_TRUE(fs::is_empty(w.root + "/.quorvel/sub"));  // the folder stays, nothing in it

  pb::WorkdirCopyFile ok = Control("data/in.csv", ".quorvel/ok.csv");
  // Spaces around the digest and upper-case digits must both be tolerated.
  ok.set_expected_source_sha256(" " + upper + " ");
  ::chmod((w.root + "/data/in.csv").c_str(), 0600);
  CopyOutcome out = w.Copy(ok);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result->verified_sha256(), want);
  EXPECT_EQ(out.result->bytes_copied(), 8);
  EXPECT_EQ(Sha256sum(w.root + "/.quorvel/ok.csv"), want);
  struct stat st {};
  ASSERT_EQ(::stat((w.root + "/.quorvel/ok.csv").c_str(), &st), 0);
  // The source is 0600 by now, yet the copy is expected to have 0644 less the umask, so the mode
  // does not come from the source. With a umask of 027 that is 0640. umask() tells the old value
  // only while setting a new one, so the lambda puts it back at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(WorkdirCopyTest, VersionedNames) {
  struct Case {
    std::string path;
    int n;
    std::string want;
  };
  // The number goes before the last extension, so tar stays with the stem. In .env the leading dot
  // already starts the extension, which leaves an empty stem and gives -v2.env.
  const Case cases[] = {{"out/report.tar.gz", 2, "out/report.tar-v2.gz"},
                        {"out/data", 2, "out/data-v2"},
                        {"out/.env", 2, "out/-v2.env"},
                        {"a.csv", 100, "a-v100.csv"}};
  for (const Case& c : cases) EXPECT_EQ(VersionedWorkdirCopyTarget(c.path, c.n), c.want);
}

TEST(WorkdirCopyTest, CleansPaths) {
  struct Case {
    std::string path, want, err;
  };
  // Backslashes count as separators, which is why \etc\x is absolute. Parent traversal is refused
  // even where the path would stay inside, as a/../b would, and a path that cleans to nothing is
  // an error rather than the root.
  const Case cases[] = {{"a//b/./c", "a/b/c", ""},
                        {"a\\b", "a/b", ""},
                        {"  ", "", "path is blank"},
                        {"a\tb", "", "path contains control character"},
                        {"/etc/x", "", "path is absolute"},
                        {"\\etc\\x", "", "path is absolute"},
                        {"a/../b", "", "path contains parent traversal"},
                        {"./.", "", "path is empty or escapes workdir"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = CleanWorkdirCopyPath(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace korvanth::worker::workdir
