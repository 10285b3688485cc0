// libFuzzer target for what the platform sends the worker on its Control
// and Interaction streams: up to six messages, separated by lines "--8<--",
// each parsed as a ControlPlatformMessage (or, after a leading "I:", as an
// InteractionPlatformMessage) and handed, in order and as the receive loops
// do, to the worker's task manager (dispatches, task controls, environment
// prompts, human nudges). The runner the manager starts is a fake that carries out only
// the first steps of a real run that act on disk: it resolves the tenant's
// directory as the worker's default layout does (<data root>/users/<user>),
// translates the run and prepares its run and stage directories there. No
// model, sandbox or network is involved.
//
// What matters:
// - every run-mode dispatch is answered exactly once (a result, or the
//   duplicate notice), a refusal with its reason;
// - the runner only ever sees a dispatch of type "pipeline_run" with a task
//   id, a pipeline, a run context and a usable user id; other modes go to the
//   preflight review and are never started;
// - whatever a started run makes lies inside its own tenant's directory, and
//   nothing else below the worker's root changes.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/context.h"
#include "util/filepath.h"
#include "util/logging/process_log.h"
#include "util/text.h"
#include "worker/platform/identity.h"
#include "worker/runs/layout.h"
#include "worker/runs/paths.h"
#include "worker/taskrun/translate.h"
#include "worker/tasks/manager.h"
#include "worker/tasks/scheduler.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/resolve.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using fuzz::Die;
using fuzz::MakeTempDir;
using fuzz::SplitInput;
using fuzz::Tree;
namespace v1 = ::worker::v1;
namespace kw = ::korvanth::worker;

const std::string& Root() {
  static const std::string root = MakeTempDir("/tmp/kv_fuzz_dispatch_XXXXXX");
  return root;
}

// The process log, kept apart from the tree the checks compare and started
// afresh now and then so that it does not grow without end.
const std::string& LogDir() {
  static const std::string dir = MakeTempDir("/tmp/kv_fuzz_dispatch_log_XXXXXX");
  return dir;
}

bool Within(const std::string& path, const std::string& root) {
  return kw::runs::PathWithinRoot(path, root);
}

// The messages the manager hands to the outbound path.
struct Outbox {
  std::mutex mu;
  std::vector<v1::TaskResult> results;
  int duplicates = 0;
};

// What the fake runner saw.
struct Started {
  std::mutex mu;
  std::set<std::string> tenants;  // the directories of started runs' users
  int runs = 0;
};

class FakeRunner {
 public:
  FakeRunner(std::string users, Context gate, Started* started)
      : users_(std::move(users)), gate_(std::move(gate)), started_(started) {}

  kw::tasks::TaskOutcome Run(kw::tasks::TaskRunInput& input) {
    using kw::tasks::TaskOutcome;
    const v1::TaskDispatch& d = input.dispatch;
    if (input.task_id.empty()) Die("a task without an id was started", d.ShortDebugString());
    if (d.execution_mode() != v1::TASK_EXECUTION_MODE_RUN) {
      Die("a preflight dispatch was started as a run", d.task_id());
    }
    if (d.task_type() != "pipeline_run") Die("a task of another type was started", d.task_type());
    if (!d.has_pipeline() || !d.has_run()) Die("a task without its definition ran", d.task_id());
    const v1::RunContext& rc = d.run();
    if (TrimSpace(rc.user_id()).empty()) Die("a run without a user was started", d.task_id());
    for (const auto& [field, value] : {std::pair{"run.user_id", rc.user_id()},
                                       std::pair{"run.linux_username", rc.linux_username()},
                                       std::pair{"run.ssh_username", rc.ssh_username()}}) {
      if (!kw::platform::ValidateIdentityText(field, value)) {
        Die("a run with an unusable identity was started", field);
      }
    }
    // Nudges reach a run once it has its queue, as a real run makes it first.
    auto nudges = input.host.InstallNudgeQueue(input.task_id);
    if (nudges == nullptr) Die("a run without a nudge queue", input.task_id);
    // Every run of the input waits for the others' dispatches, so that what
    // counts as a duplicate does not hang on thread timing.
    gate_.WaitDone();

    const std::string home = kw::workdir::UserWorkdir(Root() + "/data", rc.user_id());
    if (filepath::Dir(home) != users_ || filepath::Base(home) == ".." ||
        filepath::Base(home) == ".") {
      Die("a tenant's directory that is not one below the users' directory", home);
    }
    {
      std::lock_guard lock(started_->mu);
      started_->tenants.insert(home);
      ++started_->runs;
    }
    std::error_code ec;
    fs::create_directories(home, ec);
    auto run = kw::taskrun::TranslateRun(&rc, home);
    if (!run) return TaskOutcome::Failed(run.error());
    for (const std::string* dir :
         {&(*run)->work_dir, &(*run)->run_work_dir, &(*run)->project_work_dir, &(*run)->home_dir}) {
      if (!dir->empty() && !Within(*dir, home)) Die("a run directory outside the tenant's", *dir);
    }
    if (Status st = kw::runs::PrepareRunWorkdirWithDispatcher(run->get(), &rc, nullptr); !st) {
      return TaskOutcome::Failed(st.error());
    }
    auto pipeline = kw::taskrun::TranslatePipelineWithoutHooks(d.pipeline());
    if (!pipeline) return TaskOutcome::Failed(pipeline.error());
    if (Status st =
            kw::runs::PrepareStageWorkdirsWithDispatcher(run->get(), pipeline->get(), nullptr);
        !st) {
      return TaskOutcome::Failed(st.error());
    }
    for (const auto& [stage, dir] : (*run)->stage_workdirs) {
      if (dir.empty() || !Within(dir, home))
        Die("a stage directory outside the tenant's", stage + ": " + dir);
    }
    return TaskOutcome::Ended({});
  }

