/*
 * Answers the daemon's control requests over HTTP on a Unix socket and converts its status to and
 * from JSON. ListenSocket prepares the descriptor; ServeSocket hands it to libmicrohttpd and waits
 * for the context to end. On the library's threads OnRequest routes each request to the ControlApi
 * and leaves a marker on it, which OnCompleted reads so that the daemon stops only after the stop
 * request is finished. OnConnection keeps the count of open connections that the shutdown waits
 * on.
 */
#include "worker/daemon/socket.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "util/filepath.h"
#include "util/json.h"
#include "util/logging/slog.h"
#include "util/numbers.h"

namespace korvanth::worker::daemon {
namespace {

using ojson = nlohmann::ordered_json;

// Longest wait at shutdown for open connections to close; after that the server is stopped
// regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// The server's own state, shared by its callbacks.
struct Server {
  ControlApi* api;
  // Guards open_connections; cv is signalled at each close. The struct lives on ServeSocket's
  // stack, so the library must be stopped before that function returns.
  std::mutex mu;
  std::condition_variable cv;
  int open_connections = 0;
};

// Marks a request whose answer, once sent, stops the daemon, and one that
// has been answered otherwise.
int stop_marker;
// Only the addresses of the two markers are compared; their values carry no meaning.
int answered_marker;

MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body,
                const char* content_type) {
  // The library copies the body, so callers may pass a temporary string that is gone before the
  // answer is sent.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_Result queued = MHD_queue_response(c, status, r);
  // Gives up this function's own reference. A queued response is still held by the connection, and
  // one that could not be queued is freed here.
  MHD_destroy_response(r);
  return queued;
}

MHD_Result SendJSON(MHD_Connection* c, unsigned status, const ojson& value) {
  return Send(c, status, AnswerBody(value), "application/json");
}

ojson OneKey(const char* key, const std::string& value) {
  ojson j;
  j[key] = value;
  return j;
}

// libmicrohttpd can call this several times for one request and keeps *req between the calls. It
// is null on the first call, and each branch below sets it before answering, so no request is
// answered twice.
MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char*, size_t* upload_size, void** req) {
  auto* server = static_cast<Server*>(cls);
  // Bodies are not read: the answer goes out on the first call, and any
  // upload is dropped.
  if (*req != nullptr) {
    *upload_size = 0;
    return MHD_YES;
  }
  std::string path = url;
  std::string m = method;
  auto want = [&](const char* allowed) { return m == allowed; };
  if (path == "/status" || path == "/stats" || path == "/restart" || path == "/stop") {
    // The path is judged before the method: POST /status gets 405, while an unknown path gets 404
    // whatever the method.
    const char* allowed = path == "/status" || path == "/stats" ? "GET" : "POST";
    if (!want(allowed)) {
      *req = &answered_marker;
      return Send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                  "text/plain; charset=utf-8");
    }
  } else {
    *req = &answered_marker;
    return Send(c, MHD_HTTP_NOT_FOUND, "404 page not found\n", "text/plain; charset=utf-8");
  }
  *req = &answered_marker;
  if (path == "/status") return SendJSON(c, MHD_HTTP_OK, StatusToJSON(server->api->GetStatus()));
  if (path == "/stats") return SendJSON(c, MHD_HTTP_OK, SnapshotToJSON(server->api->Stats()));
  if (path == "/restart") {
    // A refusal by the daemon becomes a 409 with its text; the success answer says only that the
    // restart was accepted.
    Status st = server->api->RestartWorker();
    if (!st) return SendJSON(c, MHD_HTTP_CONFLICT, OneKey("error", st.error().message()));
    return SendJSON(c, MHD_HTTP_OK, OneKey("status", "restarting"));
  }
  *req = &stop_marker;
  // Stop is not called here, because shutting down now could cut off this very answer; OnCompleted
  // does it.
  return SendJSON(c, MHD_HTTP_OK, OneKey("status", "stopping"));
}

void OnCompleted(void* cls, MHD_Connection*, void** req, MHD_RequestTerminationCode) {
  // The stop answer has gone out (or could not): now the daemon stops.
  if (*req == &stop_marker) static_cast<Server*>(cls)->api->Stop();
  *req = nullptr;
}

void OnConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<Server*>(cls);
  // Connections run on threads of their own, so the count changes under the lock, and each close
  // wakes the shutdown wait in ServeSocket.
  std::lock_guard lock(server->mu);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    server->open_connections++;
  } else {
    server->open_connections--;
    server->cv.notify_all();
  }
}

std::string TimeText(const Time& t) { return t.FormatRFC3339Nano(); }

}  // namespace

