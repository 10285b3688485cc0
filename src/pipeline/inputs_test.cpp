/*
 * Tests the stage inputs manifest against real files in a temporary run tree, with a two-stage
 * pipeline in which "use" takes the output of "prep". The fixture builds a state that validates;
 * each test then alters the record, the directories or the file and compares the resulting JSON or
 * error text. The on-disk file, the recorded manifest and the directory lookup describe the same
 * output, so a change to one normally has to be matched in the others. A replaceable hasher lets
 * tests count hashes, swap the file or cancel in the middle of a build.
 */
#include "pipeline/inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"

namespace korvanth::pipeline {
namespace {

using ::testing::HasSubstr;

// SHA-256 of "hello\n".
constexpr char kHelloSHA[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Creates missing parents and truncates an existing file in place, so rewriting a path keeps its
// inode. Binary mode keeps the byte count exact: "hello\n" is 6 bytes, the default size in
// SetManifest.
void InputsWrite(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<Stage> MakeStage(std::string name,
                                 std::map<std::string, StageInputBinding> inputs = {}) {
  auto s = std::make_shared<Stage>();
  s->id = s->name = std::move(name);
  // A stage without inputs keeps a null frontmatter, so "prep" also exercises that case.
  if (!inputs.empty()) {
    s->frontmatter = std::make_shared<StageFrontmatter>();
    s->frontmatter->inputs = std::move(inputs);
  }
  return s;
}

// A run whose stage "prep" produced outputs/clean.fq and whose stage "use"
// binds it twice.
class StageInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InputsWrite(Root() + "/outputs/clean.fq", "hello\n");
    // Tests pick stages by position: 0 is "prep", 1 is "use". "reads" is listed before "again",
    // but the map sorts them, which is why the golden text has "again" first.
    pipeline_.stages = {MakeStage("prep"), MakeStage("use", {{"reads", {"prep", "clean"}},
                                                             {"again", {"prep", "clean"}}})};
    run_.id = "run-1";
    run_.run_work_dir = tmp_.Sub("run");
    // The padding is deliberate input: builds succeed with it, so completed names must match
    // despite surrounding spaces.
    run_.completed_stages = {" prep "};
    dirs_["prep"] = {"sr-1", "at-1", Root(), Root() + "/attempt"};
    // Reads dirs_ at call time, so a test may edit an entry after SetUp and the next build sees
    // it. An unknown key yields a default entry.
    run_.stage_dirs = [this](std::string_view key) { return dirs_[std::string(key)]; };
    SetManifest(kHelloSHA);
  }
  std::string Root() const { return tmp_.Sub("run/stages/prep"); }
  void SetManifest(std::string sha, std::string path = "outputs/clean.fq", int size = 6,
                   std::string scope = "stage", int schema = 2) {
    // The ids repeat those SetUp puts in run_ and dirs_; a differing attempt id alone fails the
    // build. "extra" is a member that the reader has to tolerate.
    nlohmann::json m = {{"schema_version", schema}, {"run_id", "run-1"}, {"stage_run_id", "sr-1"},
                        {"attempt_id", "at-1"},     {"complete", true},  {"extra", 1}};
    m["outputs"]["clean"] = {{"scope", scope},
                             {"path", path},
                             {"sha256", sha},
                             {"media_type", "text/plain"},
                             {"size", size}};
    run_.stage_manifests["prep"] = m.dump();
  }
  Result<StageInputsManifest> Build(const StageInputHasher& hasher = nullptr) {
    return BuildStageInputsManifestWithHasher(Context::Background(), pipeline_, run_,
                                              *pipeline_.stages[1], hasher);
  }

  testing::TempDir tmp_;
  Pipeline pipeline_;
  RunView run_;
  std::map<std::string, StageRunDirs> dirs_;
};

TEST_F(StageInputsTest, GoldenManifestAndOneHashPerOutput) {
  // The record holds the digest in upper case while the expected JSON has kHelloSHA, so the
  // written digest must be lower case.
  SetManifest(std::string("5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03"));
  int hashes = 0;
  auto counting = [&](const Context& ctx, int fd) {
    ++hashes;
    return HashStageInput(ctx, fd);
  };
  const std::string file = tmp_.Sub("run/inputs/stages/use.json");
  // The null writer selects the confined atomic one. SetUp never creates run/inputs/stages, so
  // that writer has to make the directories.
  ASSERT_TRUE(PrepareStageInputs(Context::Background(), pipeline_, run_, *pipeline_.stages[1], file,
                                 nullptr, counting));
  // Two aliases name the same output, yet it is hashed once and the result shared.
  EXPECT_EQ(hashes, 1);
  const std::string path = Root() + "/outputs/clean.fq";
  const std::string ref =
      "{\n        \"scope\": \"stage\",\n        \"path\": \"" + path +
      "\",\n        \"sha256\": \"" + kHelloSHA +
      "\",\n        \"media_type\": \"text/plain\",\n        \"size\": 6\n      }";
  const std::string binding =
      "{\n      \"stage_id\": \"prep\",\n      \"stage_name\": \"prep\",\n"
      "      \"output\": \"clean\",\n      \"reference\": " +
      ref + "\n    }";
  std::string stage_ref = ref;
  // The reference sits one level deeper under "stages" than under "inputs", so each of its line
  // breaks gains two spaces. Stepping by 3 passes the inserted text; otherwise the same newline
  // would be found forever.
  for (size_t at = 0; (at = stage_ref.find("\n", at)) != std::string::npos; at += 3) {
    stage_ref.replace(at, 1, "\n  ");
  }
  EXPECT_EQ(*util::ReadFile(file),
            "{\n  \"schema_version\": 2,\n  \"run_id\": \"run-1\",\n  \"stage_id\": \"use\",\n"
            "  \"inputs\": {\n    \"again\": " +
                binding + ",\n    \"reads\": " + binding +
                "\n  },\n  \"stages\": {\n    \"prep\": {\n      \"stage_name\": \"prep\",\n"
                "      \"stage_run_id\": \"sr-1\",\n      \"attempt_id\": \"at-1\",\n"
                "      \"outputs\": {\n        \"clean\": " +
                stage_ref + "\n      }\n    }\n  }\n}\n");

  ASSERT_TRUE(PrepareStageInputs(Context::Background(), pipeline_, run_, *pipeline_.stages[0],
                                 tmp_.Sub("run/inputs/stages/prep.json"), nullptr));
  EXPECT_EQ(*util::ReadFile(tmp_.Sub("run/inputs/stages/prep.json")),
            "{\n  \"schema_version\": 2,\n  \"run_id\": \"run-1\",\n  \"stage_id\": \"prep\",\n"
            "  \"inputs\": {},\n  \"stages\": {}\n}\n");
  // "prep" has no inputs, so the build succeeds and the error comes from the write: elsewhere.json
  // lies beside the run directory, not beneath it.
  auto escape = PrepareStageInputs(Context::Background(), pipeline_, run_, *pipeline_.stages[0],
                                   tmp_.Sub("elsewhere.json"), nullptr);
  ASSERT_FALSE(escape);
  EXPECT_THAT(escape.error().message(), HasSubstr("escapes run workdir"));
}

// Each case breaks one thing in a valid fixture, so the exact text shows which check answered.
// "HELLO\n" keeps the size at 6 bytes to get past the size check and reach the digest, whereas
// "hello world\n" stops at 12 against 6.
TEST_F(StageInputsTest, FailuresGiveTheirTexts) {
  const std::string file = Root() + "/outputs/clean.fq";
  struct Case {
    const char* label;
    std::function<void()> change;
    std::string err;
  } cases[] = {
      {"not completed", [&] { run_.completed_stages.clear(); },
       "declared upstream stage prep is not completed"},
      {"no manifest", [&] { run_.stage_manifests.clear(); },
       "declared upstream stage prep output manifest is missing"},
      {"old attempt", [&] { dirs_["prep"].attempt_id = "at-2"; },
       "upstream stage prep attempt_id \"at-1\" does not match \"at-2\""},
      {"schema 1", [&] { SetManifest(kHelloSHA, "outputs/clean.fq", 6, "stage", 1); },
       "declared upstream output prep.clean uses unsupported output manifest schema_version 1; "
       "supported version is 2"},
      {"size change", [&] { InputsWrite(file, "hello world\n"); },
       "upstream output prep.clean: artifact size changed: got 12, want 6"},
      {"digest mismatch", [&] { InputsWrite(file, "HELLO\n"); },
       "upstream output prep.clean: artifact sha256 mismatch: got "
       "3b09aeb6f5f5336beb205d7f720371bc927cd46c21922e334d47ba264acb5ba4, want " +
           std::string(kHelloSHA)},
      {"short digest", [&] { SetManifest("abc"); },
       "upstream output prep.clean: artifact sha256 must contain exactly 64 hexadecimal "
       "characters"},
      {"hard link", [&] { ::link(file.c_str(), (file + ".2").c_str()); },
       "upstream output prep.clean: artifact is unavailable: securefile.hardlink_forbidden: "
       "target has 2 links"},
      {"symlinked component",
       [&] {
         // The file stays reachable through the link with the right bytes, so only the refusal to
         // follow links can fail this case.
         std::filesystem::rename(Root() + "/outputs", Root() + "/real");
         std::filesystem::create_directory_symlink(Root() + "/real", Root() + "/outputs");
       },
       "upstream output prep.clean: artifact is unavailable: securefile.symlink_forbidden: "
       "outputs"},
      {"escaping path", [&] { SetManifest(kHelloSHA, "../x"); },
       "upstream output prep.clean: invalid relative path \"../x\""},
      {"isolated shared scope",
       [&] {
         run_.workdir_mode = "isolated_v1";
         SetManifest(kHelloSHA, "outputs/clean.fq", 6, "run");
       },
       "upstream output prep.clean: isolated Stage output cannot use shared scope \"run\""},
      {"isolated other attempt",
       [&] {
         run_.workdir_mode = "isolated_v1";
         // The attempt directory now exists, but the recorded file is still under outputs, outside
         // it.
         std::filesystem::create_directories(Root() + "/attempt");
       },
       "upstream output prep.clean: artifact does not belong to current Attempt at-1"},
  };
  for (const Case& c : cases) {
    // Rebuilds the fixture for every case, including the first, for which the framework has
    // already run it.
    SetUp();
    c.change();
    auto got = Build();
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message(), c.err) << c.label;
    // Removing the tree drops extra links, symlinks and directories, while resetting run_ clears
    // workdir_mode, which SetUp does not set.
    std::filesystem::remove_all(tmp_.Sub("run"));
    run_ = {};
    dirs_.clear();
  }
}

TEST_F(StageInputsTest, IsolatedLayoutReadsTheAttemptDirectory) {
  run_.workdir_mode = "isolated_v1";
  InputsWrite(Root() + "/attempts/at-1/out.txt", "hello\n");
  dirs_["prep"].workdir = Root() + "/attempts/at-1";
  // The recorded path starts at the stage root even in isolated mode, not at the attempt
  // directory.
  SetManifest(kHelloSHA, "attempts/at-1/out.txt");
  auto got = Build();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->inputs.at("reads").reference.path, Root() + "/attempts/at-1/out.txt");
}

