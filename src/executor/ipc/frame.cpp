/*
 * Turns protobuf frames into length-prefixed bytes on a descriptor and back. Writing serializes
 * and checks the size before the first byte goes out, then sends prefix and body through a loop
 * that finishes partial writes. Reading takes the prefix, checks the length, and only then
 * allocates and fills the body. The functions keep no state between calls, so locking and the
 * decision to give up a connection lie with the caller.
 */
#include "executor/ipc/frame.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvanth::executor {
namespace {

constexpr ErrorKind kErrUnexpectedEOF{"unexpected EOF"};

// Fills `buf` from `fd`. Returns the number of bytes read before the stream
// ended (less than `len` only at the end of the stream) or the read error.
Result<size_t> ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    // A signal can interrupt a read before any data has arrived; that is no failure, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SyscallError("read", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Writes all of `data`. On a socket a peer that has gone away is an EPIPE
// error, never a SIGPIPE that would end the whole process.
Status SendAll(int fd, std::string_view data) {
  // Assumes a socket until send reports ENOTSOCK, then uses plain write for the rest of the data,
  // which lets the same code serve files and pipes. In that mode n starts as -1 only as a
  // placeholder that write replaces.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (!socket) n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SyscallError("write", errno));
    // The kernel may take only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFrame(int fd, const v1::Frame* frame) {
  if (frame == nullptr) return Fail("nil frame");
  std::string body;
  if (!frame->SerializeToString(&body)) {
    return Fail(Errorf("marshal frame: {}", Error("serialization failed")));
  }
  // Has to come before the narrowing to 32 bits and before the first write, so that a refused
  // frame leaves the stream untouched and usable.
  if (body.size() > kMaxFrameBytes) {
    return Fail(fmt::format("frame body {} bytes exceeds max {}", body.size(), kMaxFrameBytes));
  }
  const uint32_t n = static_cast<uint32_t>(body.size());
  // Highest byte first; each cast keeps the low 8 bits. A body of 20 bytes gives 00 00 00 14.
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto ok = SendAll(fd, std::string_view(prefix, 4)); !ok) {
    return Fail(Error::Wrap("write prefix", ok.error()));
  }
  // A failure here leaves a prefix on the stream without its full body, so no further frame can
  // follow on this connection.
  if (auto ok = SendAll(fd, body); !ok) return Fail(Error::Wrap("write body", ok.error()));
  return {};
}

Result<v1::Frame> ReadFrame(int fd) {
  unsigned char prefix[4];
  auto got = ReadFull(fd, reinterpret_cast<char*>(prefix), sizeof prefix);
  if (!got) return Fail(Error::Wrap("read prefix", got.error()));
  // No bytes at all means the peer stopped between frames. One to three bytes mean that it stopped
  // inside the prefix, which is an error.
  if (*got == 0) return Fail(kErrEndOfStream);
  if (*got < sizeof prefix) return Fail(Error::Wrap("read prefix", Error(kErrUnexpectedEOF)));
  // The bytes are unsigned, so a value of 0x80 or more is not sign-extended into the higher bits.
  // 01 00 00 01 gives 16777217, one over the limit.
  const uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                     (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (n == 0) return Fail("zero-length frame");
  if (n > kMaxFrameBytes) {
    return Fail(fmt::format("frame size {} exceeds max {}", n, kMaxFrameBytes));
  }
  std::string body(n, '\0');
  got = ReadFull(fd, body.data(), body.size());
  if (!got) return Fail(Error::Wrap("read body", got.error()));
  if (*got < body.size()) return Fail(Error::Wrap("read body", Error(kErrUnexpectedEOF)));
  v1::Frame frame;
  if (!frame.ParseFromString(body)) {
    return Fail(Errorf("unmarshal frame: {}", Error("cannot parse invalid wire-format data")));
  }
  return frame;
}

Status CheckVersion(const v1::Frame& frame) {
  if (frame.protocol_version() == kProtocolVersion) return {};
  return Fail(fmt::format("protocol version mismatch: got {} want {}", frame.protocol_version(),
                          kProtocolVersion));
}

std::string BodyTypeName(const v1::Frame& frame) {
  const google::protobuf::Reflection* reflection = frame.GetReflection();
  const google::protobuf::OneofDescriptor* body = frame.GetDescriptor()->FindOneofByName("body");
  // Yields null when no body is set. The message_type call below relies on every member of the
  // oneof being a message; a scalar member would have none.
  const google::protobuf::FieldDescriptor* field = reflection->GetOneofFieldDescriptor(frame, body);
  if (field == nullptr) return "<nil>";
  return field->message_type()->full_name();
}

}  // namespace korvanth::executor
