// libFuzzer target for what an `executor serve` child writes back to the
// worker, which may run as root while the child runs as another account:
// the framed stream (the handshake's answer, then replies and the exit)
// and the JSON payloads of the replies.
//
// The first byte picks the call the worker makes ("command" or "workdir");
// the rest is the child's stream. Its first frame is read as the handshake
// reads it; then a Client reads the rest while one call waits for its reply.
// The payload of whatever reply the call gets is decoded, and a decoded
// result must write out and decode back as itself.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "executor/ipc/client.h"
#include "executor/ipc/frame.h"
#include "executor/payload.h"

namespace {

using namespace korvanth;
using namespace korvanth::executor;

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the worker's side has gone
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void CheckCommand(const Reply& reply) {
  CommandResult partial;
  auto result = DecodeCommandResult(reply, &partial);
  if (!result) return;
  auto again = DecodeCommandResult(Reply{.payload = EncodeCommandResultJSON(*result), .err = ""});
  if (!again || !(*again == *result)) std::abort();  // the result does not survive its own form
}

void CheckWorkdir(const Reply& reply) {
  WorkdirResult partial;
  auto result = DecodeWorkdirResult(reply, &partial);
  if (!result) return;
  auto again = DecodeWorkdirResult(Reply{.payload = EncodeWorkdirResultJSON(*result), .err = ""});
  if (!again || !(*again == *result)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool workdir = data[0] & 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The handshake's frame, when the stream holds one whole.
  size_t first = stream.size();
  bool whole_first = false;
  if (stream.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    const uint64_t body = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (4 + body <= stream.size()) {
      first = 4 + body;
      whole_first = true;
    }
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  UniqueFd worker(fds[0]);
  UniqueFd child(fds[1]);

  // The child's side: the handshake's answer, then (once the call has been
  // written, so that its reply finds it waiting) the rest.
  std::thread peer([&] {
    SendAll(child.get(), stream.substr(0, first));
    if (whole_first) {
      (void)ReadFrame(child.get());
      SendAll(child.get(), stream.substr(first));
    }
    ::shutdown(child.get(), SHUT_WR);
  });

  auto hello = ReadFrame(worker.get());
  if (hello) {
    (void)CheckVersion(*hello);
    (void)BodyTypeName(*hello);
    if (hello->has_ready()) (void)hello->ready().home();
  }
  {
    std::shared_ptr<Client> client = NewClient(std::move(worker));
    korvanth::executor::Call call{
        .id = "c",
        .kind = std::string(workdir ? kOperationWorkdir : kOperationCommand),
        .payload = "{}"};
    auto got = client->Call(Context::Background(), call);
    const Reply* reply = got ? &*got : ReplyOf(got.error());
    if (reply != nullptr) {
      if (workdir) {
        CheckWorkdir(*reply);
      } else {
        CheckCommand(*reply);
      }
    }
    peer.join();
    (void)client->Close(Context::Background());
  }
  return 0;
}
