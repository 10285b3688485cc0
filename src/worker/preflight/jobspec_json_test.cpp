/*
 * Pins how DecodeHPCJobSpec turns JSON text into a job spec: which fields it fills, which input it
 * refuses, and where decoding ends and Validate begins.
 */
#include "worker/preflight/jobspec_json.h"

#include <gtest/gtest.h>

namespace korvanth::worker::preflight {
namespace {

TEST(DecodeHPCJobSpecTest, ReadsEveryKindOfFieldAndIgnoresUnknownKeys) {
  auto spec = DecodeHPCJobSpec(R"({"Script":"run.sh","partition":"cpu","nodes":2,
      "script_inline":true,"gpus":1,"walltime_minutes":30,"environment":{"A":"1"},
      "modules":["gcc"],"extra_args":["--x"],"native_options":{"k":"v"},"unknown":[1],
      "runtime_options":{"ignored":"yes"}})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->script, "run.sh") << "keys match without regard to case";
  EXPECT_TRUE(spec->script_inline);
  EXPECT_EQ(spec->partition, "cpu");
  EXPECT_EQ(spec->nodes, 2);
  EXPECT_EQ(spec->gpus, 1);
  EXPECT_EQ(spec->walltime_minutes, 30);
  EXPECT_EQ(spec->environment.at("A"), "1");
  EXPECT_EQ(spec->modules, std::vector<std::string>{"gcc"});
  EXPECT_EQ(spec->extra_args, std::vector<std::string>{"--x"});
  EXPECT_EQ(spec->native_options.at("k"), "v");
  // The text gives runtime_options a value, yet decoding succeeds and the map stays empty, so a
  // job template cannot set it.
  EXPECT_TRUE(spec->runtime_options.empty());
}

TEST(DecodeHPCJobSpecTest, RefusesWhatIsNotAJob) {
  // Broken syntax, a top level that is not an object, and members of the wrong type are all
  // refused; 1.5 nodes is an error, not rounded to 1.
  for (const char* text :
       {"{", "[1]", "\"x\"", R"({"nodes":"two"})", R"({"nodes":1.5})", R"({"environment":["A"]})",
        R"({"environment":{"A":1}})", R"({"modules":"gcc"})", R"({"script_inline":"yes"})"}) {
    EXPECT_FALSE(DecodeHPCJobSpec(text)) << text;
  }
  auto null = DecodeHPCJobSpec("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Validate()) << "null decodes to the empty job";
}

}  // namespace
}  // namespace korvanth::worker::preflight
