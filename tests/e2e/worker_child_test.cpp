// The worker process as the supervision daemon starts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/worker_account.h"
#include "util/time.h"

namespace korvanth::e2e {
namespace {

class WorkerChild : public TempHome {};

TEST_F(WorkerChild, WithoutCertificatesItExitsWithStatusTenAndSaysWhy) {
  const std::string certs = home_ + "/empty-certs";
  std::filesystem::create_directories(certs);
  // Root would be refused the default mode before the certificates are
  // looked for.
  WorkerAccount account;
  ASSERT_TRUE(account.ok());
  account.Own(home_);
  Outcome o = account.Run(
      {"worker", "__run-child", "--certs-dir", certs, "--platform-addr", "https://127.0.0.1:1"},
      Env({{"KORVANTH_TTY", "e2e"}}), home_);
  EXPECT_EQ(o.status, 10) << o.out << o.err;
  const std::string want =
      "no certificates found at " + certs + "; run 'ruvazadozod worker join' first";
  EXPECT_EQ(Slurp(home_ + "/.korvanth/last_exit_reason"), want);
  EXPECT_NE(o.out.find("Worker starting, platform: https://127.0.0.1:1\n"), std::string::npos)
      << o.out;

  // The log is complete when the process is gone.
  const std::string log =
      Slurp(home_ + "/.korvanth/logs/worker-" + Time::Now().FormatDate() + ".log");
  bool exiting = false;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    auto rec = nlohmann::json::parse(log.substr(pos, end - pos), nullptr, false);
    if (rec.is_object() && rec.value("message", "") == "worker exiting") {
      exiting = true;
      EXPECT_EQ(rec.value("level", ""), "ERROR");
      EXPECT_EQ(rec.value("component", ""), "worker");
      EXPECT_EQ(rec.value("error", ""), want);
    }
    pos = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_TRUE(exiting) << log;
}

}  // namespace
}  // namespace korvanth::e2e
