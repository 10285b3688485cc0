/*
 * Checks the frame functions against a temporary file, plus one socket pair for the case of a lost
 * peer. Tests write frames or raw bytes, rewind, and read them back, comparing exact bytes or
 * error texts. Because the file is not a socket, these writes also go through the fallback from
 * send to write.
 */
#include "executor/ipc/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/fileio.h"

namespace korvanth::executor {
namespace {

// A file-backed stream: what was written is read back from the start.
class Stream {
 public:
  Stream() : file_(::fileno(::tmpfile())) {}
  int fd() const { return file_.get(); }
  void Put(std::string_view bytes) {
    ASSERT_EQ(::write(fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads and writes share one file offset, so without this a read after a write would start at
  // the end and find nothing.
  void Rewind() { ::lseek(fd(), 0, SEEK_SET); }
  // Moves the shared offset to the end as well, so a read after it needs a Rewind first.
  off_t Size() const { return ::lseek(fd(), 0, SEEK_END); }

 private:
  UniqueFd file_;
};

v1::Frame CallFrame(std::string id, std::string op, std::string payload) {
  v1::Frame f;
  f.set_protocol_version(kProtocolVersion);
  f.set_request_id(std::move(id));
  f.mutable_call()->set_operation(std::move(op));
  f.mutable_call()->set_payload(std::move(payload));
  return f;
}

TEST(FrameTest, GoldenBytesOfACallFrame) {
  Stream s;
  const v1::Frame f = CallFrame("r", "command", "{}");
  ASSERT_TRUE(WriteFrame(s.fd(), &f));
  s.Rewind();
  // The buffer is larger than the expected 24 bytes, so surplus output would show up in the
  // comparison.
  std::string bytes(64, '\0');
  bytes.resize(static_cast<size_t>(::read(s.fd(), bytes.data(), bytes.size())));
  // The prefix 0x14 announces 20 body bytes, 24 in all. The length is passed explicitly because
  // the literal contains zero bytes, and the literal is split before "command" because its "c"
  // would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(bytes, std::string("\x00\x00\x00\x14\x08\x01\x12\x01r\x62\x0d\x0a\x07"
                               "command\x12\x02{}",
                               24));
}

TEST(FrameTest, BackToBackFramesRoundTripOneAtATime) {
  Stream s;
  v1::Frame hello;
  hello.set_protocol_version(1);
  hello.mutable_hello()->set_execution_id("task-1");
  hello.mutable_hello()->set_expected_uid(1001);
  // The zero byte inside the value shows that it travels by length and is not cut like a C string.
  hello.mutable_hello()->set_handler_config(std::string("{\0}", 3));
  v1::Frame ready;
  ready.set_protocol_version(1);
  ready.mutable_ready()->add_groups(5);
  ready.mutable_ready()->add_groups(7);
  v1::Frame shutdown;
  shutdown.set_protocol_version(1);
  // Selects the body even though the message has no content, so an empty Shutdown still differs
  // from a frame without a body.
  shutdown.mutable_shutdown();
  // All three are written before the first is read, so a reader that took bytes beyond its own
  // frame would spoil the next one.
  for (const v1::Frame* f : {&hello, &ready, &shutdown}) ASSERT_TRUE(WriteFrame(s.fd(), f));
  s.Rewind();
  for (const v1::Frame* want : {&hello, &ready, &shutdown}) {
    auto got = ReadFrame(s.fd());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->SerializeAsString(), want->SerializeAsString());
  }
  auto end = ReadFrame(s.fd());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kErrEndOfStream));
  EXPECT_EQ(BodyTypeName(hello), "executor.v1.Hello");
  EXPECT_EQ(BodyTypeName(v1::Frame()), "<nil>");
}

TEST(FrameTest, BodySizeLimitHoldsBothWays) {
  // Version (2 bytes) + reply tag and length (5) + payload tag and length (5).
  v1::Frame f;
  f.set_protocol_version(1);
  // The 12 bytes of overhead leave 16777204 for the payload, which brings the body to exactly
  // 16777216, the largest size allowed.
  f.mutable_reply()->set_payload(std::string(kMaxFrameBytes - 12, 'x'));
  ASSERT_EQ(f.ByteSizeLong(), kMaxFrameBytes);
  {
    Stream s;
    ASSERT_TRUE(WriteFrame(s.fd(), &f));
    s.Rewind();
    auto got = ReadFrame(s.fd());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->reply().payload().size(), kMaxFrameBytes - 12);
  }
  // One more byte does not lengthen either length field, so the body grows by exactly one, to
  // 16777217.
  f.mutable_reply()->mutable_payload()->push_back('x');
  Stream s;
  auto refused = WriteFrame(s.fd(), &f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame body 16777217 bytes exceeds max 16777216");
  // An empty file shows that the refusal came before even the prefix was written.
  EXPECT_EQ(s.Size(), 0);
}

TEST(FrameTest, MalformedStreamsAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The case over the limit has no body behind its prefix, so its text also shows that the length
  // is judged before any body is read.
  const Case cases[] = {
      {"zero length", std::string("\0\0\0\0", 4), "zero-length frame"},
      {"over the limit", std::string("\x01\x00\x00\x01", 4),
       "frame size 16777217 exceeds max 16777216"},
      {"prefix cut short", std::string("\0\0", 2), "read prefix: unexpected EOF"},
      {"body cut short", std::string("\0\0\0\x05\x08\x01", 6), "read body: unexpected EOF"},
      {"not a frame", std::string("\0\0\0\x02\xff\xff", 6),
       "unmarshal frame: cannot parse invalid wire-format data"},
      {"empty stream", "", "EOF"},
  };
  for (const Case& c : cases) {
    Stream s;
    s.Put(c.bytes);
    s.Rewind();
    auto got = ReadFrame(s.fd());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The null frame is refused before the descriptor is used, so nothing is written to descriptor
  // 0.
  EXPECT_FALSE(WriteFrame(0, nullptr));
}

TEST(FrameTest, VersionIsCheckedOnEveryFrame) {
  v1::Frame f = CallFrame("a", "command", "{}");
  EXPECT_TRUE(CheckVersion(f));
  // Reading and writing both accept these versions; only CheckVersion refuses them, so a receiver
  // has to call it for each frame.
  for (uint32_t v : {0u, 2u}) {
    f.set_protocol_version(v);
    Stream s;
    ASSERT_TRUE(WriteFrame(s.fd(), &f));
    s.Rewind();
    auto got = ReadFrame(s.fd());
    ASSERT_TRUE(got);
    auto checked = CheckVersion(*got);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "protocol version mismatch: got " + std::to_string(v) + " want 1");
  }
}

TEST(FrameTest, WritingToAVanishedPeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]);
  ::close(fds[1]);
  const v1::Frame f = CallFrame("a", "command", "{}");
  auto got = WriteFrame(mine.get(), &f);
  ASSERT_FALSE(got);
  // The outer text names the step in WriteFrame and the inner one the failed system call. If the
  // send raised SIGPIPE, the test process would end before this check.
  EXPECT_EQ(got.error().message(), "write prefix: write: broken pipe");
}

}  // namespace
}  // namespace korvanth::executor
