/*
 * Checks the text of the two config writers and the file that WriteDefaultConfig creates. The
 * marshalling tests compare whole defaults with stored golden files, look for single layout rules,
 * and read written text back to marshal it again. The last tests use a temporary directory to
 * check permissions and that an existing path is never overwritten.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/files.h"
#include "tests/support/temp_dir.h"

namespace korvanth::config {
namespace {

// The macro must expand to a string literal, since it is joined with "/" at compile time.
std::string SourceDir() { return KV_TEST_DATA_DIR "/"; }

// The golden files pin the bytes people and other programs read; set
// KV_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = SourceDir() + name;
  // The stream closes at the end of the statement, so the read below sees the new text and an
  // update run passes.
  if (getenv("KV_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
  auto want = files::ReadFile(path);
  // A failed ASSERT leaves only this helper; the calling test goes on to its next golden file.
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(got, *want) << "golden " << name;
}

// The defaults with the one machine-dependent value fixed.
Config Pinned(std::string_view scheduler) {
  Config c = DefaultConfigWithScheduler(scheduler);
  c.max_concurrent_tasks = 8;
  return c;
}

TEST(MarshalConfig, GoldenDefaults) {
  ExpectGolden("default.json", MarshalConfigJSON(Pinned("")).value());
  ExpectGolden("default.yaml", MarshalConfigYAML(Pinned("")).value());
  ExpectGolden("default-sge.json", MarshalConfigJSON(Pinned("sge")).value());
  ExpectGolden("default-sge.yaml", MarshalConfigYAML(Pinned("sge")).value());
}

TEST(MarshalConfig, JSONLayoutRules) {
  std::string json = MarshalConfigJSON(Pinned("")).value();
  EXPECT_NE(json.find("\n  \"models\": null,\n"), std::string::npos);
  EXPECT_NE(json.find("\"paths\": [],"), std::string::npos);
  // The key is absent altogether when empty, unlike "models", which is shown as null.
  EXPECT_EQ(json.find("workdir_base"), std::string::npos);
  EXPECT_NE(json.find("\"allow\": [\"ruvazadozod\",\"squeue\","), std::string::npos);
  EXPECT_TRUE(json.ends_with("}\n"));

  Config c = Pinned("");
  c.workdir_base = "/legacy";
  c.models = std::vector<ModelConfig>{ModelConfig{}};
  json = MarshalConfigJSON(c).value();
  EXPECT_NE(json.find("\"workdir_base\": \"/legacy\","), std::string::npos);
  // A list of objects is broken over lines: the item at 4 spaces, its keys at 6.
  EXPECT_NE(json.find("\"models\": [\n    {\n      \"provider\": \"\","), std::string::npos);
}

// What is written reads back as the same configuration, in both formats.
TEST(MarshalConfig, RoundTrips) {
  Config c = Pinned("lsf");
  c.models = std::vector<ModelConfig>{ModelConfig{.model = "m", .temperature = 0.25}};
  // Unquoted in YAML, "true", "007" and the empty text would come back as a boolean, a number and
  // null.
  c.tools.exec.envs = StringMap{{"A", "1"}, {"T", "true"}, {"N", "007"}, {"E", ""}};
  c.hpc.allowed_queues = std::vector<std::string>{"q1", "null", "3"};
  // NeedsQuotes lets "[" through, although it opens a list in YAML, so this relies on the
  // emitter's own quoting.
  c.sandbox->permissions.allow.push_back("[");
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "yaml");
    std::string text = json ? MarshalConfigJSON(c).value() : MarshalConfigYAML(c).value();
    Config back;
    // Cleared, like the sandbox below, so that what is compared came from the text and not from a
    // default.
    back.models.reset();
    back.sandbox.reset();
    auto st = DecodeInto(text, json, back);
    ASSERT_TRUE(st) << st.error().message() << "\n" << text;
    // YAML shows none as an empty list or map, which reads back as empty.
    auto marshal = json ? MarshalConfigJSON : MarshalConfigYAML;
    // Comparing the text again, not the structs, lets absent and empty count as equal in YAML.
    EXPECT_EQ(marshal(back).value(), text);
  }
}

class WriteDefault : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  testing::TempDir temp_{"kv-write-"};
  std::string dir_;
};

TEST_F(WriteDefault, PrivateFileWrittenOnceInEitherFormat) {
  for (const char* name : {"config.json", "korvanth.yaml"}) {
    SCOPED_TRACE(name);
    // Neither "new" nor "sub" exists in the first round, so both must be created; the second round
    // finds them there.
    std::string path = dir_ + "/new/sub/" + name;
    auto wrote = WriteDefaultConfig(path, "");
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_TRUE(*wrote);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/new/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string first = files::ReadFile(path).value();
    // Needs no pinning: both sides are computed on the same machine.
    Config want = DefaultConfig();
    EXPECT_EQ(first, std::string(name).ends_with(".json") ? MarshalConfigJSON(want).value()
                                                          : MarshalConfigYAML(want).value());
    // Asks for another scheduler, so that a rewrite would show in the content.
    auto again = WriteDefaultConfig(path, "pbs");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(files::ReadFile(path).value(), first);
  }
}

TEST_F(WriteDefault, AnythingAtThePathIsLeftAlone) {
  std::string link = dir_ + "/dangling.json";
  // The link exists but its target does not. Writing through it would create "missing", which the
  // last check rules out.
  ASSERT_EQ(symlink((dir_ + "/missing").c_str(), link.c_str()), 0);
  auto wrote = WriteDefaultConfig(link, "");
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(files::Exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace korvanth::config
