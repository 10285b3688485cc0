#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/enroll_peers.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"
#include "util/base64.h"
#include "util/context.h"
#include "util/fileio.h"
#include "util/time.h"
#include "worker/enroll/certs.h"
#include "worker/enroll/crypto.h"
#include "worker/enroll/exchange.h"
#include "worker/enroll/join.h"
#include "worker/enroll/proxy.h"

namespace korvanth::worker::enroll {
namespace {

using ::korvanth::testing::ConnectProxy;
using ::korvanth::testing::ConnectProxyOptions;
using ::korvanth::testing::EnrollAnswer;
using ::korvanth::testing::EnrollServer;
using ::korvanth::testing::TempDir;
using ::korvanth::testing::TestCA;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Read(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  return data ? *data : std::string("<missing>");
}

void Write(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(PublishFile(std::filesystem::path(path).parent_path(),
                          std::filesystem::path(path).filename().string(), data, mode, true));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs a shell command; its exit status and what it printed (both streams).
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// The certificate directory.

TEST(Metadata, EncodesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  struct Case {
    WorkerMetadata md;
    std::string want;
  } cases[] = {
      {{"w-1", "grpc.example:443", "https://p.example", "2026-09-02T20:37:05+02:00"},
       R"({"worker_id":"w-1","grpc_addr":"grpc.example:443","platform_addr":"https://p.example","enrolled_at":"2026-09-02T20:37:05+02:00"})"},
      {{"w-1", "g:1", "", ""}, R"({"worker_id":"w-1","grpc_addr":"g:1"})"},
      {{"", "", "", ""}, R"({"worker_id":"","grpc_addr":""})"},
      {{"a<b&c>", "g", "", ""}, R"({"worker_id":"a\u003cb\u0026c\u003e","grpc_addr":"g"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeMetadata(c.md), c.want);
}

TEST(Metadata, LoadReadsWhatItCanAndReportsTheRest) {
  TempDir dir;
  // Missing file: no record and no error.
  Result<std::optional<WorkerMetadata>> none = LoadMetadata(dir.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string text;
    std::string want_error;  // empty: success
    WorkerMetadata want;
  } cases[] = {
      {R"({"WORKER_ID":"w","grpc_addr":"g","extra":1})", "", {"w", "g", "", ""}},
      {R"({"grpc_addr":"g"})", "", {"", "g", "", ""}},
      {"not json", "parse metadata: ", {}},
      {"[1]", "parse metadata: json: cannot unmarshal array", {}},
      {R"({"worker_id":5})", "parse metadata: json: cannot unmarshal", {}},
  };
  for (const Case& c : cases) {
    Write(dir / "metadata.json", c.text);
    Result<std::optional<WorkerMetadata>> md = LoadMetadata(dir.path());
    if (c.want_error.empty()) {
      ASSERT_TRUE(md && *md) << c.text;
      EXPECT_EQ((*md)->worker_id, c.want.worker_id);
      EXPECT_EQ((*md)->grpc_addr, c.want.grpc_addr);
    } else {
      ASSERT_FALSE(md) << c.text;
      EXPECT_THAT(md.error().message(), StartsWith(c.want_error));
    }
  }
  std::filesystem::remove(dir / "metadata.json");
  std::filesystem::create_directory(dir / "metadata.json");
  Result<std::optional<WorkerMetadata>> unreadable = LoadMetadata(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "read metadata: read " + dir.Sub("metadata.json") + ": is a directory");
}

TEST(CertsExist, NeedsTheThreeCertificateFilesOnly) {
  struct Case {
    std::vector<std::string> files;
    bool want;
  } cases[] = {
      {{}, false},
      {{"worker.crt", "worker.key"}, false},
      {{"worker.crt", "ca.crt"}, false},
      {{"worker.key", "ca.crt", "metadata.json"}, false},
      {{"worker.crt", "worker.key", "ca.crt"}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) Write(dir / f, "x");
    EXPECT_EQ(CertsExist(dir.path()), c.want) << ::testing::PrintToString(c.files);
  }
  // Links are followed: a dangling one does not count.
  TempDir dir;
  Write(dir / "worker.crt", "x");
  Write(dir / "real.key", "x");
  std::filesystem::create_symlink(dir / "real.key", dir / "worker.key");
  std::filesystem::create_symlink(dir / "gone.crt", dir / "ca.crt");
  EXPECT_FALSE(CertsExist(dir.path()));
  std::filesystem::remove(dir / "ca.crt");
  std::filesystem::create_symlink(dir / "worker.crt", dir / "ca.crt");
  EXPECT_TRUE(CertsExist(dir.path()));
}

TEST(EnsureStartMetadata, ChecksTheTargetAndFillsOnlyAMissingPlatformAddress) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: no metadata.json
    std::string flag;
    std::string want_error;                  // with %s for the directory
    std::optional<std::string> want_stored;  // the file afterwards
  } cases[] = {
      {std::nullopt, "https://p",
       "worker metadata not found in %s; re-enroll with 'ruvazadozod worker join'", std::nullopt},
      {R"({"worker_id":"w","grpc_addr":""})", "https://p",
       "worker metadata at %s is missing gRPC target; re-enroll with 'ruvazadozod worker join'",
       std::nullopt},
      {R"({"worker_id":"w","grpc_addr":"g","platform_addr":"https://kept"})", "https://other", "",
       R"({"worker_id":"w","grpc_addr":"g","platform_addr":"https://kept"})"},
      {R"({"worker_id":"w","grpc_addr":"g","enrolled_at":"2026-01-02T03:04:05Z"})", "p.example:443",
       "",
       R"({"worker_id":"w","grpc_addr":"g","platform_addr":"p.example:443","enrolled_at":"2026-01-02T03:04:05Z"})"},
      {R"({"worker_id":"w","grpc_addr":"g"})", "",
       "worker metadata at %s is missing platform address; start once with --platform-addr or "
       "re-enroll with 'ruvazadozod worker join'",
       R"({"worker_id":"w","grpc_addr":"g"})"},
      {"{", "x", "parse metadata: ", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.stored) Write(dir / "metadata.json", *c.stored);
    Status s = EnsureStartMetadata(dir.path(), c.flag);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      std::string want = c.want_error;
      if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir.path());
      EXPECT_THAT(s.error().message(), StartsWith(want));
    }
    if (c.want_stored) {
      EXPECT_EQ(Read(dir / "metadata.json"), *c.want_stored);
    }
  }
}

TEST(LoadCerts, ReadsTheFilesInOrderAndTheTargetWhenItCan) {
  struct Case {
    std::vector<std::string> files;
    std::string want_error;
  } cases[] = {
      {{"worker.key", "ca.crt"}, "read cert: open %d/worker.crt: no such file or directory"},
      {{"ca.crt"}, "read cert: "},
      {{"worker.crt", "ca.crt"}, "read key: open %d/worker.key: no such file or directory"},
      {{"worker.crt", "worker.key"}, "read CA cert: open %d/ca.crt: no such file or directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) Write(dir / f, f);
    Result<CertFiles> files = LoadCerts(dir.path());
    ASSERT_FALSE(files);
    std::string want = c.want_error;
    if (size_t at = want.find("%d"); at != std::string::npos) want.replace(at, 2, dir.path());
    EXPECT_THAT(files.error().message(), StartsWith(want));
  }
  TempDir dir;
  for (const char* f : {"worker.crt", "worker.key", "ca.crt"}) Write(dir / f, f);
  Result<CertFiles> files = LoadCerts(dir.path());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->cert_pem, "worker.crt");
  EXPECT_EQ(files->key_pem, "worker.key");
  EXPECT_EQ(files->ca_pem, "ca.crt");
  EXPECT_EQ(files->grpc_addr, "");
  Write(dir / "metadata.json", "garbage");  // an unreadable record is not reported
  ASSERT_TRUE(LoadCerts(dir.path()));
  Write(dir / "metadata.json", R"({"worker_id":"w","grpc_addr":"g:443"})");
  EXPECT_EQ(LoadCerts(dir.path())->grpc_addr, "g:443");
}

TEST(CertExpiry, ReadsTheFirstCertificateAsTheOpensslCommandDoes) {
  TempDir dir;
  Result<Time> missing = CertExpiry(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("open " + dir.Sub("worker.crt")));
  Write(dir / "worker.crt", "no pem here");
  EXPECT_EQ(CertExpiry(dir.path()).error().message(), "decode cert PEM");
  Write(dir / "worker.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(CertExpiry(dir.path()).error().message(), "x509: malformed certificate");

  TestCA ca = TestCA::Make().value();
  PKey key = GenerateKey().value();
  std::string cert =
      ca.SignCSR(CreateCSR(key.get()).value(), "w", std::chrono::hours(24 * 10)).value();
  Write(dir / "worker.crt", cert + ca.cert_pem());
  Result<Time> expiry = CertExpiry(dir.path());
  ASSERT_TRUE(expiry) << expiry.error().message();
  auto [rc, out] =
      Shell("openssl x509 -noout -enddate -dateopt iso_8601 -in " + dir.Sub("worker.crt"));
  ASSERT_EQ(rc, 0) << out;
  // "notAfter=2026-09-12 20:37:05Z"
  std::string iso = out.substr(out.find('=') + 1, 20);
  iso[10] = 'T';
  EXPECT_EQ(expiry->FormatRFC3339(), iso);
}

// gRPC lets some of its threads end on their own; one may still be ending
// while the process exits. What OpenSSL kept for that thread is freed all
// the same: LeakSanitizer, which the tests run under, fails the probe
// otherwise.
TEST(KeepOpenSSLThroughExit, AThreadEndingWhileTheProcessExitsFreesItsState) {
  if (!korvanth::testing::kSanitized) GTEST_SKIP() << "needs LeakSanitizer";
  auto [rc, out] = Shell("ASAN_OPTIONS=detect_leaks=1:exitcode=23 " KV_OPENSSL_EXIT_PROBE);
  EXPECT_EQ(rc, 0) << out;
}

// ---------------------------------------------------------------------------
// Addresses.

TEST(PlatformURL, NeverSendsSecretsInClearOffLoopback) {
  struct Case {
    std::string addr;
    bool enrol;        // false: renewal
    std::string want;  // "!" + error prefix for a refusal
  } cases[] = {
      {"127.0.0.1:8443", true, "https://127.0.0.1:8443/api/v1/workers/enroll"},
      // A host that begins with "h" is still an address without a scheme.
      {"hub.example:443", true, "https://hub.example:443/api/v1/workers/enroll"},
      {"https://p.example", true, "https://p.example/api/v1/workers/enroll"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080/api/v1/workers/enroll"},
      {"http://127.3.4.5", true, "http://127.3.4.5/api/v1/workers/enroll"},
      {"http://localhost:1", true, "http://localhost:1/api/v1/workers/enroll"},
      {"http://[::1]:8080", true, "http://[::1]:8080/api/v1/workers/enroll"},
      {"http://p.example", true,
       "!refusing to send the enrolment token in clear to http://p.example; use an https:// "
       "platform address"},
      {"HTTP://10.0.0.1", true, "!refusing to send the enrolment token in clear"},
      {"http://127.0.0.1.example.com", true, "!refusing"},
      {"http://127.0.0.1:8080", false, "!refusing to send a renewal in clear"},
      {"p.example", false, "https://p.example/api/v1/workers/renew"},
      {"", false, "/api/v1/workers/renew"},
  };
  for (const Case& c : cases) {
    Result<std::string> url = c.enrol
                                  ? PlatformURL(c.addr, kEnrollPath, true, "the enrolment token")
                                  : PlatformURL(c.addr, kRenewPath, false, "a renewal");
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(url) << c.addr;
      EXPECT_THAT(url.error().message(), StartsWith(c.want.substr(1)));
    } else {
      ASSERT_TRUE(url) << c.addr << ": " << url.error().message();
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(PlatformProxyURL, TakesOnlyAURLWithAHost) {
  struct Case {
    std::optional<std::string> value;
    std::string want_host;  // empty: no proxy
    bool credentials;
  } cases[] = {
      {std::nullopt, "", false},
      {"", "", false},
      {"127.0.0.1:3128", "", false},
      {"localhost:3128", "", false},
      {"http://127.0.0.1:3128", "127.0.0.1:3128", false},
      {"http://user:pa%3Ass@proxy.example:8080", "proxy.example:8080", true},
      {"https://[::1]:443", "[::1]:443", false},
      {"http://proxy.example", "proxy.example", false},
  };
  ScopedEnv http("HTTPS_PROXY", "http://127.0.0.1:1");  // never consulted
  for (const Case& c : cases) {
    ScopedEnv env("PLATFORM_HTTP_PROXY", c.value);
    std::optional<ProxyURL> proxy = PlatformProxyURL();
    if (c.want_host.empty()) {
      EXPECT_FALSE(proxy) << c.value.value_or("<unset>");
      continue;
    }
    ASSERT_TRUE(proxy) << *c.value;
    EXPECT_EQ(proxy->HostPart(), c.want_host);
    EXPECT_EQ(proxy->HasCredentials(), c.credentials);
  }
}

// ---------------------------------------------------------------------------
// Enrolment against the loopback platform.

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = EnrollServer::Start({.token = "tok en"});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    options_.out = &out_;
    options_.trusted_roots_pem = server_->ca().cert_pem();
    certs_ = dir_.Sub("nested/certs");
  }

  ScopedEnv no_proxy_{"PLATFORM_HTTP_PROXY", std::nullopt};
  std::unique_ptr<EnrollServer> server_;
  TempDir dir_;
  std::string certs_;
  std::ostringstream out_;
  ExchangeOptions options_;
};

TEST_F(EnrollTest, JoinWritesAPrivateKeyTheCertificatesAndTheMetadata) {
  Time before = Time::Now().Truncate(std::chrono::seconds(1));
  Status s = Join(server_->BaseURL(), "tok en", certs_, options_);
  ASSERT_TRUE(s) << s.error().message();
  Time after = Time::Now();

  EXPECT_EQ(ModeOf(certs_), 0700u);
  EXPECT_EQ(ModeOf(dir_.Sub("nested")), 0700u);
  EXPECT_EQ(ModeOf(certs_ + "/worker.key"), 0600u);
  EXPECT_EQ(ModeOf(certs_ + "/worker.crt"), 0644u);
  EXPECT_EQ(ModeOf(certs_ + "/ca.crt"), 0644u);
  EXPECT_EQ(ModeOf(certs_ + "/metadata.json"), 0644u);

  std::string key = Read(certs_ + "/worker.key");
  EXPECT_THAT(key, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(DecodePEM(key, true).size(), 1u);
  auto [rc, check] = Shell("openssl ec -check -noout -in " + certs_ + "/worker.key");
  EXPECT_EQ(rc, 0) << check;
  EXPECT_THAT(check, HasSubstr("EC Key valid."));
  auto [rc_curve, text] = Shell("openssl ec -noout -text -in " + certs_ + "/worker.key");
  EXPECT_THAT(text, HasSubstr("prime256v1"));
  // The stored certificate is the one issued for this key.
  auto [rc1, cert_pub] = Shell("openssl x509 -noout -pubkey -in " + certs_ + "/worker.crt");
  auto [rc2, key_pub] = Shell("openssl ec -pubout -in " + certs_ + "/worker.key 2>/dev/null");
  EXPECT_EQ(cert_pub, key_pub);
  auto [rc3, verify] =
      Shell("openssl verify -CAfile " + certs_ + "/ca.crt " + certs_ + "/worker.crt");
  EXPECT_EQ(rc3, 0) << verify;
  EXPECT_EQ(Read(certs_ + "/ca.crt"), server_->ca().cert_pem());

  Result<std::optional<WorkerMetadata>> md = LoadMetadata(certs_);
  ASSERT_TRUE(md && *md);
  Result<Time> enrolled = Time::ParseRFC3339((*md)->enrolled_at);
  ASSERT_TRUE(enrolled) << (*md)->enrolled_at;
  EXPECT_EQ(enrolled->FormatRFC3339(), (*md)->enrolled_at);  // whole seconds, numeric zone
  EXPECT_EQ(enrolled->OffsetSeconds(), Time::Now().OffsetSeconds());
  EXPECT_FALSE(enrolled->Before(before));
  EXPECT_FALSE(enrolled->After(after));
  EXPECT_EQ(Read(certs_ + "/metadata.json"),
            R"({"worker_id":"worker-7","grpc_addr":"127.0.0.1:7443","platform_addr":")" +
                server_->BaseURL() + R"(","enrolled_at":")" + (*md)->enrolled_at + R"("})");

  std::vector<testing::EnrollRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::EnrollRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/workers/enroll");
  EXPECT_EQ(req.headers.at("Authorization"), "Bearer tok en");
  EXPECT_EQ(req.headers.at("Content-Type"), "application/json");
  EXPECT_THAT(req.body, StartsWith(R"({"csr":")"));
  EXPECT_EQ(req.body.find(',', 0), std::string::npos);  // "csr" is the only key
  EXPECT_EQ(req.csr_subject.value_or("<none>"), "O=Korvanth Workers");
  EXPECT_EQ(req.csr_extensions, 0);
  EXPECT_TRUE(req.csr_signature_ok);
  EXPECT_FALSE(req.client_cert);

  EXPECT_EQ(out_.str(),
            "Worker enrolled successfully (ID: worker-7)\n"
            "Worker enrolled successfully!\n"
            "  Worker ID:    worker-7\n"
            "  gRPC target:  127.0.0.1:7443\n"
            "  Certs stored: " +
                certs_ +
                "\n"
                "\n"
                "Start the worker with:\n"
                "  ruvazadozod worker start\n");

  // A second join into the same directory is refused before any request.
  Status again = Join(server_->BaseURL(), "tok en", certs_, options_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "worker already enrolled (certificates exist at " + certs_ +
                "); remove existing certificates or use --certs-dir to enroll a different worker");
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(EnrollTest, JoinChecksItsArgumentsFirst) {
  struct Case {
    std::string addr, token, want;
  } cases[] = {
      {"", "", "--platform-addr is required"},
      {"", "tok", "--platform-addr is required"},
      {"https://x", "", "--token is required"},
  };
  for (const Case& c : cases) {
    Status s = Join(c.addr, c.token, certs_, options_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(certs_));
}

TEST_F(EnrollTest, RefusedAnswersWriteNothing) {
  struct Case {
    EnrollAnswer answer;
    std::string want;
  } cases[] = {
      {{201, R"({"code":0,"data":{}})"}, R"(enrollment failed (HTTP 201): {"code":0,"data":{}})"},
      {{403, "forbidden\n"}, "enrollment failed (HTTP 403): forbidden\n"},
      {{200, R"({"code":3,"data":{"cert":"x"}})"}, "enrollment failed (code 3)"},
      {{200, "<html>"}, "parse response: "},
      {{200, R"({"code":"3"})"}, "parse response: json: cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    server_->Push(c.answer);
    Result<std::string> target = Enroll(server_->BaseURL(), "tok en", certs_, options_);
    ASSERT_FALSE(target) << c.answer.body;
    EXPECT_THAT(target.error().message(), StartsWith(c.want));
    EXPECT_TRUE(std::filesystem::is_empty(certs_)) << c.answer.body;
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(EnrollTest, AnAnswerWithoutCodeIsSuccessAndAStaleKeyIsMadePrivate) {
  std::filesystem::create_directories(certs_);
  Write(certs_ + "/worker.key", "old", 0644);
  server_->Push({200, R"({"data":{"worker_id":"w9","cert":"C","ca_cert":"A","grpc_addr":"g:1"}})"});
  Result<std::string> target = Enroll(server_->BaseURL(), "tok en", certs_, options_);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, "g:1");
  EXPECT_EQ(ModeOf(certs_ + "/worker.key"), 0600u);
  EXPECT_NE(Read(certs_ + "/worker.key"), "old");
  EXPECT_EQ(Read(certs_ + "/worker.crt"), "C");  // the texts are stored as sent
  EXPECT_EQ(Read(certs_ + "/ca.crt"), "A");
  EXPECT_EQ(out_.str(), "Worker enrolled successfully (ID: w9)\n");
}

TEST_F(EnrollTest, TransportFailuresSayWhichRequest) {
  struct Case {
    std::string addr;
    ExchangeOptions options;
    std::string want;
  } cases[] = {
      // The platform's certificate is checked against the trusted roots.
      {server_->BaseURL(),
       {.out = &out_},
       "enroll request: Post \"" + server_->BaseURL() + "/api/v1/workers/enroll\": "},
      {"http://127.0.0.1:1", options_,
       "enroll request: Post \"http://127.0.0.1:1/api/v1/workers/enroll\": "},
      {"http://192.0.2.1:80", options_, "refusing to send the enrolment token in clear"},
  };
  for (const Case& c : cases) {
    Result<std::string> target = Enroll(c.addr, "tok en", certs_, c.options);
    ASSERT_FALSE(target) << c.addr;
    EXPECT_THAT(target.error().message(), StartsWith(c.want));
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(CertsExist(certs_));
}

// ---------------------------------------------------------------------------
// Renewal.

class RenewTest : public EnrollTest {
 protected:
  void SetUp() override {
    EnrollTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Enroll(server_->BaseURL(), "tok en", certs_, options_));
    out_.str("");
    key_ = Read(certs_ + "/worker.key");
    cert_ = Read(certs_ + "/worker.crt");
    ca_ = Read(certs_ + "/ca.crt");
    metadata_ = Read(certs_ + "/metadata.json");
  }

  void ExpectUnchanged() {
    EXPECT_EQ(Read(certs_ + "/worker.key"), key_);
    EXPECT_EQ(Read(certs_ + "/worker.crt"), cert_);
    EXPECT_EQ(Read(certs_ + "/ca.crt"), ca_);
    EXPECT_EQ(Read(certs_ + "/metadata.json"), metadata_);
  }

  std::string key_, cert_, ca_, metadata_;
};

TEST_F(RenewTest, ReplacesTheCertificateOverMutualTLSAndKeepsTheKey) {
  Status s = Renew(server_->BaseURL(), certs_, options_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out_.str(), "Worker certificate renewed successfully\n");
  EXPECT_EQ(Read(certs_ + "/worker.key"), key_);
  EXPECT_EQ(Read(certs_ + "/metadata.json"), metadata_);
  std::string renewed = Read(certs_ + "/worker.crt");
  EXPECT_NE(renewed, cert_);
  EXPECT_EQ(ModeOf(certs_ + "/worker.crt"), 0644u);
  auto [rc, verify] =
      Shell("openssl verify -CAfile " + certs_ + "/ca.crt " + certs_ + "/worker.crt");
  EXPECT_EQ(rc, 0) << verify;

  std::vector<testing::EnrollRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const testing::EnrollRequest& req = requests[1];
  EXPECT_EQ(req.path, "/api/v1/workers/renew");
  EXPECT_TRUE(req.client_cert_verified);
  EXPECT_EQ(req.client_cn, "worker-7");
  EXPECT_EQ(req.headers.at("X-Worker-ID"), "worker-7");
  EXPECT_EQ(req.headers.count("Authorization"), 0u);
  EXPECT_EQ(req.csr_subject.value_or("<none>"), "O=Korvanth Workers");
  EXPECT_TRUE(req.csr_signature_ok);
}

TEST_F(RenewTest, RefusesAnswersThatWouldReplaceTheCertificateWithAWrongOne) {
  TestCA other = TestCA::Make("Other CA").value();
  PKey stranger = GenerateKey().value();
  std::string stranger_csr = CreateCSR(stranger.get()).value();
  PKey mine = ParseSEC1Key(DecodePEM(key_)[0].bytes).value();
  std::string my_csr = CreateCSR(mine.get()).value();
  auto answer = [](const std::string& cert, const std::string& ca) {
    return EnrollAnswer{
        200, nlohmann::json{{"code", 0}, {"data", {{"cert", cert}, {"ca_cert", ca}}}}.dump()};
  };
  struct Case {
    std::string name;
    EnrollAnswer answer;
    std::string want;
  } cases[] = {
      {"another key", answer(server_->ca().SignCSR(stranger_csr, "worker-7").value(), ca_),
       "renewal failed: issued certificate does not match the worker key"},
      {"another CA", answer(other.SignCSR(my_csr, "worker-7").value(), ca_),
       "renewal failed: issued certificate does not chain to the returned CA: "},
      {"CA of the cert not sent",
       answer(other.SignCSR(my_csr, "worker-7").value(), server_->ca().cert_pem()),
       "renewal failed: issued certificate does not chain to the returned CA: "},
      {"no certificate", answer("", ca_), "renewal failed: issued certificate does not parse"},
      {"expired",
       answer(server_->ca().SignCSR(my_csr, "worker-7", std::chrono::hours(-2)).value(), ca_),
       "renewal failed: issued certificate does not chain to the returned CA: certificate has "
       "expired"},
      {"HTTP 500", {500, "oops"}, "renewal failed (HTTP 500): oops"},
      {"code 5", {200, R"({"code":5})"}, "renewal failed (code 5)"},
  };
  for (const Case& c : cases) {
    server_->Push(c.answer);
    Status s = Renew(server_->BaseURL(), certs_, options_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), StartsWith(c.want)) << c.name;
    ExpectUnchanged();
  }
  // A cert for the same key from the same CA is accepted.
  server_->Push(answer(server_->ca().SignCSR(my_csr, "worker-7").value(), ca_));
  EXPECT_TRUE(Renew(server_->BaseURL(), certs_, options_));
}

TEST_F(RenewTest, TalksOnlyToAServerThatProvesItselfAgainstTheStoredCA) {
  auto impostor = EnrollServer::Start({});
  ASSERT_TRUE(impostor) << impostor.error().message();
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {(*impostor)->BaseURL(),
       "renew request: Post \"" + (*impostor)->BaseURL() + "/api/v1/workers/renew\": "},
      {"http://127.0.0.1:" + std::to_string(server_->port()),
       "create request: refusing to send a renewal in clear"},
      {"", "renew request: Post \"/api/v1/workers/renew\": unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    Status s = Renew(c.addr, certs_, options_);
    ASSERT_FALSE(s) << c.addr;
    EXPECT_THAT(s.error().message(), StartsWith(c.want));
    ExpectUnchanged();
  }
  EXPECT_TRUE((*impostor)->Requests().empty());
}

TEST_F(RenewTest, ChecksTheStoredFilesBeforeAnyRequest) {
  struct Case {
    std::string file, content, want;
  } cases[] = {
      {"worker.key", "no pem", "decode key PEM"},
      {"worker.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "parse key: x509: failed to parse EC private key"},
      {"metadata.json", "{", "read metadata: parse metadata: "},
      {"ca.crt", "not a cert", "build renew client: append CA cert"},
      {"worker.crt", "not a cert",
       "build renew client: load key pair: tls: failed to find any PEM data in certificate input"},
  };
  for (const Case& c : cases) {
    std::string saved = Read(certs_ + "/" + c.file);
    Write(certs_ + "/" + c.file, c.content);
    Status s = Renew(server_->BaseURL(), certs_, options_);
    ASSERT_FALSE(s) << c.file;
    EXPECT_THAT(s.error().message(), StartsWith(c.want));
    Write(certs_ + "/" + c.file, saved);
  }
  std::filesystem::remove(certs_ + "/metadata.json");
  EXPECT_EQ(Renew(server_->BaseURL(), certs_, options_).error().message(),
            "metadata.json not found in " + certs_);
  std::filesystem::remove(certs_ + "/ca.crt");
  EXPECT_THAT(Renew(server_->BaseURL(), certs_, options_).error().message(),
              StartsWith("load certs: read CA cert: open "));
  EXPECT_EQ(server_->Requests().size(), 1u);  // the enrolment only
}

// ---------------------------------------------------------------------------
// The proxy.

TEST_F(EnrollTest, EnrolmentGoesThroughThePlatformProxyOnly) {
  TestCA proxy_ca = TestCA::Make("Proxy CA").value();
  options_.trusted_roots_pem = server_->ca().cert_pem() + proxy_ca.cert_pem();
  auto plain = ConnectProxy::Start({});
  auto tls = ConnectProxy::Start({.tls_ca = &proxy_ca, .required_credentials = "us er:p@ss"});
  ASSERT_TRUE(plain && tls);
  const std::string target = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string proxy;
    ConnectProxy* seen;  // the proxy that must see the CONNECT; null: none
    std::string want_error;
    std::string want_auth;
  } cases[] = {
      {"http://" + (*plain)->HostPort(), plain->get(), "", ""},
      {"https://us%20er:p%40ss@" + (*tls)->HostPort(), tls->get(), "",
       "Basic " + util::EncodeBase64("us er:p@ss")},
      // The leg to an http proxy is the user's own network: its
      // credentials are sent (and the log says they travel unencrypted).
      {"http://u:p@" + (*plain)->HostPort(), plain->get(), "",
       "Basic " + util::EncodeBase64("u:p")},
      {"https://" + (*tls)->HostPort(), tls->get(),
       "enroll request: ", ""},  // 407 without credentials
  };
  ScopedEnv usual("HTTPS_PROXY", "http://127.0.0.1:1");  // would fail if it were used
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv env("PLATFORM_HTTP_PROXY", c.proxy);
    size_t plain_before = (*plain)->Records().size(), tls_before = (*tls)->Records().size();
    Result<std::string> got = Enroll(server_->BaseURL(), "tok en", dir.Sub("c"), options_);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.proxy << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.proxy;
      EXPECT_THAT(got.error().message(), StartsWith(c.want_error));
    }
    size_t plain_seen = (*plain)->Records().size() - plain_before;
    size_t tls_seen = (*tls)->Records().size() - tls_before;
    EXPECT_EQ(plain_seen, c.seen == plain->get() ? 1u : 0u) << c.proxy;
    EXPECT_EQ(tls_seen, c.seen == tls->get() ? 1u : 0u) << c.proxy;
    if (c.seen != nullptr && !c.seen->Records().empty()) {
      testing::ConnectRecord rec = c.seen->Records().back();
      EXPECT_EQ(rec.request_line, "CONNECT " + target + " HTTP/1.1");
      if (!c.want_auth.empty()) {
        EXPECT_EQ(rec.headers["Proxy-Authorization"], c.want_auth);
      }
    }
  }
}

// A listening socket on loopback that the test accepts from itself.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
  static Listener Open() {
    Listener l;
    l.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(l.fd.get(), 8), 0);
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }
};

ProxyURL MustProxy(const std::string& raw) {
  ScopedEnv env("PLATFORM_HTTP_PROXY", raw);
  std::optional<ProxyURL> p = PlatformProxyURL();
  EXPECT_TRUE(p) << raw;
  return p.value_or(ProxyURL{});
}

std::string ReadAllFrom(TunnelConn& conn, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    Result<size_t> n = conn.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(ProxyDialer, TunnelsDeliveringBytesTheProxySentWithItsAnswerFirst) {
  TestCA proxy_ca = TestCA::Make("Proxy CA").value();
  Listener target = Listener::Open();
  struct Case {
    std::string name;
    ConnectProxyOptions options;
    bool tls;
    std::string userinfo;
  } cases[] = {
      {"plain", {.after_ok = "early"}, false, ""},
      {"tls with credentials",
       {.tls_ca = &proxy_ca, .after_ok = "early", .required_credentials = "u:"},
       true,
       "u@"},
  };
  for (Case& c : cases) {
    auto proxy = ConnectProxy::Start(c.options);
    ASSERT_TRUE(proxy);
    DialFunc dial = ProxyDialer(
        {.trusted_roots_pem = proxy_ca.cert_pem()},
        MustProxy((c.tls ? "https://" : "http://") + c.userinfo + (*proxy)->HostPort()));
    Result<std::unique_ptr<TunnelConn>> conn = dial(Context::Background(), target.HostPort());
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    EXPECT_EQ((*conn)->OverTLS(), c.tls);
    EXPECT_EQ((*conn)->Buffered(), 5u) << c.name;
    UniqueFd accepted(::accept(target.fd.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    ASSERT_EQ(::write(accepted.get(), "-from-target", 12), 12);
    EXPECT_EQ(ReadAllFrom(**conn, 17), "early-from-target") << c.name;
    ASSERT_TRUE((*conn)->Write("ping"));
    char buf[8] = {};
    ASSERT_EQ(::read(accepted.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    std::vector<testing::ConnectRecord> records = (*proxy)->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].request_line, "CONNECT " + target.HostPort() + " HTTP/1.1");
    EXPECT_EQ(records[0].headers["Host"], target.HostPort());
    EXPECT_EQ(records[0].headers.count("Proxy-Authorization"), c.userinfo.empty() ? 0u : 1u);
    (*conn)->Close();
  }
}

TEST(ProxyDialer, ReportsEachFailingStep) {
  TestCA proxy_ca = TestCA::Make("Proxy CA").value();
  auto refusing = ConnectProxy::Start({.refuse_with = "407 Proxy Authentication Required"});
  auto tls = ConnectProxy::Start({.tls_ca = &proxy_ca});
  ASSERT_TRUE(refusing && tls);
  Listener silent = Listener::Open();  // accepts (in its backlog) and never answers
  Listener closed = Listener::Open();
  std::string closed_addr = closed.HostPort();
  closed.fd.Reset();
  const std::string target = "127.0.0.1:9";
  struct Case {
    std::string proxy;
    std::string want;
  } cases[] = {
      {"http://" + (*refusing)->HostPort(), "proxy " + (*refusing)->HostPort() +
                                                " refused CONNECT to 127.0.0.1:9: 407 Proxy "
                                                "Authentication Required"},
      {"http://127.0.0.1",
       "dial proxy 127.0.0.1: dial tcp: address 127.0.0.1: missing port in address"},
      {"http://" + closed_addr,
       "dial proxy " + closed_addr + ": dial tcp " + closed_addr + ": connect: connection refused"},
      // Credentials to an http proxy are sent; this one refuses them.
      {"http://u:p@" + (*refusing)->HostPort(), "proxy " + (*refusing)->HostPort() +
                                                    " refused CONNECT to 127.0.0.1:9: 407 Proxy "
                                                    "Authentication Required"},
      // Without the proxy's CA the TLS handshake to it fails.
      {"https://" + (*tls)->HostPort() + "#untrusted",
       "dial proxy " + (*tls)->HostPort() + ": tls: failed to verify certificate"},
      {"http://" + silent.HostPort(),
       "read CONNECT response from " + silent.HostPort() + ": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    bool untrusted = c.proxy.ends_with("#untrusted");
    DialFunc dial = ProxyDialer({.trusted_roots_pem = untrusted ? "" : proxy_ca.cert_pem()},
                                MustProxy(c.proxy));
    // Only the silent proxy is meant to run into the deadline; the others get
    // room for a handshake on a loaded machine.
    const bool waits = c.want.ends_with("context deadline exceeded");
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), std::chrono::milliseconds(waits ? 300 : 10000));
    Result<std::unique_ptr<TunnelConn>> conn = dial(ctx, target);
    cancel();
    ASSERT_FALSE(conn) << c.proxy;
    EXPECT_THAT(conn.error().message(), StartsWith(c.want));
  }
  std::vector<testing::ConnectRecord> refused = (*refusing)->Records();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].headers.count("Proxy-Authorization"), 0u);
  EXPECT_EQ(refused[1].headers["Proxy-Authorization"], "Basic " + util::EncodeBase64("u:p"));
}

}  // namespace
}  // namespace korvanth::worker::enroll
