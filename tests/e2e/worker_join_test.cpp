// `worker join` as the built executable against a loopback enrolment server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/enroll_peers.h"

namespace korvanth::e2e {
namespace {

using korvanth::testing::EnrollServer;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class WorkerJoinE2E : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto server = EnrollServer::Start({.token = "join-token", .plain_http = true});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  std::unique_ptr<EnrollServer> server_;
};

TEST_F(WorkerJoinE2E, EnrolsOnceAndRefusesASecondJoin) {
  const std::string dir = home_ + "/.korvanth/certs";
  Outcome o = RunProgram(
      {"worker", "join", "--platform-addr", server_->BaseURL(), "--token", "join-token"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out,
            "Worker enrolled successfully (ID: worker-7)\n"
            "Worker enrolled successfully!\n"
            "  Worker ID:    worker-7\n"
            "  gRPC target:  127.0.0.1:7443\n"
            "  Certs stored: " +
                dir +
                "\n"
                "\n"
                "Start the worker with:\n"
                "  ruvazadozod worker start\n");

  // What the platform saw: the token as a bearer, a CSR naming only the
  // organisation.
  std::vector<testing::EnrollRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/workers/enroll");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer join-token");
  EXPECT_EQ(seen[0].csr_subject.value_or(""), "O=Korvanth Workers");
  EXPECT_TRUE(seen[0].csr_signature_ok);

  struct File {
    std::string name;
    mode_t mode;
  };
  const std::vector<File> files = {{"", 0700},
                                   {"worker.key", 0600},
                                   {"worker.crt", 0644},
                                   {"ca.crt", 0644},
                                   {"metadata.json", 0644}};
  for (const File& f : files) {
    EXPECT_EQ(ModeOf(dir + "/" + f.name), f.mode) << "'" << f.name << "'";
  }
  EXPECT_TRUE(Slurp(dir + "/worker.key").starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(Slurp(dir + "/ca.crt"), server_->ca().cert_pem());
  EXPECT_TRUE(Slurp(dir + "/worker.crt").starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto md = nlohmann::ordered_json::parse(Slurp(dir + "/metadata.json"), nullptr, false);
  ASSERT_TRUE(md.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : md.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"worker_id", "grpc_addr", "platform_addr", "enrolled_at"}));
  EXPECT_EQ(md.value("worker_id", ""), "worker-7");
  EXPECT_EQ(md.value("grpc_addr", ""), "127.0.0.1:7443");
  EXPECT_EQ(md.value("platform_addr", ""), server_->BaseURL());

  // A second join into the same directory is refused before any request and
  // leaves the enrolment as it was.
  const std::string key = Slurp(dir + "/worker.key");
  Outcome again = RunProgram(
      {"worker", "join", "--platform-addr", server_->BaseURL(), "--token", "join-token"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.ends_with("worker already enrolled (certificates exist at " + dir +
                                  "); remove existing certificates or use --certs-dir to enroll "
                                  "a different worker\n"))
      << again.err;
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(Slurp(dir + "/worker.key"), key);
}

TEST_F(WorkerJoinE2E, RefusedJoinsWriteNoCertificates) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // after "worker join --certs-dir <dir>"
    std::string last_line;
    size_t requests;  // what reached the server
  };
  const std::string url = server_->BaseURL();
  const std::vector<Case> cases = {
      {"no address", {"--token", "join-token"}, "--platform-addr is required\n", 0},
      {"no token", {"--platform-addr", url}, "--token is required\n", 0},
      {"clear text off loopback",
       {"--platform-addr", "http://192.0.2.1:9", "--token", "join-token"},
       "refusing to send the enrolment token in clear to http://192.0.2.1:9; use an https:// "
       "platform address\n",
       0},
      {"wrong token",
       {"--platform-addr", url, "--token", "other"},
       "enrollment failed (HTTP 401): {\"code\":401,\"data\":null}\n",
       1},
  };
  size_t before = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string dir = home_ + "/certs-" + std::to_string(i);
    std::vector<std::string> args = {"worker", "join", "--certs-dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunProgram(args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_TRUE(o.err.ends_with(c.last_line)) << c.name << "\n" << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/worker.key")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/worker.crt")) << c.name;
    size_t now = server_->Requests().size();
    EXPECT_EQ(now - before, c.requests) << c.name;
    before = now;
  }
}

}  // namespace
}  // namespace korvanth::e2e
