// A run record kept by a real state manager in a temporary directory, with
// a count of its saves and a switch that makes the next saves fail, and a
// backend over the driver a test names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "hpc/backend.h"
#include "internal/atomicfile/atomicfile.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::hpcjobs::testsupport {

// A job record with its id, filled further by `fill`.
inline pipeline::HPCJobState J(std::string id,
                               const std::function<void(pipeline::HPCJobState&)>& fill = {}) {
  pipeline::HPCJobState job;
  job.job_id = std::move(id);
  if (fill) fill(job);
  return job;
}

struct RunFixture {
  explicit RunFixture(std::shared_ptr<const hpc::SchedulerDriver> driver,
                      hpc::SchedulerRuntimeConfig runtime = {},
                      hpc::SchedulerTimeouts timeouts = {})
      : dir("hpcjobs_") {
    state = pipeline::NewStateManagerAtDir(dir.path() + "/state", dir.path());
    state->SetStateFileWriter([this](const std::string& path, std::string_view data, mode_t mode) {
      if (fail_saves > 0) {
        --fail_saves;
        return Status(Fail("disk full"));
      }
      ++saves;
      return internal::atomicfile::Write(path, data, mode);
    });
    run = state->NewRun("p", {});
    run->id = "run-1";
    if (driver) {
      auto b = hpc::SchedulerBackend::New(std::move(driver), std::move(runtime), timeouts, false);
      EXPECT_TRUE(b) << b.error().message();
      if (b) backend = std::move(*b);
    }
  }

  // The record as state.json holds it now.
  std::unique_ptr<pipeline::Run> Reload() {
    auto other = pipeline::NewStateManagerAtDir(dir.path() + "/state", dir.path());
    auto loaded = other->Load();
    EXPECT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded && *loaded) << "no state.json";
    return loaded ? std::move(*loaded) : nullptr;
  }

  ::korvanth::testing::TempDir dir;
  std::unique_ptr<pipeline::StateManager> state;
  std::unique_ptr<pipeline::Run> run;
  std::unique_ptr<hpc::SchedulerBackend> backend;
  std::atomic<int> saves{0};
  std::atomic<int> fail_saves{0};
};

}  // namespace korvanth::worker::hpcjobs::testsupport