// DecodeStatus reads these same keys, so a key changed here has to change there. The fields left
// out at 0 or empty come back from it as 0 or empty.
ojson StatusToJSON(const StatusResponse& s) {
  ojson j;
  j["daemon_pid"] = s.daemon_pid;
  if (s.worker_pid != 0) j["worker_pid"] = s.worker_pid;
  j["state"] = s.state;
  j["started_at"] = TimeText(s.started_at);
  j["uptime"] = s.uptime;
  j["restart_count"] = s.restart_count;
  if (s.last_exit_code != 0) j["last_exit_code"] = s.last_exit_code;
  if (s.last_exit_at) j["last_exit_at"] = TimeText(*s.last_exit_at);
  if (!s.last_exit_signal.empty()) j["last_exit_signal"] = s.last_exit_signal;
  if (!s.last_exit_reason.empty()) j["last_exit_reason"] = s.last_exit_reason;
  return j;
}

// Lenient towards missing keys, which read as 0 or empty. An unreadable started_at leaves the
// default time, but a last_exit_at that is present and unreadable fails the whole decode.
Result<StatusResponse> DecodeStatus(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("json: cannot unmarshal non-object into StatusResponse");
  StatusResponse s;
  const nlohmann::json& j = *parsed;
  auto num = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    return it == j.end() ? 0 : util::CountOf(*it);
  };
  auto text_of = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  s.daemon_pid = num("daemon_pid");
  s.worker_pid = num("worker_pid");
  s.state = text_of("state");
  if (auto t = Time::ParseRFC3339(text_of("started_at"))) s.started_at = *t;
  s.uptime = text_of("uptime");
  s.restart_count = num("restart_count");
  s.last_exit_code = num("last_exit_code");
  if (std::string at = text_of("last_exit_at"); !at.empty()) {
    auto t = Time::ParseRFC3339(at);
    if (!t) return Fail(t.error());
    s.last_exit_at = *t;
  }
  s.last_exit_signal = text_of("last_exit_signal");
  s.last_exit_reason = text_of("last_exit_reason");
  return s;
}

std::string AnswerBody(const ojson& value) {
  return EncodeJSON(value, {.escape_html = true, .indent = 2}) + "\n";
}

Result<UniqueFd> ListenSocket(const std::string& path) {
  std::string dir = filepath::Dir(path);
  if (Status st = MkdirAll(dir, 0755); !st) {
    return Fail(Error::Wrap("create socket dir " + dir, st.error()));
  }
  // A socket file outlives the process that bound it, and bind fails on an existing path. ENOENT
  // just means there was nothing to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("remove stale socket " + path, PathError("remove", path, errno)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero byte, which the zeroed addr supplies. With the
  // 108 bytes of sun_path on Linux, 107 is the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Wrap("listen unix socket " + path,
                            Error("listen unix " + path + ": bind: invalid argument")));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved first, since building the message could change errno.
    int err = errno;
    return Fail(Error::Wrap("listen unix socket " + path,
                            Error("listen unix " + path + ": " + ErrnoText(err))));
  }
  // Not through a link: one planted at the path after the bind would lead
  // the change of mode to another file.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved before the close and the unlink, both of which may overwrite errno.
    int err = errno;
    fd.Close();
    ::unlink(path.c_str());
    return Fail(Error::Wrap("chmod unix socket " + path, PathError("chmod", path, err)));
  }
  return fd;
}

Status ServeSocket(const Context& ctx, UniqueFd listener, ControlApi& api,
                   const std::string& socket_path) {
  Server server{.api = &api, .mu = {}, .cv = {}, .open_connections = 0};
  // One thread per connection means that calls into `api` can overlap. The inter-thread channel
  // (ITC) lets MHD_quiesce_daemon wake the polling thread.
  const unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC | MHD_USE_POLL;
  // Port 0 has no effect here, because the listening socket is passed in as an option.
  MHD_Daemon* d =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, &server, MHD_OPTION_LISTEN_SOCKET,
                       listener.get(), MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, &server,
                       MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, &server, MHD_OPTION_END);
  if (d == nullptr) return Fail("serve unix socket " + socket_path + ": cannot start the server");
  slog::Info("daemon socket listening", "component", "daemon", "socket_path", socket_path);
  ctx.WaitDone();
  // Stop taking connections, let the ones open finish, then end.
  MHD_socket quiesced = MHD_quiesce_daemon(d);
  {
    std::unique_lock lock(server.mu);
    // Quiescing came first so that no new connection can raise the count during this wait. A
    // client that keeps its connection open uses up the full grace time.
    server.cv.wait_for(lock, kShutdownGrace, [&] { return server.open_connections <= 0; });
  }
  // A quiesced server has handed the listener back; otherwise it closes it.
  if (quiesced == MHD_INVALID_SOCKET) (void)listener.Release();
  // Ends the library's threads, so no callback can touch `server` once this returns.
  MHD_stop_daemon(d);
  listener.Close();
  return {};
}

}  // namespace korvanth::worker::daemon
