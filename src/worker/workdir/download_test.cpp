// Downloads from a loopback HTTP(S) server of our own into a temporary work
// directory: the size cap, status and transport failures, certificate
// checks, and the network policy at the first address and at every redirect.
#include "worker/workdir/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sandbox/executor.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;
using korvanth::testing::FakeModelServer;
using korvanth::testing::FakeModelServerOptions;
using korvanth::testing::Reply;
using korvanth::testing::TempDir;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hidden names are listed too, so a leftover temporary file would show up. The names are sorted
// because directory order is unspecified.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Reply Body(std::string bytes, int status = 200) {
  Reply r;
  r.status = status;
  r.Bytes(std::move(bytes));
  return r;
}

// The location is sent as given, so tests can use both relative and absolute targets.
Reply Redirect(const std::string& location) {
  Reply r;
  r.status = 302;
  r.Header("Location", location);
  return r;
}

// Starts from the default sandbox config and changes just the network part, so the default write
// rules still apply in these tests.
std::shared_ptr<const sandbox::Executor> Policy(bool isolation, std::vector<std::string> allow) {
  auto c = std::make_shared<sandbox::Config>(sandbox::DefaultConfig());
  c->sandbox.network.isolation = isolation;
  c->sandbox.network.allow = std::move(allow);
  return sandbox::NewExecutor(c);
}

// Runs downloads with isolation off, which lets the loopback server be reached. No dispatcher or
// owner is set, so the files are written by the worker's own path, SaveByWorker. Tests adjust env_
// before they call Get.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    env_.policy = Policy(false, {});
  }

  // Sends the url and path untrimmed, so the trimming under test is that of DownloadWorkdirFile.
  Result<pb::WorkdirDownloadResult> Get(const std::string& url, const std::string& path) {
    pb::WorkdirDownload d;
    d.set_url(url);
    d.set_relative_path(path);
    return DownloadWorkdirFile(Context(), env_, dir_.path(), &d);
  }

  TempDir dir_;
  std::unique_ptr<FakeModelServer> server_;
  DownloadEnv env_;
};

TEST_F(DownloadTest, RequestsThatNeverReachTheNetwork) {
  // The rows follow the order of the checks: the first five fail on the arguments themselves, the
  // last three on the destination path. The messages are compared whole, so they must carry no
  // "download failed" prefix.
  struct Case {
    const char* url;
    const char* path;
    const char* error;
  } cases[] = {
      {"  ", "a", "url is required"},
      {"http://127.0.0.1/x", " ", "relative_path is required"},
      {"ftp://127.0.0.1/x", "a", "url must be a valid HTTP or HTTPS URL"},
      {"file:///etc/passwd", "a", "url must be a valid HTTP or HTTPS URL"},
      {"http://[::1", "a", "url must be a valid HTTP or HTTPS URL"},
      {"http://127.0.0.1/x", "../out", "path escapes working directory"},
      {"http://127.0.0.1/x", "/etc/x", "absolute paths are not allowed"},
      {"http://127.0.0.1/x", ".ssh/authorized_keys", "path is denied by sandbox policy"},
  };
  for (const Case& c : cases) {
    auto got = Get(c.url, c.path);
    ASSERT_FALSE(got) << c.url << " " << c.path;
    EXPECT_EQ(got.error().message(), c.error) << c.url << " " << c.path;
  }
  // A null request is what the handler passes when the call holds no download message.
  EXPECT_EQ(DownloadWorkdirFile(Context(), env_, dir_.path(), nullptr).error().message(),
            "download is required");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DownloadTest, SizeCapKeepsTheOldContentAndLeavesNoTemporaryFile) {
  env_.settings.max_bytes = 100;
  { std::ofstream(dir_ / "data.bin") << "old"; }
  // Exactly at the cap: the reader would allow 101 bytes, 100 arrive, and 100 is not above the
  // cap, so the file is committed.
  server_->Push(Body(std::string(100, 'a')));
  auto ok = Get("  " + server_->BaseURL() + "/f  ", "./data.bin");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->bytes_downloaded(), 100);
  EXPECT_EQ(ok->relative_path(), "./data.bin");  // as received, trimmed only
  EXPECT_EQ(ReadAll(dir_ / "data.bin"), std::string(100, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data.bin").c_str(), &st), 0);
  // The old file was made by a plain ofstream; the mode seen here is that of the new file which
  // took its place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One byte over: the reader lets all 101 bytes through, and the count of 101 against 100 is what
  // fails.
  server_->Push(Body(std::string(101, 'b')));
  auto over = Get(server_->BaseURL() + "/f", "data.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "downloaded file exceeds maximum size limit (100 bytes)");
  EXPECT_EQ(ReadAll(dir_ / "data.bin"), std::string(100, 'a'));
  // The listing holds the whole directory, so this also shows that the temporary file of the
  // failed transfer is gone.
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"data.bin"});
}

