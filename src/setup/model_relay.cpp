#include "setup/model_relay.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/providers/anthropics/client.h"
#include "core/providers/openai/client.h"
#include "http/client.h"
#include "util/context.h"
#include "util/text.h"

namespace korvanth::setup {

struct Upstream {
  std::string base;  // ends with "/"
  std::string provider;
  std::string key;
  std::string bearer;  // Anthropic's ANTHROPIC_AUTH_TOKEN
  std::unique_ptr<http::Client> client;
};

struct ModelRelay::State {
  std::vector<Upstream> upstreams;
  std::string token;
  int port = 0;
  MHD_Daemon* daemon = nullptr;
  Context ctx = Context::Background();
  CancelFunc cancel;
};

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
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

// One request being relayed: its body as it arrives, then the upstream's
// response, read while the answer streams.
struct Exchange {
  std::string body;
  std::optional<http::Response> response;
  std::string pending;  // read from the response, not yet handed on
};

MHD_Result SendText(MHD_Connection* c, unsigned status, const char* text) {
  MHD_Response* r = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                    MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return queued;
}

ssize_t ReadUpstream(void* cls, uint64_t, char* buf, size_t max) {
  auto* ex = static_cast<Exchange*>(cls);
  std::string& pending = ex->pending;
  if (pending.empty()) {
    Result<std::string> chunk = ex->response->body.Read();
    if (!chunk) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (chunk->empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    pending = std::move(*chunk);
  }
  const size_t n = std::min(max, pending.size());
  std::memcpy(buf, pending.data(), n);
  pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

// The request headers passed on: all but those of the connection and of
// the caller's credentials.
MHD_Result CopyHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  const std::string name = util::ToLower(key);
  if (name == "host" || name == "content-length" || name == "connection" ||
      name == "x-api-key" || name == "authorization" || name == "accept-encoding" ||
      name == "transfer-encoding") {
    return MHD_YES;
  }
  static_cast<http::Request*>(cls)->headers.Set(key, value == nullptr ? "" : value);
  return MHD_YES;
}

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char*, const char* upload, size_t* upload_size, void** req_cls) {
  auto* state = static_cast<ModelRelay::State*>(cls);
  if (*req_cls == nullptr) {
    *req_cls = new Exchange();
    return MHD_YES;
  }
  auto* ex = static_cast<Exchange*>(*req_cls);
  if (*upload_size > 0) {
    if (ex->body.size() + *upload_size > (64u << 20)) return MHD_NO;
    ex->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  const char* api_key = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "x-api-key");
  const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "authorization");
  const bool known = (api_key != nullptr && state->token == api_key) ||
                     (auth != nullptr && "Bearer " + state->token == auth);
  if (!known) return SendText(c, MHD_HTTP_UNAUTHORIZED, "unknown relay token\n");
  // "/m<index>/<rest>"
  std::string_view path = url == nullptr ? "" : url;
  size_t index = 0, at = 2;
  if (!path.starts_with("/m")) return SendText(c, MHD_HTTP_NOT_FOUND, "no such model\n");
  for (; at < path.size() && path[at] >= '0' && path[at] <= '9'; ++at) {
    index = index * 10 + static_cast<size_t>(path[at] - '0');
    if (index > 1000) break;
  }
  if (at == 2 || at >= path.size() || path[at] != '/' || index >= state->upstreams.size()) {
    return SendText(c, MHD_HTTP_NOT_FOUND, "no such model\n");
  }
  Upstream& up = state->upstreams[index];
  http::Request req;
  req.method = method;
  req.url = up.base + std::string(path.substr(at + 1));
  req.body = std::move(ex->body);
  MHD_get_connection_values(c, MHD_HEADER_KIND, &CopyHeader, &req);
  if (util::ToLower(up.provider) == "anthropic") {
    if (!up.key.empty()) req.headers.Set("X-Api-Key", up.key);
    if (!up.bearer.empty()) req.headers.Set("authorization", "Bearer " + up.bearer);
  } else if (!up.key.empty()) {
    req.headers.Set("Authorization", "Bearer " + up.key);
  }
  Result<http::Response> res = up.client->Do(state->ctx, req);
  if (!res) return SendText(c, MHD_HTTP_BAD_GATEWAY, "model unreachable\n");
  ex->response = std::move(*res);
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &ReadUpstream,
                                                      ex, nullptr);
  if (r == nullptr) return MHD_NO;
  for (const auto& [name, value] : ex->response->headers.entries()) {
    const std::string lower = util::ToLower(name);
    if (lower == "content-type" || lower == "request-id" || lower == "retry-after" ||
        lower.starts_with("anthropic-") || lower.starts_with("x-ratelimit")) {
      MHD_add_response_header(r, name.c_str(), value.c_str());
    }
  }
  const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(ex->response->status), r);
  MHD_destroy_response(r);
  return queued;
}

void OnCompleted(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*req_cls);
  *req_cls = nullptr;
}

}  // namespace

ModelRelay::ModelRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

ModelRelay::~ModelRelay() {
  if (state_->cancel) state_->cancel();
  if (state_->daemon != nullptr) MHD_stop_daemon(state_->daemon);
}

const std::string& ModelRelay::token() const { return state_->token; }

Result<std::unique_ptr<ModelRelay>> ModelRelay::Start(const config::Config& cfg) {
  namespace anthropics = core::providers::anthropics;
  namespace openai = core::providers::openai;
  auto state = std::make_unique<State>();
  KV_ASSIGN_OR_RETURN(state->token, NewToken());
  for (const config::ModelConfig* m : Entries(cfg)) {
    Upstream up;
    up.provider = util::ToLower(util::TrimSpace(m->provider));
    const bool anthropic = up.provider == "anthropic";
    up.base = m->base_url;
    if (up.base.empty()) up.base = Env(anthropic ? "ANTHROPIC_BASE_URL" : "OPENAI_BASE_URL");
    if (up.base.empty()) {
      up.base = std::string(anthropic ? anthropics::kDefaultBaseURL : openai::kDefaultBaseURL);
    }
    if (!up.base.ends_with('/')) up.base += '/';
    up.key = m->key.empty() ? Env(anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY") : m->key;
    if (anthropic) up.bearer = Env("ANTHROPIC_AUTH_TOKEN");
    http::ClientOptions options;
    options.proxy = m->proxy;
    up.client = std::make_unique<http::Client>(std::move(options));
    state->upstreams.push_back(std::move(up));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  state->ctx = ctx;
  state->cancel = cancel;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  state->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC |
          MHD_USE_POLL,
      0, nullptr, nullptr, &OnRequest, state.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
      MHD_OPTION_END);
  if (state->daemon == nullptr) return Fail("model relay: cannot listen on 127.0.0.1");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(state->daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (info == nullptr || info->port == 0) {
    MHD_stop_daemon(state->daemon);
    state->daemon = nullptr;
    return Fail("model relay: no port");
  }
  state->port = info->port;
  return std::unique_ptr<ModelRelay>(new ModelRelay(std::move(state)));
}

config::Config ModelRelay::KeylessConfig(const config::Config& cfg) const {
  config::Config out = cfg;
  size_t index = 0;
  auto point = [&](config::ModelConfig& m) {
    m.base_url = "http://127.0.0.1:" + std::to_string(state_->port) + "/m" +
                 std::to_string(index++) + "/";
    m.key = state_->token;
    m.proxy.clear();
    // The relay names the provider's kind; an empty one is OpenAI's.
    if (util::TrimSpace(m.provider).empty()) m.provider = "openai";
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