TEST_F(StageInputsTest, FileSwappedWhileHashingAndCancellation) {
  const std::string file = Root() + "/outputs/clean.fq";
  auto swapping = [&](const Context& ctx, int fd) {
    InputsWrite(file + ".new", "hello\n");
    // The rename puts a new inode at the path while fd still refers to the old file. Both hold the
    // same bytes, so size and digest agree and only a check of the file's identity can notice.
    std::filesystem::rename(file + ".new", file);
    return HashStageInput(ctx, fd);
  };
  auto swapped = Build(swapping);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "upstream output prep.clean: artifact changed while hashing");

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelling = [&, cancel = cancel](const Context& c, int fd) {
    // Cancelling inside the hasher lets the build get past its earlier steps with a live context;
    // HashStageInput then stops at its check before the first read.
    cancel();
    return HashStageInput(c, fd);
  };
  auto got =
      BuildStageInputsManifestWithHasher(ctx, pipeline_, run_, *pipeline_.stages[1], cancelling);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "upstream output prep.clean: hash artifact: context canceled");
  // The context is already cancelled here, so the error carries the outer prefix and the unusable
  // path "x" is not what gets reported.
  auto prepared = PrepareStageInputs(ctx, pipeline_, run_, *pipeline_.stages[1], "x", nullptr);
  EXPECT_EQ(prepared.error().message(), "prepare upstream inputs: context canceled");
}

// "/ab" shares a text prefix with "/a" but not a path component, and "/a/../b" cleans to "/b", so
// both are outside. A trailing slash on the base makes no difference, and "/" contains every
// absolute path.
TEST(PathWithinBaseTest, Table) {
  struct Case {
    const char *path, *base;
    bool want;
  } cases[] = {{"/a/b", "/a", true},     {"/a", "/a/", true}, {"/ab", "/a", false},
               {"/a/../b", "/a", false}, {"a/b", "a", true},  {"a", "/a", false},
               {"/x", "/", true}};
  for (const Case& c : cases) EXPECT_EQ(PathWithinBase(c.path, c.base), c.want) << c.path;
}

}  // namespace
}  // namespace korvanth::pipeline
