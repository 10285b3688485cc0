/*
 * Runs the download tool end to end against a loopback HTTP server, and StreamToDispatcher alone
 * with hand-made readers. Each DownloadToolTest test has its own server and work directory; it
 * queues the replies with Push, builds a tool with Build and calls its handler through Get or
 * Call. Replies are used in the order they were pushed, so they must be queued before the call
 * that needs them. DownloadRecordingDispatcher and LoopbackProxy take the place of a real
 * dispatcher and proxy and record what reaches them, under a mutex, for the tests to compare.
 */
#include "tools/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_model_server.h"
#include "tools/results.h"
#include "tools/test_support.h"

namespace korvanth::tools {
namespace {

using core::tools::Request;
using core::tools::Tool;
using korvanth::testing::FakeModelServer;
using korvanth::testing::Reply;
using testing::ReadFile;
using testing::TempDir;
using testing::TestExecutor;
using testing::WriteFile;

constexpr int64_t kMiB = 1048576;

// A result without content gives an empty string, so the test fails on a comparison instead of
// reading past the end.
std::string DownloadResultText(const ToolResult& r) {
  return r.content.empty() ? "" : r.content[0].text;
}

// `n` bytes that differ from position to position, so a misplaced chunk shows.
std::string Pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  // 7 and 26 share no factor, so the letters run a, h, o, v, c and on through all 26 before
  // repeating. 1048576 leaves 22 when divided by 26, so the second 1 MiB chunk starts with y, not
  // a, and swapped chunks are noticed.
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The body sent in pieces of `piece` bytes: without a Content-Length, each
// piece flushed on its own.
Reply Pieces(const std::string& body, size_t piece) {
  Reply r;
  // substr shortens the last piece by itself: 1001 bytes in pieces of 333 become 333, 333, 333 and
  // 2.
  for (size_t at = 0; at < body.size(); at += piece) r.Bytes(body.substr(at, piece));
  // A body that fits into one piece gets an empty second step, which sets it apart from a plain
  // one-step reply.
  if (r.steps.size() < 2) r.Bytes("");
  return r;
}

Reply Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  return r.Header("Location", std::move(location));
}

// directory_iterator has no fixed order, so the names are sorted to be comparable. Names with a
// leading dot are listed too, which is how a leftover ".download-" file would be seen.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A dispatcher over an in-memory file map that records every call.
class DownloadRecordingDispatcher : public sandbox::WorkdirDispatcher {
 public:
  // One recorded call. AppendFile, WriteFile, Rename and RemoveAll add an entry; the reading calls
  // and MkdirAll do not. Fields a call has no value for keep their defaults: mode is filled by
  // WriteFile only, and to by Rename only.
  struct Op {
    std::string name;
    std::string path;
    size_t bytes = 0;
    uint32_t mode = 0;
    std::string to = {};
  };