// With an empty body the copy loop ends at its first piece with a count of 0, and the commit alone
// makes the file appear. The two missing folders must be created on the way.
TEST_F(DownloadTest, EmptyBodyAndMissingFoldersMakeTheFile) {
  server_->Push(Body(""));
  auto got = Get(server_->BaseURL() + "/e", "new/deeper/empty.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bytes_downloaded(), 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new/deeper/empty.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "new/deeper/empty.txt"), 0u);
}

// The rows fail at three stages: at the status, at the final commit because a directory holds the
// name, and at the creation of the temporary file because a folder on the way is a link. Only the
// start of the message is compared, since the rest is the underlying cause.
TEST_F(DownloadTest, StatusAndDestinationFailuresStoreNothing) {
  fs::create_directories(dir_ / "adir");
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    Reply reply;
    const char* path;
    const char* error;
  } cases[] = {
      {Body("missing", 404), "f.txt", "download failed: HTTP 404"},
      {Body("boom", 500), "f.txt", "download failed: HTTP 500"},
      {Body("x"), "adir", "save downloaded file: "},
      {Body("x"), "link/f.txt", "create temp file: "},
  };
  for (Case& c : cases) {
    server_->Push(std::move(c.reply));
    auto got = Get(server_->BaseURL() + "/s", c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "f.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ / "adir"));
  // Nothing was written through the link into the directory it points to.
  EXPECT_TRUE(fs::is_empty(dir_ / "real"));
}

TEST_F(DownloadTest, RedirectsPassThePolicyBeforeTheyAreFollowed) {
  // Under isolation only 127.0.0.1 may be reached; "localhost" is another host.
  env_.policy = Policy(true, {"127.0.0.1"});
  server_->Push(Redirect("/second"));
  server_->Push(Body("arrived"));
  auto followed = Get(server_->BaseURL() + "/first", "ok.txt");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(ReadAll(dir_ / "ok.txt"), "arrived");

  // The same server and port under another name: the policy goes by the host as written, so this
  // must be refused although the listener is the same.
  const std::string elsewhere = "http://localhost:" + std::to_string(server_->port()) + "/x";
  server_->Push(Redirect(elsewhere));
  auto refused = Get(server_->BaseURL() + "/first", "no.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "download failed: Get \"" + elsewhere +
                "\": host \"localhost\" is not allowed by sandbox policy");
  EXPECT_FALSE(fs::exists(dir_ / "no.txt"));
  // Two requests from the followed download and one from the refused one.
  EXPECT_EQ(server_->Requests().size(), 3u);  // the refused target was never asked

  // The first address is refused before Fetch runs, so the message lacks the "download failed:
  // Get" wrapping seen above.
  auto first = Get("http://localhost:" + std::to_string(server_->port()) + "/x", "no.txt");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "host \"localhost\" is not allowed by sandbox policy");
}

TEST_F(DownloadTest, TooManyRedirectsStop) {
  // Ten redirects are followed, /r1 to /r10, and the eleventh response, sent for /r10, hits the
  // limit. With one reply fewer the limit would not be reached.
  for (int i = 0; i < 11; ++i) server_->Push(Redirect("/r" + std::to_string(i + 1)));
  auto got = Get(server_->BaseURL() + "/r0", "loop.txt");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_FALSE(fs::exists(dir_ / "loop.txt"));
}

// Keeps the plain server of the base class beside a TLS one, because the downgrade test needs a
// target of each kind.
class TLSDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // A skip raised in SetUp also keeps the test body from running, so tls_ is not used while
    // null.
    if (!FakeModelServer::TLSAvailable()) GTEST_SKIP() << "no TLS in the HTTP server library";
    auto s = FakeModelServer::Start(FakeModelServerOptions{.tls = true});
    ASSERT_TRUE(s) << s.error().message();
    tls_ = std::move(*s);
  }
  std::unique_ptr<FakeModelServer> tls_;
};

