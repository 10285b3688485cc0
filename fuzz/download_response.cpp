// libFuzzer target for what a server answers the download tool: the input
// is the whole HTTP response (status line, headers, body, and whatever a
// server makes of them: chunked framing, redirects, lengths that lie),
// served from loopback to the tool's own handler, which fetches and stores
// it. What matters: the tool always answers, the file lands only at the
// path asked for inside the work directory (a redirect or a header never
// moves it), it never carries a set-id bit, a failed transfer leaves no
// partial file, and nothing outside the work directory changes.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "core/tools/tool.h"
#include "sandbox/context.h"
#include "tools/download.h"
#include "tools/fetch.h"
#include "util/context.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/kv_fuzz_download_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return root;
}

// Every entry below `dir`, with its bytes for files.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string bytes;
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[it->path().string()] = std::move(bytes);
  }
  return out;
}

// A loopback listener that answers every connection with `response` and
// closes it: as many as a chain of redirects to itself takes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0; i <= tools::kMaxRedirects; ++i) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)!::recv(c, buf, sizeof(buf), 0);
        for (size_t at = 0; at < response_.size();) {
          const ssize_t n = ::send(c, response_.data() + at, response_.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string work = Root() + "/work";
  const std::string outside = Root() + "/outside";
  fs::remove_all(Root());
  fs::create_directories(work + "/sub");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.txt") << "not the work directory's";
  std::ofstream(work + "/sub/old.bin") << "before";
  const auto outside_before = Tree(outside);

  sandbox::ExecutionContext ctx;
  ctx.workdir = work;
  ctx.home_dir = work;
  tools::DownloadToolConfig config;
  config.max_file_size = 1 << 20;
  config.timeout = std::chrono::seconds(5);
  const core::tools::Tool tool = tools::NewDownloadTool(config, nullptr, nullptr, ctx);
  {
    OneShotServer server(std::string(reinterpret_cast<const char*>(data), size));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
    nlohmann::json args = {{"url", url}, {"path", "sub/old.bin"}};
    auto result = tool.handler(Context::Background(), core::tools::Request{std::move(args), ""});
    if (!result) Die("the tool failed instead of answering", result.error().message());
  }
  const auto after = Tree(work);
  for (const auto& [path, bytes] : after) {
    if (path != work + "/sub" && path != work + "/sub/old.bin") {
      Die("the download left a file other than its destination", path);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      Die("a set-id file", path);
    }
  }
  if (!after.contains(work + "/sub/old.bin")) Die("the destination went missing", work);
  if (Tree(outside) != outside_before) Die("a file outside the work directory changed", outside);
  return 0;
}
