// Shared pieces of the worker's tests: a home directory of the test's own, the
// log records written meanwhile, a connection cycle played from a script, and
// the account a worker is told it runs as.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/log_records.h"
#include "tests/support/temp_dir.h"
#include "util/channel.h"
#include "util/fileio.h"
#include "util/logging/process_log.h"
#include "worker/connection.h"
#include "worker/fatal.h"
#include "worker/worker.h"

namespace korvanth::worker::testing {

// Points HOME at a fresh temporary directory and the process log at a file
// in it while alive.
class TestHome {
 public:
  TestHome() {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
    log_path_ = dir_.path() + "/test.log";
    util::logging::InitWithFile(log_path_);
  }
  ~TestHome() {
    util::logging::Close();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  const std::string& log_path() const { return log_path_; }

  // The records of `file` (the test log by default) whose message is
  // `message`, in order.
  std::vector<nlohmann::json> Records(std::string_view message,
                                      const std::string& file = "") const {
    util::logging::Sync();
    return korvanth::testing::LogRecordsNamed(
        ReadFile(file.empty() ? log_path_ : file).value_or(""), message);
  }

 private:
  korvanth::testing::TempDir dir_{"kv_worker_"};
  std::optional<std::string> saved_home_;
  std::string log_path_;
};

// One scripted cycle: what it reports, and an action run inside it.
struct Step {
  bool connected = false;
  std::optional<std::string> error{};  // none: the cycle ends without error
  bool fatal = false;
  DisconnectReason reason = DisconnectReason::kTransient;
  std::function<void()> during{};
};

// Plays the steps in order (the last one repeats) and reports every call
// with the clock's time on `calls`.
class ScriptedCycle final : public ConnectionCycle {
 public:
  ScriptedCycle(std::vector<Step> steps, const Clock& clock)
      : steps_(std::move(steps)), clock_(clock) {}

  CycleOutcome InitAndRun(Worker&) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      step = steps_[std::min(count_, steps_.size() - 1)];
      ++count_;
      if (step.error) reasons_[*step.error] = step.reason;
    }
    if (step.during) step.during();
    (void)calls->TrySend(clock_.Now());  // unbounded: always fits
    if (!step.error) return {step.connected, {}};
    Error err =
        step.fatal ? Errorf("register: {}", NewFatalError(*step.error)) : Error(*step.error);
    return {step.connected, Fail(err)};
  }

  DisconnectReason ClassifyDisconnect(const Error& err) const override {
    std::lock_guard lock(mu_);
    auto it = reasons_.find(err.message());
    return it == reasons_.end() ? DisconnectReason::kTransient : it->second;
  }

  size_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  std::shared_ptr<Channel<SteadyClock::time_point>> calls =
      Channel<SteadyClock::time_point>::Make(Channel<SteadyClock::time_point>::kUnbounded);

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  size_t count_ = 0;
  std::map<std::string, DisconnectReason> reasons_;
  const Clock& clock_;
};

// The tests run as root, which the shared-account work-directory modes
// refuse at start; a worker of those modes is told it runs as an ordinary
// account.
inline Option AsOrdinaryAccount() {
  return WithEffectiveUid([] { return uid_t{1000}; });
}

}  // namespace korvanth::worker::testing
