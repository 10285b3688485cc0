#include "setup/model_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "core/providers/profile/profile.h"
#include "http/client.h"
#include "util/context.h"
#include "util/dynlib.h"
#include "util/text.h"

namespace korvanth::setup {

namespace profile = core::providers::profile;

struct Upstream {
  std::string base;  // ends with "/"
  const profile::Profile* row = nullptr;
  std::string key;
  std::string token;  // the row's second credential, from its token variable
  std::unique_ptr<http::Client> client;
};

struct ModelRelay::State {
  std::vector<Upstream> upstreams;
  // The one request target each model entry answers, "/m<index>/" and the
  // endpoint its provider's client posts to, and its entry.
  std::map<std::string, size_t, std::less<>> endpoints;
  std::string token;
  int port = 0;
  int listen_fd = -1;
  // Ends the model calls under way when the relay stops.
  Context ctx;
  CancelFunc cancel;
  MHD_Daemon* daemon = nullptr;
};

namespace {

// libmicrohttpd, loaded when a relay starts rather than with the program:
// only nested runs start one, and the library brings its TLS stack with
// it, which initialises itself on load.
#define KV_MHD_FUNCTIONS(X)                                           \
  X(start_daemon, MHD_start_daemon)                                   \
  X(quiesce_daemon, MHD_quiesce_daemon)                               \
  X(stop_daemon, MHD_stop_daemon)                                     \
  X(lookup_connection_value, MHD_lookup_connection_value)             \
  X(get_connection_values, MHD_get_connection_values)                 \
  X(create_response_from_buffer, MHD_create_response_from_buffer)     \
  X(create_response_from_callback, MHD_create_response_from_callback) \
  X(add_response_header, MHD_add_response_header)                     \
  X(queue_response, MHD_queue_response)                               \
  X(destroy_response, MHD_destroy_response)

struct MhdApi {
  KV_MHD_FUNCTIONS(KV_DYNLIB_MEMBER)
};

Result<const MhdApi*> LoadMhdApi() {
  KV_ASSIGN_OR_RETURN(const util::DynLib* lib, util::DynLib::Open("libmicrohttpd.so.12"));
  static MhdApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_MHD_FUNCTIONS, lib, &api);
  return &api;
}

// Loaded on the first call, from any thread.
Result<const MhdApi*> Mhd() {
  static const Result<const MhdApi*> api = LoadMhdApi();
  return api;
}

// Only reached once a relay has started, which loaded the library.
const MhdApi& Loaded() { return **Mhd(); }

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// 32 bytes of the kernel's randomness, hex: the nested run's stand-in key.
Result<std::string> NewToken() {
  unsigned char raw[32];
  std::ifstream in("/dev/urandom", std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(raw), sizeof raw)) return Fail("read /dev/urandom");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "relay-";
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::vector<const config::ModelConfig*> Entries(const config::Config& cfg) {
  std::vector<const config::ModelConfig*> out = {&cfg.model};
  if (cfg.models) {
    for (const config::ModelConfig& m : *cfg.models) out.push_back(&m);
  }
  return out;
}

// The headers of a client's request that go on to the model: these and the
// provider's own; the key and everything else are the relay's own.
constexpr std::string_view kSharedRequestHeaders[] = {"content-type", "accept", "user-agent"};
// The headers of the model's answer that go back: these and the provider's
// own.
constexpr std::string_view kSharedResponseHeaders[] = {"content-type", "retry-after"};

bool PassedRequestHeader(const profile::Profile& row, std::string_view lower) {
  return profile::NamedHeader(kSharedRequestHeaders, lower) ||
         profile::NamedHeader(row.relayed_request_headers, lower);
}

bool PassedResponseHeader(const profile::Profile& row, std::string_view lower) {
  return profile::NamedHeader(kSharedResponseHeaders, lower) ||
         profile::NamedHeader(row.relayed_response_headers, lower);
}

// Whether the request carries the relay's token where some provider's
// client puts its key.
bool CarriesToken(MHD_Connection* c, const std::string& token) {
  for (const profile::Profile* row : profile::Profiles()) {
    const char* value =
        Loaded().lookup_connection_value(c, MHD_HEADER_KIND, std::string(row->key_header).c_str());
    if (value != nullptr && value == std::string(row->key_prefix) + token) return true;
  }
  return false;
}

constexpr size_t kMaxBody = 64 << 20;

// One request, from its first line to its end. `target` is the request
// target exactly as the client sent it (the library hands the handler a
// decoded path, in which "%2e%2e" and ".." would look alike).
struct Exchange {
  std::string target;
  bool accepted = false;
  bool too_large = false;
  size_t upstream = 0;
  const profile::Profile* row = nullptr;
  http::Request request;
};

void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
  auto* exchange = new Exchange;
  exchange->target = uri == nullptr ? "" : uri;
  return exchange;
}

