// Shared pieces of the hook tests: pipeline definitions, a run record in the
// isolated layout, sandbox executors with and without bubblewrap, and a real
// in-process executor (handler over a sandbox executor) whose operations
// stand in for a task's executor process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "executor/handler.h"
#include "executor/local.h"
#include "pipeline/run.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "setup/executor_ops.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::hooks::testing {

namespace v1 = ::worker::v1;

// Input for Definition, which copies these values as given and derives the remaining stage texts
// from the name.
struct StageSpec {
  std::string id;
  std::string name;
  int sort_order = 0;
  std::string pre;
  std::string post;
};

// Stages keep the vector's order and sort_order is copied untouched, so a test can make the two
// disagree. A stage named "align" gets the description "about align" and the sop "sop align".
inline v1::PipelineDefinition Definition(const std::vector<StageSpec>& stages) {
  v1::PipelineDefinition def;
  def.set_name("pipe");
  def.set_description("a pipeline");
  def.set_sop("do it");
  for (const StageSpec& s : stages) {
    v1::StageDefinition* st = def.add_stages();
    st->set_id(s.id);
    st->set_name(s.name);
    st->set_sort_order(s.sort_order);
    st->set_pre_exec_script(s.pre);
    st->set_post_exec_script(s.post);
    st->set_description("about " + s.name);
    st->set_sop("sop " + s.name);
    st->set_output_mapping_json("{}");
  }
  return def;
}

// Overrides just the sandbox switch and leaves the rest of the default config as it is.
inline std::shared_ptr<sandbox::Executor> LocalExecutor(bool bwrap) {
  sandbox::Config config = sandbox::DefaultConfig();
  config.sandbox.enabled = bwrap;
  return sandbox::NewExecutor(std::make_shared<const sandbox::Config>(config));
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644. A failed lstat
// gives 0xFFFFFFFF, which no masked mode can equal.
inline uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// A read error comes back as text, so a comparison in a test fails with the reason in its output.
inline std::string Slurp(const std::string& path) {
  auto data = util::ReadFile(path);
  return data ? *data : "<unreadable: " + data.error().message() + ">";
}

// A running in-process executor rooted at `root`; closed with the value.
class InProcessExecutor {
 public:
  // A constructor cannot return an error, so a failed step is recorded as a test failure and
  // executor_ stays null.
  explicit InProcessExecutor(const std::string& root) {
    auto handler = executor::NewExecutorHandler(LocalExecutor(false), root);
    if (!handler) {
      ADD_FAILURE() << handler.error().message();
      return;
    }
    executor::LocalFactory factory;
    factory.handler = *handler;
    auto started = factory.Start(Context::Background(), {});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    executor_ = std::move(*started);
  }
  ~InProcessExecutor() {
    if (executor_) (void)executor_->Close(Context::Background());
  }
  InProcessExecutor(const InProcessExecutor&) = delete;
  InProcessExecutor& operator=(const InProcessExecutor&) = delete;

  // Null when startup failed; a test that goes on after that failure must check before using it.
  std::shared_ptr<executor::Operations> ops() const {
    return executor_ ? executor_->Operations() : nullptr;
  }

 private:
  std::unique_ptr<executor::Executor> executor_;
};

}  // namespace korvanth::worker::hooks::testing
