// The framing of the executor protocol: each frame is a 4-byte big-endian
// length and then an encoded executor.v1 Frame of exactly that many bytes
// (1 to kMaxFrameBytes). Both ends read and write frames only through these
// two functions.
#pragma once

#include <cstdint>
#include <string>

#include "executor/v1/executor.pb.h"
#include "util/error.h"

namespace korvanth::executor {

// The generated schema types (executor.v1.Frame and its bodies).
namespace v1 = ::executor::v1;

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;

// The stream ended cleanly before the first byte of a frame: an orderly close.
inline constexpr ErrorKind kErrEndOfStream{"EOF"};

// Writes one frame to `fd` as two writes (prefix, then body), so the caller
// holds its connection's write lock around the call. Fails with "nil frame",
// "marshal frame: <cause>", "frame body <n> bytes exceeds max 16777216" (then
// nothing was written), "write prefix: <cause>" or "write body: <cause>".
Status WriteFrame(int fd, const v1::Frame* frame);

// Reads exactly one frame from `fd` and nothing beyond it. Fails with
// kErrEndOfStream when the stream ends before the first byte, "read prefix:
// <cause>", "zero-length frame", "frame size <n> exceeds max 16777216" (checked
// before the body is allocated), "read body: <cause>" (also for a stream that
// ends inside the frame, "unexpected EOF") or "unmarshal frame: <cause>".
// The version is not checked here: see CheckVersion.
Result<v1::Frame> ReadFrame(int fd);

// "protocol version mismatch: got <n> want 1" unless the frame carries
// version 1 (an absent field reads as 0).
Status CheckVersion(const v1::Frame& frame);

// The name of the frame's body type ("executor.v1.Hello"), or "<nil>" for
// a frame without a body: what the protocol's "got ..." texts print.
std::string BodyTypeName(const v1::Frame& frame);

}  // namespace korvanth::executor