  korvanth::Status AppendFile(const Context&, std::string_view path,
                              std::string_view data) override {
    std::lock_guard lock(mu_);
    ops_.push_back({"AppendFile", std::string(path), data.size()});
    // operator[] creates an empty entry for an unknown path, so an append without an earlier
    // WriteFile succeeds here. The tests notice a wrong order through ops_ instead.
    files_[std::string(path)] += data;
    return {};
  }
  korvanth::Result<sandbox::WorkdirFileInfo> Lstat(const Context& c,
                                                   std::string_view path) override {
    // The map has no links, so both calls give the same answer. The lock is left to Stat: mu_ is
    // not recursive, and taking it here as well would deadlock.
    return Stat(c, path);
  }
  // Directories are not modelled. Files are keyed by their whole path, so a write below a
  // directory nobody made succeeds.
  korvanth::Status MkdirAll(const Context&, std::string_view, uint32_t) override { return {}; }
  korvanth::Result<std::string> ReadFile(const Context&, std::string_view path) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Fail(Error(kErrNotExist, "no such file or directory"));
    return it->second;
  }
  korvanth::Status RemoveAll(const Context&, std::string_view path) override {
    std::lock_guard lock(mu_);
    ops_.push_back({"RemoveAll", std::string(path)});
    // Erases this exact key only, not the paths below it, and an absent path is no error.
    files_.erase(std::string(path));
    return {};
  }
  korvanth::Status Rename(const Context&, std::string_view from, std::string_view to) override {
    std::lock_guard lock(mu_);
    // Recorded before the source is looked up, so a rename that fails appears in ops_ too.
    ops_.push_back({"Rename", std::string(from), 0, 0, std::string(to)});
    auto it = files_.find(std::string(from));
    if (it == files_.end()) return Fail(Error(kErrNotExist, "no such file or directory"));
    // Inserting into a std::map leaves its iterators valid, so the entry can still be erased after
    // the destination has been added. An existing destination is overwritten, as a file rename
    // would do.
    files_[std::string(to)] = std::move(it->second);
    files_.erase(it);
    return {};
  }
  korvanth::Result<sandbox::WorkdirFileInfo> Stat(const Context&, std::string_view path) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Fail(Error(kErrNotExist, "no such file or directory"));
    // The mode is a fixed answer; the one passed to WriteFile is kept only in ops_.
    return sandbox::WorkdirFileInfo{static_cast<int64_t>(it->second.size()), false, 0644};
  }
  korvanth::Status WriteFile(const Context&, std::string_view path, std::string_view data,
                             uint32_t mode) override {
    std::lock_guard lock(mu_);
    ops_.push_back({"WriteFile", std::string(path), data.size(), mode});
    files_[std::string(path)] = std::string(data);
    return {};
  }

  // Returns a copy made under the lock, so the test can go through it without holding the mutex.
  std::vector<Op> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::map<std::string, std::string> files() const {
    std::lock_guard lock(mu_);
    return files_;
  }
  // Puts a file in place without recording a call, so ops() shows only what the code under test
  // did.
  void Put(const std::string& path, std::string data) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(data);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Op> ops_;
  std::map<std::string, std::string> files_;
};