void OnCompleted(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*req_cls);
  *req_cls = nullptr;
}

MHD_Result Answer(MHD_Connection* c, unsigned status, std::string_view text) {
  MHD_Response* r = Loaded().create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  Loaded().add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  Loaded().add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = Loaded().queue_response(c, status, r);
  Loaded().destroy_response(r);
  return queued;
}

MHD_Result CopyHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* exchange = static_cast<Exchange*>(cls);
  if (key != nullptr && value != nullptr &&
      PassedRequestHeader(*exchange->row, util::ToLower(key))) {
    exchange->request.headers.Add(key, value);
  }
  return MHD_YES;
}

// The model's answer as it streams in, handed on piece by piece.
struct Relayed {
  http::Response response;
  std::string pending;
  size_t offset = 0;
};

ssize_t ReadRelayed(void* cls, uint64_t, char* buf, size_t max) {
  auto* r = static_cast<Relayed*>(cls);
  while (r->offset == r->pending.size()) {
    Result<std::string> chunk = r->response.body.Read();
    if (!chunk) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (chunk->empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    r->pending = std::move(*chunk);
    r->offset = 0;
  }
  const size_t n = std::min(max, r->pending.size() - r->offset);
  std::memcpy(buf, r->pending.data() + r->offset, n);
  r->offset += n;
  return static_cast<ssize_t>(n);
}

void FreeRelayed(void* cls) { delete static_cast<Relayed*>(cls); }

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                     const char* upload, size_t* upload_size, void** req_cls) {
  auto& state = *static_cast<ModelRelay::State*>(cls);
  auto* exchange = static_cast<Exchange*>(*req_cls);
  if (exchange == nullptr) return MHD_NO;
  if (!exchange->accepted) {
    // Granted: the provider's own method and endpoint, the target exactly
    // as the relay's configuration names it (no "..", no escapes, no
    // doubled slash, no query, no absolute form), with the token.
    if (!CarriesToken(c, state.token)) {
      return Answer(c, MHD_HTTP_UNAUTHORIZED, "unknown relay token\n");
    }
    auto found = state.endpoints.find(exchange->target);
    if (found == state.endpoints.end()) return Answer(c, MHD_HTTP_NOT_FOUND, "no such model\n");
    if (std::string_view(method) != MHD_HTTP_METHOD_POST) {
      return Answer(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
    }
    const char* length = Loaded().lookup_connection_value(c, MHD_HEADER_KIND, "content-length");
    if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBody) {
      return Answer(c, 413, "request too large\n");
    }
    exchange->accepted = true;
    exchange->upstream = found->second;
    exchange->row = state.upstreams[found->second].row;
    exchange->request.method = "POST";
    Loaded().get_connection_values(c, MHD_HEADER_KIND, &CopyHeader, exchange);
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (exchange->request.body.size() + *upload_size > kMaxBody) exchange->too_large = true;
    if (!exchange->too_large) exchange->request.body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (exchange->too_large) return Answer(c, 413, "request too large\n");
  Upstream& up = state.upstreams[exchange->upstream];
  http::Request& req = exchange->request;
  const profile::Profile& row = *up.row;
  req.url = up.base + std::string(row.endpoint);
  if (!up.key.empty()) {
    req.headers.Set(std::string(row.key_header), std::string(row.key_prefix) + up.key);
  }
  if (!up.token.empty()) {
    req.headers.Set(std::string(row.token_header), std::string(row.token_prefix) + up.token);
  }
  Result<http::Response> res = up.client->Do(state.ctx, req);
  if (!res) return Answer(c, MHD_HTTP_BAD_GATEWAY, "model unreachable\n");
  auto* relayed = new Relayed{std::move(*res), {}, 0};
  MHD_Response* r = Loaded().create_response_from_callback(MHD_SIZE_UNKNOWN, 16 << 10, &ReadRelayed,
                                                           relayed, &FreeRelayed);
  if (r == nullptr) {
    delete relayed;
    return MHD_NO;
  }
  for (const auto& [name, value] : relayed->response.headers.entries()) {
    if (PassedResponseHeader(row, util::ToLower(name))) {
      Loaded().add_response_header(r, name.c_str(), value.c_str());
    }
  }
  Loaded().add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      Loaded().queue_response(c, static_cast<unsigned>(relayed->response.status), r);
  Loaded().destroy_response(r);
  return queued;
}

}  // namespace

void LoadModelRelayLibrary() { (void)Mhd(); }

ModelRelay::ModelRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

