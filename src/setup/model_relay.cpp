#include "setup/model_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/providers/anthropics/client.h"
#include "core/providers/openai/client.h"
#include "http/client.h"
#include "util/context.h"
#include "util/text.h"
#include "util/thread_group.h"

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
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once to end the accept loop
  std::mutex mu;
  std::set<int> open;  // connections being served; guarded by mu
  // Declared last: its threads use everything above, and go first.
  std::unique_ptr<util::ThreadGroup> threads;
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

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Answer(int fd, int status, std::string_view text) {
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                  " relay\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(text.size()) + "\r\n\r\n" + std::string(text));
}

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 64 << 20;

// One request on the connection, relayed; the connection then closes.
void Serve(ModelRelay::State& state, const Context& ctx, int fd) {
  std::string data;
  size_t head_end = std::string::npos;
  char buf[16 << 10];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return Answer(fd, 431, "request head too large\n");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::string body = data.substr(head_end + 4);
  http::Request req;
  std::string target;
  size_t length = 0;
  std::string api_key, auth;
  size_t from = 0;
  for (bool first = true; from <= head.size(); first = false) {
    size_t nl = head.find("\r\n", from);
    if (nl == std::string::npos) nl = head.size();
    const std::string line = head.substr(from, nl - from);
    from = nl + 2;
    if (first) {
      const size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string::npos || b == a) return Answer(fd, 400, "bad request\n");
      req.method = line.substr(0, a);
      target = line.substr(a + 1, b - a - 1);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = util::ToLower(util::TrimSpace(line.substr(0, colon)));
    const std::string value = util::TrimSpace(line.substr(colon + 1));
    if (name == "content-length") {
      length = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
    } else if (name == "transfer-encoding") {
      return Answer(fd, 411, "length required\n");
    } else if (name == "x-api-key") {
      api_key = value;
    } else if (name == "authorization") {
      auth = value;
    } else if (name != "host" && name != "connection" && name != "accept-encoding" &&
               name != "expect") {
      req.headers.Add(util::TrimSpace(line.substr(0, colon)), value);
    }
  }
  if (api_key != state.token && auth != "Bearer " + state.token) {
    return Answer(fd, 401, "unknown relay token\n");
  }
  if (length > kMaxBody) return Answer(fd, 413, "request too large\n");
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  body.resize(length);
  // "/m<index>/<rest>"
  size_t index = 0, at = 2;
  if (!target.starts_with("/m")) return Answer(fd, 404, "no such model\n");
  for (; at < target.size() && target[at] >= '0' && target[at] <= '9' && index <= 1000; ++at) {
    index = index * 10 + static_cast<size_t>(target[at] - '0');
  }
  if (at == 2 || at >= target.size() || target[at] != '/' || index >= state.upstreams.size()) {
    return Answer(fd, 404, "no such model\n");
  }
  Upstream& up = state.upstreams[index];
  req.url = up.base + target.substr(at + 1);
  req.body = std::move(body);
  if (up.provider == "anthropic") {
    if (!up.key.empty()) req.headers.Set("X-Api-Key", up.key);
    if (!up.bearer.empty()) req.headers.Set("authorization", "Bearer " + up.bearer);
  } else if (!up.key.empty()) {
    req.headers.Set("Authorization", "Bearer " + up.key);
  }
  Result<http::Response> res = up.client->Do(ctx, req);
  if (!res) return Answer(fd, 502, "model unreachable\n");
  std::string out = "HTTP/1.1 " + std::to_string(res->status) + " relayed\r\n";
  for (const auto& [name, value] : res->headers.entries()) {
    const std::string lower = util::ToLower(name);
    if (lower == "content-type" || lower == "request-id" || lower == "retry-after" ||
        lower.starts_with("anthropic-") || lower.starts_with("x-ratelimit")) {
      out += name + ": " + value + "\r\n";
    }
  }
  out += "Connection: close\r\n\r\n";
  if (!SendAll(fd, out)) return;
  while (true) {
    Result<std::string> chunk = res->body.Read();
    if (!chunk || chunk->empty() || !SendAll(fd, *chunk)) return;
  }
}

void AcceptLoop(ModelRelay::State& state) {
  while (true) {
    pollfd fds[2] = {{state.listen_fd, POLLIN, 0}, {state.wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(state.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(state.mu);
      state.open.insert(fd);
    }
    const Status started = state.threads->Start([&state, fd](const Context& ctx) {
      Serve(state, ctx, fd);
      {
        std::lock_guard lock(state.mu);
        state.open.erase(fd);
      }
      ::close(fd);
    });
    if (!started) {
      std::lock_guard lock(state.mu);
      state.open.erase(fd);
      ::close(fd);
    }
  }
}

}  // namespace

ModelRelay::ModelRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

ModelRelay::~ModelRelay() {
  State& st = *state_;
  if (st.wake[1] >= 0) (void)!::write(st.wake[1], "x", 1);
  {
    // Waiting reads and writes of the connections end at once.
    std::lock_guard lock(st.mu);
    for (int fd : st.open) ::shutdown(fd, SHUT_RDWR);
  }
  st.threads.reset();  // cancels the model calls and joins every thread
  for (int fd : {st.listen_fd, st.wake[0], st.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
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
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (state->listen_fd < 0 ||
      ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(state->listen_fd, 16) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(state->wake, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {state->listen_fd, state->wake[0], state->wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(Errorf("model relay: listen on 127.0.0.1: {}", std::strerror(err)));
  }
  state->port = ntohs(addr.sin_port);
  state->threads = std::make_unique<util::ThreadGroup>();
  State* raw = state.get();
  auto relay = std::unique_ptr<ModelRelay>(new ModelRelay(std::move(state)));
  if (Status st = raw->threads->Start([raw](const Context&) { AcceptLoop(*raw); }); !st) {
    return Fail(Error::Wrap("model relay", st.error()));
  }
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