 private:
  std::string users_;
  Context gate_;
  Started* started_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::logging::InitWithFile(LogDir() + "/worker.log");
  // A run that ends without a fault leaves nothing behind; a fault's abort
  // skips this and leaves the tree and the log to look at. Both names are
  // made first, so that they outlive the handler.
  (void)Root();
  std::atexit([] {
    util::logging::Close();
    std::error_code ec;
    fs::remove_all(Root(), ec);
    fs::remove_all(LogDir(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  if (++runs % 2000 == 0) {
    util::logging::Close();
    std::error_code ec;
    fs::remove(LogDir() + "/worker.log", ec);
    util::logging::InitWithFile(LogDir() + "/worker.log");
  }

  const std::string data_root = Root() + "/data";
  const std::string users = data_root + "/users";
  const std::string outside = Root() + "/outside";
  fs::remove_all(Root());
  fs::create_directories(users);
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.txt") << "not a tenant's";
  std::ofstream(data_root + "/worker-key.pem") << "the worker's own";
  std::ofstream(data_root + "/ENVIRONMENT.md") << "an environment";

  std::vector<v1::ControlPlatformMessage> messages;
  std::vector<std::optional<v1::HumanNudge>> nudges;  // beside each message, the nudge after it
  for (std::string_view part : SplitInput({reinterpret_cast<const char*>(data), size}, 5)) {
    if (part.starts_with("I:")) {
      v1::InteractionPlatformMessage m;
      if (m.ParseFromString(std::string(part.substr(2))) && m.has_human_nudge()) {
        messages.emplace_back();
        nudges.emplace_back(m.human_nudge());
      }
      continue;
    }
    v1::ControlPlatformMessage m;
    if (m.ParseFromString(std::string(part))) {
      messages.push_back(std::move(m));
      nudges.emplace_back();
    }
  }

  Outbox outbox;
  Started started;
  int run_dispatches = 0;
  int preflights = 0;
  {
    auto [gate, open] = WithCancel(Context::Background());
    FakeRunner runner(users, gate, &started);
    kw::tasks::TaskScheduler scheduler(2, 2);
    kw::tasks::TaskManagerOptions options;
    options.send = [&outbox](v1::WorkerMessage m) -> Status {
      std::lock_guard lock(outbox.mu);
      if (m.has_task_result()) outbox.results.push_back(m.task_result());
      if (m.has_status_update()) {
        const auto& meta = m.status_update().metadata();
        if (auto it = meta.find("duplicate_dispatch"); it != meta.end() && it->second == "true") {
          ++outbox.duplicates;
        }
      }
      return {};
    };
    options.send_control = [](std::string, v1::ControlWorkerMessage) -> Status { return {}; };
    options.worker_context = Context::Background();
    options.scheduler = &scheduler;
    options.runner = [&runner](const Context&, kw::tasks::TaskRunInput& input) {
      return runner.Run(input);
    };
    options.preflight_review = [&preflights](const v1::TaskDispatch&) { ++preflights; };
    options.cancel_preflight_review = [](const std::string&) { return false; };
    options.workspace_dir = data_root;
    options.cancel_watchdog_limit = std::chrono::hours(1);
    const auto outside_before = Tree(outside);
    auto data_before = Tree(data_root);
    {
      kw::tasks::TaskManager manager(std::move(options));
      for (size_t i = 0; i < messages.size(); ++i) {
        const v1::ControlPlatformMessage& m = messages[i];
        if (nudges[i]) manager.HandleHumanNudge(*nudges[i]);
        switch (m.payload_case()) {
          case v1::ControlPlatformMessage::kTaskDispatch:
            if (m.task_dispatch().execution_mode() == v1::TASK_EXECUTION_MODE_RUN) {
              ++run_dispatches;
            }
            manager.HandleTaskDispatch(m.task_dispatch());
            break;
          case v1::ControlPlatformMessage::kTaskControl:
            manager.HandleTaskControl(m.task_control());
            break;
          case v1::ControlPlatformMessage::kEnvironmentPromptRequest:
            manager.HandleEnvironmentPromptRequest(m.environment_prompt_request());
            break;
          default:
            break;
        }
      }
      open();
      manager.Wait();
    }  // joins every task thread

    if (Tree(outside) != outside_before) Die("a file outside the worker's root changed", outside);
    // Below the data root only the tenants of started runs may have changed.
    auto data_after = Tree(data_root);
    for (auto* tree : {&data_before, &data_after}) {
      std::erase_if(*tree, [&](const auto& entry) {
        for (const std::string& tenant : started.tenants) {
          if (entry.first == tenant || entry.first.starts_with(tenant + "/")) return true;
        }
        return false;
      });
    }
    if (data_after != data_before) {
      std::string detail;
      for (const auto& [path, bytes] : data_after) {
        if (!data_before.contains(path)) detail = path;
      }
      Die("something outside the started runs' tenants changed", detail);
    }
  }

  const int started_preflights = preflights;
  if (started_preflights !=
      static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.has_task_dispatch() &&
               m.task_dispatch().execution_mode() != v1::TASK_EXECUTION_MODE_RUN;
      }))) {
    Die("a preflight dispatch did not reach the review", std::to_string(started_preflights));
  }
  const int answers = static_cast<int>(outbox.results.size()) + outbox.duplicates;
  if (answers != run_dispatches) {
    Die("a run dispatch was not answered exactly once",
        std::to_string(answers) + " answers to " + std::to_string(run_dispatches));
  }
  for (const v1::TaskResult& r : outbox.results) {
    if (!r.success() && TrimSpace(r.error()).empty())
      Die("a refusal without its reason", r.task_id());
  }
  return 0;
}