TEST_F(TLSDownloadTest, SelfSignedCertificateFailsUnlessVerificationIsOff) {
  tls_->Push(Body("secret"));
  auto refused = Get(tls_->BaseURL() + "/c", "c.txt");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("download failed: "));
  EXPECT_FALSE(fs::exists(dir_ / "c.txt"));

  env_.settings.insecure_skip_verify = true;
  // The refused handshake sent no HTTP request, so the first reply may still be queued. Both
  // replies have the same body, which makes it unimportant which one is served.
  tls_->Push(Body("secret"));
  auto got = Get(tls_->BaseURL() + "/c", "c.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadAll(dir_ / "c.txt"), "secret");
}

TEST_F(TLSDownloadTest, RedirectFromHttpsToHttpIsRefused) {
  // Verification is off so that the https hop succeeds and the failure can come only from the
  // change of scheme.
  env_.settings.insecure_skip_verify = true;
  const std::string plain = server_->BaseURL() + "/clear";
  tls_->Push(Redirect(plain));
  auto got = Get(tls_->BaseURL() + "/start", "d.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "download failed: Get \"" + plain + "\": redirect from https to http refused");
  // The plain server saw no request, so the refusal came before any contact with the target.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "d.txt"));
}

TEST(DownloadSettings, DefaultsAndFallbacks) {
  WorkdirDownloadSettings none = DownloadSettingsOf(nullptr);
  EXPECT_EQ(none.max_bytes, kDefaultWorkdirDownloadMax);
  EXPECT_EQ(none.timeout, kDefaultWorkdirDownloadTimeout);
  EXPECT_TRUE(none.proxy.empty());
  EXPECT_FALSE(none.insecure_skip_verify);

  config::Config c;
  // A negative size and an unparsable time-out both fall back to the defaults, while the proxy and
  // the flag beside them are still taken over.
  c.tools.download.max_file_size = -1;
  c.tools.download.timeout = "soon";
  c.tools.download.proxy = "http://proxy.invalid:3128";
  c.tools.download.insecure_skip_verify = true;
  WorkdirDownloadSettings s = DownloadSettingsOf(&c);
  EXPECT_EQ(s.max_bytes, kDefaultWorkdirDownloadMax);
  EXPECT_EQ(s.timeout, kDefaultWorkdirDownloadTimeout);
  EXPECT_EQ(s.proxy, "http://proxy.invalid:3128");
  EXPECT_TRUE(s.insecure_skip_verify);
  // The same config with usable values: "90s" becomes 90 seconds and a cap of 5 bytes is accepted.
  c.tools.download.timeout = "90s";
  c.tools.download.max_file_size = 5;
  EXPECT_EQ(DownloadSettingsOf(&c).timeout, std::chrono::seconds(90));
  EXPECT_EQ(DownloadSettingsOf(&c).max_bytes, 5);
}

}  // namespace
}  // namespace korvanth::worker::workdir