// A forward HTTP proxy on a loopback port. It takes a request in absolute
// form, records its request line, sends it on in origin form to the loopback
// origin it names (with "Connection: close") and copies the answer back until
// the origin closes. One connection at a time; stopped by its destructor.
class LoopbackProxy {
 public:
  LoopbackProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; getsockname then reads back which it
    // was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Records the failure and leaves the thread unstarted, which is why the destructor asks
      // whether it is joinable.
      ADD_FAILURE() << "proxy: cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set.
    thread_ = std::jthread([this] { Serve(); });
  }
  ~LoopbackProxy() {
    // Wakes the blocked accept, which then fails and ends the thread.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined before the socket is closed, so Serve cannot call accept4 on a number that has
    // already been released.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the thread; the shutdown in the destructor brings this about on
      // purpose.
      if (client < 0) return;
      Relay(client);
      ::close(client);
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // A peer that has gone away would otherwise raise SIGPIPE and end the whole test process.
      // With MSG_NOSIGNAL send fails and the caller gets false.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Relay(int client) {
    std::string head;
    char buf[16384];
    // One recv may end anywhere, even inside the blank line, so the search goes over everything
    // collected so far and not just the newest bytes.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      // Recorded before anything is sent on, so a test that has its answer is sure to find the
      // line.
      lines_.push_back(line);
    }
    // "GET http://127.0.0.1:PORT/path HTTP/1.1"
    const size_t url_at = line.find(' ') + 1;
    const size_t url_end = line.find(' ', url_at);
    const std::string url = line.substr(url_at, url_end - url_at);
    const size_t host_at = url.find("//") + 2;
    const size_t path_at = url.find('/', host_at);
    const std::string host_port = url.substr(host_at, path_at - host_at);
    const int origin_port = std::stoi(host_port.substr(host_port.find(':') + 1));
    // The method is always GET and no request body is passed on, which is all a download needs.
    std::string forwarded = "GET " + url.substr(path_at) + " HTTP/1.1\r\n";
    size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
      const size_t end = head.find("\r\n", at);
      const std::string field = head.substr(at, end - at);
      at = end + 2;
      // The empty field is the blank line that ends the head; the proxy adds its own after its
      // Connection field.
      if (field.empty()) break;
      // These fields concern only the hop between client and proxy. A Connection field from the
      // client would also contradict the one added below.
      if (field.rfind("Proxy-", 0) == 0 || field.rfind("Connection", 0) == 0) continue;
      forwarded += field + "\r\n";
    }
    // Makes the origin close after its answer, so the copy loop can run until recv returns zero
    // and needs no knowledge of lengths or chunks.
    forwarded += "Connection: close\r\n\r\n";
    const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the port comes from the URL. The connection goes to the loopback address whatever host
    // was named.
    addr.sin_port = htons(static_cast<uint16_t>(origin_port));
    if (::connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        SendAll(origin, forwarded)) {
      for (;;) {
        const ssize_t n = ::recv(origin, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(client, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    ::close(origin);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  // The destructor joins it explicitly and must go on doing so: mu_ and lines_ are declared later
  // and so are destroyed earlier, while a running Serve would still use them.
  std::jthread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DownloadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = FakeModelServer::Start();
    // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow;
    // hence the server is started in SetUp.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // The tool over the temporary work directory; `change` adjusts the sandbox
  // configuration.
  Tool Build(DownloadToolConfig config = {}, std::function<void(sandbox::Config&)> change = nullptr,
             std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher = nullptr) {
    // exec_ holds the executor of the latest Build. Tools built earlier share ownership of theirs,
    // so one test can use several tools side by side.
    exec_ = TestExecutor(
        [&](sandbox::Config& c) {
          if (change) change(c);
        },
        /*with_reviewer=*/false);
    return NewDownloadTool(config, exec_, std::move(dispatcher), testing::ContextIn(dir_.path()));
  }
  // Reports only a handler that failed outright. A ToolResult with is_error set is passed through
  // for the test to judge.
  static ToolResult Call(const Tool& tool, nlohmann::json args) {
    auto r = tool.handler(Context::Background(), Request{std::move(args), ""});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  static ToolResult Get(const Tool& tool, const std::string& url, const std::string& path) {
    return Call(tool, {{"url", url}, {"path", path}});
  }
  std::string URL(const std::string& path) const { return server_->BaseURL() + path; }

  TempDir dir_;
  std::unique_ptr<FakeModelServer> server_;
  std::shared_ptr<sandbox::Executor> exec_;
};

// Network isolation with only the loopback address allowed.
void AllowOnlyLoopback(sandbox::Config& c) {
  c.sandbox.network.isolation = true;
  // The name localhost is not covered by this entry although it leads to the same address; the
  // redirect test depends on that.
  c.sandbox.network.allow = {"127.0.0.1"};
}

TEST_F(DownloadToolTest, DefinitionAsTheModelSeesIt) {
  Tool tool = Build();
  EXPECT_EQ(tool.name, "download");
  // Compared word for word, so a change to the text in NewDownloadTool has to be made here as
  // well.
  EXPECT_EQ(tool.description,
            "Download a file from a URL and save it to the specified path.\n\nCurrent working "
            "directory: " +
                dir_.path() +
                "\n\nParameters:\n- url: The URL to download from (HTTP or HTTPS)\n- path: The "
                "destination file path (relative to working directory or absolute)\n\nThe "
                "download respects sandbox write policies. Parent directories are created "
                "automatically.");
  // The properties are dumped in alphabetical order, path before url, while required keeps the
  // order in which the parameters were declared.
  EXPECT_EQ(
      tool.GetParameters().dump(),
      R"j({"properties":{"path":{"description":"The destination file path","type":"string"},)j"
      R"j("url":{"description":"The URL to download from (HTTP or HTTPS)","type":"string"}},)j"
      R"j("required":["url","path"],"type":"object"})j");
}

TEST_F(DownloadToolTest, RefusesBadArgumentsBeforeAnyTransfer) {
  // The closed network should decide only the last case. The cases with a good URL but no usable
  // path must still say "path is required", which shows that both arguments are read before the
  // URL policy is consulted.
  Tool tool = Build({}, [](sandbox::Config& c) {
    c.sandbox.network.isolation = true;
    c.sandbox.network.allow = {};
  });
  const struct {
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {nlohmann::json::object(), "url is required"},
      {{{"url", ""}, {"path", "x"}}, "url is required"},
      {{{"url", 5}, {"path", "x"}}, "url is required"},
      {{{"url", URL("/f")}}, "path is required"},
      {{{"url", URL("/f")}, {"path", ""}}, "path is required"},
      // The URL is checked before the destination is looked at.
      {{{"url", "ftp://127.0.0.1/f"}, {"path", "../x"}}, "url must be a valid HTTP or HTTPS URL"},
      // Isolation with an empty allow list: refused before connecting.
      {{{"url", URL("/f")}, {"path", "f"}}, "network access is disabled by sandbox policy"},
  };
  for (const auto& c : cases) {
    ToolResult r = Call(tool, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(DownloadResultText(r), c.want) << c.args.dump();
  }
  // Needs a tool without isolation: the first one would refuse the URL and not get as far as the
  // path.
  Tool open = Build();
  ToolResult r = Get(open, URL("/f"), "../escape");
  EXPECT_EQ(DownloadResultText(r), "invalid path: path escapes working directory");
  // Covers both tools: none of the refusals above cost a request.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DownloadToolTest, StoresUpToTheCapAndRefusesOneByteMore) {
  constexpr int64_t kCap = 1000;
  Tool tool = Build({.max_file_size = kCap});
  // Both sides of the cap, 1000 and 1001 bytes, are tried with and without an announced length,
  // since the result must depend on the bytes read and not on the header.
  const struct {
    std::string name;
    int64_t size;
    bool chunked;
  } cases[] = {
      {"exact, announced", kCap, false},        {"exact, chunked", kCap, true},
      {"one more, announced", kCap + 1, false}, {"one more, chunked", kCap + 1, true},
      {"far more, chunked", 50 * kCap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size);
    server_->Push(c.chunked ? Pieces(body, 333) : Reply().Bytes(body));
    // Written again in every round, so there is an old file to be replaced or kept each time.
    WriteFile(dir_ / "out/keep.bin", "old");
    ToolResult r = Get(tool, URL("/f"), "out/keep.bin");
    if (c.size <= kCap) {
      EXPECT_FALSE(r.is_error);
      EXPECT_EQ(DownloadResultText(r), "Successfully downloaded 1000 bytes to out/keep.bin");
      EXPECT_EQ(ReadFile(dir_ / "out/keep.bin"), body);
    } else {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(DownloadResultText(r), "file exceeds maximum size limit (1000 bytes)");
      // The old file stays, and no temporary file is left beside it.
      EXPECT_EQ(ReadFile(dir_ / "out/keep.bin"), "old");
    }
    // Holds for the successful rounds too, where the rename must have used up the temporary name.
    EXPECT_EQ(Entries(dir_ / "out"), std::vector<std::string>{"keep.bin"});
  }
}

TEST_F(DownloadToolTest, NewFileInNewDirectoriesIsPrivate) {
  Tool tool = Build();
  server_->Push(Reply().Bytes("payload"));
  ToolResult r = Get(tool, URL("/x.bin"), "data/sub/x.bin");
  EXPECT_EQ(DownloadResultText(r), "Successfully downloaded 7 bytes to data/sub/x.bin");
  EXPECT_EQ(ReadFile(dir_ / "data/sub/x.bin"), "payload");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/sub/x.bin").c_str(), &st), 0);
  // The mode LocalTemp::Create asks for, which the rename carries over to the final name.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "data/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // An empty body stores an empty file.
  server_->Push(Reply());
  EXPECT_EQ(DownloadResultText(Get(tool, URL("/empty"), "data/empty")),
            "Successfully downloaded 0 bytes to data/empty");
  // The message alone would not show that a file was made for a body of no bytes.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "data/empty"));
}

TEST_F(DownloadToolTest, AnyStatusButExactly200Fails) {
  Tool tool = Build();
  const struct {
    int status;
    std::string line;
  } cases[] = {{204, "204 No Content"},
               {206, "206 Partial Content"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"}};
  for (const auto& c : cases) {
    Reply reply;
    reply.status = c.status;
    // A 204 answer has no body by definition, so none is queued for it.
    if (c.status != 204) reply.Bytes("body");
    server_->Push(reply);
    const std::string url = URL("/s?q=1");
    ToolResult r = Get(tool, url, "s.bin");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(DownloadResultText(r), "download failed: HTTP " + c.line + " (url: " + url + ")");
    // The status is looked at before storing begins, so not even an empty file may appear.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "s.bin"));
  }
}

TEST_F(DownloadToolTest, RedirectsAreFollowedOnlyToAllowedHosts) {
  Tool tool = Build({}, AllowOnlyLoopback);
  // Relative and absolute targets on the allowed host are followed.
  server_->Push(Redirect(302, "/second"));
  server_->Push(Redirect(301, URL("/third")));
  server_->Push(Reply().Bytes("arrived"));
  EXPECT_EQ(DownloadResultText(Get(tool, URL("/first"), "ok.bin")),
            "Successfully downloaded 7 bytes to ok.bin");
  EXPECT_EQ(ReadFile(dir_ / "ok.bin"), "arrived");
  std::vector<std::string> paths;
  for (const auto& req : server_->Requests()) paths.push_back(req.path);
  // One download made three requests, each to the target named by the reply before it.
  EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/second", "/third"}));

  // The same server under another name is a host the policy refuses: the
  // redirect is not followed, so the server sees no second request.
  const std::string refused = "http://localhost:" + std::to_string(server_->port()) + "/secret";
  server_->Push(Redirect(307, refused));
  server_->Push(Reply().Bytes("must not arrive"));
  ToolResult r = Get(tool, URL("/hop"), "refused.bin");
  EXPECT_TRUE(r.is_error);
  // The message names the refused target, not the URL the call started with.
  EXPECT_EQ(DownloadResultText(r), "download failed: Get \"" + refused +
                                       "\": host \"localhost\" is not allowed by sandbox policy");
  // Three requests from the first download and one for /hop. A request for the refused target
  // would be the fifth.
  EXPECT_EQ(server_->Requests().size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.bin"));
}

TEST_F(DownloadToolTest, StopsAfterTenRedirects) {
  Tool tool = Build();
  // The replies to /r0 through /r10 point to /r1 through /r11. Ten of these redirects are
  // followed, so /r10 is the last page requested and the step to /r11 is refused: 11 requests in
  // all.
  for (int i = 1; i <= 11; ++i) {
    server_->Push(Redirect(302, "/r" + std::to_string(i)));
  }
  ToolResult r = Get(tool, URL("/r0"), "loop.bin");
  EXPECT_EQ(DownloadResultText(r),
            "download failed: Get \"" + URL("/r11") + "\": stopped after 10 redirects");
  EXPECT_EQ(server_->Requests().size(), 11u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "loop.bin"));
}

TEST_F(DownloadToolTest, TimeoutCoversTheWholeBody) {
  Tool tool = Build({.timeout = std::chrono::milliseconds(300)});
  // The status and four bytes arrive at once and then the server goes quiet, so only a deadline
  // still running while the body is read can end this call.
  server_->Push(Reply().Bytes("part").Stall());
  WriteFile(dir_ / "slow.bin", "old");
  ToolResult r = Get(tool, URL("/slow"), "slow.bin");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(DownloadResultText(r).starts_with("download failed: ")) << DownloadResultText(r);
  EXPECT_NE(DownloadResultText(r).find("deadline exceeded"), std::string::npos)
      << DownloadResultText(r);
  EXPECT_EQ(ReadFile(dir_ / "slow.bin"), "old");
  // The temporary file that was being filled must be gone as well.
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"slow.bin"});
}

TEST_F(DownloadToolTest, GoesThroughTheConfiguredProxy) {
  LoopbackProxy proxy;
  Tool tool = Build({.proxy = proxy.URL()});
  server_->Push(Reply().Bytes("via proxy"));
  EXPECT_EQ(DownloadResultText(Get(tool, URL("/p.txt"), "p.txt")),
            "Successfully downloaded 9 bytes to p.txt");
  EXPECT_EQ(ReadFile(dir_ / "p.txt"), "via proxy");
  // The absolute form of the request line is what a client sends to a proxy, so the download did
  // not merely reach the server directly.
  EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{"GET " + URL("/p.txt") + " HTTP/1.1"});
  // A proxy setting that is not a URL leaves the choice to the environment,
  // which never proxies loopback addresses.
  Tool direct = Build({.proxy = "127.0.0.1:1"});
  server_->Push(Reply().Bytes("direct"));
  EXPECT_EQ(DownloadResultText(Get(direct, URL("/d.txt"), "d.txt")),
            "Successfully downloaded 6 bytes to d.txt");
  EXPECT_EQ(proxy.RequestLines().size(), 1u);
}

TEST_F(DownloadToolTest, HTTPSChecksCertificatesUnlessTold) {
  if (!FakeModelServer::TLSAvailable()) GTEST_SKIP() << "no TLS in the HTTP server library";
  // A second server just for TLS; the plain one from the fixture gets no request here.
  auto tls = FakeModelServer::Start({.tls = true});
  ASSERT_TRUE(tls) << tls.error().message();
  TempDir ca_dir;
  // The certificate is self-signed, so it serves as its own authority and can be given as the CA
  // file.
  WriteFile(ca_dir / "ca.pem", (*tls)->CertificatePEM());
  const std::string url = (*tls)->BaseURL() + "/s.bin";

  (*tls)->Push(Reply().Bytes("secure"));
  EXPECT_EQ(DownloadResultText(Get(Build({.ca_file = ca_dir / "ca.pem"}), url, "trusted.bin")),
            "Successfully downloaded 6 bytes to trusted.bin");
  EXPECT_EQ(ReadFile(dir_ / "trusted.bin"), "secure");

  // By default the self-signed certificate is refused.
  ToolResult r = Get(Build(), url, "untrusted.bin");
  EXPECT_TRUE(r.is_error);
  // Only the beginning is compared; the wording of the cause that follows is left open.
  EXPECT_TRUE(DownloadResultText(r).starts_with("download failed: Get \"" + url + "\": "))
      << DownloadResultText(r);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "untrusted.bin"));

  (*tls)->Push(Reply().Bytes("unchecked"));
  EXPECT_EQ(DownloadResultText(Get(Build({.insecure_skip_verify = true}), url, "insecure.bin")),
            "Successfully downloaded 9 bytes to insecure.bin");
}

TEST_F(DownloadToolTest, DispatcherGetsChunksOfOneMiB) {
  auto dispatcher = std::make_shared<DownloadRecordingDispatcher>();
  Tool tool = Build({}, nullptr, dispatcher);
  // Two and a half chunks, 2621440 bytes: one WriteFile and one AppendFile of 1048576 each, an
  // AppendFile of 524288, then the Rename. That makes the four calls expected below.
  const std::string body = Pattern(5 * kMiB / 2);
  // Pieces that do not line up with the chunks.
  server_->Push(Pieces(body, 300'000));
  ToolResult r = Get(tool, URL("/big"), "sub/big.bin");
  EXPECT_EQ(DownloadResultText(r), "Successfully downloaded 2621440 bytes to sub/big.bin");
  const std::vector<DownloadRecordingDispatcher::Op> ops = dispatcher->ops();
  ASSERT_EQ(ops.size(), 4u);
  // The name has a random part, so it is taken from the first call and then required of all the
  // others.
  const std::string temp = ops[0].path;
  EXPECT_EQ(std::filesystem::path(temp).parent_path(), dir_ / "sub");
  EXPECT_TRUE(std::filesystem::path(temp).filename().string().starts_with(".download-")) << temp;
  EXPECT_EQ(ops[0].name, "WriteFile");
  EXPECT_EQ(ops[0].bytes, static_cast<size_t>(kMiB));
  EXPECT_EQ(ops[0].mode, 0644u);
  EXPECT_EQ(ops[1].name, "AppendFile");
  EXPECT_EQ(ops[1].bytes, static_cast<size_t>(kMiB));
  EXPECT_EQ(ops[2].name, "AppendFile");
  EXPECT_EQ(ops[2].bytes, static_cast<size_t>(kMiB / 2));
  EXPECT_EQ(ops[1].path, temp);
  EXPECT_EQ(ops[2].path, temp);
  EXPECT_EQ(ops[3].name, "Rename");
  EXPECT_EQ(ops[3].path, temp);
  EXPECT_EQ(ops[3].to, dir_ / "sub/big.bin");
  // The whole map is compared: the body must be intact under the final name and the temporary
  // entry gone.
  EXPECT_EQ(dispatcher->files(),
            (std::map<std::string, std::string>{{dir_ / "sub/big.bin", body}}));
}

TEST_F(DownloadToolTest, DispatcherKeepsTheOldFileOnFailure) {
  auto dispatcher = std::make_shared<DownloadRecordingDispatcher>();
  const std::string dest = dir_ / "kept.bin";
  dispatcher->Put(dest, "old");
  // Only the stalled download may meet its time-out: the others get one that a
  // loaded machine cannot reach.
  Tool slow =
      Build({.max_file_size = 10, .timeout = std::chrono::milliseconds(300)}, nullptr, dispatcher);
  Tool tool = Build({.max_file_size = 10, .timeout = std::chrono::minutes(1)}, nullptr, dispatcher);
  // One byte over the cap of 10, the smallest body that is too large. It fits into one chunk, so
  // it is stored under the temporary name first and then removed.
  server_->Push(Reply().Bytes(Pattern(11)));
  EXPECT_EQ(DownloadResultText(Get(tool, URL("/big"), "kept.bin")),
            "file exceeds maximum size limit (10 bytes)");
  // Three bytes do not fill a chunk, so the read fails before the first WriteFile and the cleanup
  // meets a path that was not created.
  server_->Push(Reply().Bytes("abc").Stall());
  EXPECT_TRUE(
      DownloadResultText(Get(slow, URL("/slow"), "kept.bin")).starts_with("download failed: "));
  // A temporary file left behind by either failure would be an extra entry here.
  EXPECT_EQ(dispatcher->files(), (std::map<std::string, std::string>{{dest, "old"}}));
  // An empty body gives an empty file, as without a dispatcher.
  server_->Push(Reply());
  EXPECT_EQ(DownloadResultText(Get(tool, URL("/e"), "e.bin")),
            "Successfully downloaded 0 bytes to e.bin");
  EXPECT_EQ(dispatcher->files().at(dir_ / "e.bin"), "");
}

TEST(StreamToDispatcherTest, ChunksAndFailures) {
  // In the exact case the end of the body falls on a chunk boundary and must not cause an empty
  // third write. In the last case a size of 0 selects 1 MiB, so 1048577 bytes make one full chunk
  // and one of a single byte.
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    int64_t chunk;
    std::vector<size_t> writes;  // first WriteFile, then AppendFile
  } cases[] = {
      {"empty", {}, 4, {}},
      {"exact chunks", {"abcd", "efgh"}, 4, {4, 4}},
      {"small pieces", {"a", "b", "c", "d", "e"}, 2, {2, 2, 1}},
      {"large piece", {"abcdefghij"}, 3, {3, 3, 3, 1}},
      {"default chunk", {std::string(kMiB + 1, 'x')}, 0, {static_cast<size_t>(kMiB), 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRecordingDispatcher d;
    size_t next = 0;
    std::vector<std::string> pieces = c.pieces;
    PieceReader body = [&]() -> korvanth::Result<std::string> {
      // After the last piece it returns an empty string each time, which is how a PieceReader
      // signals the end.
      return next < pieces.size() ? pieces[next++] : std::string();
    };
    StreamedBytes out = StreamToDispatcher(Context::Background(), d, "/f", body, c.chunk);
    ASSERT_TRUE(out.status);
    std::vector<size_t> sizes;
    for (const auto& op : d.ops()) {
      // sizes is empty only at the first call, so this requires one WriteFile followed by nothing
      // but AppendFile.
      EXPECT_EQ(op.name, sizes.empty() ? "WriteFile" : "AppendFile");
      sizes.push_back(op.bytes);
    }
    EXPECT_EQ(sizes, c.writes);
    std::string all;
    for (const auto& p : c.pieces) all += p;
    EXPECT_EQ(out.written, static_cast<int64_t>(all.size()));
  }
  DownloadRecordingDispatcher d;
  int reads = 0;
  // The first read succeeds and the second fails, so the error arrives in the middle of a body.
  PieceReader failing = [&]() -> korvanth::Result<std::string> {
    if (reads++ == 0) return std::string("abc");
    return Fail("unexpected EOF");
  };
  StreamedBytes out = StreamToDispatcher(Context::Background(), d, "/f", failing, 2);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "read body: unexpected EOF");
  // With chunks of 2 bytes "ab" has been written when the error comes. The "c" was read but still
  // waited for a full chunk, so the count is 2 and not 3.
  EXPECT_EQ(out.written, 2);
}

}  // namespace
}  // namespace korvanth::tools
