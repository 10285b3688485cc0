// A platform task as the worker tests dispatch it: two stages whose agent
// reports each stage complete, scripted on the loopback model server.
#pragma once

#include <string>

#include "tests/support/fake_model_server.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::testing {

// One stage's work: the agent reports success through the stage-complete
// tool, then ends its turn.
inline void ScriptStageComplete(FakeModelServer& server, const std::string& id) {
  server.Push(anthropic::Stream({
      anthropic::MessageStart(),
      anthropic::ToolUseBlockStart(0, "toolu_" + id, "pipeline_stage_complete"),
      anthropic::InputJSONDelta(
          0, R"({"action":"stage_complete","status":"success","message":"done )" + id + R"("})"),
      anthropic::BlockStop(0),
      anthropic::MessageDelta("tool_use", 5),
      anthropic::MessageStop(),
  }));
  server.Push(anthropic::Stream(anthropic::TextAnswer({"Stage ", id, " finished."})));
}

// Task "task-1" of type pipeline_run: stages s1 and s2 (named stage1 and
// stage2), run "run-1" of user-1 in runs/r1 with the project directory
// "project" beside it.
inline ::worker::v1::TaskDispatch TwoStageDispatch() {
  ::worker::v1::TaskDispatch d;
  d.set_task_id("task-1");
  d.set_task_type("pipeline_run");
  auto* p = d.mutable_pipeline();
  p->set_name("two-stage");
  for (int i = 1; i <= 2; ++i) {
    auto* s = p->add_stages();
    s->set_id("s" + std::to_string(i));
    s->set_name("stage" + std::to_string(i));
    s->set_sort_order(i);
    s->set_sop("Report the stage as complete.");
  }
  auto* rc = d.mutable_run();
  rc->set_run_id("run-1");
  rc->set_pipeline_id("pipe-1");
  rc->set_project_id("proj-1");
  rc->set_user_id("user-1");
  rc->set_run_workdir_name("runs/r1");
  rc->set_project_workdir_name("project");
  return d;
}

}  // namespace korvanth::testing
