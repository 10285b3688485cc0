/*
 * Sends small HTTP requests to the daemon over its Unix socket and turns the answers into results
 * or worded errors. The public calls go through Do, which makes a fresh libcurl handle, performs
 * one request and returns the status code with the body. Do fails only when no answer came back;
 * judging the code and decoding the body is left to the caller. No state changes between calls,
 * which is what lets threads share a client.
 */
#include "worker/daemon/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "http/curl_api.h"
#include "worker/daemon/paths.h"

namespace korvanth::worker::daemon {
namespace {

// Requests name one fixed host; the socket decides where they go.
constexpr const char* kBase = "http://daemon";

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but size *
// n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Code 500 with body "busy" gives "(500): busy", which callers put after their own prefix.
std::string StatusText(long code, const std::string& body) {
  return "(" + std::to_string(code) + "): " + body;
}

// Why a connection to the socket fails, in the system's words; empty when
// a connection can be made (the failure lay elsewhere).
std::string ConnectError(const std::string& path) {
  // Zeroed so that the path copied in below ends in a NUL. That is why a path filling sun_path
  // completely is refused: with 108 bytes of room, 107 is the longest that fits.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "connect: invalid argument";
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + ErrnoText(errno);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  return rc == 0 ? "" : "connect: " + ErrnoText(err);
}

}  // namespace

Client::Client(std::string socket_path, Duration timeout)
    : socket_path_(socket_path.empty() ? SocketPath() : std::move(socket_path)),
      timeout_(timeout) {}

// An HTTP error status is not a failure here, since libcurl reports CURLE_OK for it; the caller
// has to look at the code.
Result<Client::Answer> Client::Do(const char* method, const char* path) const {
  KV_ASSIGN_OR_RETURN(const http::CurlApi* api, http::Curl());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easy_init(), api->easy_cleanup);
  if (!curl) return Fail("curl: cannot create a handle");
  std::string url = std::string(kBase) + path;
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  api->easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl connects to this socket and uses the host in the URL just for the request itself.
  api->easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy set in the environment must not catch a request meant for the local socket.
  api->easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Limits the whole request, not just the connect; the default of 5 s becomes 5000. The cast
  // rounds down and libcurl takes 0 as no limit, so timeout_ has to be at least 1 ms.
  api->easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_slist* headers = nullptr;
  if (std::string_view(method) == "POST") {
    headers = api->slist_append(headers, "Content-Type: application/json");
    api->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    api->easy_setopt(h, CURLOPT_POST, 1L);
    // With POST set but no fields given, libcurl would read the body from standard input. The size
    // of 0 makes the body empty.
    api->easy_setopt(h, CURLOPT_POSTFIELDS, "");
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = api->easy_perform(h);
  // Freed only after the transfer, because libcurl uses the list without copying it. For a GET it
  // is null, which this call accepts.
  api->slist_free_all(headers);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error, so an empty one falls back to the general
    // text for the code.
    std::string why = error[0] != '\0' ? error : api->easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT) {
      // Connects once more by hand to learn the system's reason. If that succeeds, perhaps because
      // the daemon has just come up, libcurl's text stays.
      if (std::string e = ConnectError(socket_path_); !e.empty()) why = e;
    }
    std::string verb = std::string_view(method) == "POST" ? "Post" : "Get";
    return Fail(Error(verb + " \"" + url + "\": dial unix " + socket_path_ + ": " + why));
  }
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.code);
  return answer;
}

Result<StatusResponse> Client::Status() const {
  auto answer = Do("GET", "/status");
  if (!answer) return Fail(Error::Wrap("daemon not reachable", answer.error()));
  if (answer->code != 200) {
    return Fail("status request failed " + StatusText(answer->code, answer->body));
  }
  auto status = DecodeStatus(answer->body);
  if (!status) return Fail(Error::Wrap("decode status", status.error()));
  return status;
}

korvanth::Status Client::Restart() const {
  auto answer = Do("POST", "/restart");
  if (!answer) return Fail(Error::Wrap("restart request failed", answer.error()));
  if (answer->code != 200) return Fail("restart failed " + StatusText(answer->code, answer->body));
  return {};
}

korvanth::Status Client::Stop() const {
  auto answer = Do("POST", "/stop");
  if (!answer) return Fail(Error::Wrap("stop request failed", answer.error()));
  if (answer->code != 200) return Fail("stop failed " + StatusText(answer->code, answer->body));
  return {};
}

Result<StatsSnapshot> Client::Stats() const {
  auto answer = Do("GET", "/stats");
  if (!answer) return Fail(Error::Wrap("stats request failed", answer.error()));
  if (answer->code != 200) {
    return Fail("stats request failed " + StatusText(answer->code, answer->body));
  }
  auto snapshot = DecodeSnapshot(answer->body);
  if (!snapshot) return Fail(Error::Wrap("decode stats", snapshot.error()));
  return snapshot;
}

}  // namespace korvanth::worker::daemon
