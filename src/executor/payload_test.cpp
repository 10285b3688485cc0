/*
 * Pins the text and the meaning of the executor payloads. The encoders are compared with exact
 * JSON, then calls and replies are sent through encode and decode and must come back equal. The
 * remaining tests fix what a caller sees when decoding fails, which work-directory requests are
 * refused and with what message, and how a stat mode becomes the mode word on the wire.
 */
#include "executor/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace korvanth::executor {
namespace {

TEST(PayloadTest, GoldenJSON) {
  struct Case {
    std::string got;
    std::string want;
  };
  CommandRequest full{.command = "ls <a> & b",
                      .workdir = "/w",
                      .home_dir = "/h",
                      .env = {"A=1"},
                      .stdin_data = "in",
                      .timeout_seconds = 3,
                      .read_only_paths = {"/r"},
                      .writable_paths = {"/w"},
                      .deny_paths = {"/d"},
                      .env_type = "x"};
  // Within an entry, false and zero are still written ("size":0 for "a"), unlike the top-level
  // fields, which disappear at their defaults.
  WorkdirResult listed{.op = "list", .entries = {{"a", true, 0}, {"b", false, 5}}};
  WorkdirResult stated{.op = "stat", .stat = WorkdirStat{3, false, 0644}};
  // Fields left at their defaults are dropped, except exit_code, which an empty command result
  // still shows as 0. Modes are written in decimal, so 0600 becomes 384 and 0644 becomes 420.
  // Work-directory content travels as base64 ("hi\n" becomes "aGkK"), whereas a command's stdin
  // stays plain text.
  const Case cases[] = {
      {EncodeCommandRequestJSON({.command = "true"}), R"({"command":"true"})"},
      {EncodeCommandRequestJSON(full),
       R"({"command":"ls \u003ca\u003e \u0026 b","workdir":"/w","home_dir":"/h","env":["A=1"],)"
       R"("stdin":"in","timeout_seconds":3,"read_only_paths":["/r"],"writable_paths":["/w"],)"
       R"("deny_paths":["/d"],"env_type":"x"})"},
      {EncodeCommandResultJSON({}), R"({"exit_code":0})"},
      {EncodeCommandResultJSON({.stdout_text = "o",
                                .stderr_text = "e",
                                .exit_code = -1,
                                .timed_out = true,
                                .sandbox_error = "s"}),
       R"({"stdout":"o","stderr":"e","exit_code":-1,"timed_out":true,"sandbox_error":"s"})"},
      {EncodeWorkdirRequestJSON({.op = "write", .path = "a", .content = "hi\n", .mode = 0600}),
       R"({"op":"write","path":"a","content":"aGkK","mode":384})"},
      {EncodeWorkdirRequestJSON({.op = "rename", .path = "a", .dst_path = "b", .recursive = true}),
       R"({"op":"rename","path":"a","dst_path":"b","recursive":true})"},
      {EncodeWorkdirResultJSON(listed),
       R"({"op":"list","entries":[{"name":"a","is_dir":true,"size":0},)"
       R"({"name":"b","is_dir":false,"size":5}]})"},
      {EncodeWorkdirResultJSON(stated),
       R"({"op":"stat","stat":{"size":3,"is_dir":false,"mode":420}})"},
      {EncodeWorkdirResultJSON({.op = "read", .content = "x", .bytes_written = 1, .err = "e"}),
       R"({"op":"read","content":"eA==","bytes_written":1,"err":"e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PayloadTest, CallsAndRepliesRoundTrip) {
  const CommandRequest req{.command = "echo", .env = {"A=1"}, .timeout_seconds = 2};
  auto call = EncodeCommand("bash-tool", req);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, "bash-tool");
  EXPECT_EQ(call->kind, "command");
  EXPECT_EQ(DecodeCommand(*call).value(), req);

  // The content is a NUL and a byte that is not valid UTF-8. The length 2 is given because a
  // string built from the bare literal would end at the NUL.
  const WorkdirRequest wreq{
      .op = "write", .path = "a/b", .content = std::string("\0\xff", 2), .mode = 0600};
  auto wcall = EncodeWorkdir("write", wreq);
  ASSERT_TRUE(wcall);
  EXPECT_EQ(DecodeWorkdir(*wcall).value(), wreq);

  // Bit 31 is 2147483648, one more than a signed 32-bit integer holds, so this catches a decoder
  // that reads the mode as signed.
  const WorkdirResult wres{.op = "stat", .stat = WorkdirStat{1, true, 1u << 31}};
  EXPECT_EQ(DecodeWorkdirResult(EncodeWorkdirResult(wres).value()).value(), wres);
  const CommandResult cres{.stdout_text = "x", .exit_code = 7};
  EXPECT_EQ(DecodeCommandResult(EncodeReply(cres).value()).value(), cres);
}

TEST(PayloadTest, DecodingFailuresAndReplyErrors) {
  // "{}" is well-formed JSON, so the message shows that the kind is checked and reported by
  // itself.
  EXPECT_EQ(DecodeCommand({"a", "workdir", "{}"}).error().message(),
            "decode command: kind=workdir");
  EXPECT_EQ(DecodeWorkdir({"a", "command", "{}"}).error().message(),
            "decode workdir: kind=command");
  EXPECT_TRUE(DecodeCommand({"a", "command", "[1"})
                  .error()
                  .message()
                  .starts_with("decode command payload: "));
  // The JSON is valid here, but "@" is not in the base64 alphabet, so a bad content field counts
  // as a payload failure.
  EXPECT_TRUE(DecodeWorkdir({"a", "workdir", R"({"op":"read","path":"a","content":"@@"})"})
                  .error()
                  .message()
                  .starts_with("decode workdir payload: "));
  // Decoding applies the request validation too, and its message arrives without the "decode
  // workdir payload" prefix.
  EXPECT_EQ(DecodeWorkdir({"a", "workdir", R"({"op":"read","path":"../x"})"}).error().message(),
            "path: path escapes workdir root");

  // Neither the 5 set beforehand nor the 3 in the payload may survive. A reply error overwrites
  // the whole partial result, leaving only the error text in sandbox_error.
  CommandResult partial{.exit_code = 5};
  auto failed = DecodeCommandResult({"{\"exit_code\":3}", "boom"}, &partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(partial, (CommandResult{.sandbox_error = "boom"}));
  WorkdirResult wpartial;
  EXPECT_EQ(DecodeWorkdirResult({"", "gone"}, &wpartial).error().message(), "gone");
  EXPECT_EQ(wpartial, (WorkdirResult{.err = "gone"}));

  // With neither payload nor error, the reply decodes to a default result and is not treated as
  // broken JSON.
  EXPECT_EQ(DecodeCommandResult({"", ""}).value(), CommandResult{});
  EXPECT_EQ(DecodeWorkdirResult({"", ""}).value(), WorkdirResult{});
  EXPECT_TRUE(
      DecodeCommandResult({"nope", ""}).error().message().starts_with("decode command result: "));
  EXPECT_TRUE(
      DecodeWorkdirResult({"nope", ""}).error().message().starts_with("decode workdir result: "));
  // An err inside the result is the caller's to read.
  EXPECT_EQ(DecodeWorkdirResult({R"({"op":"read","err":"x"})", ""}).value().err, "x");
}

TEST(PayloadTest, WorkdirRequestValidation) {
  struct Case {
    std::string op, path, dst;
    std::string want;  // empty: valid
  };
  // The rows also fix the order of the checks. A rename from "../a" without a destination reports
  // the missing dst_path, not the escaping path. Paths are judged by where they lead: "a/../b"
  // stays inside and passes, while "a/../../b" climbs above the root and fails.
  const Case cases[] = {
      {"", "a", "", "workdir op is required"},
      {"Write", "a", "", "unknown workdir op \"Write\""},
      {"rename", "../a", "", "rename requires dst_path"},
      {"rename", "a", "../x", "dst_path: path escapes workdir root"},
      {"read", "", "", "path: empty path"},
      {"read", "/etc", "", "path: absolute paths are not allowed"},
      {"read", "a/../../b", "", "path: path escapes workdir root"},
      {"read", "..data", "", ""},  // a name beginning with two dots stays inside
      {"read", "..", "", "path: path escapes workdir root"},
      {"read", "a/../b", "", ""},
      {"read", "data..x", "", ""},
      {"read", "./", "", ""},
      {"lstat", ".", "", ""},
      {"write_atomic", "x/y", "", ""},
  };
  for (const Case& c : cases) {
    auto got = ValidateWorkdirRequest(c.op, c.path, c.dst);
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.op << " " << c.path;
    // Encoding must accept exactly the rows that the validator accepts, so a bad request is
    // stopped before it is sent.
    auto encoded = EncodeWorkdir("id", {.op = c.op, .path = c.path, .dst_path = c.dst});
    EXPECT_EQ(encoded.has_value(), c.want.empty());
  }
}

TEST(PayloadTest, FileModeWord) {
  struct Case {
    mode_t mode;
    uint32_t want;
  };
  // The nine permission bits stay in place while the file type and the special bits move to high
  // positions. A regular file adds no type bit, and a character device sets two, 26 and 21.
  // Set-user-ID, set-group-ID and sticky land on bits 23, 22 and 20.
  const Case cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, (1u << 31) | 0755},
      {S_IFLNK | 0777, (1u << 27) | 0777},
      {S_IFBLK | 0660, (1u << 26) | 0660},
      {S_IFCHR | 0666, (1u << 26) | (1u << 21) | 0666},
      {S_IFIFO | 0600, (1u << 25) | 0600},
      {S_IFSOCK | 0700, (1u << 24) | 0700},
      {S_IFREG | S_ISUID | S_ISGID | 0755, (1u << 23) | (1u << 22) | 0755},
      {S_IFDIR | S_ISVTX | 0777, (1u << 31) | (1u << 20) | 0777},
  };
  for (const Case& c : cases) EXPECT_EQ(FileModeWord(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace korvanth::executor
