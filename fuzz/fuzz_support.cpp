/*
 * Gives the fuzz targets their scratch files, before-and-after snapshots and a loopback server.
 * Tree and Files share one walk, which returns an ordered map from path to bytes, so two snapshots
 * compare with a plain !=. The server binds and listens in its constructor, then answers from its
 * own thread, which the destructor joins.
 */
#include "fuzz_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace korvanth::fuzz {

namespace fs = std::filesystem;

void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string MakeTempDir(std::string_view tmpl) {
  std::string dir(tmpl);
  // mkdtemp fills in the X's in place, hence the writable copy of the template.
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

std::vector<std::string> SplitInput(std::string_view input, size_t most_cuts) {
  std::vector<std::string> parts;
  constexpr std::string_view kCut = "\n--8<--\n";
  // With most_cuts 7 there are at most 8 parts. Empty input still gives one empty part, so callers
  // may read the first part unchecked.
  while (parts.size() < most_cuts) {
    const size_t at = input.find(kCut);
    if (at == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, at));
    input.remove_prefix(at + kCut.size());
  }
  parts.emplace_back(input);
  return parts;
}

void Put(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

namespace {

std::map<std::string, std::string> Walk(const std::string& dir, bool files_only) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A directory that is missing or can't be opened gives the end iterator, hence an empty map
  // rather than an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string bytes;
    // Kept apart from ec, so that an entry whose type can't be read doesn't end the walk.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    } else if (files_only) {
      continue;
    }
    out[it->path().string()] = std::move(bytes);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> Tree(const std::string& dir) { return Walk(dir, false); }

std::map<std::string, std::string> Files(const std::string& dir) { return Walk(dir, true); }

bool HasSetId(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
}

CannedServer::CannedServer(std::string response, int connections) : response_(std::move(response)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so the kernel picks a free one; getsockname then writes it back into
  // addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Serve reads fd_ and response_. A client may connect before the first
  // accept, as the socket already listens.
  thread_ = std::thread([this, connections] { Serve(connections); });
}

CannedServer::~CannedServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void CannedServer::Serve(int connections) {
  for (int i = 0; connections < 0 || i < connections; ++i) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    // Searches all that has arrived, because the blank line may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    for (size_t at = 0; at < response_.size();) {
      // MSG_NOSIGNAL turns a client that hung up early into an error here instead of a SIGPIPE
      // that would kill the fuzzer.
      const ssize_t n = ::send(c, response_.data() + at, response_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace korvanth::fuzz
