/*
 * Turns command and workdir requests and results into the JSON carried by calls and replies, and
 * back. Encoders fill an ordered_json through the Put helpers, which drop zero values; the order
 * of the statements is the order of the keys. Decoders check the call's kind or the reply's error
 * first, then parse the text field by field and stop at the first field that does not fit,
 * wrapping the cause. Workdir requests pass the same validation when encoded and when decoded, so
 * the receiver does not depend on the sender having checked. No state is kept between calls.
 */
#include "executor/payload.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "util/base64.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::executor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty text and one that was never set look alike on the wire: neither gets a key. Fields that
// must appear even when empty are assigned directly instead.
void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutList(ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// Only zero is dropped, so a negative number is still written. The template keeps each field's own
// type, int64_t for counts and uint32_t for modes.
template <class N>
void PutNumber(ordered_json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
void PutBool(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// Base64 because the content may be any bytes, while a JSON string has to be valid UTF-8.
void PutBytes(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = util::EncodeBase64(v);
}

// Lets a top-level null through as well as an object. Anything else is refused by its JSON type:
// the payload [] gives "json: cannot unmarshal array into a record".
Result<json> ParseObject(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(json j, ParseJSON(payload));
  if (!j.is_object() && !j.is_null()) {
    return Fail(fmt::format("json: cannot unmarshal {} into a record", j.type_name()));
  }
  return j;
}

Status ReadBytes(const json& j, std::string_view key, std::string& out) {
  std::string text;
  KV_RETURN_IF_ERROR(ReadField(j, key, text));
  KV_ASSIGN_OR_RETURN(out, util::DecodeBase64(text));
  return {};
}

// Reads into 64 bits first, so that a value out of range is seen before it is narrowed: 4294967295
// is accepted, while 4294967296, which the cast would turn into 0, is an error. v starts from out,
// so out keeps its value if ReadField leaves v alone.
Status ReadUint32(const json& j, std::string_view key, uint32_t& out) {
  int64_t v = out;
  KV_RETURN_IF_ERROR(ReadField(j, key, v));
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
    return Fail(
        fmt::format("json: cannot unmarshal number {} into field {} of type uint32", v, key));
  }
  out = static_cast<uint32_t>(v);
  return {};
}

Result<CommandRequest> ParseCommandRequest(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(const json j, ParseObject(payload));
  CommandRequest r;
  KV_RETURN_IF_ERROR(ReadField(j, "command", r.command));
  KV_RETURN_IF_ERROR(ReadField(j, "workdir", r.workdir));
  KV_RETURN_IF_ERROR(ReadField(j, "home_dir", r.home_dir));
  KV_RETURN_IF_ERROR(ReadField(j, "env", r.env));
  KV_RETURN_IF_ERROR(ReadField(j, "stdin", r.stdin_data));
  KV_RETURN_IF_ERROR(ReadField(j, "timeout_seconds", r.timeout_seconds));
  KV_RETURN_IF_ERROR(ReadField(j, "read_only_paths", r.read_only_paths));
  KV_RETURN_IF_ERROR(ReadField(j, "writable_paths", r.writable_paths));
  KV_RETURN_IF_ERROR(ReadField(j, "deny_paths", r.deny_paths));
  KV_RETURN_IF_ERROR(ReadField(j, "env_type", r.env_type));
  return r;
}

// Unlike workdir content, the two output streams are read as plain JSON text, without base64.
Result<CommandResult> ParseCommandResult(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(const json j, ParseObject(payload));
  CommandResult r;
  KV_RETURN_IF_ERROR(ReadField(j, "stdout", r.stdout_text));
  KV_RETURN_IF_ERROR(ReadField(j, "stderr", r.stderr_text));
  KV_RETURN_IF_ERROR(ReadField(j, "exit_code", r.exit_code));
  KV_RETURN_IF_ERROR(ReadField(j, "timed_out", r.timed_out));
  KV_RETURN_IF_ERROR(ReadField(j, "sandbox_error", r.sandbox_error));
  return r;
}

// Checks only that the fields have the right types; the rules for op and paths are applied
// afterwards by DecodeWorkdir.
Result<WorkdirRequest> ParseWorkdirRequest(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(const json j, ParseObject(payload));
  WorkdirRequest r;
  KV_RETURN_IF_ERROR(ReadField(j, "op", r.op));
  KV_RETURN_IF_ERROR(ReadField(j, "path", r.path));
  KV_RETURN_IF_ERROR(ReadField(j, "dst_path", r.dst_path));
  KV_RETURN_IF_ERROR(ReadBytes(j, "content", r.content));
  KV_RETURN_IF_ERROR(ReadField(j, "recursive", r.recursive));
  KV_RETURN_IF_ERROR(ReadUint32(j, "mode", r.mode));
  return r;
}

Result<WorkdirStat> ParseStat(const json& j) {
  WorkdirStat s;
  KV_RETURN_IF_ERROR(ReadField(j, "size", s.size));
  KV_RETURN_IF_ERROR(ReadField(j, "is_dir", s.is_dir));
  KV_RETURN_IF_ERROR(ReadUint32(j, "mode", s.mode));
  return s;
}

Result<WorkdirResult> ParseWorkdirResult(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(const json j, ParseObject(payload));
  WorkdirResult r;
  KV_RETURN_IF_ERROR(ReadField(j, "op", r.op));
  KV_RETURN_IF_ERROR(ReadBytes(j, "content", r.content));
  // Taken as raw JSON first so that its shape can be checked: null means no entries, but an object
  // or a text must fail here, since the loop below would treat it as an empty list.
  json entries;
  KV_RETURN_IF_ERROR(ReadField(j, "entries", entries));
  if (!entries.is_null() && !entries.is_array()) {
    return Fail("json: cannot unmarshal into field entries of type []WorkdirEntry");
  }
  for (const json& e : entries.is_array() ? entries : json::array()) {
    WorkdirEntry entry;
    KV_RETURN_IF_ERROR(ReadField(e, "name", entry.name));
    KV_RETURN_IF_ERROR(ReadField(e, "is_dir", entry.is_dir));
    KV_RETURN_IF_ERROR(ReadField(e, "size", entry.size));
    r.entries.push_back(std::move(entry));
  }
  json stat;
  KV_RETURN_IF_ERROR(ReadField(j, "stat", stat));
  // r.stat is set only for an object, which keeps "no stat" apart from a stat whose fields are all
  // zero.
  if (stat.is_object()) {
    KV_ASSIGN_OR_RETURN(WorkdirStat s, ParseStat(stat));
    r.stat = s;
  }
  KV_RETURN_IF_ERROR(ReadField(j, "bytes_written", r.bytes_written));
  // The operation's own failure is plain data here and does not make the parse fail.
  KV_RETURN_IF_ERROR(ReadField(j, "err", r.err));
  return r;
}

// Why a request path is not a clean relative path below the root, or empty.
std::string RelativePathProblem(std::string_view p) {
  if (p.empty()) return "empty path";
  if (p.starts_with('/')) return "absolute paths are not allowed";
  const std::string clean = filepath::Clean(p);
  bool parent_step = clean == ".." || clean.starts_with("../");
  // Looks at whole components, so "..a" is an ordinary name. For a cleaned path "ab/c" the first
  // pass takes "ab" (0 to 2) and moves start to 3; the second finds no slash, so min gives the
  // size 4, "c" is checked, and start becomes 5, which ends the loop.
  for (size_t start = 0; !parent_step && start <= clean.size();) {
    const size_t slash = std::min(clean.find('/', start), clean.size());
    parent_step = std::string_view(clean).substr(start, slash - start) == "..";
    start = slash + 1;
  }
  return parent_step ? "path escapes workdir root" : "";
}

}  // namespace

// Only the nine permission bits keep their place; type and special bits are moved one by one. A
// sticky directory with mode 01777 gives 0777, bit 31 and bit 20, which is 0x801001FF; a regular
// file with 0644 stays 0644.
uint32_t FileModeWord(mode_t m) {
  uint32_t word = m & 0777;
  switch (m & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      word |= 1u << 31;
      break;
    case S_IFLNK:
      word |= 1u << 27;
      break;
    case S_IFBLK:
      word |= 1u << 26;
      break;
    case S_IFCHR:
      // A character device carries the general device bit too, so testing bit 26 finds both kinds
      // of device.
      word |= (1u << 26) | (1u << 21);
      break;
    case S_IFIFO:
      word |= 1u << 25;
      break;
    case S_IFSOCK:
      word |= 1u << 24;
      break;
    default:
      word |= 1u << 19;
  }
  // The mask at the top removed these three, so they are added back at their own positions,
  // whatever the file type.
  if (m & S_ISUID) word |= 1u << 23;
  if (m & S_ISGID) word |= 1u << 22;
  if (m & S_ISVTX) word |= 1u << 20;
  return word;
}

// A new field has to be inserted at its place in the header's order, because ordered_json writes
// keys as they were added.
std::string EncodeCommandRequestJSON(const CommandRequest& r) {
  ordered_json j = ordered_json::object();
  j["command"] = r.command;
  PutText(j, "workdir", r.workdir);
  PutText(j, "home_dir", r.home_dir);
  PutList(j, "env", r.env);
  PutText(j, "stdin", r.stdin_data);
  PutNumber(j, "timeout_seconds", r.timeout_seconds);
  PutList(j, "read_only_paths", r.read_only_paths);
  PutList(j, "writable_paths", r.writable_paths);
  PutList(j, "deny_paths", r.deny_paths);
  PutText(j, "env_type", r.env_type);
  return EncodeJSON(j);
}

std::string EncodeCommandResultJSON(const CommandResult& r) {
  ordered_json j = ordered_json::object();
  PutText(j, "stdout", r.stdout_text);
  PutText(j, "stderr", r.stderr_text);
  // Written even when 0, so a command that succeeded without output still gives a record with an
  // exit code.
  j["exit_code"] = r.exit_code;
  PutBool(j, "timed_out", r.timed_out);
  PutText(j, "sandbox_error", r.sandbox_error);
  return EncodeJSON(j);
}

std::string EncodeWorkdirRequestJSON(const WorkdirRequest& r) {
  ordered_json j = ordered_json::object();
  j["op"] = r.op;
  j["path"] = r.path;
  PutText(j, "dst_path", r.dst_path);
  PutBytes(j, "content", r.content);
  PutBool(j, "recursive", r.recursive);
  PutNumber(j, "mode", r.mode);
  return EncodeJSON(j);
}

std::string EncodeWorkdirResultJSON(const WorkdirResult& r) {
  ordered_json j = ordered_json::object();
  j["op"] = r.op;
  PutBytes(j, "content", r.content);
  // An empty listing gets no key, so on the wire it looks the same as a result that has no
  // listing.
  if (!r.entries.empty()) {
    ordered_json entries = ordered_json::array();
    for (const WorkdirEntry& e : r.entries) {
      // nlohmann turns a brace list of pairs that each start with a string into an object. All
      // three keys are written for each entry, even a false is_dir or a zero size.
      entries.push_back(ordered_json{{"name", e.name}, {"is_dir", e.is_dir}, {"size", e.size}});
    }
    j["entries"] = std::move(entries);
  }
  // Tests whether a stat is present, not what it holds, so the stat of an empty file is still sent
  // with its size of 0.
  if (r.stat) {
    j["stat"] =
        ordered_json{{"size", r.stat->size}, {"is_dir", r.stat->is_dir}, {"mode", r.stat->mode}};
  }
  PutNumber(j, "bytes_written", r.bytes_written);
  PutText(j, "err", r.err);
  return EncodeJSON(j);
}

Result<Call> EncodeCommand(std::string_view id, const CommandRequest& request) {
  return Call{std::string(id), std::string(kOperationCommand), EncodeCommandRequestJSON(request)};
}

Result<CommandRequest> DecodeCommand(const Call& call) {
  if (call.kind != kOperationCommand) return Fail("decode command: kind=" + call.kind);
  auto request = ParseCommandRequest(call.payload);
  if (!request) return Fail(Error::Wrap("decode command payload", request.error()));
  return request;
}

Result<Reply> EncodeReply(const CommandResult& result) {
  return Reply{EncodeCommandResultJSON(result), ""};
}

// The error is looked at first, and a payload beside it is ignored. A Result holds either a value
// or an error, so the record that goes with the error is handed out through partial, which is left
// untouched on success and when the payload is bad.
Result<CommandResult> DecodeCommandResult(const Reply& reply, CommandResult* partial) {
  if (!reply.err.empty()) {
    if (partial != nullptr) *partial = CommandResult{.sandbox_error = reply.err};
    return Fail(reply.err);
  }
  // Answered before the parser sees it, because an empty text is not valid JSON.
  if (reply.payload.empty()) return CommandResult{};
  auto result = ParseCommandResult(reply.payload);
  if (!result) return Fail(Error::Wrap("decode command result", result.error()));
  return result;
}

// Validation comes first, so a refused request never becomes a call.
Result<Call> EncodeWorkdir(std::string_view id, const WorkdirRequest& request) {
  KV_RETURN_IF_ERROR(ValidateWorkdirRequest(request.op, request.path, request.dst_path));
  return Call{std::string(id), std::string(kOperationWorkdir), EncodeWorkdirRequestJSON(request)};
}

Result<WorkdirRequest> DecodeWorkdir(const Call& call) {
  if (call.kind != kOperationWorkdir) return Fail("decode workdir: kind=" + call.kind);
  auto request = ParseWorkdirRequest(call.payload);
  if (!request) return Fail(Error::Wrap("decode workdir payload", request.error()));
  // Repeated on the receiving side, as the call may have been built by something other than
  // EncodeWorkdir.
  KV_RETURN_IF_ERROR(ValidateWorkdirRequest(request->op, request->path, request->dst_path));
  return request;
}

Result<Reply> EncodeWorkdirResult(const WorkdirResult& result) {
  return Reply{EncodeWorkdirResultJSON(result), ""};
}

// Follows DecodeCommandResult, with the error text placed in err. A result whose payload has its
// own err is returned as a success, so callers must check that field too.
Result<WorkdirResult> DecodeWorkdirResult(const Reply& reply, WorkdirResult* partial) {
  if (!reply.err.empty()) {
    if (partial != nullptr) *partial = WorkdirResult{.err = reply.err};
    return Fail(reply.err);
  }
  if (reply.payload.empty()) return WorkdirResult{};
  auto result = ParseWorkdirResult(reply.payload);
  if (!result) return Fail(Error::Wrap("decode workdir result", result.error()));
  return result;
}

// The order decides which error is reported: a rename with no destination and a bad path fails for
// the missing destination.
Status ValidateWorkdirRequest(std::string_view op, std::string_view path,
                              std::string_view dst_path) {
  if (op.empty()) return Fail("workdir op is required");
  // The match is exact and case-sensitive, so "Read" is unknown.
  if (std::find(std::begin(kWorkdirOps), std::end(kWorkdirOps), op) == std::end(kWorkdirOps)) {
    return Fail(fmt::format("unknown workdir op {}", Quote(op)));
  }
  if (op == "rename" && dst_path.empty()) return Fail("rename requires dst_path");
  if (const std::string why = RelativePathProblem(path); !why.empty()) {
    return Fail(Error::Wrap("path", Error(why)));
  }
  // Checked whenever it is given, not just for "rename": a "read" with dst_path "/x" fails with
  // "dst_path: absolute paths are not allowed". An empty one is skipped, since the other
  // operations need none.
  if (!dst_path.empty()) {
    if (const std::string why = RelativePathProblem(dst_path); !why.empty()) {
      return Fail(Error::Wrap("dst_path", Error(why)));
    }
  }
  return {};
}

}  // namespace korvanth::executor
