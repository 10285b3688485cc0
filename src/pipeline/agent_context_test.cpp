/*
 * Checks that the context built for a stage agent makes the file tools refuse writes below the
 * pipeline's directory while reads there still pass.
 */
#include "pipeline/agent_context.h"

#include <gtest/gtest.h>

#include "sandbox/config.h"
#include "tools/policy.h"

namespace korvanth::pipeline {
namespace {

// The file tools' own write check refuses the pipeline's scripts, also when
// the pipeline lies inside the agent's work directory.
TEST(StageAgentExecutionContextTest, PipelineDirectoryIsReadOnlyToTheAgent) {
  Pipeline pipeline;
  pipeline.base_path = "/proj/pipelines/demo/";
  sandbox::ExecutionContext base;
  base.workdir = "/proj";
  base.home_dir = "/home/u";
  sandbox::ExecutionContext ctx = StageAgentExecutionContext(base, pipeline);
  EXPECT_EQ(ctx.read_only_paths, std::vector<std::string>{"/proj/pipelines/demo"});
  // Feeding the result back in must not add the directory a second time.
  EXPECT_EQ(StageAgentExecutionContext(ctx, pipeline).read_only_paths, ctx.read_only_paths);

  const sandbox::Config config;
  struct Case {
    const char* path;
    bool writable;
  };
  // "demo2" shares the text prefix "/proj/pipelines/demo" but is a different directory, so it must
  // stay writable: the match has to go by path component.
  for (const Case& c : {Case{"/proj/pipelines/demo/stages/a/pre_exec.sh", false},
                        Case{"/proj/pipelines/demo/run.sh", false},
                        Case{"/proj/pipelines/demo2/x.sh", true}, Case{"/proj/out/r.txt", true}}) {
    Status st = tools::ValidateWritablePath(config, c.path, ctx);
    EXPECT_EQ(st.has_value(), c.writable) << c.path;
    if (!c.writable && !st) {
      EXPECT_EQ(st.error().message(), "path is read-only in task policy");
    }
    EXPECT_TRUE(tools::ValidateReadablePath(config, c.path, ctx)) << c.path;
  }
  // A default Pipeline has a blank base_path, which takes the early return.
  EXPECT_EQ(StageAgentExecutionContext(base, Pipeline{}).read_only_paths.size(), 0u);
}

}  // namespace
}  // namespace korvanth::pipeline
