// The JSON payloads of executor calls: "command" calls carry a CommandRequest
// and get a CommandResult, "workdir" calls a WorkdirRequest and a
// WorkdirResult. Keys are written in the order of the fields below; those
// marked "omitted when empty" are left out at their zero value. Byte fields
// travel as standard base64. Readers ignore unknown keys and match keys
// case-insensitively.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/model.h"
#include "util/error.h"

namespace korvanth::executor {

struct CommandRequest {
  std::string command{};  // always written
  std::string workdir{};  // omitted when empty, like every field below
  std::string home_dir{};
  std::vector<std::string> env{};  // NAME=value entries
  std::string stdin_data{};        // key "stdin"
  int64_t timeout_seconds = 0;     // 0: the receiver's default
  std::vector<std::string> read_only_paths{};
  std::vector<std::string> writable_paths{};
  std::vector<std::string> deny_paths{};
  std::string env_type{};  // reserved; nobody reads it

  bool operator==(const CommandRequest&) const = default;
};

struct CommandResult {
  std::string stdout_text{};    // key "stdout", omitted when empty
  std::string stderr_text{};    // key "stderr", omitted when empty
  int64_t exit_code = 0;        // always written; -1 when none was obtained
  bool timed_out = false;       // omitted when false
  std::string sandbox_error{};  // why the command could not run to completion

  bool operator==(const CommandResult&) const = default;
};

// The ten work-directory operations.
inline constexpr std::string_view kWorkdirOps[] = {"list",   "read",        "stat",   "lstat",
                                                   "mkdir",  "write",       "append", "delete",
                                                   "rename", "write_atomic"};

struct WorkdirRequest {
  std::string op{};        // always written
  std::string path{};      // always written; relative to the work-directory root
  std::string dst_path{};  // the destination of "rename"
  std::string content{};   // raw bytes (base64 on the wire)
  bool recursive = false;
  uint32_t mode = 0;  // 0: the receiver's default

  bool operator==(const WorkdirRequest&) const = default;
};

struct WorkdirEntry {
  std::string name{};
  bool is_dir = false;
  int64_t size = 0;

  bool operator==(const WorkdirEntry&) const = default;
};

struct WorkdirStat {
  int64_t size = 0;
  bool is_dir = false;
  uint32_t mode = 0;  // the file-mode word (FileModeWord)

  bool operator==(const WorkdirStat&) const = default;
};

struct WorkdirResult {
  std::string op{};  // always written
  std::string content{};
  std::vector<WorkdirEntry> entries{};
  std::optional<WorkdirStat> stat{};
  int64_t bytes_written = 0;
  std::string err{};  // the operation's failure; empty on success

  bool operator==(const WorkdirResult&) const = default;
};

// The file-mode word of a st_mode: permission bits in the low nine bits,
// type and special flags above them (directory 31, link 27, device 26, pipe
// 25, socket 24, set-user-ID 23, set-group-ID 22, character device 21 with
// 26, sticky 20, irregular file 19); a regular file has no type bit.
uint32_t FileModeWord(mode_t st_mode);

// The JSON texts, exactly as they travel.
std::string EncodeCommandRequestJSON(const CommandRequest& request);
std::string EncodeCommandResultJSON(const CommandResult& result);
std::string EncodeWorkdirRequestJSON(const WorkdirRequest& request);
std::string EncodeWorkdirResultJSON(const WorkdirResult& result);

// A "command" call with the request's JSON.
Result<Call> EncodeCommand(std::string_view id, const CommandRequest& request);
// The request of a "command" call: "decode command: kind=<kind>" for another
// kind, "decode command payload: <cause>" for a bad payload.
Result<CommandRequest> DecodeCommand(const Call& call);
// A reply carrying the result's JSON.
Result<Reply> EncodeReply(const CommandResult& result);
// A reply with an error gives a result whose sandbox_error is that text
// (everything else zero) together with the same text as the error; an empty
// payload an all-zero result; a bad payload "decode command result: <cause>".
Result<CommandResult> DecodeCommandResult(const Reply& reply, CommandResult* partial = nullptr);

// A "workdir" call, after ValidateWorkdirRequest (whose error is returned as
// it is).
Result<Call> EncodeWorkdir(std::string_view id, const WorkdirRequest& request);
// The validated request of a "workdir" call: "decode workdir: kind=<kind>",
// "decode workdir payload: <cause>", or the validation error.
Result<WorkdirRequest> DecodeWorkdir(const Call& call);
Result<Reply> EncodeWorkdirResult(const WorkdirResult& result);
// A reply with an error gives a result whose err is that text together with
// the same text as the error; an empty payload an empty result; a bad payload
// "decode workdir result: <cause>". An err inside the payload is the caller's
// to read, not an error.
Result<WorkdirResult> DecodeWorkdirResult(const Reply& reply, WorkdirResult* partial = nullptr);

// The sender's checks, in order: "workdir op is required", "unknown workdir
// op <quoted>", "rename requires dst_path", "path: <why>", "dst_path: <why>",
// where <why> is "empty path", "absolute paths are not allowed" or "path
// escapes workdir root".
Status ValidateWorkdirRequest(std::string_view op, std::string_view path,
                              std::string_view dst_path);

}  // namespace korvanth::executor