ModelRelay::~ModelRelay() {
  State& st = *state_;
  // The model calls under way end at once; then every connection's thread
  // is joined.
  if (st.cancel) st.cancel();
  if (st.daemon != nullptr) {
    const MHD_socket quiesced = Loaded().quiesce_daemon(st.daemon);
    Loaded().stop_daemon(st.daemon);
    if (quiesced == MHD_INVALID_SOCKET) st.listen_fd = -1;  // the library closed it
  }
  if (st.listen_fd >= 0) ::close(st.listen_fd);
}

const std::string& ModelRelay::token() const { return state_->token; }

Result<std::unique_ptr<ModelRelay>> ModelRelay::Start(const config::Config& cfg) {
  if (Result<const MhdApi*> mhd = Mhd(); !mhd) {
    return Fail(Error::Wrap("model relay", mhd.error()));
  }
  auto state = std::make_unique<State>();
  KV_ASSIGN_OR_RETURN(state->token, NewToken());
  for (const config::ModelConfig* m : Entries(cfg)) {
    Upstream up;
    // A name no row has is relayed as the default provider's; the nested
    // run's own factory refuses it.
    up.row = profile::Find(util::ToLower(util::TrimSpace(m->provider)));
    if (up.row == nullptr) up.row = &profile::Default();
    const profile::Profile& row = *up.row;
    up.base = m->base_url;
    if (up.base.empty()) up.base = Env(row.base_url_variable);
    if (up.base.empty()) up.base = std::string(row.default_base_url);
    if (!up.base.ends_with('/')) up.base += '/';
    up.key = m->key.empty() ? Env(row.key_variable) : m->key;
    if (!row.token_variable.empty()) up.token = Env(row.token_variable);
    http::ClientOptions options;
    options.proxy = m->proxy;
    up.client = std::make_unique<http::Client>(std::move(options));
    state->upstreams.push_back(std::move(up));
  }
  for (size_t i = 0; i < state->upstreams.size(); ++i) {
    state->endpoints.emplace(
        "/m" + std::to_string(i) + "/" + std::string(state->upstreams[i].row->endpoint), i);
  }
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (state->listen_fd < 0 ||
      ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(state->listen_fd, 16) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (state->listen_fd >= 0) ::close(state->listen_fd);
    return Fail(Errorf("model relay: listen on 127.0.0.1: {}", std::strerror(err)));
  }
  state->port = ntohs(addr.sin_port);
  std::tie(state->ctx, state->cancel) = WithCancel(Context::Background());
  State* raw = state.get();
  auto relay = std::unique_ptr<ModelRelay>(new ModelRelay(std::move(state)));
  const unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC | MHD_USE_POLL;
  raw->daemon = Loaded().start_daemon(
      flags, 0, nullptr, nullptr, &OnRequest, raw, MHD_OPTION_LISTEN_SOCKET, raw->listen_fd,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, raw, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted,
      raw, MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_END);
  if (raw->daemon == nullptr) return Fail("model relay: start the HTTP server");
  return relay;
}

config::Config ModelRelay::KeylessConfig(const config::Config& cfg) const {
  config::Config out = cfg;
  size_t index = 0;
  auto point = [&](config::ModelConfig& m) {
    m.base_url =
        "http://127.0.0.1:" + std::to_string(state_->port) + "/m" + std::to_string(index++) + "/";
    m.key = state_->token;
    m.proxy.clear();
    // The relay names the provider's kind; an empty one is OpenAI's.
    if (util::TrimSpace(m.provider).empty()) m.provider = std::string(profile::Default().name);
  };
  point(out.model);
  if (out.models) {
    for (config::ModelConfig& m : *out.models) point(m);
  }
  // A proxy address may carry a password.
  if (out.tools.download.proxy.find('@') != std::string::npos) out.tools.download.proxy.clear();
  // The nested run's sessions, memory and pointers: the sandbox shows the
  // real ones read-only (but the running session's), so they go to the
  // sandbox's own /tmp; the workspace, its projects and pipelines stay.
  out.workspace = cfg.WorkspacePath();
  out.data_dir = std::string(kNestedDataDir);
  return out;
}

KeylessConfigFile::~KeylessConfigFile() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
}

Result<std::unique_ptr<KeylessConfigFile>> WriteKeylessConfig(const ModelRelay& relay,
                                                              const config::Config& cfg) {
  KV_ASSIGN_OR_RETURN(std::string text, config::MarshalConfigJSON(relay.KeylessConfig(cfg)));
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  std::string dir = base + "/ruvazadozod-config-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Fail("make a directory for the key-less config");
  auto file = std::make_unique<KeylessConfigFile>();
  file->path = dir + "/config.json";
  {
    std::ofstream out(file->path, std::ios::trunc);
    out << text;
    if (!out) return Fail("write " + file->path);
  }
  ::chmod(file->path.c_str(), 0600);
  return file;
}

}  // namespace korvanth::setup
